#include "cumulodesk/MainUnit.h"
#include "common/NamedButton.h"

#include "common/CommonUnit.h"
#include "common/DebugLog.h"
#include "common/MainWindowParts.h"
#include "common/OffThread.h"
#include "common/PasswordUnit.h"
#include "common/ProcessMgt.h"
#include "common/VoltariServices.h"
#include "common/ZTListView.h"
#include "cumulodesk/ConsoleCommands.h"
#include "cumulodesk/LoginUnit.h"
#include "cumulodesk/RefreshVMListThread.h"
#include "platform/Error.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"
#include "platform/StringList.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHash>
#include <QSet>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

const QString kSystem = QStringLiteral("system");
const QString kTitle = QStringLiteral("Zantro云端口（高速）");
const QString kAdmin = QStringLiteral("admin");

QAction* makeAction(QMenu* menu, const char* name, const QString& caption)
{
    QAction* a = menu->addAction(caption);
    a->setObjectName(QLatin1String(name));
    return a;
}

} // namespace

class TfrmMain::Context : public ConsoleContext {
public:
    explicit Context(TfrmMain& w) : w_(w) {}
    TVoltariServices& services() override { return *w_.FServices; }
    platform::IniFile& settings() override { return *w_.FIni; }
    QString appDataDir() const override { return w_.AppDataDir; }
    QString user() const override { return w_.FServices ? w_.FServices->User() : QString(); }
    QString server() const override { return w_.FServices ? w_.FServices->Host() : QString(); }
    bool isAdmin() const override { return w_.IsAdmin(); }
    QList<Machine> checkedMachines() const override { return w_.CheckedMachines(); }
    QList<Machine> allMachines() const override
    {
        QList<Machine> out;
        for (QTreeWidgetItem* it : w_.lvComputers->rows())
            if (const ComputerPropertiesPtr p = PropertiesOf(it))
                out << Machine::fromProperties(*p);
        return out;
    }
    std::optional<Machine> clickedMachine() const override
    {
        if (!w_.FClicked)
            return std::nullopt;
        return Machine::fromProperties(*w_.FClicked);
    }
    void refreshNow() override { w_.LoadComputers(); }
    QWidget* window() override
    {
        if (w_.loginDialog_ && w_.loginDialog_->isVisible())
            return w_.loginDialog_.data();
        return &w_;
    }
    void endProgram() override
    {
        if (w_.loginDialog_ && w_.loginDialog_->isVisible()) {
            // The login's own end runs the program's end.
            w_.loginDialog_->done(2);
            return;
        }
        w_.close();
    }
    int powerOnBatchSize() const override { return w_.PowerOnComputerNumOneTime; }
    int powerOnPauseSeconds() const override { return w_.PowerOnComputerWaitSeconeds; }
    int hostMemTotalSize() const override { return w_.iMemTotalSize; }

private:
    TfrmMain& w_;
};

TfrmMain::TfrmMain(QWidget* parent)
    : QMainWindow(parent), EndProcesses(KillProcess), ownDialogs_(std::make_unique<ConsoleCommands>()),
      context_(std::make_unique<Context>(*this))
{
    ShowWindow = [this] { showMaximized(); };
    setObjectName(QStringLiteral("frmMain"));
    buildUi();
}

TfrmMain::~TfrmMain()
{
    // The list view outlives this object's own members while the window's
    // children are destroyed, and paints and hit-tests on the way: nothing
    // of it may call back into this window any more.
    lvComputers->OnCustomDrawSubItem = nullptr;
    lvComputers->IsLinkCell = nullptr;
    lvComputers->disconnect(this);
    lvComputers->header()->disconnect(this);
    if (refreshVMListThread) {
        refreshVMListThread->requestStop();
        // Steps the worker posted to this thread are run (as no-ops) while we
        // wait, so it cannot stay blocked on one of them.
        QDeadlineTimer deadline(5000);
        while (refreshVMListThread && !refreshVMListThread->wait(10) && !deadline.hasExpired())
            QCoreApplication::processEvents();
    }
    if (setUpDone_ && FIni) {
        FIni->writeInteger(kSystem, QStringLiteral("FormWidth"), width());
        FIni->writeInteger(kSystem, QStringLiteral("FormHeight"), height());
    }
}

