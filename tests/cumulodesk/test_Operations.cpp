// Power and long operations of the console against the reference server:
// paced power-on, confirmations, backup and restore, and a copy followed
// through its progress id.

#include "ConsoleFixture.h"

#include "common/CommonUnit.h"
#include "common/ZTListView.h"
#include "platform/Launcher.h"
#include <QComboBox>
#include "cumulodesk/ComputerOptUnit.h"
#include "cumulodesk/ConsoleCommands.h"
#include "cumulodesk/VboxProgressUnit.h"

#include <QAction>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "GTestQtWait.h"

namespace {

// Seven machines with ids 1 to 7, names pc1 to pc7 and status 0. The skip test sets status 1 on
// one of them to mark it running, so 0 is the stopped state the power-on tests start from.
QList<MachineSpec> SevenStopped()
{
    QList<MachineSpec> ms;
    for (int i = 1; i <= 7; ++i)
        ms.append({QString::number(i), QStringLiteral("pc%1").arg(i), 0});
    return ms;
}

class ConsoleOperationsBase : public ConsoleTest {
protected:
    // A logged-in window with the console's own dialogs.
    std::unique_ptr<TfrmMain> mainWithDialogs()
    {
        // A failed login leaves an empty pointer; it is returned as it is, so each caller's
        // ASSERT_TRUE stops the test before anything dereferences it.
        auto w = loggedInMain();
        if (w)
            w->setDialogs(nullptr);
        return w;
    }
    static void checkAll(TfrmMain& w) { w.list()->SetAllChecked(true); }
    static void check(TfrmMain& w, const QString& name)
    {
        // rowNamed's result is used without a check, so the name must match a row in the loaded
        // list.
        rowNamed(w, name)->setCheckState(0, Qt::Checked);
    }
    // Returns null when no push button has that object name; the nothing-checked test relies on
    // this to fall back to a QAction for the menu entries.
    static QPushButton* button(TfrmMain& w, const char* name) { return w.findChild<QPushButton*>(QLatin1String(name)); }
    // Reads one field from each logged request of the method, in the order the server logged them.
    // "id" is used for power commands and "name" for backup and restore, which send the machine
    // name instead.
    QStringList sentIds(const QString& method, const char* field = "id") const
    {
        QStringList out;
        for (const auto& r : server->requestLog(method))
            out << r.field(QLatin1String(field));
        return out;
    }
    // The ids in the order the rows appear, read from each row's properties; the power-on test
    // uses this as the expected send order.
    QStringList listIds(TfrmMain& w) const
    {
        QStringList out;
        for (QTreeWidgetItem* it : w.list()->rows())
            out << PropertiesOf(it)->value(QStringLiteral("id"));
        return out;
    }
};

// Power, confirmations, backup and restore: the same against a simulated
// host and against libvirt's.
using ConsoleOperations = OnEachServer<ConsoleOperationsBase>;
// Each TEST_P of ConsoleOperations runs once per server this macro sets up.
INSTANTIATE_ON_EACH_SERVER(ConsoleOperations);
// The window and what the simulated server alone accepts (a backup of a
// running machine).
using ConsoleWindow = ConsoleOperationsBase;

// Records, while a modal dialog runs, when the server's log first held k
// requests of a method.
struct SendTimes {
    // The clock starts at construction and the timer samples every 20 ms. Because the timer only
    // fires while an event loop spins, here the modal dialog's, the recorded times are accurate to
    // about one sampling interval.
    SendTimes(testsupport::MgmtServer& s, const QString& m) : server(s), method(m)
    {
        clock.start();
        QObject::connect(&poll, &QTimer::timeout, [this] { sample(); });
        poll.start(20);
    }
    void sample()
    {
        // When several requests arrive between two samples, each of them gets the same timestamp.
        // For example, if the log jumps from 0 to 3 in one tick, times gains three equal entries,
        // so gaps inside a batch can read 0.
        const int n = int(server.requestLog(method).size());
        while (times.size() < n)
            times << clock.elapsed();
        // Called on every tick with the current count, so a test can act on the dialog at a chosen
        // point in the run.
        if (onSample)
            onSample(n);
    }
    testsupport::MgmtServer& server;
    QString method;
    QElapsedTimer clock;
    QTimer poll;
    QList<qint64> times;
    std::function<void(int)> onSample;
};

TEST_P(ConsoleOperations, PowerOnGoesOutInBatchesInListOrderAndTheListFollows)
{
    startServer(DataSet(SevenStopped()));
    writeIni({"PowerOnComputerNumOneTime=3", "PowerOnComputerWaitSeconeds=1"});
    auto w = mainWithDialogs();
    ASSERT_TRUE(w);
    checkAll(*w);
    const QStringList order = listIds(*w);
    ASSERT_EQ(order.size(), 7);

    SendTimes sends(*server, QStringLiteral("poweron"));
    QTest::mouseClick(button(*w, "btnPowerOn"), Qt::LeftButton);
    // One last sample after the click returns catches sends logged after the final timer tick, so
    // times can reach all 7 entries.
    sends.sample();

    EXPECT_EQ(sentIds(QStringLiteral("poweron")), order);
    ASSERT_EQ(sends.times.size(), 7);
    // A pause after the third and the sixth; none inside a batch is long.
    EXPECT_GE(sends.times[3] - sends.times[2], 800);
    EXPECT_GE(sends.times[6] - sends.times[5], 800);
    for (const auto& r : server->requestLog(QStringLiteral("poweron"))) {
        // Field names are compared as a list, so both the set of fields and their order are
        // checked.
        EXPECT_EQ(r.fieldNames(), (QStringList{"sessionid", "vmsip", "id"}));
        EXPECT_EQ(r.field(QStringLiteral("vmsip")), QStringLiteral("127.0.0.1"));
    }
    auto* dlg = w->findChild<TfrmComputerOpt*>();
    ASSERT_TRUE(dlg);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Rejected);   // the dialog always ends with Cancel

