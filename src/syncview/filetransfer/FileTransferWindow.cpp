/*
 * Builds a dialog with a local file list on the left and a remote list on the right, with transfer
 * and command buttons between them. The local side is read and changed directly through QDir and
 * QFile. The remote side changes only through requests to the shared FileTransfer engine, whose
 * signals refill the remote list, the drive box, the progress and the history. Folders are shown
 * as bracketed row text, and handlers recover names with Unbracket. A file-scope map keyed by
 * session keeps at most one visible window per session; ShowFileTransferWindow creates and
 * registers it, and its destroyed handler detaches the engine.
 */
#include "syncview/filetransfer/FileTransferWindow.h"

#include "platform/Prompter.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <map>

using namespace ft;

namespace {

// An invalid time gives an empty cell rather than a formatted string.
QString LocalDateText(const QDateTime& t)
{
    return t.isValid() ? t.toLocalTime().toString(QStringLiteral("MM/dd/yyyy hh:mm")) : QString();
}

// Name compares without case, Size by the number, Modified by the date.
class RowItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // The column is read from the owning tree on each compare, and column 0 is used when the item
    // is detached. Sizes and dates compare the raw values that Row stored under Qt::UserRole, not
    // the displayed text, so "2.00 Kb" sorts above "900 bytes".
    bool operator<(const QTreeWidgetItem& other) const override
    {
        int col = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (col == 1)
            return data(1, Qt::UserRole).toLongLong() < other.data(1, Qt::UserRole).toLongLong();
        if (col == 2)
            return data(2, Qt::UserRole).toDateTime() < other.data(2, Qt::UserRole).toDateTime();
        return text(0).compare(other.text(0), Qt::CaseInsensitive) < 0;
    }
};

// Folders show their type text (or "Folder") in the Size column and no date, but their size and
// time are still stored as sort keys. The item is appended to the list as it is built.
QTreeWidgetItem* Row(QTreeWidget* list, const Entry& e)
{
    auto* item = new RowItem(list);
    item->setText(0, e.RowText());
    item->setText(1, e.folder ? (e.typeText.isEmpty() ? QStringLiteral("Folder") : e.typeText) : SizeText(uint64_t(e.size)));
    item->setText(2, e.folder ? QString() : LocalDateText(e.modified));
    item->setData(1, Qt::UserRole, e.size);
    item->setData(2, Qt::UserRole, e.modified);
    return item;
}

// Built-in sorting stays off, so rows keep their insertion order until a header is clicked.
QTreeWidget* MakeList(const char* name, QWidget* parent)
{
    auto* list = new QTreeWidget(parent);
    list->setObjectName(QLatin1String(name));
    list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Modified")});
    list->setColumnWidth(0, 166);
    list->setColumnWidth(1, 70);
    list->setColumnWidth(2, 100);
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setSortingEnabled(false);
    list->setAllColumnsShowFocus(true);
    // A header click sorts by that column, the first time descending.
    auto* header = list->header();
    header->setSectionsClickable(true);
    // The direction for each column is kept as a dynamic property named "descending<col>" on the
    // list. An unset property reads as false, so the first click sorts descending and each later
    // click on that column flips the direction.
    QObject::connect(header, &QHeaderView::sectionClicked, list, [list](int col) {
        auto key = QByteArray("descending") + QByteArray::number(col);
        bool descending = !list->property(key.constData()).toBool();
        list->setProperty(key.constData(), descending);
        list->sortItems(col, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    });
    return list;
}

QPushButton* Button(const char* name, const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    return b;
}

// One window per connection: in listen mode several sessions run at once.
// Held as plain objects: the entry is still looked at while its window is
// being destroyed, when it is no longer a FileTransferWindow.
std::map<const RfbSession*, QPointer<QObject>> g_open;

const QString kDelete = QStringLiteral("删除"), kNewFolder = QStringLiteral("新建目录"), kRename = QStringLiteral("重命名");

} // namespace