void TfrmMain::buildUi()
{
    const ListWindowParts parts = BuildListWindow(this, QSize(800, 470), QStringLiteral("计算机列表"));
    QWidget* central = parts.central;
    QVBoxLayout* vbox = parts.layout;
    lvComputers = parts.list;

    lvComputers->AddColumn(QStringLiteral("计算机名"), 120, Qt::AlignLeft);
    lvComputers->AddColumn(QStringLiteral("电源状态"), 80, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("Windows 虚拟桌面"), 150, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("同步虚拟桌面"), 120, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("系统桌面"), 120, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("CPU核数"), 80, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("内存(MB)"), 80, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("操作系统"), 100, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("最新备份时间"), 120, Qt::AlignHCenter);
    lvComputers->OnCustomDrawSubItem = [this](const QTreeWidgetItem* it, int c) { return drawCell(it, c); };
    lvComputers->IsLinkCell = [this](const QTreeWidgetItem* it, int c) { return isLinkCell(it, c); };
    connect(lvComputers->header(), &QHeaderView::sectionClicked, this, &TfrmMain::ColumnClick);
    connect(lvComputers, &TZTListView::MouseDown, this, &TfrmMain::lvComputersMouseDown);
    connect(lvComputers, &TZTListView::Click, this, &TfrmMain::lvComputersClick);

    btnPowerOn = NamedButton(central, "btnPowerOn", QStringLiteral("开机"));
    btnPowerOff = NamedButton(central, "btnPowerOff", QStringLiteral("正常关机"));
    btnShutdown = NamedButton(central, "btnShutdown", QStringLiteral("关闭电源"));
    btnReset = NamedButton(central, "btnReset", QStringLiteral("断电重启"));
    btnCreateVM = NamedButton(central, "btnCreateVM", QStringLiteral("计算机管理"));
    btnUM = NamedButton(central, "btnUM", QStringLiteral("用户管理"));
    btnSystemSet = NamedButton(central, "btnSystemSet", QStringLiteral("系统设置"));
    btnClose = NamedButton(central, "btnClose", QStringLiteral("退出"));
    AddButtonRow(vbox, {btnPowerOn, btnPowerOff, btnShutdown, btnReset, btnCreateVM, btnUM, btnSystemSet},
                 {btnClose});
    btnCreateVM->setVisible(false);
    btnUM->setVisible(false);
    btnSystemSet->setVisible(false);

    using C = TConsoleDialogs::Command;
    connect(btnPowerOn, &QPushButton::clicked, this, [this] { command(C::PowerOn); });
    connect(btnPowerOff, &QPushButton::clicked, this, [this] { command(C::PowerOff); });
    connect(btnShutdown, &QPushButton::clicked, this, [this] { command(C::Shutdown); });
    connect(btnReset, &QPushButton::clicked, this, [this] { command(C::Reset); });
    // A mouse press on "计算机管理" pops its menu (see eventFilter); a click
    // can then only come from the keyboard.
    btnCreateVM->installEventFilter(this);
    connect(btnCreateVM, &QPushButton::clicked, this, [this] { command(C::NewComputer); });
    connect(btnUM, &QPushButton::clicked, this, [this] { command(C::Users); });
    connect(btnSystemSet, &QPushButton::clicked, this, [this] { command(C::SystemSettings); });
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);

    pmComputer = new QMenu(this);
    pmComputer->setObjectName(QStringLiteral("pmComputer"));
    connect(makeAction(pmComputer, "miSelectAllComputers", QStringLiteral("选择全部计算机")), &QAction::triggered,
            this, [this] { lvComputers->SetAllChecked(true); });
    connect(makeAction(pmComputer, "miUnselectComputers", QStringLiteral("取消选择")), &QAction::triggered,
            this, [this] { lvComputers->SetAllChecked(false); });

    pmComputerOpt = new QMenu(this);
    pmComputerOpt->setObjectName(QStringLiteral("pmComputerOpt"));
    miVMSettings = makeAction(pmComputerOpt, "miVMSettings", QStringLiteral("设置"));
    connect(miVMSettings, &QAction::triggered, this, [this] { command(C::VMSettings, FMenuTarget); });
    pmComputerOpt->addSeparator();
    connect(makeAction(pmComputerOpt, "miCopyVM", QStringLiteral("复制")), &QAction::triggered,
            this, [this] { command(C::CopyVM, FMenuTarget); });
    connect(makeAction(pmComputerOpt, "miDeleteVM", QStringLiteral("删除")), &QAction::triggered,
            this, [this] { command(C::DeleteVM, FMenuTarget); });
    pmComputerOpt->addSeparator();
    connect(makeAction(pmComputerOpt, "miSaveAsTemplate", QStringLiteral("另存为模板")), &QAction::triggered,
            this, [this] {
                if (!FMenuTarget)
                    return;
                const QString q = QStringLiteral("确定生成") + FMenuTarget->value(QStringLiteral("name"))
                    + QStringLiteral("的模板吗？");
                if (platform::askYesNo(this, QStringLiteral("询问"), q))
                    command(C::SaveAsTemplate, FMenuTarget);
            });
    connect(makeAction(pmComputerOpt, "miSharedFolders", QStringLiteral("共享目录设置")), &QAction::triggered,
            this, [this] { command(C::SharedFolders, FMenuTarget); });

    pmVMMgt = new QMenu(this);
    pmVMMgt->setObjectName(QStringLiteral("pmVMMgt"));
    connect(makeAction(pmVMMgt, "miNewVM", QStringLiteral("新建计算机")), &QAction::triggered,
            this, [this] { command(C::NewVM); });
    pmVMMgt->addSeparator();
    connect(makeAction(pmVMMgt, "miBackupVM", QStringLiteral("备份计算机")), &QAction::triggered,
            this, [this] { command(C::BackupVM); });
    connect(makeAction(pmVMMgt, "miRestoreVM", QStringLiteral("恢复计算机")), &QAction::triggered,
            this, [this] { command(C::RestoreVM); });

    sbar = AddStatusPanels(this, {{"当前用户", 70}, {"", 60}, {"服务器", 50}, {"255.255.255.255", 100},
                                  {"内存(MB)", 72}, {"0/0", 100}, {"CPU个数", 72}, {"0", 50}, {"", 50}},
                           StatusPanel, panels_);

    tmRefresh = new QTimer(this);
    tmRefresh->setObjectName(QStringLiteral("tmRefresh"));
    tmRefresh->setInterval(2000);
    connect(tmRefresh, &QTimer::timeout, this, &TfrmMain::tmRefreshTimer);
}