    // The refresh shows them on.
    QTRY_VERIFY_WITH_TIMEOUT(columnTexts(*w, cols::Power) == QStringList(7, QStringLiteral("开")), 10000);
}

TEST_P(ConsoleOperations, RunningMachinesAreSkippedAndDoNotCountForThePause)
{
    QList<MachineSpec> ms = SevenStopped();
    // With pc1 running, only pc2 and pc3 of the three checked machines need a power-on.
    ms[0].status = 1;   // pc1 runs
    startServer(DataSet(ms));
    writeIni({"PowerOnComputerNumOneTime=3", "PowerOnComputerWaitSeconeds=1"});
    auto w = mainWithDialogs();
    ASSERT_TRUE(w);
    for (const char* n : {"pc1", "pc2", "pc3"})
        check(*w, QLatin1String(n));
    QTest::mouseClick(button(*w, "btnPowerOn"), Qt::LeftButton);
    // Three checked minus the running one gives exactly 2 sends.
    EXPECT_EQ(sentIds(QStringLiteral("poweron")).size(), 2);
    EXPECT_FALSE(sentIds(QStringLiteral("poweron")).contains(machineId(QStringLiteral("1"))));
}

TEST_P(ConsoleOperations, CancelDuringThePauseSendsNothingMore)
{
    startServer(DataSet(SevenStopped()));
    // A 30 s pause is far longer than the test waits, so a cancel that lands inside it is the only
    // way the click can return quickly.
    writeIni({"PowerOnComputerNumOneTime=3", "PowerOnComputerWaitSeconeds=30"});
    auto w = mainWithDialogs();
    ASSERT_TRUE(w);
    checkAll(*w);
    SendTimes sends(*server, QStringLiteral("poweron"));
    bool clicked = false;
    // The cancel is clicked once, when the third request is logged and the dialog is still
    // showing, that is, right after the first batch and inside the pause. The clicked flag keeps
    // later ticks from clicking again.
    sends.onSample = [&](int n) {
        auto* dlg = w->findChild<TfrmComputerOpt*>();
        if (n == 3 && !clicked && dlg && dlg->isVisible()) {
            clicked = true;
            QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
        }
    };
    QElapsedTimer t;
    t.start();
    QTest::mouseClick(button(*w, "btnPowerOn"), Qt::LeftButton);
    EXPECT_TRUE(clicked);
    EXPECT_LT(t.elapsed(), 20000);   // the 30 s pause ended at the click
    // Waiting 1.5 s more gives any send still queued after the cancel time to reach the log.
    QTest::qWait(1500);
    // Only the first batch of 3 went out.
    EXPECT_EQ(sentIds(QStringLiteral("poweron")).size(), 3);
}