// The title name is cut to 127 characters: any longer name becomes its first 124 characters plus
// "...".
FileTransferWindow::FileTransferWindow(std::shared_ptr<FileTransfer> engine, const QString& desktopName, QWidget* parent)
    : QDialog(parent), m_engine(std::move(engine))
{
    setObjectName(QStringLiteral("dlgFileTransfer"));
    QString name = desktopName;
    if (name.size() > 127)
        name = name.left(124) + QStringLiteral("...");
    setWindowTitle(QStringLiteral(" File Transfer with < %1>  -  Lumaview").arg(name));
    resize(1110, 760);

    auto* grid = new QGridLayout(this);
    // Builds one pane, either local or remote, and writes the created widgets back through the
    // reference parameters into the matching members. Only the local path field is editable; the
    // remote path only ever shows what the engine reported.
    auto side = [&](bool remote, QComboBox*& drive, QPushButton*& root, QPushButton*& up, QLineEdit*& path, QTreeWidget*& list,
                    QLabel*& status) {
        auto* col = new QVBoxLayout;
        auto* top = new QHBoxLayout;
        drive = new QComboBox(this);
        drive->setObjectName(remote ? QStringLiteral("cbRemoteDrive") : QStringLiteral("cbLocalDrive"));
        drive->setMinimumWidth(160);
        top->addWidget(drive);
        top->addWidget(new QLabel(remote ? QStringLiteral("远程计算机") : QStringLiteral("本地计算机"), this));
        top->addStretch();
        root = Button(remote ? "btnRemoteRoot" : "btnLocalRoot", QStringLiteral("\\"), this);
        up = Button(remote ? "btnRemoteUp" : "btnLocalUp", QStringLiteral(".."), this);
        root->setFixedWidth(30);
        up->setFixedWidth(30);
        top->addWidget(root);
        top->addWidget(up);
        col->addLayout(top);
        path = new QLineEdit(this);
        path->setObjectName(remote ? QStringLiteral("edRemotePath") : QStringLiteral("edLocalPath"));
        path->setReadOnly(remote);
        col->addWidget(path);
        list = MakeList(remote ? "lvRemote" : "lvLocal", this);
        // Focus events on either list reach eventFilter, which makes that list the target of
        // Delete, New Folder and Rename.
        list->installEventFilter(this);
        col->addWidget(list, 1);
        status = new QLabel(this);
        status->setObjectName(remote ? QStringLiteral("lblRemoteStatus") : QStringLiteral("lblLocalStatus"));
        col->addWidget(status);
        return col;
    };
    grid->addLayout(side(false, m_localDrive, m_localRoot, m_localUp, m_localPath, m_local, m_localStatus), 0, 0);
    auto* mid = new QVBoxLayout;
    m_send = Button("btnSend", QStringLiteral("发送 >>"), this);
    m_receive = Button("btnReceive", QStringLiteral("<< 接收"), this);
    m_stop = Button("btnStop", QStringLiteral("停止"), this);
    m_delete = Button("btnDelete", kDelete, this);
    m_newFolder = Button("btnNewFolder", kNewFolder, this);
    m_rename = Button("btnRename", kRename, this);
    m_minimize = Button("btnMinimize", QStringLiteral("最小化"), this);
    m_close = Button("btnClose", QStringLiteral("关闭"), this);
    mid->addStretch(2);
    for (QPushButton* b : {m_send, m_receive, m_stop})
        mid->addWidget(b);
    mid->addStretch(2);
    for (QPushButton* b : {m_delete, m_newFolder, m_rename})
        mid->addWidget(b);
    mid->addStretch(3);
    mid->addWidget(m_minimize);
    mid->addWidget(m_close);
    grid->addLayout(mid, 0, 1);
    grid->addLayout(side(true, m_remoteDrive, m_remoteRoot, m_remoteUp, m_remotePath, m_remote, m_remoteStatus), 0, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(2, 1);

    auto* hist = new QHBoxLayout;
    hist->addWidget(new QLabel(QStringLiteral("历史 :"), this));
    m_history = new QComboBox(this);
    m_history->setObjectName(QStringLiteral("cbHistory"));
    m_history->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    hist->addWidget(m_history, 1);
    grid->addLayout(hist, 1, 0, 1, 3);
    auto* prog = new QHBoxLayout;
    prog->addWidget(new QLabel(QStringLiteral("进度 :"), this));
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("pbProgress"));
    m_progress->setTextVisible(false);
    prog->addWidget(m_progress, 3);
    m_progressText = new QLabel(this);
    m_progressText->setObjectName(QStringLiteral("lblProgress"));
    m_progressText->setMinimumWidth(240);
    prog->addWidget(m_progressText, 1);
    m_fileCount = new QLabel(this);
    m_fileCount->setObjectName(QStringLiteral("lblFileCount"));
    m_fileCount->setMinimumWidth(90);
    prog->addWidget(m_fileCount);
    grid->addLayout(prog, 2, 0, 1, 3);
    m_statusBar = new QStatusBar(this);
    m_statusBar->setObjectName(QStringLiteral("sbStatus"));
    m_statusBar->setSizeGripEnabled(false);
    m_statusBar->showMessage(QStringLiteral("Connected"));
    grid->addWidget(m_statusBar, 3, 0, 1, 3);
    // Stop stays hidden until the engine's StopShown signal makes it visible.
    m_stop->hide();

    // Local drives: the root and the home folder.
    m_localDrive->addItem(Bracket(QStringLiteral("/")) + QStringLiteral(" - Local Disk"), QStringLiteral("/"));
    m_localDrive->addItem(Bracket(QStringLiteral("Home")) + QStringLiteral(" - Local Disk"), QDir::homePath());
    // No drive is preselected, so picking either entry fires activated and lists it.
    m_localDrive->setCurrentIndex(-1);

    // Engine reports.
    FileTransfer* e = m_engine.get();
    connect(e, &FileTransfer::History, this, &FileTransferWindow::AddHistory);
    connect(e, &FileTransfer::RemoteStatus, m_remoteStatus, &QLabel::setText);
    connect(e, &FileTransfer::FileCounter, m_fileCount, &QLabel::setText);
    connect(e, &FileTransfer::RemoteListing, this, &FileTransferWindow::FillRemote);
    connect(e, &FileTransfer::StopShown, m_stop, &QWidget::setVisible);
    // The engine's busy state is not stored here; UpdateButtons is rerun when it changes.
    connect(e, &FileTransfer::BusyChanged, this, [this] { UpdateButtons(); });
    // A drive list replaces any folder listing, and the path is cleared. An empty remote path is
    // how RemoteActivated tells that a row is a drive rather than a subfolder, and it also keeps
    // the buttons that need a remote folder disabled.
    connect(e, &FileTransfer::RemoteDrives, this, [this](const QList<Entry>& drives) {
        m_remote->clear();
        m_remotePath->clear();
        m_remoteDrive->clear();
        for (const Entry& d : drives) {
            Row(m_remote, d);
            m_remoteDrive->addItem(d.RowText() + QStringLiteral(" - ") + d.typeText, d.name);
        }
        m_remoteDrive->setCurrentIndex(-1);
        UpdateButtons();
    });
    // Both counts are scaled into a range of 0 to BlockSize. For example, with a block size of
    // 1000, a total of 10,000,000 gives all = 10000; done = 5,000,000 gives 5000 * 1000 / 10000 =
    // 500, which is half the bar. The min keeps the value within the range.
    connect(e, &FileTransfer::Progress, this, [this](qint64 done, qint64 total, int, const QString& text) {
        const int bs = m_engine->BlockSize();
        qint64 all = std::max<qint64>(1, total / bs);
        m_progress->setRange(0, bs);
        m_progress->setValue(int(std::min<qint64>(bs, (done / bs) * bs / all)));
        m_progressText->setText(text);
    });
    // After a queue completes, the local list is reread so that received files appear. The window
    // is restored and brought forward, and the engine is told that the window is in front.
    connect(e, &FileTransfer::QueueFinished, this, [this] {
        ListLocal(LocalDir());
        showNormal();
        raise();
        activateWindow();
        m_engine->SetInFront(true);
    });
    // Only a refusal has an effect. The transfer and command buttons are hidden, and both lists,
    // drive boxes and navigation buttons are disabled. Nothing here turns them back on.
    connect(e, &FileTransfer::AccessChanged, this, [this](bool granted) {
        if (granted)
            return;
        m_remote->clear();
        m_remotePath->setText(QStringLiteral(" > WARNING: File Transfer is Disabled on the Remote Machine"));
        for (QWidget* w : {static_cast<QWidget*>(m_send), static_cast<QWidget*>(m_receive), static_cast<QWidget*>(m_delete),
                           static_cast<QWidget*>(m_newFolder), static_cast<QWidget*>(m_rename)})
            w->hide();
        for (QWidget* w : {static_cast<QWidget*>(m_local), static_cast<QWidget*>(m_remote), static_cast<QWidget*>(m_localDrive),
                           static_cast<QWidget*>(m_remoteDrive), static_cast<QWidget*>(m_localRoot),
                           static_cast<QWidget*>(m_localUp), static_cast<QWidget*>(m_remoteRoot), static_cast<QWidget*>(m_remoteUp)})
            w->setEnabled(false);
    });

    // Controls.
    connect(m_local, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* i) { LocalActivated(i); });
    connect(m_remote, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* i) { RemoteActivated(i); });
    connect(m_localDrive, QOverload<int>::of(&QComboBox::activated), this, &FileTransferWindow::LocalDriveChosen);
    connect(m_remoteDrive, QOverload<int>::of(&QComboBox::activated), this, &FileTransferWindow::RemoteDriveChosen);
    // A typed path is listed only if it names an existing directory; anything else is ignored
    // without a message.
    connect(m_localPath, &QLineEdit::returnPressed, this, [this] {
        if (QFileInfo(m_localPath->text()).isDir())
            ListLocal(m_localPath->text());
    });
    // QFileInfo(dir).path() drops the last component, so "/home/a" goes to "/home".
    connect(m_localUp, &QPushButton::clicked, this, [this] { ListLocal(QFileInfo(LocalDir()).path()); });
    connect(m_localRoot, &QPushButton::clicked, this, [this] { ListLocal(QStringLiteral("/")); });
    // RemoteParent gives an empty string at a drive root, such as "C:\", so nothing is requested
    // there.
    connect(m_remoteUp, &QPushButton::clicked, this, [this] {
        QString parent = RemoteParent(RemoteDir());
        if (!m_engine->Busy() && !parent.isEmpty())
            m_engine->RequestFolder(parent);
    });
    // The first three characters of a remote path such as "C:\Users\" are its drive root, "C:\".
    // Shorter paths are not navigated.
    connect(m_remoteRoot, &QPushButton::clicked, this, [this] {
        QString dir = RemoteDir();
        if (!m_engine->Busy() && dir.size() >= 3)
            m_engine->RequestFolder(dir.left(3));
    });
    connect(m_send, &QPushButton::clicked, this, [this] { SendSelected(true); });
    connect(m_receive, &QPushButton::clicked, this, [this] { SendSelected(false); });
    connect(m_stop, &QPushButton::clicked, this, [this] { m_engine->Stop(); });
    connect(m_delete, &QPushButton::clicked, this, &FileTransferWindow::DeleteSelected);
    connect(m_newFolder, &QPushButton::clicked, this, &FileTransferWindow::NewFolder);
    connect(m_rename, &QPushButton::clicked, this, &FileTransferWindow::RenameSelected);
    connect(m_minimize, &QPushButton::clicked, this, [this] { showMinimized(); });
    connect(m_close, &QPushButton::clicked, this, &QDialog::close);


    ListLocal(QDir::homePath());
    SetActiveSide(false);
    UpdateButtons();
    m_engine->SetWindowOpen(true);
    AddHistory(QStringLiteral("Connecting. Please Wait..."));
    // The access query goes out one second after the window is built rather than from the
    // constructor.
    QTimer::singleShot(1000, this, [this] { m_engine->SendAccessQuery(); });
}

