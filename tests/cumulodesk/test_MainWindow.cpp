// The main window against the reference server: rows, totals, sorting,
// administrator controls, links and menus, sizes, session time-out.

#include "ConsoleFixture.h"
#include "ReplyFixture.h"

#include "common/ZTListView.h"

#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "GTestQtWait.h"

namespace {

class ConsoleMainWindow : public ConsoleTest {
protected:
    // Every test starts the default reference server, and loggedInMain logs in against it.
    void SetUp() override { startServer(); }

    // Clicks the middle of a column's header section. The x position comes from
    // sectionViewportPosition, so it lands on the column even when the header is scrolled.
    void clickHeader(TfrmMain& w, int column)
    {
        QHeaderView* h = w.list()->header();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          {h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2});
    }
};

// The list, its columns and the session: the same whether the server's
// machines are simulated or libvirt's.
using MainWindowOnEachServer = OnEachServer<ConsoleMainWindow>;
// TEST_P tests below run once for each server kind this instantiation covers; TEST_F tests run
// only against the fixture's server.
INSTANTIATE_ON_EACH_SERVER(MainWindowOnEachServer);

TEST_F(ConsoleMainWindow, AdministratorSeesRowsTotalsAndExtraControls)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    TZTListView* lv = w->list();
    ASSERT_EQ(lv->columnCount(), 10);
    EXPECT_EQ(lv->headerItem()->text(9), QStringLiteral("操作项"));
    // First start: sorted by name ascending, arrow up on "计算机名".
    EXPECT_EQ(columnTexts(*w, 0), (QStringList{"ubuntu-01", "win10-dev", "win7-01", "win7-02", "xp-lab"}));
    EXPECT_EQ(lv->sortArrowColumn(), 0);
    EXPECT_TRUE(lv->sortArrowUp());

    QTreeWidgetItem* r = rowNamed(*w, QStringLiteral("win7-01"));
    ASSERT_TRUE(r);
    const QStringList expected{"win7-01", "开", "Windows 虚拟桌面", "同步虚拟桌面", "系统桌面", "2", "2048",
                               "Windows 7 (32 bit)", "2023-11-15 06:13:20", "管理"};
    for (int c = 0; c < 10; ++c)
        EXPECT_EQ(r->text(c), expected[c]) << c;
    // A stopped machine shows the off marker and an empty backup column.
    EXPECT_EQ(rowNamed(*w, QStringLiteral("xp-lab"))->text(1), QStringLiteral("关"));
    EXPECT_EQ(rowNamed(*w, QStringLiteral("xp-lab"))->text(8), QString());
    EXPECT_EQ(r->checkState(0), Qt::Unchecked);

    // 32768 MB in total; 2048 base plus the running machines' 2048 + 4096 + 2048 in use.
    EXPECT_EQ(w->PanelText(5), QStringLiteral("10240/32768"));
    // Panels alternate between a label at an even index and its value at the next odd index: 0/1,
    // 2/3, 4/5 and 6/7.
    EXPECT_EQ(w->PanelText(7), QStringLiteral("8"));
    EXPECT_EQ(w->PanelText(0), QStringLiteral("当前用户"));
    EXPECT_EQ(w->PanelText(2), QStringLiteral("服务器"));
    EXPECT_EQ(w->PanelText(4), QStringLiteral("内存(MB)"));
    EXPECT_EQ(w->PanelText(6), QStringLiteral("CPU个数"));

    for (const char* b : {"btnCreateVM", "btnUM", "btnSystemSet", "btnPowerOn", "btnClose"})
        EXPECT_TRUE(w->findChild<QPushButton*>(QLatin1String(b))->isVisible()) << b;
    EXPECT_EQ(w->minimumSize(), QSize(800, 470));
}

