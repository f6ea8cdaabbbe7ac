// The background refresh pass against the reference server: removals,
// additions, changes, failures, and stopping when the window closes.

#include "ConsoleFixture.h"
#include "ReplyFixture.h"

#include "common/ZTListView.h"
#include "cumulodesk/ComputerList.h"

#include <QJsonArray>
#include <QLabel>
#include <QJsonDocument>
#include <QFontMetrics>
#include <QTest>

#include "GTestQtWait.h"

namespace {

QList<MachineSpec> RefreshMachines()
{
    return {{"1", "a-run", 1, 2048, 1700000000},
            {"2", "b-stop", 0},
            {"3", "c-stop", 0},
            {"4", "d-run", 1},
            {"5", "e-stop", 0}};
}

class ConsoleRefresh : public ConsoleTest {
protected:
    void SetUp() override { startServer(DataSet(RefreshMachines())); }

    // Runs one pass that starts after this call and waits for its end.
    void waitForFreshPass(TfrmMain& w)
    {
        QTRY_VERIFY_WITH_TIMEOUT(w.refreshThread() == nullptr, 20000);
        const int start = w.passesDone;
        w.tmRefreshTimer();
        QTRY_VERIFY_WITH_TIMEOUT(w.passesDone > start, 20000);
    }
    QJsonObject adminCall(TfrmMain& w, const QString& method, QList<QPair<QString, QString>> fields)
    {
        fields.prepend({QStringLiteral("sessionid"), w.services().SessionId()});
        const QJsonObject r = server->call(method, fields);
        EXPECT_EQ(r.value("error").toString(), QStringLiteral("0")) << method.toStdString();
        return r;
    }
};

// A text that a pass brings, wider than its column, widens the column;
// nothing narrows while the user looks.
TEST_F(ConsoleRefresh, ATextThatComesWithAPassWidensItsColumn)
{
    startServer(DataSet({{"1", "vm", 0}}));   // nothing backed up yet
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    TZTListView* lv = w->list();
    QList<int> before;
    for (int c = 0; c < lv->columnCount(); ++c)
        before << lv->columnWidth(c);
    adminCall(*w, "backupvm", {{"vmsip", "127.0.0.1"}, {"name", "vm"}});
    waitForFreshPass(*w);
    const QString time = rowNamed(*w, "vm")->text(cols::Backup);
    ASSERT_EQ(time.size(), 19);
    EXPECT_GT(lv->columnWidth(cols::Backup), QFontMetrics(lv->font()).horizontalAdvance(time));
    for (int c = 0; c < lv->columnCount(); ++c)
        EXPECT_GE(lv->columnWidth(c), before[c]) << c;
}

TEST_F(ConsoleRefresh, AppliesRemovalsAdditionsAndChangesKeepingOrderAndChecks)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ASSERT_EQ(columnTexts(*w, 0), (QStringList{"a-run", "b-stop", "c-stop", "d-run", "e-stop"}));
    const QString backupBefore = rowNamed(*w, "a-run")->text(cols::Backup);
    rowNamed(*w, "a-run")->setCheckState(0, Qt::Checked);
    rowNamed(*w, "d-run")->setCheckState(0, Qt::Checked);

    // Two adjacent rows go, one machine is added, two change power, one gets a backup.
    adminCall(*w, "deletevm", {{"vmsip", "127.0.0.1"}, {"name", "b-stop"}});
    adminCall(*w, "deletevm", {{"vmsip", "127.0.0.1"}, {"name", "c-stop"}});
    adminCall(*w, "clonevm", {{"srchost", "127.0.0.1"}, {"dsthost", "127.0.0.1"}, {"srcname", "e-stop"},
                              {"dstname", "aa-new"}});
    adminCall(*w, "clonevmend", {{"srchost", "127.0.0.1"}, {"dsthost", "127.0.0.1"}, {"srcname", "e-stop"},
                                 {"dstname", "aa-new"}});
    adminCall(*w, "poweron", {{"vmsip", "127.0.0.1"}, {"id", "5"}});
    adminCall(*w, "hardpoweroff", {{"vmsip", "127.0.0.1"}, {"id", "4"}});
    adminCall(*w, "backupvm", {{"vmsip", "127.0.0.1"}, {"name", "a-run"}});