FileTransferWindow::~FileTransferWindow() = default;

void FileTransferWindow::AddHistory(const QString& text)
{
    // Only the status bar text is cut to 768 characters. The history box keeps the full line with
    // a timestamp and selects the newest entry.
    m_statusBar->showMessage(text.left(768));
    m_history->addItem(HistoryLine(QDateTime::currentDateTime(), text));
    m_history->setCurrentIndex(m_history->count() - 1);
}

QString FileTransferWindow::LocalDir() const { return m_localPath->text(); }
QString FileTransferWindow::RemoteDir() const { return m_remotePath->text(); }

void FileTransferWindow::ListLocal(const QString& dirIn)
{
    // cleanPath also folds the doubled slash that LocalActivated produces at "/", so "//tmp"
    // becomes "/tmp".
    QString dir = QDir::cleanPath(dirIn.isEmpty() ? QStringLiteral("/") : dirIn);
    m_localStatus->setText(QStringLiteral(" > Browsing The Local Directory. Please Wait..."));
    QDir d(dir);
    // On failure the old rows and path stay in place; only the status line changes.
    if (!d.exists() || !d.isReadable()) {
        m_localStatus->setText(QStringLiteral(" > ERROR: Media is not present in the Local Drive."));
        return;
    }
    m_local->clear();
    m_localPath->setText(dir);
    int n = 0;
    // The ".." row is added everywhere except "/" and is included in the count shown in the status
    // line.
    if (dir != QLatin1String("/")) {
        Entry up;
        up.name = QStringLiteral("..");
        up.folder = true;
        Row(m_local, up);
        ++n;
    }
    // Hidden and system entries are listed, with folders first and names compared without case;
    // "." and ".." come from the row added above instead.
    for (const QFileInfo& fi : d.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                               QDir::DirsFirst | QDir::Name | QDir::IgnoreCase)) {
        Entry e;
        e.name = fi.fileName();
        e.folder = fi.isDir();
        e.size = fi.isDir() ? 0 : fi.size();
        e.modified = fi.lastModified();
        Row(m_local, e);
        ++n;
    }
    m_localStatus->setText(QStringLiteral(" > %1 File(s)/Folder(s)").arg(n));
    UpdateButtons();
}