bool TfrmMain::Startup()
{
    // 1. Column widths are saved after the user resized one; debug mode off.
    connect(lvComputers, &TZTListView::OnColumnResized, this, &TfrmMain::SaveColumnWidths, Qt::UniqueConnection);
    SetDebugMode(false);
    // 2. Tunnels left over from an earlier run.
    EndProcesses(QStringLiteral("ductlink.exe"));
    // 3. The application-data folder.
    AppDataDir = LocalAppDataPath() + QStringLiteral("/cumulodesk");
    if (!QDir().mkpath(AppDataDir))
        throw platform::Error(QStringLiteral("I/O error: cannot create folder %1").arg(AppDataDir));
    // 4. Settings.
    FIni = std::make_unique<platform::IniFile>(AppDataDir + QStringLiteral("/cumulodesk.ini"));
    LoadScrambleHeaderKey(*FIni);
    PowerOnComputerNumOneTime = FIni->readInteger(kSystem, QStringLiteral("PowerOnComputerNumOneTime"), 0);
    if (PowerOnComputerNumOneTime == 0) {
        PowerOnComputerNumOneTime = 5;
        FIni->writeInteger(kSystem, QStringLiteral("PowerOnComputerNumOneTime"), 5);
    }
    PowerOnComputerWaitSeconeds = FIni->readInteger(kSystem, QStringLiteral("PowerOnComputerWaitSeconeds"), 0);
    if (PowerOnComputerWaitSeconeds == 0) {
        PowerOnComputerWaitSeconeds = 90;
        FIni->writeInteger(kSystem, QStringLiteral("PowerOnComputerWaitSeconeds"), 90);
    }
    SetDebugMode(FIni->readBool(kSystem, QStringLiteral("ZTDEBUG"), false));
    // 5. The call layer.
    FServices = std::make_unique<TVoltariServices>();
    FServices->OnSessionTimeout = [this](TVoltariServices* s) { HandleSessionTimeout(s); };
    FServices->SetStatusText = [this](const QString& t) { SetStatusText(t); };
    FServices->WriteLog = [](const QString& t) { WriteLog(t); };
    // 6. Titles. The taskbar shows the window's own caption; an application
    // display name would be appended to every caption by the platform.
    setWindowTitle(kTitle + QStringLiteral("v") + GetAppVersionStr());
    // 7. Login.
    if (!RunLogin(false)) {
        EndProcesses(QStringLiteral("ductlink.exe"));
        endProgram();
        return false;
    }
    // 8. The window and its list. A window closed while it filled ends the program.
    return SetupAfterLogin();
}

bool TfrmMain::RunLogin(bool sessionTimeout)
{
    TfrmLogin dlg(*FServices, *FIni, isVisible() ? this : nullptr);
    dlg.ShowSessionTimeout(sessionTimeout);
    dlg.OnLoggedIn = [this](const QString& user, const QString& host) {
        SetPanelText(1, user);
        SetPanelText(3, host);
    };
    dlg.OnDirectConnect = [this] { command(TConsoleDialogs::Command::DirectConnect); };
    loginDialog_ = &dlg;
    const int result = dlg.exec();
    loginDialog_ = nullptr;
    return result == 1;
}

bool TfrmMain::IsAdmin() const
{
    return FServices && FServices->User() == kAdmin;
}