TEST_P(ConsoleOperations, ConfirmationsComeFirstAndNoSendsNothing)
{
    startServer();
    auto w = mainWithDialogs();
    ASSERT_TRUE(w);
    const struct {
        const char* button;
        const char* method;
        const char* question;
    } cases[] = {
        {"btnPowerOff", "poweroff", "你真的要关闭选择计算机吗？"},
        {"btnShutdown", "hardpoweroff",
         "你真的要关闭选择计算机的电源吗？计算机正在运行的程序中那些尚未保存的数据有可能都会丢失。"},
        {"btnReset", "reset", "你是否要重启选择的计算机？计算机正在运行的程序中那些尚未保存的数据有可能都会丢失"},
    };
    // Only win7-01 is checked, so each confirmed command must carry just its id.
    check(*w, QStringLiteral("win7-01"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Clearing before each case lets prompts.size() count this command's prompts alone.
        prompter.clear();
        // The first click is answered No; it must show exactly one question and send nothing. The
        // second click, answered Yes, must send.
        prompter.answer(platform::mrNo);
        QTest::mouseClick(button(*w, c.button), Qt::LeftButton);
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().caption, QStringLiteral("询问"));
        EXPECT_EQ(prompter.last().text, QString::fromUtf8(c.question));
        EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Question);
        EXPECT_EQ(prompter.last().buttons, platform::MsgButtons::YesNo);
        EXPECT_TRUE(server->requestLog(QLatin1String(c.method)).isEmpty());

        prompter.answer(platform::mrYes);
        QTest::mouseClick(button(*w, c.button), Qt::LeftButton);
        EXPECT_EQ(sentIds(QLatin1String(c.method)), QStringList{machineId(QStringLiteral("1"))});
    }
}

TEST_P(ConsoleOperations, NothingCheckedShowsTheCommandsMessageAndSendsNothing)
{
    startServer();
    auto w = mainWithDialogs();
    ASSERT_TRUE(w);
    const struct {
        const char* control;
        const char* message;
    } cases[] = {
        {"btnPowerOn", "请先选择计算机。"},
        {"btnPowerOff", "请先选择计算机。"},
        {"btnShutdown", "请先选择计算机。"},
        {"btnReset", "请先选择计算机。"},
        {"miBackupVM", "请先选择需要备份的计算机。"},
        {"miRestoreVM", "请先选择需要恢复的计算机。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        prompter.clear();
        // Power commands are push buttons, while backup and restore are menu actions found by the
        // same object name.
        if (auto* b = button(*w, c.control))
            QTest::mouseClick(b, Qt::LeftButton);
        else
            w->findChild<QAction*>(QLatin1String(c.control))->trigger();
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().caption, QStringLiteral("信息"));
        EXPECT_EQ(prompter.last().text, QString::fromUtf8(c.message));
        EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Information);
    }
    // This check runs after all six cases, so a stray send from any of them fails the test.
    for (const char* m : {"poweron", "poweroff", "hardpoweroff", "reset", "backupvm", "restorevm"})
        EXPECT_TRUE(server->requestLog(QLatin1String(m)).isEmpty()) << m;
}

