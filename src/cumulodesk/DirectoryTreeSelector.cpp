/*
 * Browses a server's folders and files through the "GetVMpath" request and returns the chosen
 * path. Each tree level is fetched on demand: the top level when the window first shows, and a
 * folder's children when it is expanded or double-clicked. The folders along startPath are opened
 * one by one. isGetingServerPath keeps listings to one at a time, and QPointer checks after each
 * request stop work if the dialog was destroyed meanwhile. The filter decides which rows appear
 * and what OK accepts: "/" or "\" means folders, "*.*" means files, and an extension limits files
 * to that ending.
 */
#include "cumulodesk/DirectoryTreeSelector.h"

#include "common/VoltariServices.h"
#include "platform/Prompter.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// ImageRole holds FolderImage or FileImage. LoadedRole marks a folder whose children were already
// fetched, so expanding it again sends no request.
constexpr int ImageRole = Qt::UserRole;
constexpr int LoadedRole = Qt::UserRole + 1;

// A listing larger than this is cut: more rows than anyone can browse, and a
// peer must not be able to make the window build millions of them.
constexpr int MaxEntriesPerLevel = 20000;

// Busy cursor for the lifetime of a request.
struct BusyCursor {
    // Override cursors stack, so each constructor is paired with exactly one restore in the
    // destructor.
    BusyCursor() { QApplication::setOverrideCursor(Qt::BusyCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
};

// Always keeps at least one character: "C:\" becomes "C:", while "/" stays "/".
QString stripTrailingSeparators(QString s)
{
    while (s.size() > 1 && (s.endsWith(QLatin1Char('\\')) || s.endsWith(QLatin1Char('/'))))
        s.chop(1);
    return s;
}

} // namespace

// Returns nullopt when the call fails or data is not an array, and an empty list for an empty
// array, so callers can tell failure from an empty folder. At most MaxEntriesPerLevel entries are
// kept. A missing or non-string path becomes an empty name, which EntryListed later drops.
std::optional<TArrDirAndFile> GetServerEntries(TVoltariServices& s, const QString& vmsip, const QString& path)
{
    const auto reply = s.Call(QStringLiteral("GetVMpath"),
                              PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                          {QStringLiteral("vmsip"), vmsip},
                                          {QStringLiteral("filepath"), path}}));
    if (!reply)
        return std::nullopt;
    const QJsonValue data = reply->value(QStringLiteral("data"));
    if (!data.isArray())
        return std::nullopt;
    TArrDirAndFile out;
    for (const QJsonValue& v : data.toArray()) {
        if (out.size() >= MaxEntriesPerLevel)
            break;
        const QJsonObject o = v.toObject();
        const QJsonValue type = o.value(QStringLiteral("type"));
        // 0 (number or text) is a folder, anything else a file.
        const bool dir = (type.isDouble() && type.toDouble() == 0) || (type.isString() && type.toString().trimmed() == QLatin1String("0"));
        const QJsonValue p = o.value(QStringLiteral("path"));
        out.append({p.isString() ? p.toString() : QString(), dir});
    }
    return out;
}

// Returns the text after the last dot: "*.iso" gives "iso" and "*.*" gives "*". The folder filters
// and text without a dot give empty, which lists every file.
QString FilterExtension(const QString& filter)
{
    const QString f = filter.trimmed();
    if (f == QLatin1String("/") || f == QLatin1String("\\"))
        return {};
    const qsizetype dot = f.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    return f.mid(dot + 1).trimmed();
}

// Blank names are dropped, and folders always show so the user can descend. Files match by a
// case-insensitive suffix without the dot, so with "iso" both "a.ISO" and "tiso" pass.
bool EntryListed(const TDirAndFile& e, const QString& flterExtName)
{
    const QString name = e.Node.trimmed();
    if (name.isEmpty())
        return false;
    if (e.isDir || flterExtName.isEmpty() || flterExtName == QLatin1String("*"))
        return true;
    return name.toLower().endsWith(flterExtName.toLower());
}