TEST_P(MainWindowOnEachServer, OnlyTheExactAdminIsAdministrator)
{
    // The case-different "Admin" counts as a plain user just as "user1" does. Each sees 9 columns,
    // 2 rows and no administrator buttons.
    for (const char* user : {"Admin", "user1"}) {
        auto w = loggedInMain(QLatin1String(user));
        ASSERT_TRUE(w);
        EXPECT_EQ(w->list()->columnCount(), 9) << user;
        EXPECT_EQ(w->list()->topLevelItemCount(), 2);
        for (const char* b : {"btnCreateVM", "btnUM", "btnSystemSet"})
            EXPECT_FALSE(w->findChild<QPushButton*>(QLatin1String(b))->isVisible()) << b;
        // Row items also have 9 columns, so no Manage cell is left over from the header.
        EXPECT_EQ(w->list()->topLevelItem(0)->columnCount(), 9);
        // Each window is closed before the next user's window is made.
        w->close();
    }
}

TEST_P(MainWindowOnEachServer, HeadersSortAsTextAndToggleDirection)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    // Another column keeps the ascending direction: "1024" before "512".
    clickHeader(*w, cols::Mem);
    // As text, "1024" < "2048" < "4096" < "512", because the first characters compare '1' < '2' <
    // '4' < '5'.
    EXPECT_EQ(columnTexts(*w, cols::Mem), (QStringList{"1024", "2048", "2048", "4096", "512"}));
    // Equal texts stay in name order.
    EXPECT_EQ(columnTexts(*w, 0).mid(1, 2), (QStringList{"ubuntu-01", "win7-01"}));
    EXPECT_EQ(w->list()->sortArrowColumn(), cols::Mem);
    EXPECT_TRUE(w->list()->sortArrowUp());
    // A second click on the same column reverses the order and turns the arrow down.
    clickHeader(*w, cols::Mem);
    EXPECT_EQ(columnTexts(*w, cols::Mem), (QStringList{"512", "4096", "2048", "2048", "1024"}));
    EXPECT_FALSE(w->list()->sortArrowUp());
    // A different column keeps the current direction, which is now descending, so the names come
    // out in reverse order.
    clickHeader(*w, 0);
    EXPECT_EQ(columnTexts(*w, 0), (QStringList{"xp-lab", "win7-02", "win7-01", "win10-dev", "ubuntu-01"}));
}

TEST_P(MainWindowOnEachServer, DesktopLinksActOnlyOnRunningMachines)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    QTreeWidgetItem* running = rowNamed(*w, QStringLiteral("win7-02"));
    QTreeWidgetItem* stopped = rowNamed(*w, QStringLiteral("xp-lab"));
    // On the running row, the three desktop columns each record one entry, in column order, while
    // the Cpu click records nothing. None of the stopped row's desktop cells records anything,
    // which leaves exactly three entries.
    clickCell(*w, running, cols::WinDesktop);
    clickCell(*w, running, cols::SyncDesktop);
    clickCell(*w, running, cols::SysDesktop);
    clickCell(*w, running, cols::Cpu);
    for (int c : {cols::WinDesktop, cols::SyncDesktop, cols::SysDesktop})
        clickCell(*w, stopped, c);
    ASSERT_EQ(dialogs.entries.size(), 3);
    EXPECT_EQ(dialogs.entries[0].what, QStringLiteral("desktop:rdp"));
    EXPECT_EQ(dialogs.entries[1].what, QStringLiteral("desktop:vnc"));
    EXPECT_EQ(dialogs.entries[2].what, QStringLiteral("desktop:vrdp"));
    for (const auto& e : dialogs.entries)
        EXPECT_EQ(e.target, QStringLiteral("win7-02"));
}