void FileTransferWindow::FillRemote(const QString& path, const QList<Entry>& entries)
{
    m_remote->clear();
    m_remotePath->setText(path);
    for (const Entry& e : entries)
        Row(m_remote, e);
    // A drive is chosen automatically only when none is selected. For example, the path
    // "C:\Users\" matches the entry starting "[ C:", which is how the RemoteDrives handler writes
    // drive rows.
    if (m_remoteDrive->currentIndex() < 0 && path.size() >= 2)
        for (int i = 0; i < m_remoteDrive->count(); ++i)
            if (m_remoteDrive->itemText(i).startsWith(QStringLiteral("[ ") + path.left(2), Qt::CaseInsensitive))
                m_remoteDrive->setCurrentIndex(i);
    UpdateButtons();
}

void FileTransferWindow::LocalActivated(QTreeWidgetItem* item)
{
    // Only bracketed rows are folders, so double-clicking a file does nothing.
    auto name = Unbracket(item->text(0));
    if (!name)
        return;
    if (*name == QLatin1String(".."))
        ListLocal(QFileInfo(LocalDir()).path());
    else
        ListLocal(LocalDir() + QLatin1Char('/') + *name);
}

void FileTransferWindow::RemoteActivated(QTreeWidgetItem* item)
{
    // Navigation is ignored while the engine is busy, so no listing request overlaps a transfer.
    if (m_engine->Busy())
        return;
    auto name = Unbracket(item->text(0));
    if (!name)
        return;
    QString dir = RemoteDir();
    if (*name == QLatin1String(".."))
        dir = RemoteParent(dir);
    else if (dir.isEmpty())
        dir = *name + QLatin1Char('\\');          // a drive or a special folder
    else
        dir += *name + QLatin1Char('\\');
    if (!dir.isEmpty())
        m_engine->RequestFolder(dir);
}