    waitForFreshPass(*w);

    // The new machine comes last although its name sorts first.
    EXPECT_EQ(columnTexts(*w, 0), (QStringList{"a-run", "d-run", "e-stop", "aa-new"}));
    EXPECT_EQ(columnTexts(*w, cols::Power), (QStringList{"开", "关", "开", "关"}));
    EXPECT_EQ(columnTexts(*w, cols::Manage), (QStringList{"管理", "管理", "管理", "管理"}));
    EXPECT_EQ(rowNamed(*w, "a-run")->checkState(0), Qt::Checked);
    EXPECT_EQ(rowNamed(*w, "d-run")->checkState(0), Qt::Checked);
    EXPECT_EQ(rowNamed(*w, "e-stop")->checkState(0), Qt::Unchecked);
    EXPECT_EQ(rowNamed(*w, "aa-new")->checkState(0), Qt::Unchecked);

    // The row property lists follow, so links and colours see the new state.
    EXPECT_EQ(PropertiesOf(rowNamed(*w, "d-run"))->value("status"), QStringLiteral("0"));
    EXPECT_EQ(PropertiesOf(rowNamed(*w, "e-stop"))->value("status"), QStringLiteral("1"));
    EXPECT_EQ(PropertiesOf(rowNamed(*w, "aa-new"))->lines.size(), 8);

    const QString backupAfter = rowNamed(*w, "a-run")->text(cols::Backup);
    EXPECT_NE(backupAfter, backupBefore);
    EXPECT_EQ(backupAfter.size(), 19);
    EXPECT_EQ(PropertiesOf(rowNamed(*w, "a-run"))->value("backupInfo"), backupAfter);
    EXPECT_EQ(rowNamed(*w, "d-run")->text(cols::Backup), QString());

    // The memory panel follows: d-run stopped, e-stop started, both 2048 MB.
    EXPECT_EQ(w->PanelText(5), QStringLiteral("6144/32768"));
    EXPECT_TRUE(prompter.prompts.isEmpty());

    const auto listvm = server->requestLog(QStringLiteral("listvm"));
    ASSERT_FALSE(listvm.isEmpty());
    EXPECT_EQ(listvm.last().fieldNames(), (QStringList{"sessionid", "user"}));
    EXPECT_EQ(listvm.last().field("sessionid"), w->services().SessionId());
    EXPECT_EQ(listvm.last().field("user"), QStringLiteral("admin"));
}

TEST_F(ConsoleRefresh, UnreachableServerChangesNothingAndShowsNothing)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    const QStringList before = columnTexts(*w, 0);
    const QString panel = w->PanelText(5);
    server->stop();
    waitForFreshPass(*w);
    EXPECT_EQ(columnTexts(*w, 0), before);
    EXPECT_TRUE(prompter.prompts.isEmpty());
    EXPECT_EQ(w->PanelText(TfrmMain::StatusPanel), QString());
    // Without a free-memory reply the free amount counts as -1.
    EXPECT_EQ(w->PanelText(5), QStringLiteral("32769/32768"));
    EXPECT_NE(panel, w->PanelText(5));
}