// Rejects blank, ".", ".." and names containing a slash, backslash or NUL, since NodePath joins
// names with '\' and such a name would change the path. Top-level names lose trailing separators
// first: "C:\" passes as "C:", while "\" stays as it is and fails.
bool EntryNameUsable(const QString& name, bool topLevel)
{
    QString n = name.trimmed();
    if (topLevel)
        n = stripTrailingSeparators(n);
    if (n.isEmpty() || n == QLatin1String(".") || n == QLatin1String(".."))
        return false;
    if (n.contains(QLatin1Char('\\')) || n.contains(QLatin1Char('/')) || n.contains(QChar(0)))
        return false;
    return true;
}

TfrmDirectoryTreeSelector::TfrmDirectoryTreeSelector(ConsoleContext& ctx, const QString& filter, QWidget* parent)
    : QDialog(parent), ctx_(ctx)
{
    setObjectName(QStringLiteral("frmDirectoryTreeSelector"));
    setWindowTitle(QStringLiteral("请选择虚拟机存放目录"));
    resize(420, 480);
    ExtendFilterName = filter;
    // ExtendFilterName keeps the raw filter for the mode checks in BtnOKClick; flterExtName is the
    // suffix used to list files.
    flterExtName = FilterExtension(filter);

    TreeView1 = new QTreeWidget(this);
    TreeView1->setObjectName(QStringLiteral("TreeView1"));
    TreeView1->setHeaderHidden(true);
    TreeView1->setColumnCount(1);
    TreeView1->setSortingEnabled(false);
    TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Double-click lists the folder itself; the tree must not toggle it first.
    TreeView1->setExpandsOnDoubleClick(false);
    TreeView1->setUniformRowHeights(true);

    BtnOK = new QPushButton(QStringLiteral("确定"), this);
    BtnOK->setObjectName(QStringLiteral("BtnOK"));
    BtnCancel = new QPushButton(QStringLiteral("取消"), this);
    BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
    BtnOK->setAutoDefault(false);
    BtnCancel->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BtnOK);
    buttons->addWidget(BtnCancel);
    auto* box = new QVBoxLayout(this);
    box->addWidget(TreeView1);
    box->addLayout(buttons);

    connect(TreeView1, &QTreeWidget::itemDoubleClicked, this, [this] { TreeView1DblClick(); });
    connect(TreeView1, &QTreeWidget::itemExpanded, this, &TfrmDirectoryTreeSelector::itemExpanded);
    connect(BtnOK, &QPushButton::clicked, this, &TfrmDirectoryTreeSelector::BtnOKClick);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Made on the heap and watched through QPointer, because the dialog may be destroyed during exec.
// A result is returned only if the dialog still exists, OK set isSetNewValue and the path is not
// blank; otherwise the result is nullopt. The dialog is deleted before returning, and deleting a
// null pointer does nothing.
std::optional<DirectoryChoice> TfrmDirectoryTreeSelector::Choose(ConsoleContext& ctx, const QString& vmsip,
                                                                  const QString& filter, const QString& caption,
                                                                  const QString& startPath, QWidget* parent)
{
    QPointer<TfrmDirectoryTreeSelector> dlg = new TfrmDirectoryTreeSelector(ctx, filter, parent ? parent : ctx.window());
    dlg->vmsip = vmsip;
    dlg->startPath = startPath;
    if (!caption.isEmpty())
        dlg->setWindowTitle(caption);
    dlg->exec();
    std::optional<DirectoryChoice> out;
    if (dlg && dlg->isSetNewValue && !dlg->sSelectedPath.trimmed().isEmpty())
        out = DirectoryChoice{dlg->sSelectedPath, dlg->sSelectedName};
    delete dlg.data();
    return out;
}

// Joins texts from the root down with '\'; only the top-level text loses its trailing separators.
// For example, rows "C:\", "Docs" and "a.iso" give "C:\Docs\a.iso".
QString TfrmDirectoryTreeSelector::NodePath(const QTreeWidgetItem* node)
{
    QStringList parts;
    for (const QTreeWidgetItem* n = node; n; n = n->parent())
        parts.prepend(n->parent() ? n->text(0) : stripTrailingSeparators(n->text(0)));
    return parts.join(QLatin1Char('\\'));
}