void FileTransferWindow::RemoteDriveChosen(int index)
{
    // An index of -1 comes from the cleared box and is ignored, as are choices made while the
    // engine is busy.
    if (m_engine->Busy() || index < 0)
        return;
    m_engine->RequestFolder(m_remoteDrive->itemData(index).toString() + QLatin1Char('\\'));
}

void FileTransferWindow::LocalDriveChosen(int index)
{
    if (index >= 0)
        ListLocal(m_localDrive->itemData(index).toString());
}

// Returns the displayed text, which keeps the brackets of folders and skips the ".." row, in list
// order.
QStringList FileTransferWindow::SelectedRows(QTreeWidget* list) const
{
    QStringList rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = list->topLevelItem(i);
        if (it->isSelected() && it->text(0) != Bracket(QStringLiteral("..")))
            rows << it->text(0);
    }
    return rows;
}

// Existing names are found by exact row text in the other list, so a file and a folder with the
// same name do not clash. The mode carries the last answer. Once it is 2 (yes for all), no more
// prompts appear. A 3 skips only that row, and a 4 stops the loop, keeping the rows already
// queued. Rows go to the engine with their brackets.
void FileTransferWindow::SendSelected(bool upload)
{
    if (m_engine->Busy() || LocalDir().isEmpty() || RemoteDir().isEmpty())
        return;
    QTreeWidget* src = upload ? m_local : m_remote;
    QTreeWidget* dst = upload ? m_remote : m_local;
    int mode = 1;
    QStringList queue;
    for (const QString& row : SelectedRows(src)) {
        bool exists = !dst->findItems(row, Qt::MatchExactly, 0).isEmpty();
        if (exists && (mode == 1 || mode == 3)) {
            bool folder = Unbracket(row).has_value();
            QString text = upload
                ? QStringLiteral("%1 < %2 >\n%3").arg(folder ? QStringLiteral("The REMOTE Folder") : QStringLiteral("File"), row,
                      folder ? QStringLiteral("already exists.\n\n Are you sure you want to OVERWRITE it as well as ALL its Files and SubFolders ?")
                             : QStringLiteral("already exists on REMOTE machine.\n\n Do you want to overwrite it or resume the transfer ?\n"))
                : QStringLiteral("%1 < %2 >\n\n%3").arg(folder ? QStringLiteral("The LOCAL Folder") : QStringLiteral("File"), row,
                      folder ? QStringLiteral("already exists.\n\n Are you sure you want to OVERWRITE it as well as ALL its Files and SubFolders ?")
                             : QStringLiteral("already exists on LOCAL machine.\n\n Do you want to overwrite it or resume the transfer ?\n"));
            mode = Confirm(folder ? QStringLiteral("Folder Transfer Warning") : QStringLiteral("File Transfer Warning"), text);
            if (mode == 4)
                break;
            if (mode == 3)
                continue;
        }
        queue << row;
    }
    if (queue.isEmpty())
        return;
    (upload ? m_localStatus : m_remoteStatus)
        ->setText(QStringLiteral(" > %1 File(s)/Folder(s) selected for transfer").arg(queue.size()));
    if (upload)
        m_engine->StartUploads(LocalDir(), queue, RemoteDir());
    else
        m_engine->StartDownloads(RemoteDir(), queue, LocalDir());
}