TEST_F(ConsoleRefresh, RepliesThatAreNoMachineListKeepTheRows)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    const QStringList before = columnTexts(*w, 0);
    ReplyFixture fx;
    w->services().setHost(fx.host());
    const QByteArray bodies[] = {"", "not json", R"({"error":"0"})", R"({"error":"0","data":{"a":1}})",
                                 R"({"error":"7","data":[]})", R"({"error":"1003","data":[]})"};
    for (const QByteArray& body : bodies) {
        fx.reply(QStringLiteral("listvm"), body);
        waitForFreshPass(*w);
        EXPECT_EQ(columnTexts(*w, 0), before) << body.constData();
    }
    EXPECT_TRUE(prompter.prompts.isEmpty());
    EXPECT_FALSE(w->ended());
    // A refused session keeps the rows too, but leads back to the login
    // (cancelled here, which ends the program).
    bool redLine = false;
    onLoginDialog(*w, [&redLine](TfrmLogin& d) {
        redLine = d.findChild<QLabel*>(QStringLiteral("lblErrorInfo"))->isVisible();
        d.reject();
    });
    fx.reply(QStringLiteral("listvm"), R"({"error":"1002","errordesc":"会话已超时"})");
    waitForFreshPass(*w);
    EXPECT_EQ(columnTexts(*w, 0), before);
    EXPECT_TRUE(redLine);
    EXPECT_TRUE(w->ended());
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
}

// An empty machine list is a real answer: every row goes.
TEST_F(ConsoleRefresh, AnEmptyMachineListRemovesEveryRow)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->list()->topLevelItemCount(), 5);
    ReplyFixture fx;
    w->services().setHost(fx.host());
    fx.reply(QStringLiteral("listvm"), R"({"error":"0","data":[]})");
    waitForFreshPass(*w);
    EXPECT_EQ(w->list()->topLevelItemCount(), 0);
    EXPECT_FALSE(w->ended());
}

// The server's own reply, altered: an old backup time stamp, a status as a
// number, a member of the wrong type and an element that is no machine.
TEST_F(ConsoleRefresh, OldTimeStampsEmptyTheBackupAndOddMembersReadAsText)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ASSERT_FALSE(rowNamed(*w, "a-run")->text(cols::Backup).isEmpty());
    const QJsonObject real = adminCall(*w, "listvm", {{"user", "admin"}});
    QJsonArray data = real.value("data").toArray();
    ASSERT_EQ(data.size(), 5);
    auto edit = [&](int i, const std::function<void(QJsonObject&)>& fn) {
        QJsonObject m = data[i].toObject();
        fn(m);
        data[i] = m;
    };
    edit(0, [](QJsonObject& m) { m["snapshot"] = QJsonObject{{"timeStamp", 100}}; });
    edit(1, [](QJsonObject& m) { m["cpu"] = QJsonArray{4}; });
    edit(3, [](QJsonObject& m) { m["status"] = 0; });
    data.insert(2, 42);
    ReplyFixture fx;
    fx.reply(QStringLiteral("listvm"), QJsonDocument(QJsonObject{{"error", "0"}, {"data", data}}).toJson());
    w->services().setHost(fx.host());
    waitForFreshPass(*w);

    EXPECT_EQ(columnTexts(*w, 0), (QStringList{"a-run", "b-stop", "c-stop", "d-run", "e-stop"}));
    EXPECT_EQ(rowNamed(*w, "a-run")->text(cols::Backup), QString());
    EXPECT_EQ(PropertiesOf(rowNamed(*w, "a-run"))->value("backupInfo"), QString());
    EXPECT_EQ(rowNamed(*w, "b-stop")->text(cols::Cpu), QString());
    EXPECT_EQ(rowNamed(*w, "d-run")->text(cols::Power), QStringLiteral("关"));
    EXPECT_EQ(PropertiesOf(rowNamed(*w, "d-run"))->value("status"), QStringLiteral("0"));
    EXPECT_EQ(rowNamed(*w, "e-stop")->text(cols::Cpu), QStringLiteral("2"));
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