bool TfrmMain::SetupAfterLogin()
{
    ApplyUserControls();
    resize(FIni->readInteger(kSystem, QStringLiteral("FormWidth"), 800),
           FIni->readInteger(kSystem, QStringLiteral("FormHeight"), 470));
    ApplyColumnWidths(*lvComputers, FIni->readString(kSystem, QStringLiteral("columnsWidth")));
    FitColumns();
    // The window comes up before the first replies: a slow server must not
    // leave the user with nothing on screen. The calls below wait in the
    // call layer's own event loop, so the window paints and answers meanwhile.
    if (ShowWindow)
        ShowWindow();
    setUpDone_ = true;
    waitingFor(QStringLiteral("正在读取计算机列表..."));
    // Shown sorted as a click on the name's header leaves it.
    loadComputers(cols::Name);
    if (closed_)
        return false;
    waitingFor(QStringLiteral("正在读取服务器信息..."));
    GetHostDetails();
    if (closed_)
        return false;
    waitingFor(QStringLiteral("正在读取服务器内存..."));
    GetHostFreeMemory();
    if (closed_)
        return false;
    waitingFor(QString());
    // Passes start once the first list is in: a pass begun while that load
    // still waited would work from rows about to change.
    tmRefresh->start();
    return true;
}

void TfrmMain::waitingFor(const QString& what)
{
    // A failure the call layer put on the status line stays there.
    const QString shown = PanelText(StatusPanel);
    if (!shown.isEmpty() && shown != waitingText_)
        return;
    waitingText_ = what;
    SetStatusText(what);
}

void TfrmMain::ApplyUserControls()
{
    const bool admin = IsAdmin();
    btnSystemSet->setVisible(admin);
    btnCreateVM->setVisible(admin);
    btnUM->setVisible(admin);
    if (admin && lvComputers->columnCount() == cols::Manage)
        lvComputers->AddColumn(QStringLiteral("操作项"), 100, Qt::AlignHCenter);
    else if (!admin)
        lvComputers->RemoveColumnsFrom(cols::Manage);
}

void TfrmMain::SetStatusText(const QString& text)
{
    SetPanelText(StatusPanel, text);
}

QString TfrmMain::PanelText(int index) const
{
    return PanelTextOf(panels_, index);
}

void TfrmMain::SetPanelText(int index, const QString& text)
{
    SetPanelTextOf(panels_, index, text);
}

namespace {

// What a load works out off the GUI thread from the reply and the rows.
struct LoadPlan {
    struct Update {
        int row;             // snapshot index
        QStringList lines;
        QStringList texts;   // every column's text
    };
    QList<int> removed;              // snapshot indexes, in order
    QList<Update> updates;           // matched rows that change, in reply order
    QList<QTreeWidgetItem*> added;   // new rows, in the order they go in
    bool sorted = false;             // added is in the order of the header click asked for
    LoadPlan() = default;
    LoadPlan(const LoadPlan&) = delete;
    LoadPlan& operator=(const LoadPlan&) = delete;
    ~LoadPlan() { qDeleteAll(added); }
};

// Rows are matched by "id" as a refresh pass does (the last row with an id is
// its match); new machines go to the end, unsorted unless sortColumn >= 0
// and there were no rows. Unchanged rows are left alone unless retext.
// Returns false when cancelled.
bool PlanLoad(const QJsonArray& data, const QList<TRefreshVMListThread::SnapshotEntry>& snap, const TZTListView& lv,
              bool admin, bool retext, int sortColumn, bool ascending, const std::function<bool()>& cancelled,
              LoadPlan& plan)
{
    QSet<QString> replyIds;
    replyIds.reserve(data.size());
    for (const QJsonValue& v : data)
        replyIds.insert(JsonTextOf(v.toObject(), "id"));
    QHash<QString, int> rowById;
    rowById.reserve(snap.size());
    QList<QStringList> current;
    current.reserve(snap.size());
    for (int i = 0; i < snap.size(); ++i) {
        const QString id = platform::value(snap[i].lines, QStringLiteral("id"));
        if (!replyIds.contains(id))
            plan.removed << i;
        else
            rowById.insert(id, i);
        current << snap[i].lines;
    }
    for (qsizetype i = 0; i < data.size(); ++i) {
        if ((i & 1023) == 0 && cancelled())
            return false;
        const QJsonValue v = data.at(i);
        if (!v.isObject())
            continue;
        const QJsonObject m = v.toObject();
        QStringList lines = MachinePropertyLines(m);
        const int row = rowById.value(JsonTextOf(m, "id"), -1);
        if (row < 0) {
            auto props = std::make_shared<TComputerProperties>();
            props->lines = std::move(lines);
            plan.added << NewComputerRow(lv, props, admin);
            continue;
        }
        if (!retext && lines == current[row])
            continue;
        TComputerProperties p;
        p.lines = lines;
        QStringList texts = QStringList{p.value(QStringLiteral("name"))} + ComputerSubItems(p, admin);
        if (!admin)
            texts << QString();   // no "管理" for this user
        current[row] = lines;
        plan.updates.append({row, std::move(lines), std::move(texts)});
    }
    if (sortColumn >= 0 && snap.isEmpty() && !plan.added.isEmpty()) {
        if (cancelled())
            return false;
        SortNewRows(plan.added, sortColumn, ascending);
        plan.sorted = true;
    }
    return !cancelled();
}

} // namespace