// Remote deletion needs an idle engine and a shown remote folder. Local deletion has no busy
// check.
void FileTransferWindow::DeleteSelected()
{
    QTreeWidget* list = m_remoteActive ? m_remote : m_local;
    const char* where = m_remoteActive ? "REMOTE" : "LOCAL";
    if (m_remoteActive && (m_engine->Busy() || RemoteDir().isEmpty()))
        return;
    int mode = 1;
    QStringList remotePaths;
    // The same answer modes as in SendSelected apply. Local items go to the trash one at a time
    // while prompting continues, and the first failure ends the loop. Remote paths are only
    // collected here and handed over in a single call after the loop.
    for (const QString& row : SelectedRows(list)) {
        auto folder = Unbracket(row);
        if (mode == 1 || mode == 3) {
            QString q = folder ? QStringLiteral("Are you sure you want to delete the %1 folder").arg(QLatin1String(where))
                               : QStringLiteral("Are you sure you want to Delete the %1 File").arg(QLatin1String(where));
            mode = Confirm(folder ? QStringLiteral("Folder Deletion Warning") : QStringLiteral("File Deletion Warning"),
                           QStringLiteral("%1\n\n< %2 > ?\n").arg(q, row));
            if (mode == 4)
                break;
            if (mode == 3)
                continue;
        }
        QString name = folder ? *folder : row;
        if (m_remoteActive) {
            // RemoteDir ends in a backslash, so the name is appended directly.
            remotePaths << RemoteDir() + name;
            continue;
        }
        QString path = LocalDir() + QLatin1Char('/') + name;
        if (!QFile::moveToTrash(path)) {
            AddHistory(QStringLiteral("%1 < %2 >").arg(folder ? QStringLiteral("Unable to delete the local folder") : QStringLiteral("Unable to delete the Local File"), path));
            break;
        }
        AddHistory(QStringLiteral("%1 < %2 > has been Deleted").arg(folder ? QStringLiteral("Folder") : QStringLiteral("File"), path));
    }
    if (m_remoteActive)
        m_engine->DeleteRemote(remotePaths);
    else
        ListLocal(LocalDir());
}