// A full reload while a pass waits for its reply: the pass worked from rows
// that are gone and must not add its machines to the fresh list again.
TEST_F(ConsoleRefresh, ReloadWhileAPassRunsLeavesNoDuplicateRows)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    QJsonArray data = adminCall(*w, "listvm", {{"user", "admin"}}).value("data").toArray();
    data.append(QJsonObject{{"id", "99"}, {"name", "zz-extra"}, {"vmsip", "127.0.0.1"}, {"status", "1"},
                            {"cpu", "1"}, {"mem", "512"}, {"os", "xp"}});
    const QByteArray body = QJsonDocument(QJsonObject{{"error", "0"}, {"data", data}}).toJson();
    ReplyFixture passServer, reloadServer;
    passServer.hold(QStringLiteral("listvm"), body);
    reloadServer.reply(QStringLiteral("listvm"), body);

    QTRY_VERIFY_WITH_TIMEOUT(w->refreshThread() == nullptr, 20000);
    w->services().setHost(passServer.host());
    const int before = w->passesDone;
    w->tmRefreshTimer();
    QTRY_VERIFY_WITH_TIMEOUT(passServer.heldCount() == 1, 10000);

    w->services().setHost(reloadServer.host());
    w->LoadComputers();
    ASSERT_EQ(w->list()->topLevelItemCount(), 6);
    passServer.release();
    QTRY_VERIFY_WITH_TIMEOUT(w->passesDone > before, 10000);
    QTest::qWait(50);
    EXPECT_EQ(columnTexts(*w, 0).count(QStringLiteral("zz-extra")), 1);
    EXPECT_EQ(w->list()->topLevelItemCount(), 6);
}

TEST_F(ConsoleRefresh, ClosingStopsAPassThatWaitsForTheServer)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ReplyFixture fx;
    fx.hold(QStringLiteral("listvm"), R"({"error":"0","data":[]})");
    const int before = int(fx.requests.size());
    w->services().setHost(fx.host());
    QTRY_VERIFY_WITH_TIMEOUT(fx.requests.size() > before && w->refreshThread(), 20000);
    w->services().setHost(server->host());   // logout still reaches the real server
    w->close();
    // The held request is cancelled, so the pass ends well before any time-out.
    QTRY_VERIFY_WITH_TIMEOUT(w->refreshThread() == nullptr, 10000);
    EXPECT_FALSE(fx.release());   // the client side is gone
    QTest::qWait(100);
    EXPECT_EQ(w->list()->topLevelItemCount(), 5);
    EXPECT_TRUE(w->ended());
}

TEST_F(ConsoleRefresh, NonAdministratorRowsComeWithoutManage)
{
    auto w = loggedInMain(QStringLiteral("user1"));
    ASSERT_TRUE(w);
    ASSERT_EQ(columnTexts(*w, 0), (QStringList{"a-run", "b-stop"}));
    // Give user1 a third machine through the administrator's user edit.
    const QString adminSession = server->login(QStringLiteral("admin"), QStringLiteral("admin"));
    const QJsonObject r = server->call(QStringLiteral("updateuser"),
                                       {{"sessionid", adminSession}, {"user", "user1"}, {"vmid", "1,2,4"}});
    ASSERT_EQ(r.value("error").toString(), QStringLiteral("0")) << QJsonDocument(r).toJson().toStdString();
    waitForFreshPass(*w);
    EXPECT_EQ(columnTexts(*w, 0), (QStringList{"a-run", "b-stop", "d-run"}));
    EXPECT_EQ(rowNamed(*w, "d-run")->columnCount(), 9);
}