void TfrmMain::LoadComputers()
{
    loadComputers(-1);
}

void TfrmMain::loadComputers(int clickColumn)
{
    if (!FServices || FServices->SessionId().isEmpty())
        return;
    const quint64 load = ++loadGeneration_;
    // A pass still running works from a snapshot of the rows about to change;
    // it would apply stale steps or append its "new" machines a second time.
    if (refreshVMListThread)
        refreshVMListThread->requestStop();
    auto reply = FServices->Call(QStringLiteral("listvm"),
                                 PostValues({{QStringLiteral("sessionid"), FServices->SessionId()},
                                             {QStringLiteral("user"), FServices->User()}}));
    // A pass the timer started while this reply was awaited has the same problem.
    if (refreshVMListThread)
        refreshVMListThread->requestStop();
    // A later load (or the window's close) has taken over.
    if (load != loadGeneration_.load() || closed_)
        return;
    // Like a refresh pass: rows are updated in place, so that the order the
    // user sorted and the check marks stay. Without a machine array the reply
    // says nothing about which machines exist, and no row goes.
    if (!reply || !reply->value(QStringLiteral("data")).isArray())
        return;
    const bool admin = IsAdmin();
    const bool retext = admin != rowsAdmin_;
    // The machine array is the reply's bulk; it is freed by the worker too.
    QJsonArray data = reply->value(QStringLiteral("data")).toArray();
    reply.reset();
    const QList<TRefreshVMListThread::SnapshotEntry> snap = TRefreshVMListThread::Snapshot(*lvComputers);
    // The first click on a header, worked out with the rows when there are none yet.
    const int sortColumn = snap.isEmpty() ? clickColumn : -1;
    const bool ascending = clickColumn == FSortColumn ? !FSortAscending : FSortAscending;
    const int sortStateBefore = sortState();

    // Thousands of machines take a while to read and turn into rows: that is
    // done off this thread, and no pass starts meanwhile (see tmRefreshTimer).
    LoadPlan plan;
    bool planned = false;
    ++fillingList_;
    RunOffThread([&] {
        planned = PlanLoad(data, snap, *lvComputers, admin, retext, sortColumn, ascending,
                           [this, load] { return load != loadGeneration_.load(); }, plan);
        data = QJsonArray();
    });
    --fillingList_;
    if (!planned || load != loadGeneration_.load() || closed_)
        return;
    if (refreshVMListThread)
        refreshVMListThread->requestStop();

    lvComputers->setUpdatesEnabled(false);
    for (int i : std::as_const(plan.removed))
        delete snap[i].props->item;   // null when the row went meanwhile
    for (const LoadPlan::Update& u : std::as_const(plan.updates)) {
        const ComputerPropertiesPtr& props = snap[u.row].props;
        props->lines = u.lines;
        if (QTreeWidgetItem* row = props->item)
            for (int c = 0; c < u.texts.size(); ++c)
                row->setText(c, u.texts[c]);
    }
    rowsAdmin_ = admin;
    // The rows' order is the header click's when the click is still the one
    // that was asked for and nothing came into the list meanwhile.
    const bool inOrder = plan.sorted && lvComputers->topLevelItemCount() == 0
        && sortStateBefore == sortState();
    lvComputers->addTopLevelItems(plan.added);
    plan.added.clear();
    FitColumns();
    lvComputers->setUpdatesEnabled(true);
    lvComputers->viewport()->update();
    if (clickColumn >= 0 && lvComputers->topLevelItemCount() > 0)
        columnClick(clickColumn, inOrder);
}

void TfrmMain::FitColumns(bool widenOnly)
{
    // Widths the user dragged are kept as they were saved.
    if (!FIni || !FIni->readString(kSystem, QStringLiteral("columnsWidth")).isEmpty())
        return;
    QHeaderView* h = lvComputers->header();
    for (int c = 0; c < lvComputers->columnCount(); ++c) {
        const int before = lvComputers->columnWidth(c);
        lvComputers->resizeColumnToContents(c);
        if (widenOnly && lvComputers->columnWidth(c) < before)
            lvComputers->setColumnWidth(c, before);
        // Room for the sort arrow the header draws at the right end; a
        // centred caption needs it on both sides to stay clear of it.
        const int arrow = (lvComputers->columnAlignment(c) & Qt::AlignHCenter) ? 28 : 16;
        const int withArrow = h->sectionSizeHint(c) + arrow;
        if (lvComputers->columnWidth(c) < withArrow)
            lvComputers->setColumnWidth(c, withArrow);
    }
}