void FileTransferWindow::NewFolder()
{
    // Both branches reject an empty name or a full path over 248 characters. The remote branch
    // checks for clashes only against folder rows; the local branch checks SafeLocalName and the
    // file system itself.
    if (m_remoteActive) {
        QString name = AskName(QStringLiteral("Create New Folder"), QStringLiteral("Please enter new Remote Folder Name:"), QString());
        QString path = RemoteDir() + name;
        if (name.isEmpty() || path.size() > 248)
            return;
        if (!m_remote->findItems(Bracket(name), Qt::MatchExactly, 0).isEmpty()) {
            AddHistory(QStringLiteral("Unable to create the Folder < %1 > on the Remote Machine: a file or folder of that name already exists.").arg(path));
            return;
        }
        m_engine->CreateRemoteFolder(path);
        return;
    }
    QString name = AskName(QStringLiteral("Create New Folder"), QStringLiteral("Please enter new Local Folder Name:"), QString());
    QString path = LocalDir() + QLatin1Char('/') + name;
    if (name.isEmpty() || path.size() > 248 || !SafeLocalName(name))
        return;
    if (QFileInfo::exists(path))
        AddHistory(QStringLiteral("Unable to create the Local Folder < %1 >: a file or folder of that name already exists.").arg(path));
    else if (QDir().mkdir(path))
        AddHistory(QStringLiteral("Local Folder < %1 > has been created").arg(path));
    else
        AddHistory(QStringLiteral("Unable to create the Local Folder < %1 >").arg(path));
    ListLocal(LocalDir());
}

// Exactly one selected row is required. A new name is refused if it contains '*' or matches any
// current row as either a file or a folder, and it may equal the old name. A remote rename must
// keep the remote path plus the new name within 248 characters. A local rename must pass
// SafeLocalName.
void FileTransferWindow::RenameSelected()
{
    QTreeWidget* list = m_remoteActive ? m_remote : m_local;
    QStringList rows = SelectedRows(list);
    if (rows.size() != 1) {
        platform::showMessage(this, QStringLiteral("File & Directory Rename Warning"),
                              QStringLiteral("One File or Directory can be renamed at a time"));
        return;
    }
    auto folder = Unbracket(rows[0]);
    QString oldName = folder ? *folder : rows[0];
    QString newName = AskName(QStringLiteral("File & Directory Rename"), QStringLiteral("Please enter the new name:"), oldName);
    if (newName.isEmpty() || newName.contains(QLatin1Char('*')))
        return;
    bool taken = !list->findItems(newName, Qt::MatchExactly, 0).isEmpty()
                 || !list->findItems(Bracket(newName), Qt::MatchExactly, 0).isEmpty();
    if (m_remoteActive) {
        if (RemoteDir().size() + newName.size() > 248)
            return;
        if (taken) {
            AddHistory(QStringLiteral("ERROR: Rename failed for  < %1 > on the Remote Machine: a file or folder of that name already exists.").arg(oldName));
            return;
        }
        m_engine->RenameRemote(RemoteDir() + oldName, RemoteDir() + newName);
        return;
    }
    if (!SafeLocalName(newName))
        return;
    if (taken) {
        AddHistory(QStringLiteral("ERROR: Rename failed for  < %1 >: a file or folder of that name already exists.").arg(oldName));
        return;
    }
    QString from = LocalDir() + QLatin1Char('/') + oldName, to = LocalDir() + QLatin1Char('/') + newName;
    if (QFile::rename(from, to))
        AddHistory(QStringLiteral(" Renamed LOCAL < %1 > to < %2 >").arg(from, to));
    else
        AddHistory(QStringLiteral("ERROR: Rename failed for  < %1 >").arg(from));
    // The local list is reread whether the rename succeeded or not.
    ListLocal(LocalDir());
}

// Send and Receive need both a local and a remote folder. The three command buttons need a folder
// only on the active side, so while the remote pane shows drives they are disabled for it.
void FileTransferWindow::UpdateButtons()
{
    bool both = !LocalDir().isEmpty() && !RemoteDir().isEmpty();
    m_send->setEnabled(both);
    m_receive->setEnabled(both);
    bool side = !(m_remoteActive ? RemoteDir() : LocalDir()).isEmpty();
    for (QPushButton* b : {m_delete, m_newFolder, m_rename})
        b->setEnabled(side);
}

void FileTransferWindow::SetActiveSide(bool remote)
{
    m_remoteActive = remote;
    // Captions point toward the pane they act on: "<- " for the local pane on the left, " ->" for
    // the remote pane on the right.
    auto caption = [remote](const QString& c) { return remote ? c + QStringLiteral(" ->") : QStringLiteral("<- ") + c; };
    m_delete->setText(caption(kDelete));
    m_newFolder->setText(caption(kNewFolder));
    m_rename->setText(caption(kRename));
    UpdateButtons();
}

