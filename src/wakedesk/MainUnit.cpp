/*
 * Runs the main window, which keeps the computer list as two parallel string lists stored one
 * entry per line in two text files under the local application data folder. FormCreate reads the
 * files at start-up, and Load rebuilds every row from the lists in order, so a row's position is
 * its list index. Add and Edit hand the lists to the shared TfrmComputer dialog, which changes
 * them in place. After any change, Save writes both files and Load redraws the view. The power
 * button wakes the checked rows, and a click in the action column calls RDP.
 */
#include "MainUnit.h"
#include "ComputerUnit.h"

#include "common/CommonUnit.h"
#include "common/ZTListView.h"
#include "platform/AppTitle.h"
#include "platform/Prompter.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

TfrmMain::TfrmMain(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Zantro远程桌面"));
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    auto* tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("PageControl1"));
    auto* page = new QWidget(tabs);
    page->setObjectName(QStringLiteral("TabSheet1"));
    tabs->addTab(page, QStringLiteral("计算机列表"));

    lvComputers = new TZTListView(page);
    lvComputers->setObjectName(QStringLiteral("lvComputers"));
    lvComputers->AddColumn(QStringLiteral("计算机名"), 200);
    lvComputers->AddColumn(QStringLiteral("MAC 地址"), 150, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("操作项"), 80, Qt::AlignHCenter);
    // Every cell is custom drawn: only the action column is blue and underlined, and all other
    // columns are black.
    lvComputers->OnCustomDrawSubItem = [](const QTreeWidgetItem*, int column) {
        // The action column reads as a link; everything else plain black.
        TZTListView::CellStyle s;
        s.custom = true;
        s.color = column == colAction ? QColor(Qt::blue) : QColor(Qt::black);
        s.underline = column == colAction;
        return s;
    };
    // Marks the action column as a link cell; it is also the only column lvComputersClick acts on.
    lvComputers->IsLinkCell = [](const QTreeWidgetItem*, int column) { return column == colAction; };
    auto* pageLay = new QVBoxLayout(page);
    pageLay->setContentsMargins(4, 4, 4, 4);
    pageLay->addWidget(lvComputers);

    auto makeButton = [this](const char* name, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        b->setAutoDefault(false);
        return b;
    };
    btnAdd = makeButton("btnAdd", QStringLiteral("添加"));
    btnDel = makeButton("btnDel", QStringLiteral("删除"));
    btnEdit = makeButton("btnEdit", QStringLiteral("修改"));
    btnPower = makeButton("btnPower", QStringLiteral("开机"));
    Button6 = makeButton("Button6", QStringLiteral("退出"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnAdd);
    buttons->addWidget(btnDel);
    buttons->addWidget(btnEdit);
    buttons->addStretch();
    buttons->addWidget(btnPower);
    buttons->addWidget(Button6);

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(8, 8, 8, 8);
    lay->addWidget(tabs);
    lay->addLayout(buttons);

    pmComputers = new QMenu(this);
    pmComputers->setObjectName(QStringLiteral("pmComputers"));
    miSelectAll = pmComputers->addAction(QStringLiteral("选择全部计算机"));
    miSelectAll->setObjectName(QStringLiteral("miSelectAll"));
    MenuItem2 = pmComputers->addAction(QStringLiteral("取消选择"));
    MenuItem2->setObjectName(QStringLiteral("MenuItem2"));

    // The dialog gets pointers to this window's lists and edits them directly; as a child of this
    // window it lives as long as the lists it points at.
    frmComputer = new TfrmComputer(&computers, &macs, this);

    connect(btnAdd, &QPushButton::clicked, this, &TfrmMain::btnAddClick);
    connect(btnDel, &QPushButton::clicked, this, &TfrmMain::btnDelClick);
    connect(btnEdit, &QPushButton::clicked, this, &TfrmMain::btnEditClick);
    connect(btnPower, &QPushButton::clicked, this, &TfrmMain::btnPowerClick);
    connect(Button6, &QPushButton::clicked, this, &TfrmMain::Button6Click);
    connect(lvComputers, &TZTListView::Click, this, &TfrmMain::lvComputersClick);
    connect(lvComputers, &QTreeWidget::itemDoubleClicked, this, &TfrmMain::lvComputersDblClick);
    connect(lvComputers, &TZTListView::MouseDown, this, &TfrmMain::lvComputersMouseDown);
    connect(miSelectAll, &QAction::triggered, this, &TfrmMain::miSelectAllClick);
    connect(MenuItem2, &QAction::triggered, this, &TfrmMain::MenuItem2Click);

    // FormCreate comes after the list view exists because Load needs lvComputers; its result is
    // kept for main to check, so the constructor itself never fails.
    created_ = FormCreate();
    setFixedSize(490, 360);
}