TEST_F(ConsoleWindow, BackupAndRestoreSendTheNameAndSayWhatTheyDo)
{
    startServer();
    auto w = mainWithDialogs();
    ASSERT_TRUE(w);
    check(*w, QStringLiteral("win7-02"));
    check(*w, QStringLiteral("xp-lab"));

    QStringList captions;
    // The watch records each title the progress dialog shows, without consecutive repeats. It runs
    // every 1 ms so that a title shown for only one machine is not missed.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto* dlg = w->findChild<TfrmComputerOpt*>(); dlg && dlg->isVisible()
            && (captions.isEmpty() || captions.last() != dlg->windowTitle()))
            captions << dlg->windowTitle();
    });
    watch.start(1);

    // No confirmation comes before the backup; the single prompt expected below is the closing
    // message.
    w->findChild<QAction*>(QStringLiteral("miBackupVM"))->trigger();
    // Backing up asks nothing; at the end it says the machines were taken.
    ASSERT_EQ(prompter.prompts.size(), 1) << prompter.texts().join('|').toStdString();
    // The count in the message is the number of checked machines, 2 here.
    EXPECT_EQ(prompter.last().text, QStringLiteral("已开始备份 2 台计算机，完成后“最新备份时间”会更新。"));
    prompter.clear();
    EXPECT_EQ(sentIds(QStringLiteral("backupvm"), "name"), (QStringList{"win7-02", "xp-lab"}));
    for (const auto& r : server->requestLog(QStringLiteral("backupvm")))
        EXPECT_EQ(r.fieldNames(), (QStringList{"sessionid", "vmsip", "name"}));
    // The title names the machine being worked on; xp-lab's title shows that the dialog followed
    // the run to the second machine.
    EXPECT_TRUE(captions.contains(QStringLiteral("正在备份: xp-lab , 请稍候 ...")))
        << captions.join(QLatin1Char('|')).toStdString();

    captions.clear();
    // Restore asks first. Answering No must leave the server's restore log empty.
    prompter.answer(platform::mrNo);
    w->findChild<QAction*>(QStringLiteral("miRestoreVM"))->trigger();
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().text, QStringLiteral("你真的要恢复选择的计算机吗？"));
    EXPECT_TRUE(server->requestLog(QStringLiteral("restorevm")).isEmpty());
    prompter.answer(platform::mrYes);
    w->findChild<QAction*>(QStringLiteral("miRestoreVM"))->trigger();
    EXPECT_EQ(sentIds(QStringLiteral("restorevm"), "name"), (QStringList{"win7-02", "xp-lab"}));
    // The captions were cleared before the restore, so this title comes from the restore run
    // itself.
    EXPECT_TRUE(captions.contains(QStringLiteral("正在恢复: win7-02 , 请稍候 ...")))
        << captions.join(QLatin1Char('|')).toStdString();
}

class ConsoleProgress : public ConsoleOperationsBase {
protected:
    // Starts a copy of win7-01 on the server; its progress id.
    QString startCopy(TfrmMain& w, const QString& dst)
    {
        // The copy is started directly on the server rather than through the console. The progress
        // id is read from data.progress, and an empty result means the reply carried no such id,
        // which the callers assert against.
        const QJsonObject r = server->call(QStringLiteral("clonevm"),
                                           {{"sessionid", w.services().SessionId()},
                                            {"srcname", "win7-01"},
                                            {"dstname", dst},
                                            {"srchost", "127.0.0.1"},
                                            {"dsthost", "127.0.0.1"}});
        return r.value(QStringLiteral("data")).toObject().value(QStringLiteral("progress")).toString();
    }
    TfmVboxProgress& copyDialog(TfrmMain& w, ConsoleCommands& cmds, const QString& progress, const QString& dst)
    {
        // Fills in the dialog that ConsoleCommands hands out, describing a clone from win7-01 to
        // dst; the caller then calls Start and exec.
        TfmVboxProgress& dlg = cmds.vboxProgress(w.context());
        dlg.opt = QStringLiteral("clonevm");
        dlg.progress = progress;
        dlg.srcname = QStringLiteral("win7-01");
        dlg.dstname = dst;
        dlg.srchost = QStringLiteral("127.0.0.1");
        dlg.dsthost = QStringLiteral("127.0.0.2");   // a distinct destination, to see which one is polled
        dlg.vmsip = QStringLiteral("127.0.0.9");
        return dlg;
    }
};