TEST_P(MainWindowOnEachServer, ManageOpensTheMachineMenuOnlyForStoppedMachines)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    auto* menu = w->findChild<QMenu*>(QStringLiteral("pmComputerOpt"));
    ASSERT_TRUE(menu);
    // Manage on a running machine neither opens the menu nor sets a menu target.
    clickCell(*w, rowNamed(*w, QStringLiteral("win7-01")), cols::Manage);
    EXPECT_FALSE(menu->isVisible());
    EXPECT_FALSE(w->menuTarget());

    clickCell(*w, rowNamed(*w, QStringLiteral("xp-lab")), cols::Manage);
    // QTRY_VERIFY polls, because the popup appears through the event loop rather than during the
    // click.
    QTRY_VERIFY(menu->isVisible());
    ASSERT_TRUE(w->menuTarget());
    EXPECT_EQ(w->menuTarget()->value("name"), QStringLiteral("xp-lab"));
    // The menu target holds the clicked row's properties, so its name and id belong to xp-lab.
    EXPECT_EQ(w->menuTarget()->value("id"), machineId(QStringLiteral("4")));
    auto* settings = w->findChild<QAction*>(QStringLiteral("miVMSettings"));
    EXPECT_EQ(settings->text(), QStringLiteral("xp-lab 设置 "));
    menu->hide();
    settings->trigger();
    w->findChild<QAction*>(QStringLiteral("miSharedFolders"))->trigger();
    // "另存为模板" asks first; No does nothing, Yes hands it on.
    prompter.answer(platform::mrNo);
    prompter.answer(platform::mrYes);
    w->findChild<QAction*>(QStringLiteral("miSaveAsTemplate"))->trigger();
    w->findChild<QAction*>(QStringLiteral("miSaveAsTemplate"))->trigger();
    ASSERT_EQ(prompter.prompts.size(), 2);
    EXPECT_EQ(prompter.last().text, QStringLiteral("确定生成xp-lab的模板吗？"));
    EXPECT_EQ(prompter.last().caption, QStringLiteral("询问"));
    using C = TConsoleDialogs::Command;
    ASSERT_EQ(dialogs.entries.size(), 3);
    // what holds the command's enum value written as decimal text, and target holds the machine
    // name.
    EXPECT_EQ(dialogs.entries[0].what, QString::number(int(C::VMSettings)));
    EXPECT_EQ(dialogs.entries[1].what, QString::number(int(C::SharedFolders)));
    EXPECT_EQ(dialogs.entries[2].what, QString::number(int(C::SaveAsTemplate)));
    for (const auto& e : dialogs.entries)
        EXPECT_EQ(e.target, QStringLiteral("xp-lab"));
}

TEST_F(ConsoleMainWindow, RightButtonMenuChecksAndUnchecksEveryRow)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    auto* menu = w->findChild<QMenu*>(QStringLiteral("pmComputer"));
    // A right press on any row cell opens the pmComputer menu.
    QTest::mousePress(w->list()->viewport(), Qt::RightButton, {}, cellCenter(*w, w->list()->topLevelItem(0), 5));
    QTRY_VERIFY(menu->isVisible());
    menu->hide();
    EXPECT_FALSE(w->HasCheckedComputer());
    w->findChild<QAction*>(QStringLiteral("miSelectAllComputers"))->trigger();
    // Select all ticks all five rows; unselect clears the ticks, so HasCheckedComputer becomes
    // false again.
    EXPECT_EQ(w->list()->checkedRows().size(), 5);
    EXPECT_TRUE(w->HasCheckedComputer());
    w->findChild<QAction*>(QStringLiteral("miUnselectComputers"))->trigger();
    EXPECT_FALSE(w->HasCheckedComputer());
}

TEST_F(ConsoleMainWindow, ButtonsOfLaterDialogsGoToTheOnePlace)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    using C = TConsoleDialogs::Command;
    const struct { const char* button; C command; } cases[] = {
        {"btnPowerOn", C::PowerOn}, {"btnPowerOff", C::PowerOff}, {"btnShutdown", C::Shutdown},
        {"btnReset", C::Reset}, {"btnUM", C::Users}, {"btnSystemSet", C::SystemSettings},
    };
    for (const auto& c : cases) {
        dialogs.entries.clear();
        // Each button records exactly one entry, carrying its command's value.
        QTest::mouseClick(w->findChild<QPushButton*>(QLatin1String(c.button)), Qt::LeftButton);
        ASSERT_EQ(dialogs.entries.size(), 1) << c.button;
        EXPECT_EQ(dialogs.entries[0].what, QString::number(int(c.command)));
    }
    // "计算机管理": a mouse press pops the menu, the keyboard opens the new-computer dialog.
    dialogs.entries.clear();
    auto* btn = w->findChild<QPushButton*>(QStringLiteral("btnCreateVM"));
    auto* menu = w->findChild<QMenu*>(QStringLiteral("pmVMMgt"));
    // A mouse click on this button only pops up pmVMMgt; pressing Space with the keyboard records
    // NewComputer instead.
    QTest::mouseClick(btn, Qt::LeftButton);
    QTRY_VERIFY(menu->isVisible());
    menu->hide();
    EXPECT_TRUE(dialogs.entries.isEmpty());
    btn->setFocus();
    QTest::keyClick(btn, Qt::Key_Space);
    ASSERT_EQ(dialogs.entries.size(), 1);
    EXPECT_EQ(dialogs.entries[0].what, QString::number(int(C::NewComputer)));
}