// A pass whose reply is the one the last quiet pass saw, against the rows
// that pass left, skips the comparison; anything else on either side is
// still compared and applied.
TEST_F(ConsoleRefresh, AKnownReplyIsSkippedOnlyWhileNothingChanged)
{
    struct Case {
        const char* name;
        std::function<void(TfrmMain&)> change;
        QStringList names;
        QStringList power;
    };
    const QList<Case> cases = {
        {"server powers a machine on",
         [this](TfrmMain& w) { adminCall(w, "poweron", {{"vmsip", "127.0.0.1"}, {"id", "2"}}); },
         {"a-run", "b-stop", "c-stop", "d-run", "e-stop"}, {"开", "开", "关", "开", "关"}},
        {"a row went stale here",
         [](TfrmMain& w) {
             QTreeWidgetItem* row = rowNamed(w, "d-run");
             PropertiesOf(row)->setValue("status", "0");
             row->setText(cols::Power, PowerText("0"));
         },
         {"a-run", "b-stop", "c-stop", "d-run", "e-stop"}, {"开", "关", "关", "开", "关"}},
        {"a row was removed here",
         [](TfrmMain& w) { delete rowNamed(w, "c-stop"); },
         {"a-run", "b-stop", "d-run", "e-stop", "c-stop"}, {"开", "关", "开", "关", "关"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        startServer(DataSet(RefreshMachines()));
        auto w = loggedInMain();
        ASSERT_TRUE(w);
        const QStringList namesBefore = columnTexts(*w, 0);
        // Two passes over the same reply: the later one needs no comparison
        // (timer passes in between can only add to the count).
        const int skippedBefore = w->passesUnchanged;
        waitForFreshPass(*w);
        waitForFreshPass(*w);
        EXPECT_GT(w->passesUnchanged, skippedBefore) << "the same reply was compared again";
        EXPECT_EQ(columnTexts(*w, 0), namesBefore);

        // A skip taken wrongly would be taken again at every pass: the rows
        // would never come right.
        c.change(*w);
        for (int pass = 0; pass < 3 && columnTexts(*w, cols::Power) != c.power; ++pass)
            waitForFreshPass(*w);
        EXPECT_EQ(columnTexts(*w, 0), c.names);
        EXPECT_EQ(columnTexts(*w, cols::Power), c.power);
        w->close();
    }
}

// After a pass that left every row matching its reply, a new reply whose
// other machines are byte for byte the same has only its changed machines
// parsed; anything else (a machine more or less, a row changed here) is
// compared whole. Either way the rows come right.
TEST_F(ConsoleRefresh, AChangedReplyIsParsedOnlyWhereItChanged)
{
    struct Case {
        const char* name;
        std::function<void(TfrmMain&)> change;
        bool partial;
        QStringList names;
        QStringList power;
    };
    const QList<Case> cases = {
        {"server powers a machine on",
         [this](TfrmMain& w) { adminCall(w, "poweron", {{"vmsip", "127.0.0.1"}, {"id", "2"}}); }, true,
         {"a-run", "b-stop", "c-stop", "d-run", "e-stop"}, {"开", "开", "关", "开", "关"}},
        {"server removes a machine",
         [this](TfrmMain& w) { adminCall(w, "deletevm", {{"vmsip", "127.0.0.1"}, {"name", "c-stop"}}); }, false,
         {"a-run", "b-stop", "d-run", "e-stop"}, {"开", "关", "开", "关"}},
        {"server powers a machine on, a row went stale here",
         [this](TfrmMain& w) {
             adminCall(w, "poweron", {{"vmsip", "127.0.0.1"}, {"id", "2"}});
             QTreeWidgetItem* row = rowNamed(w, "d-run");
             PropertiesOf(row)->setValue("status", "0");
             row->setText(cols::Power, PowerText("0"));
         },
         false, {"a-run", "b-stop", "c-stop", "d-run", "e-stop"}, {"开", "开", "关", "开", "关"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        startServer(DataSet(RefreshMachines()));
        auto w = loggedInMain();
        ASSERT_TRUE(w);
        waitForFreshPass(*w);
        const int partialBefore = w->passesPartial;
        c.change(*w);
        waitForFreshPass(*w);
        EXPECT_EQ(w->passesPartial > partialBefore, c.partial);
        EXPECT_EQ(columnTexts(*w, 0), c.names);
        EXPECT_EQ(columnTexts(*w, cols::Power), c.power);

        // One more pass (rows added or removed are compared whole once
        // more), and the next change is again parsed alone, also after a
        // pass that skipped a known reply.
        waitForFreshPass(*w);
        waitForFreshPass(*w);
        adminCall(*w, "hardpoweroff", {{"vmsip", "127.0.0.1"}, {"id", "1"}});
        const int partialThen = w->passesPartial;
        waitForFreshPass(*w);
        EXPECT_GT(w->passesPartial, partialThen);
        QStringList power = c.power;
        power[0] = QStringLiteral("关");
        EXPECT_EQ(columnTexts(*w, cols::Power), power);
        w->close();
    }
}

} // namespace