TEST_F(ConsoleProgress, ACopyIsFollowedToItsEnd)
{
    startServer({}, -1, 2);
    auto w = mainWithDialogs();
    ASSERT_TRUE(w);
    ConsoleCommands cmds;
    const QString id = startCopy(*w, QStringLiteral("win7-01-copy"));
    ASSERT_FALSE(id.isEmpty());
    TfmVboxProgress& dlg = copyDialog(*w, cmds, id, QStringLiteral("win7-01-copy"));
    QString caption;
    // The title is read 200 ms in, while exec is running, because after the dialog ends it may no
    // longer hold the copy caption.
    QTimer::singleShot(200, [&] { caption = dlg.windowTitle(); });
    // Start is called before exec; exec then runs the modal loop in which the polling happens.
    dlg.Start();
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    EXPECT_EQ(caption, QStringLiteral("正在复制: win7-01 到: win7-01-copy，请稍候 ..."));
    EXPECT_EQ(dlg.percent(), 100);
    const auto polls = server->requestLog(QStringLiteral("progressget"));
    // At least two polls show the dialog kept polling until the copy finished instead of stopping
    // after the first reply.
    ASSERT_GE(polls.size(), 2);
    for (const auto& p : polls) {
        EXPECT_EQ(p.fieldNames(), (QStringList{"sessionid", "progress", "vmsip"}));
        EXPECT_EQ(p.field(QStringLiteral("progress")), id);
        // Each poll goes to the destination host, not to the vmsip value set on the dialog.
        EXPECT_EQ(p.field(QStringLiteral("vmsip")), QStringLiteral("127.0.0.2"));
    }
    const auto ends = server->requestLog(QStringLiteral("clonevmend"));
    ASSERT_EQ(ends.size(), 1);
    EXPECT_EQ(ends[0].fieldNames(), (QStringList{"sessionid", "srchost", "dsthost", "srcname", "dstname"}));
    EXPECT_EQ(ends[0].field(QStringLiteral("dstname")), QStringLiteral("win7-01-copy"));
    EXPECT_TRUE(server->requestLog(QStringLiteral("progresscancel")).isEmpty());
    // After a reload, the list must show the new machine that the finished copy produced.
    w->LoadComputers();
    EXPECT_TRUE(rowNamed(*w, QStringLiteral("win7-01-copy")));
}