int TfrmDirectoryTreeSelector::NodeImage(const QTreeWidgetItem* node)
{
    // Gives -1 for a null node; otherwise the stored image, which is 0 when none was set.
    return node ? node->data(0, ImageRole).toInt() : -1;
}

void TfrmDirectoryTreeSelector::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Spontaneous shows, such as the system restoring the window, are skipped. State is reset and
    // listing restarted only when the program itself shows the dialog.
    if (e->spontaneous())
        return;
    isGetingServerPath = false;
    sSelectedPath.clear();
    sSelectedName.clear();
    isSetNewValue = false;
    TreeView1->clear();
    // After the window is on screen, so that the user sees it while the first listing runs.
    QMetaObject::invokeMethod(this, [self = QPointer(this)] {
        if (!self)
            return;
        self->isGetingServerPath = true;
        // self is tested after each step because LoadLevel runs a server request during which the
        // dialog can go. The flag stays set throughout, so expands and double-clicks wait.
        if (self->LoadLevel(nullptr) && self)
            self->OpenStartPath();
        if (self)
            self->isGetingServerPath = false;
    }, Qt::QueuedConnection);
}

// Lists node's children, or the top level for a null node, and returns true only when rows were
// filled. A node with a blank path is not requested. The result is false if the dialog or node
// went during the request or the request failed. An empty listing marks the folder loaded, and a
// childless folder loses its arrow.
bool TfrmDirectoryTreeSelector::LoadLevel(QTreeWidgetItem* node)
{
    QPointer<TfrmDirectoryTreeSelector> self(this);
    const QString path = node ? NodePath(node) : QString();
    if (node && path.trimmed().isEmpty())
        return false;
    std::optional<TArrDirAndFile> entries;
    {
        BusyCursor busy;
        entries = GetServerEntries(ctx_.services(), vmsip, path);
    }
    // The dialog or the node may have gone while the request ran.
    if (!self)
        return false;
    // Checks that the node is still part of the tree after the request.
    if (node && !TreeView1->indexFromItem(node).isValid())
        return false;
    if (!entries)
        return false;
    if (node && entries->isEmpty()) {
        // Nothing below: no expand arrow any more (the children stay as they were).
        if (node->childCount() == 0)
            node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
        node->setData(0, LoadedRole, true);
        return false;
    }
    FillTree(node, *entries);
    return true;
}

// Replaces one level: a node's old children are deleted, or the whole tree is cleared for the top
// level. Rows failing EntryListed or EntryNameUsable are skipped. Folders get an arrow before
// their children are known. Updates are paused so the batch insert redraws once.
void TfrmDirectoryTreeSelector::FillTree(QTreeWidgetItem* node, const TArrDirAndFile& entries)
{
    TreeView1->setUpdatesEnabled(false);
    if (node)
        qDeleteAll(node->takeChildren());
    else
        TreeView1->clear();
    const QIcon folderIcon = style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon fileIcon = style()->standardIcon(QStyle::SP_FileIcon);
    QList<QTreeWidgetItem*> items;
    items.reserve(entries.size());
    for (const TDirAndFile& e : entries) {
        if (!EntryListed(e, flterExtName) || !EntryNameUsable(e.Node, node == nullptr))
            continue;
        auto* it = new QTreeWidgetItem(QStringList{e.Node});
        it->setData(0, ImageRole, e.isDir ? FolderImage : FileImage);
        it->setIcon(0, e.isDir ? folderIcon : fileIcon);
        if (e.isDir)
            it->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        items.append(it);
    }
    if (node) {
        node->addChildren(items);
        node->setData(0, LoadedRole, true);
        // With its children in place, a folder left empty by filtering shows no arrow.
        node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
    } else {
        TreeView1->addTopLevelItems(items);
    }
    TreeView1->setUpdatesEnabled(true);
}