bool FileTransferWindow::eventFilter(QObject* o, QEvent* e)
{
    // The event is always passed on, so the lists still take focus normally.
    if (e->type() == QEvent::FocusIn && (o == m_local || o == m_remote))
        SetActiveSide(o == m_remote);
    return QDialog::eventFilter(o, e);
}

void FileTransferWindow::changeEvent(QEvent* e)
{
    // IsExclusive is read before the in-front flag changes, so ResumeScreenIf receives the state
    // from before this event.
    if (e->type() == QEvent::WindowStateChange || e->type() == QEvent::ActivationChange) {
        const bool was = m_engine->IsExclusive();
        m_engine->SetInFront(!isMinimized() && isVisible());
        m_engine->ResumeScreenIf(was);
    }
    QDialog::changeEvent(e);
}

void FileTransferWindow::closeEvent(QCloseEvent* e)
{
    // Transfers are stopped before the window-open flag is cleared. As in changeEvent, the
    // exclusive state is taken before the change.
    m_engine->Stop();
    const bool was = m_engine->IsExclusive();
    m_engine->SetWindowOpen(false);
    m_engine->ResumeScreenIf(was);
    QDialog::closeEvent(e);
}

int FileTransferWindow::Confirm(const QString& caption, const QString& text)
{
    // A closed box is a no.
    const QStringList answers{QStringLiteral("Yes"), QStringLiteral("Yes for All"), QStringLiteral("No"),
                              QStringLiteral("No for all")};
    std::optional<int> i = platform::Prompter::current().choose(this, caption, text, answers, platform::ChoiceStyle::Buttons);
    // The button index is shifted by one, so "Yes for All" at index 1 returns 2, matching the mode
    // values the callers check.
    return i && *i >= 0 && *i < answers.size() ? *i + 1 : 3;
}

QString FileTransferWindow::AskName(const QString& caption, const QString& prompt, const QString& initial)
{
    std::optional<QString> t = platform::Prompter::current().input(this, caption, prompt, initial, false);
    // Callers treat an empty result as a cancel, so a name of only spaces is refused too.
    return t ? t->trimmed() : QString();
}

FileTransferWindow* OpenFileTransferWindow(const RfbSession* session)
{
    auto it = g_open.find(session);
    if (it == g_open.end())
        return nullptr;
    // The map holds QObject pointers, so the cast relies on every entry being registered by
    // ShowFileTransferWindow. A closed or destroyed window has its stale entry removed here.
    auto* w = static_cast<FileTransferWindow*>(it->second.data());
    if (!w || !w->isVisible()) {
        g_open.erase(it);
        return nullptr;
    }
    return w;
}

void ShowFileTransferWindow(const std::shared_ptr<RfbSession>& session, const SessionInfo& info, int timeoutSeconds,
                            QWidget* parent)
{
    if (!info.fileTransferCapable) {
        platform::showMessage(parent, QStringLiteral("Unavailable Functionnality"),
                              QStringLiteral("The connected VNC Server doesn't support Lumaview File Transfer !"),
                              platform::MsgIcon::Information);
        return;
    }
    // An existing window for the session is restored and raised instead of opening a second one.
    if (FileTransferWindow* open = OpenFileTransferWindow(session.get())) {
        open->showNormal();
        open->raise();
        open->activateWindow();
        return;
    }
    auto engine = FileTransfer::Create(session, timeoutSeconds);
    auto* w = new FileTransferWindow(engine, info.desktopName, nullptr);
    // The window deletes itself on close, which fires the destroyed handler below.
    w->setAttribute(Qt::WA_DeleteOnClose);
    const RfbSession* key = session.get();
    const QObject* self = w;
    // The lambda's copy of the engine keeps it alive until the window is gone. The entry is
    // removed only if it is already null or still points at this window, so a newer window
    // registered under the same session is not removed.
    QObject::connect(w, &QObject::destroyed, [engine, key, self] {
        engine->Detach();
        auto it = g_open.find(key);
        if (it != g_open.end() && (!it->second || it->second.data() == self))
            g_open.erase(it);
    });
    g_open[key] = w;
    w->show();
}