bool TfrmMain::FormCreate()
{
    setWindowTitle(QStringLiteral("Zantro远程桌面"));
    platform::setApplicationTitle(QStringLiteral("Zantro远程桌面"));
    appDataDir = LocalAppDataPath() + QStringLiteral("/wakedesk");
    // mkpath also succeeds when the folder already exists; on failure the lists stay empty and the
    // error text waits in createError_.
    if (!QDir().mkpath(appDataDir)) {
        createError_ = QStringLiteral("I/O error: cannot create folder %1").arg(appDataDir);
        return false;
    }
    computersFilename = appDataDir + QStringLiteral("/wakedeskhosts.txt");
    macsFilename = appDataDir + QStringLiteral("/wakedeskmacs.txt");
    computers.clear();
    macs.clear();
    // The MAC file is read only when the hosts file exists; without the hosts file the list starts
    // empty.
    if (QFileInfo::exists(computersFilename)) {
        // The detected encodings are kept so Save writes each file back in the encoding it was
        // read in.
        computers = platform::readLines(computersFilename, &hostsEncoding_);
        macs = platform::readLines(macsFilename, &macsEncoding_);
        // The two files go in step; a missing or short MAC file means those
        // computers have no MAC yet, and stray extra MAC lines belong to nobody.
        while (macs.size() < computers.size())
            macs.append(QString());
        while (macs.size() > computers.size())
            macs.removeLast();
    }
    Load();
    return true;
}

void TfrmMain::Load()
{
    // Repaints are off while the list is cleared and refilled, and all rows are added in one call.
    lvComputers->setUpdatesEnabled(false);
    lvComputers->clear();
    QList<QTreeWidgetItem*> rows;
    for (int i = 0; i < computers.size(); ++i)
        rows << lvComputers->NewItem(computers[i], {macs.value(i), QStringLiteral("登录")});
    lvComputers->addTopLevelItems(rows);
    lvComputers->setUpdatesEnabled(true);
}

bool TfrmMain::Save()
{
    // && stops at the first failure, so if the hosts file cannot be written the MAC file is not
    // written either; one message covers both cases.
    bool ok = platform::writeLines(computersFilename, computers, hostsEncoding_)
              && platform::writeLines(macsFilename, macs, macsEncoding_);
    if (!ok)
        platform::showMessage(this, QStringLiteral("错误"),
                              QStringLiteral("保存计算机列表失败：") + appDataDir, platform::MsgIcon::Error);
    return ok;
}

QTreeWidgetItem* TfrmMain::selectedRow() const
{
    const QList<QTreeWidgetItem*> sel = lvComputers->selectedItems();
    return sel.isEmpty() ? nullptr : sel.first();
}

void TfrmMain::btnAddClick()
{
    frmComputer->ActionFlag = 1;
    // exec() returns 1 only when the dialog stored an entry; Load runs even if Save failed, so the
    // view shows the lists in memory.
    if (frmComputer->exec() == 1) {
        Save();
        Load();
    }
}