TEST_P(MainWindowOnEachServer, CellColoursAndHandCursorFollowTheStatus)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    TZTListView* lv = w->list();
    QTreeWidgetItem* running = rowNamed(*w, QStringLiteral("win7-01"));
    QTreeWidgetItem* stopped = rowNamed(*w, QStringLiteral("xp-lab"));
    const QColor blue(0, 0, 255), green(0, 128, 0), red(255, 0, 0);
    // OnCustomDrawSubItem gives the colour and underline of a cell, so the styling can be checked
    // without painting.
    auto style = [&](QTreeWidgetItem* it, int c) { return lv->OnCustomDrawSubItem(it, c); };
    // The power column is green for a running machine and red for a stopped one.
    EXPECT_EQ(style(running, cols::Power).color, green);
    EXPECT_EQ(style(stopped, cols::Power).color, red);
    // Desktop links are blue and underlined only on running rows, while Manage is underlined only
    // on stopped rows, the rows where clicking it opens the menu.
    EXPECT_TRUE(style(running, cols::SyncDesktop).underline);
    EXPECT_EQ(style(running, cols::SyncDesktop).color, blue);
    EXPECT_FALSE(style(stopped, cols::SyncDesktop).underline);
    EXPECT_NE(style(stopped, cols::SyncDesktop).color, blue);
    EXPECT_TRUE(style(stopped, cols::Manage).underline);
    EXPECT_FALSE(style(running, cols::Manage).underline);
    EXPECT_EQ(style(running, cols::Mem).color, QColor(Qt::black));

    // Sends a synthetic mouse move to the cell's centre and reads the cursor shape the viewport
    // then shows.
    auto cursorAt = [&](QTreeWidgetItem* it, int c) {
        QMouseEvent e(QEvent::MouseMove, cellCenter(*w, it, c), lv->viewport()->mapToGlobal(cellCenter(*w, it, c)),
                      Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(lv->viewport(), &e);
        return lv->viewport()->cursor().shape();
    };
    // The hand cursor appears only over links that act: desktops on running rows and Manage on
    // stopped rows.
    EXPECT_EQ(cursorAt(running, cols::WinDesktop), Qt::PointingHandCursor);
    EXPECT_EQ(cursorAt(running, cols::Manage), Qt::ArrowCursor);
    EXPECT_EQ(cursorAt(stopped, cols::SysDesktop), Qt::ArrowCursor);
    EXPECT_EQ(cursorAt(stopped, cols::Manage), Qt::PointingHandCursor);
    EXPECT_EQ(cursorAt(running, cols::Name), Qt::ArrowCursor);
}