bool TfrmMain::HasCheckedComputer() const
{
    const int n = lvComputers->topLevelItemCount();
    for (int i = 0; i < n; ++i) {
        if (lvComputers->topLevelItem(i)->checkState(0) == Qt::Checked)
            return true;
    }
    return false;
}

void TfrmMain::SaveColumnWidths(int)
{
    FIni->writeString(kSystem, QStringLiteral("columnsWidth"), ColumnWidthsText(*lvComputers));
}

int TfrmMain::CompareRows(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int column) const
{
    return QString::compare(a->text(column), b->text(column), Qt::CaseInsensitive);
}

void TfrmMain::ColumnClick(int column)
{
    columnClick(column, false);
}

void TfrmMain::columnClick(int column, bool rowsInOrder)
{
    if (column == FSortColumn)
        FSortAscending = !FSortAscending;
    else
        FSortColumn = column;
    lvComputers->SetSortArrow(column, FSortAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
    ++sortGeneration_;
    // A sort under way starts over with this click's order.
    if (sorting_ || rowsInOrder)
        return;
    sortRows();
}

void TfrmMain::sortRows()
{
    sorting_ = true;
    int changedRounds = 0;
    while (!closed_) {
        const quint64 generation = sortGeneration_;
        const int column = FSortColumn;
        const bool ascending = FSortAscending;
        // Each row's two texts are read once, here, a slice at a time with
        // the window answering in between; the order is worked out off this
        // thread. Rows that come or go while the texts are read make the
        // reading start over (a few times; then it is done in one go).
        const quint64 version = lvComputers->rowsVersion();
        const QList<QTreeWidgetItem*> rows = lvComputers->rows();
        QStringList captions, texts;
        captions.reserve(rows.size());
        texts.reserve(rows.size());
        constexpr qsizetype kSlice = 16384;
        bool interrupted = false;
        for (qsizetype from = 0; from < rows.size() && !interrupted; from += kSlice) {
            if (from > 0 && changedRounds < 3) {
                QCoreApplication::processEvents();
                interrupted = closed_ || generation != sortGeneration_ || lvComputers->rowsVersion() != version;
                if (interrupted)
                    break;
            }
            for (qsizetype i = from; i < std::min(from + kSlice, rows.size()); ++i) {
                captions << rows[i]->text(cols::Name);
                texts << rows[i]->text(column);
            }
        }
        if (interrupted) {
            if (lvComputers->rowsVersion() != version)
                ++changedRounds;
            continue;
        }
        QList<int> order;
        RunOffThread([&] {
            order = HeaderSortOrder(captions, texts, ascending);
            captions = QStringList();
            texts = QStringList();
        });
        if (closed_)
            break;
        // A newer click: its order is the one wanted.
        if (generation != sortGeneration_)
            continue;
        // Rows came or went meanwhile (a refresh): the order is worked out
        // again from them, a few times at most; then the list places them.
        if (lvComputers->rowsVersion() != version && ++changedRounds < 3)
            continue;
        QList<QTreeWidgetItem*> sorted;
        sorted.reserve(order.size());
        for (int i : std::as_const(order))
            sorted << rows[i];
        lvComputers->ArrangeRows(sorted, version);
        break;
    }
    sorting_ = false;
}

void TfrmMain::GetHostDetails()
{
    iCpuCount = -1;
    iMemTotalSize = -1;
    const auto reply = FServices->Call(QStringLiteral("HostDetailsGet"),
                                       PostValues({{QStringLiteral("vmsip"), FServices->Host()}}));
    if (!reply || !reply->value(QStringLiteral("data")).isObject())
        return;
    const QJsonObject data = reply->value(QStringLiteral("data")).toObject();
    if (!data.value(QStringLiteral("cpus")).isArray())
        return;
    iCpuCount = data.value(QStringLiteral("cpus")).toArray().size();
    qint64 mem = 0;
    if (JsonInteger(data.value(QStringLiteral("memorySize")), mem))
        iMemTotalSize = static_cast<int>(mem);
}

void TfrmMain::GetHostFreeMemory()
{
    qint64 freeMem = -1;
    const auto reply = FServices->Call(QStringLiteral("MeminfoGet"),
                                       PostValues({{QStringLiteral("vmsip"), FServices->Host()}}));
    if (reply) {
        qint64 n = 0;
        if (JsonInteger(reply->value(QStringLiteral("data")), n))
            freeMem = n;
    }
    SetPanelText(5, QString::number(iMemTotalSize - freeMem) + QLatin1Char('/') + QString::number(iMemTotalSize));
    SetPanelText(7, QString::number(iCpuCount));
}

void TfrmMain::HandleSessionTimeout(TVoltariServices*)
{
    // Several calls waiting at once may all learn of the time-out; one
    // re-login is enough. The closing window's logout may be the call that
    // learns of it: a login then would only be thrown away.
    if (reloggingIn_ || closed_)
        return;
    reloggingIn_ = true;
    WriteLog(QStringLiteral("VoltariServicesSessionTimeout"));
    EndProcesses(QStringLiteral("ductlink.exe"));
    tmRefresh->stop();
    FServices->Abort();
    FServices->Reset();
    hide();
    const bool ok = RunLogin(true);
    reloggingIn_ = false;
    if (ok) {
        // The new login may be another user: the administrator's controls follow.
        ApplyUserControls();
        showMaximized();
        tmRefresh->start();
        LoadComputers();
    } else {
        close();
    }
}

void TfrmMain::tmRefreshTimer()
{
    tmRefresh->stop();
    if (refreshVMListThread)
        return;   // the running pass restarts the timer when it ends
    if (fillingList_ > 0) {
        // A load is turning its reply into rows: a pass now would work from
        // rows about to change. The next tick tries again.
        tmRefresh->start();
        return;
    }
    QElapsedTimer t;
    t.start();
    auto snapshot = TRefreshVMListThread::Snapshot(*lvComputers);
    auto* thread = new TRefreshVMListThread(
        lvComputers, iMemTotalSize, TRefreshVMListThread::BAR_MEM_SIZE_INDEX,
        [this](int index, const QString& text) { SetPanelText(index, text); }, FServices->Host(),
        BARKUP_INFO_PARAMNAME, FServices->FmtHost(), FServices->User(), FServices->SessionId());
    // Rows as the last pass left them: its reply again changes nothing, and
    // of a new reply only the machines whose bytes differ need a look.
    if ((!quietDigest_.isEmpty() || !lastShape_.isEmpty()) && snapshot.size() == quietRows_.size()
        && std::equal(snapshot.cbegin(), snapshot.cend(), quietRows_.cbegin(),
                      [](const auto& a, const auto& b) { return a.props == b.props && a.lines == b.lines; })) {
        thread->setQuietDigest(quietDigest_);
        thread->setLastShape(std::move(lastShape_));
    }
    if (snapshot.isEmpty()) {
        // Rows into an empty list come as a first load leaves them: sorted
        // as the arrow says, or by name as the first load's click does when
        // that load never filled the list.
        passFirstClick_ = lvComputers->sortArrowColumn() < 0;
        const int column = passFirstClick_ ? int(cols::Name) : FSortColumn;
        const bool ascending = passFirstClick_ && column == FSortColumn ? !FSortAscending : FSortAscending;
        thread->setEmptyListOrder(column, ascending);
        passSortState_ = sortState();
    }
    quietDigest_.clear();
    lastShape_ = {};
    quietRows_.clear();
    thread->setData(std::move(snapshot));
    connect(thread, &QThread::finished, this, &TfrmMain::RefreshThreadDone);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    refreshVMListThread = thread;
    passSnapshotNanos_ = t.nsecsElapsed();
    thread->start();
}

void TfrmMain::RefreshThreadDone()
{
    QElapsedTimer t;
    t.start();
    auto* thread = qobject_cast<TRefreshVMListThread*>(sender());
    const qint64 steps = thread ? thread->guiNanos() : 0;
    const bool sessionLost = thread && thread->sessionRefused() && !thread->stopRequested()
        && thread->sessionId() == FServices->SessionId();
    if (thread && thread->knownReply())
        ++passesUnchanged;
    if (thread && thread->partial())
        ++passesPartial;
#ifdef __GLIBC__
    // Each pass runs on a thread of its own, whose allocator arena keeps the
    // parsed reply's memory after it is freed: hand it back, so that the
    // process holds what the rows need and not the peak of every pass.
    if (thread && !thread->knownReply())
        malloc_trim(0);
#endif
    if (thread && !thread->stopRequested()) {
        if (thread->quiet())
            quietDigest_ = thread->listDigest();
        lastShape_ = thread->takeShape();
        if (!quietDigest_.isEmpty() || !lastShape_.isEmpty())
            quietRows_ = thread->takeSnapshot();
    }
    if (thread == refreshVMListThread)
        refreshVMListThread = nullptr;
    // A re-login in progress starts the timer itself when it succeeds.
    if (!TVoltariServices::closing() && !closed_ && !reloggingIn_)
        tmRefresh->start();
    lastPassGuiNanos = passSnapshotNanos_ + steps + t.nsecsElapsed();
    lastPassGuiSteps = thread ? thread->guiSteps() : 0;
    if (thread && thread->filledEmptyList() && !closed_)
        filledByPass();
    else if (thread && !thread->stopRequested() && !thread->knownReply() && !closed_)
        FitColumns(true);   // a backup time or a longer name that came with the pass
    ++passesDone;
    emit refreshPassDone();
    // The pass is silent, but a session the server refuses (timed out, or a
    // restarted server that knows it no more) would leave the list frozen
    // for good: the user is led back to the login as the call layer would.
    if (sessionLost && !TVoltariServices::closing() && !closed_ && !reloggingIn_)
        HandleSessionTimeout(FServices.get());
}

void TfrmMain::filledByPass()
{
    FitColumns();
    if (sortState() != passSortState_) {
        // A click came while the pass ran: the rows follow it.
        ++sortGeneration_;
        if (!sorting_)
            sortRows();
    } else if (passFirstClick_) {
        columnClick(cols::Name, true);
    }
}

TZTListView::CellStyle TfrmMain::drawCell(const QTreeWidgetItem* item, int column) const
{
    TZTListView::CellStyle s;
    const ComputerPropertiesPtr p = PropertiesOf(item);
    if (!p || column == cols::Name)
        return s;
    const QString status = p->value(QStringLiteral("status"));
    s.custom = true;
    const QColor grey = lvComputers->palette().color(QPalette::Disabled, QPalette::Text);
    switch (column) {
    case cols::Power:
        s.color = status != QLatin1String("0") ? QColor(0x00, 0x80, 0x00) : QColor(0xFF, 0x00, 0x00);
        break;
    case cols::WinDesktop:
    case cols::SyncDesktop:
    case cols::SysDesktop:
        s.underline = status == QLatin1String("1");
        s.color = s.underline ? QColor(0x00, 0x00, 0xFF) : grey;
        break;
    case cols::Manage:
        s.underline = status == QLatin1String("0");
        s.color = s.underline ? QColor(0x00, 0x00, 0xFF) : grey;
        break;
    default:
        s.color = Qt::black;
        break;
    }
    return s;
}

bool TfrmMain::isLinkCell(const QTreeWidgetItem* item, int column) const
{
    const ComputerPropertiesPtr p = PropertiesOf(item);
    if (!p)
        return false;
    const bool stopped = p->value(QStringLiteral("status")) == QLatin1String("0");
    if (column >= cols::WinDesktop && column <= cols::SysDesktop)
        return !stopped;
    return column == cols::Manage && column < lvComputers->columnCount() && stopped;
}

void TfrmMain::lvComputersMouseDown(Qt::MouseButton button, const QPoint&)
{
    ActivedMouseButton = button;
    if (button == Qt::RightButton)
        pmComputer->popup(QCursor::pos());
}

void TfrmMain::lvComputersClick(const QPoint& pos)
{
    const TZTListView::HitInfo hit = lvComputers->HitTest(pos);
    if (!hit.item)
        return;
    const ComputerPropertiesPtr p = PropertiesOf(hit.item);
    if (!p)
        return;
    const bool stopped = p->value(QStringLiteral("status")) == QLatin1String("0");
    if (hit.column >= cols::WinDesktop && hit.column <= cols::SysDesktop) {
        if (stopped)
            return;
        static const char* const kinds[] = {"rdp", "vnc", "vrdp"};
        FClicked = p;
        dialogs().OpenDesktop(*context_, QLatin1String(kinds[hit.column - cols::WinDesktop]));
        FClicked = nullptr;
        return;
    }
    if (hit.column == cols::Manage && hit.column < lvComputers->columnCount() && stopped
        && ActivedMouseButton == Qt::LeftButton) {
        miVMSettings->setText(hit.item->text(0) + QStringLiteral(" 设置 "));
        FMenuTarget = p;
        pmComputerOpt->popup(QCursor::pos());
    }
}

void TfrmMain::command(TConsoleDialogs::Command c, const ComputerPropertiesPtr& target)
{
    FClicked = target;
    dialogs().Run(*context_, c);
    FClicked = nullptr;
}

QList<Machine> TfrmMain::CheckedMachines() const
{
    QList<Machine> out;
    for (QTreeWidgetItem* it : lvComputers->rows()) {
        if (it->checkState(0) != Qt::Checked)
            continue;
        if (const ComputerPropertiesPtr p = PropertiesOf(it))
            out << Machine::fromProperties(*p);
    }
    return out;
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == btnCreateVM && event->type() == QEvent::MouseButtonPress
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        pmVMMgt->popup(QCursor::pos());
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void TfrmMain::closeEvent(QCloseEvent* e)
{
    if (!closed_) {
        closed_ = true;
        ++loadGeneration_;   // a load still filling the list stops
        tmRefresh->stop();
        if (FServices) {
            // Without a session (a re-login was cancelled) there is nothing to end.
            if (!FServices->SessionId().isEmpty())
                FServices->Call(QStringLiteral("logout"),
                                PostValues({{QStringLiteral("sessionid"), FServices->SessionId()}}));
            FServices->Abort();
        }
        TVoltariServices::setClosing(true);
        if (refreshVMListThread)
            refreshVMListThread->requestStop();
        endProgram();
    }
    e->accept();
}

void TfrmMain::endProgram()
{
    if (ended_)
        return;
    ended_ = true;
    emit programEnded();
}