void TfrmMain::btnEditClick()
{
    QTreeWidgetItem* row = selectedRow();
    if (!row) {
        platform::showMessage(this, QStringLiteral("提示"), QStringLiteral("请先选择计算机！"));
        return;
    }
    frmComputer->computer = row->text(colName);
    frmComputer->mac = row->text(colMac);
    // The row's position equals its index in both lists because Load adds rows in list order.
    frmComputer->ItemIndex = lvComputers->indexOfTopLevelItem(row);
    frmComputer->ActionFlag = 2;
    if (frmComputer->exec() == 1) {
        Save();
        Load();
    }
}

void TfrmMain::btnDelClick()
{
    QTreeWidgetItem* row = selectedRow();
    if (!row) {
        platform::showMessage(this, QStringLiteral("提示"), QStringLiteral("请先选择计算机！"));
        return;
    }
    if (platform::showMessage(this, QStringLiteral("询问"), QStringLiteral("你真的要删除吗？"),
                              platform::MsgIcon::Question, platform::MsgButtons::YesNo)
        != platform::mrYes)
        return;
    // The index is taken before the row is removed and checked against computers, so a view that
    // is out of step with the lists deletes nothing.
    const int index = lvComputers->indexOfTopLevelItem(row);
    if (index < 0 || index >= computers.size())
        return;
    delete lvComputers->takeTopLevelItem(index);
    computers.removeAt(index);
    if (index < macs.size())
        macs.removeAt(index);
    Save();
    Load();
}

void TfrmMain::btnPowerClick()
{
    QStringList toWake;
    // Check state and MAC are read from the view, which mirrors macs; rows without a MAC are
    // skipped silently.
    for (QTreeWidgetItem* row : lvComputers->rows())
        if (row->checkState(0) == Qt::Checked && !row->text(colMac).isEmpty())
            toWake << row->text(colMac);
    if (toWake.isEmpty()) {
        platform::showMessage(this, QStringLiteral("提示"),
                              QStringLiteral("你还没有选择计算机或选择计算机 MAC 地址都为空！"));
        return;
    }
    try {
        // WakeOnLan throws platform::Error, for example on MAC text it cannot parse.
        for (const QString& mac : toWake)
            WakeOnLan(mac);
    } catch (const platform::Error& e) {
        // The first failure ends the operation; later computers are not woken.
        platform::showMessage(this, QStringLiteral("错误"), e.text, platform::MsgIcon::Error);
        return;
    }
    platform::showMessage(this, QStringLiteral("信息"),
                          QStringLiteral("发送开机命令成功！\r\n\r\n*** 计算机必须满足以下条件才支持远程开机功能 ***\r\n"
                                         "1. BIOS 必须打开 Wake On Lan\r\n2. 网卡电源管理允许网卡唤醒计算机\r\n"));
}

void TfrmMain::Button6Click()
{
    close();
}

void TfrmMain::lvComputersClick(const QPoint& pos)
{
    const TZTListView::HitInfo hit = lvComputers->HitTest(pos);
    // Clicks outside a row, or in any column but the action column, do nothing.
    if (!hit.item || hit.column != colAction)
        return;
    try {
        RDP(hit.item->text(colName));
    } catch (const platform::Error& e) {
        platform::showMessage(this, QStringLiteral("错误"), e.text, platform::MsgIcon::Error);
    }
}

void TfrmMain::lvComputersDblClick()
{
    btnEditClick();
}

void TfrmMain::lvComputersMouseDown(Qt::MouseButton button, const QPoint& pos)
{
    if (button == Qt::RightButton)
        pmComputers->popup(lvComputers->viewport()->mapToGlobal(pos));
}

void TfrmMain::miSelectAllClick()
{
    // The two menu entries set or clear the check box of every row, and those check boxes choose
    // what btnPowerClick wakes.
    lvComputers->SetAllChecked(true);
}

void TfrmMain::MenuItem2Click()
{
    lvComputers->SetAllChecked(false);
}