TEST_F(ConsoleMainWindow, ColumnWidthsAndWindowSizeArePersisted)
{
    // Entries that are not numbers, such as "abc" or an empty one, give a width of 100. The
    // entries past the tenth column are not used.
    writeIni({"columnsWidth=50,abc,70,,90,61,62,63,64,65,66,67,68,", "FormWidth=900", "FormHeight=500"});
    {
        auto w = loggedInMain();
        ASSERT_TRUE(w);
        TZTListView* lv = w->list();
        const int expected[] = {50, 100, 70, 100, 90, 61, 62, 63, 64, 65};
        for (int c = 0; c < 10; ++c)
            EXPECT_EQ(lv->columnWidth(c), expected[c]) << c;
        // Setting widths from the file does not write them back.
        EXPECT_EQ(iniValue("columnsWidth"), QStringLiteral("50,abc,70,,90,61,62,63,64,65,66,67,68,"));
        EXPECT_EQ(w->size(), QSize(900, 500));

        // A drag on a header divider saves every width with a trailing ",".
        QWidget* hv = lv->header()->viewport();
        // Presses one pixel inside column 2's right edge, on the divider, then drags 30 pixels to
        // the right.
        const int x = lv->header()->sectionViewportPosition(2) + lv->columnWidth(2) - 1;
        const int y = lv->header()->height() / 2;
        // Move events carry NoButton as the event's button but LeftButton in the held-buttons
        // mask, as a real drag does.
        auto send = [&](QEvent::Type t, int px, Qt::MouseButtons bs) {
            QMouseEvent e(t, QPoint(px, y), hv->mapToGlobal(QPoint(px, y)),
                          t == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, bs, Qt::NoModifier);
            QApplication::sendEvent(hv, &e);
        };
        send(QEvent::MouseButtonPress, x, Qt::LeftButton);
        send(QEvent::MouseMove, x + 30, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, x + 30, Qt::NoButton);
        // After the drag, all ten widths are saved, each followed by a comma; the unused entries
        // and the invalid texts are gone.
        EXPECT_EQ(iniValue("columnsWidth"), QStringLiteral("50,100,%1,100,90,61,62,63,64,65,").arg(lv->columnWidth(2)));
        EXPECT_GT(lv->columnWidth(2), 70);
        w->resize(1000, 600);
        w->close();
    }
    // The window size is written once the window is closed and its scope has ended.
    EXPECT_EQ(iniValue("FormWidth"), QStringLiteral("1000"));
    EXPECT_EQ(iniValue("FormHeight"), QStringLiteral("600"));
}

TEST_P(MainWindowOnEachServer, ClosingLogsOutAndSetsTheClosingFlag)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    // The session id is read before the close, since the logout must carry that same value.
    const QString session = w->services().SessionId();
    QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("btnClose")), Qt::LeftButton);
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->ended());
    // closing() is read on the class, not on w, and is set once the window closes.
    EXPECT_TRUE(TVoltariServices::closing());
    const auto log = server->requestLog(QStringLiteral("logout"));
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0].field("sessionid"), session);
}

TEST_F(ConsoleMainWindow, HostQueriesWithoutRepliesShowMinusOne)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ReplyFixture fx;
    // Neither canned reply gives the window values it uses. The CPU count and the memory total
    // stay -1, used memory shows 0, and no prompt is shown.
    fx.reply(QStringLiteral("HostDetailsGet"), R"({"error":"0","data":{"memorySize":100}})");
    fx.reply(QStringLiteral("MeminfoGet"), R"({"error":"0","data":"lots"})");
    w->services().setHost(fx.host());
    w->GetHostDetails();
    w->GetHostFreeMemory();
    EXPECT_EQ(w->iCpuCount, -1);
    EXPECT_EQ(w->PanelText(5), QStringLiteral("0/-1"));
    EXPECT_EQ(w->PanelText(7), QStringLiteral("-1"));
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

TEST_F(ConsoleMainWindow, ListReplyWithoutMachinesGivesAnEmptyList)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ReplyFixture fx;
    // Data that is an object instead of an array, or array entries that are not objects, add no
    // rows. After the second reply the list holds only the one object entry.
    for (const QByteArray& body : {QByteArray(R"({"error":"0","data":{"name":"x"}})"),
                                  QByteArray(R"({"error":"0","data":[1,"x",{"name":"ok","id":"9","status":"1"}]})")}) {
        fx.reply(QStringLiteral("listvm"), body);
        w->services().setHost(fx.host());
        w->LoadComputers();
    }
    EXPECT_EQ(columnTexts(*w, 0), (QStringList{"ok"}));
    EXPECT_EQ(columnTexts(*w, 1), (QStringList{"开"}));
}