TEST_F(ConsoleProgress, CancelAndClosingCancelOnTheServer)
{
    startServer({}, -1, 600);
    auto w = mainWithDialogs();
    ASSERT_TRUE(w);
    ConsoleCommands cmds;
    // The cancel button, and closing the window (Escape) while the copy runs.
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way);
        const QString dst = QStringLiteral("copy-%1").arg(way);
        const QString id = startCopy(*w, dst);
        ASSERT_FALSE(id.isEmpty());
        TfmVboxProgress& dlg = copyDialog(*w, cmds, id, dst);
        // The cancel waits for a poll newer than this count, so it lands while this copy's polling
        // is under way and not on an earlier copy's requests.
        const qsizetype before = server->requestLog(QStringLiteral("progressget")).size();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (server->requestLog(QStringLiteral("progressget")).size() <= before || !dlg.isVisible())
                return;
            // Stopping first makes the cancel happen once, even if the event loop spins again
            // inside the click.
            poll.stop();
            if (way == 0)
                QTest::mouseClick(dlg.findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
            else
                dlg.close();
        });
        poll.start(20);
        dlg.Start();
        EXPECT_EQ(dlg.exec(), QDialog::Rejected);
        const auto cancels = server->requestLog(QStringLiteral("progresscancel"));
        // The cancel log accumulates across both ways, so the second pass expects 2.
        ASSERT_EQ(cancels.size(), way + 1);
        EXPECT_EQ(cancels.last().fieldNames(), (QStringList{"sessionid", "vmsip", "progress"}));
        EXPECT_EQ(cancels.last().field(QStringLiteral("progress")), id);
        EXPECT_EQ(cancels.last().field(QStringLiteral("vmsip")), QStringLiteral("127.0.0.2"));
        // After a cancel, the dialog no longer holds a progress id.
        EXPECT_TRUE(dlg.progress.isEmpty());
        // The server knows it as cancelled.
        const QJsonObject r = server->call(QStringLiteral("progressget"),
                                           {{"sessionid", w->services().SessionId()}, {"progress", id}});
        // Asking the server about the cancelled id returns an error code other than "0".
        EXPECT_NE(r.value(QStringLiteral("error")).toString(), QStringLiteral("0"));
    }
    // Neither cancelled copy reached its end call.
    EXPECT_TRUE(server->requestLog(QStringLiteral("clonevmend")).isEmpty());
}

} // namespace

namespace {

TEST_F(ConsoleWindow, TheLoginDialogOpensDirectConnectAndConnectingEndsTheProgram)
{
    startServer();
    platform::RecordingLauncher launcher;
    auto w = newMain();
    w->setDialogs(nullptr);
    bool linkShown = false;
    // The callback runs while the login dialog is open. The timer is queued before the link is
    // clicked, because the click opens the direct-connect dialog modally and only that dialog's
    // loop can fire it.
    onLoginDialog(*w, [&](TfrmLogin& dlg) {
        auto* link = dlg.findChild<QPushButton*>(QStringLiteral("btnDirectConnect"));
        ASSERT_TRUE(link);
        linkShown = link->isVisible() && link->text() == QStringLiteral("直接连接");
        QTimer::singleShot(50, [&dlg] {
            auto* dc = dlg.findChild<QDialog*>(QStringLiteral("frmDirectConnect"));
            ASSERT_TRUE(dc && dc->isVisible());
            // With the host typed in, the RDP button should start the client and end the program.
            dc->findChild<QComboBox*>(QStringLiteral("cbHost"))->setEditText(QStringLiteral("127.0.0.1"));
            QTest::mouseClick(dc->findChild<QPushButton*>(QStringLiteral("btnRDP")), Qt::LeftButton);
        });
        QTest::mouseClick(link, Qt::LeftButton);
    });
    // Startup returns false because the program ended from the login dialog, and no login request
    // reached the server.
    EXPECT_FALSE(w->Startup());
    EXPECT_TRUE(linkShown);
    EXPECT_TRUE(w->ended());
    ASSERT_EQ(launcher.starts.size(), 1);
    EXPECT_EQ(launcher.starts[0].program, RdpClientProgram());
    EXPECT_TRUE(server->requestLog(QStringLiteral("login")).isEmpty());
}

} // namespace

namespace {

// The list view is destroyed after the window's own members; by then
// nothing of it may still call into the window.
TEST_F(ConsoleWindow, TheListViewCallsNothingOfAWindowBeingDestroyed)
{
    startServer();
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    TZTListView* lv = w->list();
    bool callbacksCleared = false;
    // The lambda reads both callbacks at the moment the list view announces its destruction, which
    // happens inside w.reset() below.
    QObject::connect(lv, &QObject::destroyed, [&] {
        callbacksCleared = !lv->OnCustomDrawSubItem && !lv->IsLinkCell;
    });
    // Destroying the window destroys its list view, which fires the destroyed handler above.
    w.reset();
    EXPECT_TRUE(callbacksCleared);
}

} // namespace