// Ignores LoadedRole and the image, so a folder already listed is fetched again and its rows are
// rebuilt.
void TfrmDirectoryTreeSelector::TreeView1DblClick()
{
    if (isGetingServerPath)
        return;
    QTreeWidgetItem* node = TreeView1->currentItem();
    if (!node)
        return;
    QPointer<TfrmDirectoryTreeSelector> self(this);
    isGetingServerPath = true;
    const bool filled = LoadLevel(node);
    if (!self)
        return;
    if (filled && TreeView1->indexFromItem(node).isValid()) {
        QSignalBlocker block(TreeView1);   // already listed: the expand handler must not list again
        node->setExpanded(true);
    }
    isGetingServerPath = false;
}

void TfrmDirectoryTreeSelector::itemExpanded(QTreeWidgetItem* item)
{
    // Only folders not yet loaded are fetched. During another listing the expand is undone rather
    // than queued.
    if (item->data(0, LoadedRole).toBool() || NodeImage(item) != FolderImage)
        return;
    if (isGetingServerPath) {
        // One listing at a time; the user can open it again afterwards.
        item->setExpanded(false);
        return;
    }
    QPointer<TfrmDirectoryTreeSelector> self(this);
    isGetingServerPath = true;
    LoadLevel(item);
    // The flag is cleared only if the dialog survived the request.
    if (self)
        isGetingServerPath = false;
}

// Walks startPath part by part, matching each part against the current level ignoring case, with
// top-level texts compared without trailing separators; "C:/Docs/a" matches rows "C:\", "Docs",
// "a". Each match becomes current. Folders before the last part are listed and expanded with
// signals blocked, so itemExpanded does not list them again. The walk stops at the first unmatched
// part or failed listing, leaving the deepest match selected.
void TfrmDirectoryTreeSelector::OpenStartPath()
{
    const QStringList parts = QString(startPath).replace(QLatin1Char('/'), QLatin1Char('\\'))
                                  .split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    QPointer<TfrmDirectoryTreeSelector> self(this);
    QTreeWidgetItem* parent = nullptr;
    QTreeWidgetItem* found = nullptr;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        found = nullptr;
        const int n = parent ? parent->childCount() : TreeView1->topLevelItemCount();
        for (int k = 0; k < n && !found; ++k) {
            QTreeWidgetItem* c = parent ? parent->child(k) : TreeView1->topLevelItem(k);
            const QString text = parent ? c->text(0) : stripTrailingSeparators(c->text(0));
            if (text.compare(parts[i], Qt::CaseInsensitive) == 0)
                found = c;
        }
        if (!found)
            break;
        TreeView1->setCurrentItem(found);
        if (i + 1 < parts.size() && NodeImage(found) == FolderImage) {
            if (!LoadLevel(found) || !self)
                break;
            QSignalBlocker block(TreeView1);
            found->setExpanded(true);
        }
        parent = found;
    }
}

// Folder filters need a folder row, "*.*" needs a file row, and any other filter accepts either
// kind. On success the full NodePath and the row's own text are stored and isSetNewValue is set,
// which Choose reads after exec.
void TfrmDirectoryTreeSelector::BtnOKClick()
{
    QTreeWidgetItem* node = TreeView1->currentItem();
    const QString f = ExtendFilterName.trimmed();
    const bool folderMode = f == QLatin1String("/") || f == QLatin1String("\\");
    if (!node) {
        platform::showMessage(this, QStringLiteral("信息"),
                              folderMode ? QStringLiteral("所选不是目录，请选择一个目录。")
                                         : QStringLiteral("所选不是文件，请选择一个文件。"),
                              platform::MsgIcon::Information);
        return;
    }
    if (folderMode && NodeImage(node) != FolderImage) {
        platform::showMessage(this, QStringLiteral("信息"), QStringLiteral("所选不是目录，请选择一个目录。"),
                              platform::MsgIcon::Information);
        return;
    }
    if (f == QLatin1String("*.*") && NodeImage(node) != FileImage) {
        platform::showMessage(this, QStringLiteral("信息"), QStringLiteral("所选不是文件，请选择一个文件。"),
                              platform::MsgIcon::Information);
        return;
    }
    sSelectedPath = NodePath(node);
    sSelectedName = node->text(0);
    isSetNewValue = true;
    accept();
}