TEST_F(ConsoleMainWindow, MachineMembersOfTheWrongTypeGiveEmptyTexts)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ReplyFixture fx;
    // Numbers stand for their decimal text; other kinds read as empty. A time
    // stamp counts only as an integer above 100.
    fx.reply(QStringLiteral("listvm"), R"({"error":"0","data":[
        {"id":7,"name":"n7","status":1,"cpu":{"a":1},"mem":[1],"os":null,"snapshot":{"timeStamp":"1700000000"}},
        {"id":"8","name":"n8","status":"0","cpu":"2","mem":"512","os":"xp","snapshot":{"timeStamp":100}},
        {"id":"9","name":"n9","status":"1","cpu":"4","mem":"1024","os":"w7","snapshot":{"timeStamp":101}},
        {"id":"10","name":"n10","status":"1","snapshot":"none"}]})");
    w->services().setHost(fx.host());
    w->LoadComputers();
    ASSERT_EQ(columnTexts(*w, 0), (QStringList{"n7", "n8", "n9", "n10"}));
    const ComputerPropertiesPtr p7 = PropertiesOf(rowNamed(*w, "n7"));
    ASSERT_TRUE(p7);
    // The properties hold key=value lines in this order, with empty values where the reply had no
    // usable text.
    EXPECT_EQ(p7->lines, (QStringList{"name=n7", "id=7", "vmsip=", "status=1", "cpu=", "mem=", "os=", "backupInfo="}));
    EXPECT_EQ(columnTexts(*w, cols::Power), (QStringList{"开", "关", "开", "开"}));
    EXPECT_EQ(columnTexts(*w, cols::Mem), (QStringList{"", "512", "1024", ""}));
    // 101 seconds after the epoch, shown eight hours ahead of UTC, gives the expected "1970-01-01
    // 08:01:41".
    EXPECT_EQ(columnTexts(*w, cols::Backup), (QStringList{"", "", "1970-01-01 08:01:41", ""}));
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

// Once logged in, a server that cannot be reached is reported on the
// status-message panel only, and the list keeps its rows (as a refresh
// pass does) rather than going blank.
TEST_F(ConsoleMainWindow, UnreachableServerAfterLoginShowsOnlyInTheStatusPanel)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->list()->topLevelItemCount(), 5);
    // Stopping the reference server makes the next list load fail to connect.
    server->stop();
    w->LoadComputers();
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
    EXPECT_TRUE(w->PanelText(TfrmMain::StatusPanel).startsWith(QStringLiteral("出错: ")))
        << w->PanelText(TfrmMain::StatusPanel).toStdString();
    EXPECT_EQ(w->list()->topLevelItemCount(), 5);
    EXPECT_FALSE(w->ended());
}

TEST_F(ConsoleMainWindow, SessionTimeoutHidesTheWindowAndCancelEndsTheProgram)
{
    // A session that times out during the 2200 ms wait below; the next call finds it.
    startServer(DataSet(FiveMachines()), 1);
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    bool redLine = false, mainHidden = false;
    // The time-out is found by a refresh pass or by the next call.
    onLoginDialog(*w, [&](TfrmLogin& d) {
        // The handler runs while the login dialog is open. The error line is visible and the main
        // window is already hidden at that moment.
        redLine = d.findChild<QLabel*>(QStringLiteral("lblErrorInfo"))->isVisible();
        mainHidden = !w->isVisible();
        d.reject();
    });
    QTest::qWait(2200);
    w->LoadComputers();
    EXPECT_TRUE(redLine);
    EXPECT_TRUE(mainHidden);
    EXPECT_TRUE(w->ended());
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
}

// The logout of a closing window may be what finds the session timed out;
// the program ends without asking for a login.
TEST_F(ConsoleMainWindow, ClosingAfterASessionTimeoutAsksForNoLogin)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ReplyFixture fx;
    // The canned logout reply is an error. No login dialog may follow, and the program ends.
    fx.reply(QStringLiteral("logout"), R"({"error":"1002","errordesc":"会话已超时"})");
    w->services().setHost(fx.host());
    bool loginShown = false;
    onLoginDialog(*w, [&](TfrmLogin& d) {
        loginShown = true;
        d.reject();
    });
    QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("btnClose")), Qt::LeftButton);
    // The wait gives any login dialog queued by the close a chance to appear before loginShown is
    // checked.
    QTest::qWait(100);
    ASSERT_EQ(fx.requests.size(), 1);
    EXPECT_EQ(fx.requests[0].method, QStringLiteral("logout"));
    EXPECT_FALSE(loginShown);
    EXPECT_TRUE(w->ended());
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(TVoltariServices::closing());
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
}

TEST_P(MainWindowOnEachServer, SessionTimeoutReloginReloadsTheList)
{
    startServer(DataSet(FiveMachines()), 1);
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    const QString oldSession = w->services().SessionId();
    const QString host = server->host();
    // Logs in again with the same credentials. The dialog is rejected only if it is still open
    // after the click, so a failed re-login ends the program instead of waiting.
    onLoginDialog(*w, [host](TfrmLogin& d) {
        fillLogin(d, host, QStringLiteral("admin"), QStringLiteral("admin"));
        QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
        if (d.isVisible())
            d.reject();
    });
    QTest::qWait(2200);
    w->LoadComputers();
    EXPECT_FALSE(w->ended());
    EXPECT_TRUE(w->isVisible());
    // The re-login yields a new, non-empty session, and the list is reloaded with all five rows
    // and the administrator's column.
    EXPECT_NE(w->services().SessionId(), oldSession);
    EXPECT_FALSE(w->services().SessionId().isEmpty());
    EXPECT_EQ(w->list()->topLevelItemCount(), 5);
    EXPECT_EQ(w->list()->columnCount(), 10);
}

// The user may change at the re-login: the administrator's column and
// buttons follow whoever logged in last.
TEST_P(MainWindowOnEachServer, ReloginAsAnotherUserSwitchesTheAdministratorControls)
{
    startServer(DataSet(FiveMachines()), 1);
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->list()->columnCount(), 10);
    const QString host = server->host();
    const struct { const char* user; int columns; int rows; bool admin; } cases[] = {
        {"user1", 9, 2, false},
        {"admin", 10, 5, true},
    };
    for (const auto& c : cases) {
        const QString user = QLatin1String(c.user);
        onLoginDialog(*w, [host, user](TfrmLogin& d) {
            // In this data set each user's password equals the user name, so the same text fills
            // both fields.
            fillLogin(d, host, user, user);
            QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
            if (d.isVisible())
                d.reject();
        });
        // Each round waits out the session and logs in as the next user, so the controls must
        // switch in both directions.
        QTest::qWait(2200);
        w->LoadComputers();
        ASSERT_FALSE(w->ended()) << c.user;
        EXPECT_EQ(w->services().User(), user);
        EXPECT_EQ(w->list()->columnCount(), c.columns) << c.user;
        EXPECT_EQ(w->list()->topLevelItemCount(), c.rows) << c.user;
        for (const char* b : {"btnCreateVM", "btnUM", "btnSystemSet"})
            EXPECT_EQ(w->findChild<QPushButton*>(QLatin1String(b))->isVisible(), c.admin) << c.user << " " << b;
        // Manage cells show their text on every row for the administrator and on none for another
        // user.
        EXPECT_EQ(columnTexts(*w, cols::Manage).count(QStringLiteral("管理")), c.admin ? c.rows : 0) << c.user;
        EXPECT_EQ(w->PanelText(1), user);
    }
    // Once the administrator is back, the restored last column shows its header text again.
    EXPECT_EQ(w->list()->headerItem()->text(cols::Manage), QStringLiteral("操作项"));
}

// A list of many machines: its reply is parsed and turned into rows off the
// GUI thread, so the window answers while the list fills, and a close then
// ends the load at once.
class ConsoleLongList : public ConsoleTest {
protected:
    // 20000 machines make the list take long enough to fill that the event loop turns many times
    // while it does.
    static constexpr int Machines = 20000;
    void SetUp() override
    {
        QList<MachineSpec> ms;
        ms.reserve(Machines);
        // Named against their order in the reply: the list must sort them.
        for (int i = 1; i <= Machines; ++i)
            ms.append({QString::number(i), QStringLiteral("vm-%1").arg(Machines + 1 - i, 5, 10, QLatin1Char('0')),
                       i % 3 == 0 ? 0 : 1});
        startServer(DataSet(ms));
    }
};

TEST_F(ConsoleLongList, TheWindowAnswersWhileTheListFillsAndACloseEndsTheLoad)
{
    const struct {
        const char* name;
        bool closeWhileFilling;
    } cases[] = {{"answers while filling", false}, {"closed while filling", true}};
    for (const auto& c : cases) {
        auto w = newMain();
        const QString host = server->host();
        // The handler logs in. Startup then loads the long list through the same login.
        onLoginDialog(*w, [host](TfrmLogin& d) {
            fillLogin(d, host, QStringLiteral("admin"), QStringLiteral("admin"));
            QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
        });
        // Ticks whenever the GUI thread's event loop comes round.
        bool sawParsing = false, queuedRan = false, queued = false;
        int rowsSeenFilling = -1;
        // ticker is declared after w inside the loop body, so it stops and is destroyed before w.
        QTimer ticker;
        TfrmMain* raw = w.get();
        // With a zero interval the timer fires on every pass of the GUI event loop. It records
        // whether a reply was ever being parsed and acts once, on the first pass that sees the
        // list filling.
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            sawParsing = sawParsing || raw->services().parsingReply();
            if (!raw->fillingList() || queued)
                return;
            queued = true;
            // In the close case the window is closed while the list fills, which must end the
            // load. Startup then returns false with no rows.
            if (c.closeWhileFilling) {
                raw->close();
                return;
            }
            // The queued call runs on a later loop pass. Finding fillingList still true and zero
            // rows there shows that the loop went on turning before any rows were added.
            QMetaObject::invokeMethod(raw, [&] {
                queuedRan = raw->fillingList();
                rowsSeenFilling = raw->list()->topLevelItemCount();
            }, Qt::QueuedConnection);
        });
        // The ticker is started before Startup so it runs during the login and the list load that
        // Startup performs.
        ticker.start(0);
        const bool started = w->Startup();
        ticker.stop();
        EXPECT_TRUE(sawParsing) << c.name;
        ASSERT_TRUE(queued) << c.name;
        if (c.closeWhileFilling) {
            EXPECT_FALSE(started);
            EXPECT_TRUE(w->ended());
            EXPECT_EQ(w->list()->topLevelItemCount(), 0);
            continue;
        }
        ASSERT_TRUE(started);
        EXPECT_TRUE(queuedRan);
        EXPECT_EQ(rowsSeenFilling, 0);
        ASSERT_EQ(w->list()->topLevelItemCount(), Machines);
        // Sorted by name ascending, as the first start shows it, with its arrow.
        EXPECT_EQ(w->list()->topLevelItem(0)->text(0), QStringLiteral("vm-00001"));
        // The last row is vm-20000, the name of id 1, the first machine in the reply, which shows
        // that the rows were sorted rather than kept in reply order.
        EXPECT_EQ(w->list()->topLevelItem(Machines - 1)->text(0), QStringLiteral("vm-%1").arg(Machines));
        EXPECT_EQ(w->list()->sortArrowColumn(), 0);
        EXPECT_TRUE(w->list()->sortArrowUp());
        QTreeWidgetItem* r = rowNamed(*w, QStringLiteral("vm-%1").arg(Machines - 2));   // id 3: stopped
        ASSERT_TRUE(r);
        // vm-19998 has id 3, which is divisible by 3, so it shows the off marker.
        EXPECT_EQ(r->text(cols::Power), QStringLiteral("关"));
        EXPECT_EQ(PropertiesOf(r)->value(QStringLiteral("id")), QStringLiteral("3"));
        // A load that completes leaves the status panel empty.
        EXPECT_EQ(w->PanelText(TfrmMain::StatusPanel), QString());
        w->close();
    }
}

} // namespace
