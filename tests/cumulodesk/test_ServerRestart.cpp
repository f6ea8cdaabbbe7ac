// The management server killed and started again while the console works:
// during a refresh pass, while a long operation is followed, and during the
// login. The restarted server has forgotten every session and operation. The
// console must say what happened, never freeze, and work again once the
// server is back without being restarted itself.

#include "ConsoleFixture.h"
#include "ModalDriver.h"

#include "common/ZTListView.h"
#include "cumulodesk/VboxProgressUnit.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "GTestQtWait.h"

namespace {

class ConsoleServerRestart : public ConsoleTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(StopDrivers(), 0) << "a dialog the test waited for never showed";
    }

    struct LoginSeen {
        int shown = 0;
        bool timeoutLine = false;    // the red "Session timeout" line
        bool mainHidden = false;
        QString hostField;
    };
    // Answers the next login dialog of w as "admin" after thinkMs (a user
    // takes a while) and records what it showed. A dialog the login leaves
    // open is cancelled, so the test cannot hang on it.
    void answerLogin(TfrmMain& w, LoginSeen& seen, int thinkMs = 0, std::function<void()> onShown = {})
    {
        onLoginDialog(w, [&seen, &w, thinkMs, onShown](TfrmLogin& d) {
            ++seen.shown;
            if (onShown)
                onShown();
            if (thinkMs > 0)
                QTest::qWait(thinkMs);
            seen.timeoutLine = d.findChild<QLabel*>(QStringLiteral("lblErrorInfo"))->isVisible();
            seen.mainHidden = !w.isVisible();
            seen.hostField = d.findChild<QLineEdit*>(QStringLiteral("edtHost"))->text();
            fillLogin(d, seen.hostField, QStringLiteral("admin"), QStringLiteral("admin"));
            QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
            if (d.isVisible())
                d.reject();
        });
    }

    // Counts GUI-thread timer ticks while the server does not answer: a
    // window that keeps ticking is not frozen.
    struct TickCounter {
        TickCounter() { QObject::connect(&t, &QTimer::timeout, [this] { ++ticks; }); t.start(10); }
        QTimer t;
        int ticks = 0;
    };

    QString statusText(const TfrmMain& w) const { return w.PanelText(TfrmMain::StatusPanel); }
    qsizetype count(const char* method) const { return server->requestLog(QLatin1String(method)).size(); }
};

// The server goes while a pass waits for its reply and comes back without
// the console's session: the pass stays silent, the next one finds the
// session refused and leads the user back to the login, and after it the
// list follows the server again.
TEST_F(ConsoleServerRestart, ARefreshPassOutlivesTheServerAndTheListFollowsItAgain)
{
    startServer();
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->list()->topLevelItemCount(), 5);
    const QStringList names = columnTexts(*w, 0);
    const QString oldSession = w->services().SessionId();

    // A pass starts while the server accepts but does not answer; then the
    // server is killed under it.
    QTRY_VERIFY_WITH_TIMEOUT(w->refreshThread() == nullptr, 20000);
    server->setFrozen(true);
    const int passes = w->passesDone;
    TickCounter ticks;
    w->tmRefreshTimer();
    ASSERT_TRUE(w->refreshThread());
    QTest::qWait(300);
    EXPECT_GE(ticks.ticks, 10) << "the window stopped dispatching while the pass waited";
    server->kill();
    QTRY_VERIFY_WITH_TIMEOUT(w->passesDone > passes, 20000);

    // Away: the passes go on, silently, and the list keeps its rows.
    const int away = w->passesDone;
    QTRY_VERIFY_WITH_TIMEOUT(w->passesDone >= away + 2, 20000);
    EXPECT_EQ(columnTexts(*w, 0), names);
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(statusText(*w), QString());
    EXPECT_FALSE(w->loginDialog());
    EXPECT_TRUE(w->isVisible());

    // Back, without the session: the login with the red line, the server
    // field as it was, the main window hidden meanwhile.
    LoginSeen seen;
    answerLogin(*w, seen);
    ASSERT_TRUE(server->restart()) << server->errorText().toStdString();
    QTRY_VERIFY_WITH_TIMEOUT(seen.shown == 1, 20000);
    EXPECT_TRUE(seen.timeoutLine);
    EXPECT_TRUE(seen.mainHidden);
    EXPECT_EQ(seen.hostField, server->host());
    QTRY_VERIFY_WITH_TIMEOUT(w->isVisible() && !w->loginDialog(), 20000);
    EXPECT_FALSE(w->ended());
    const QString newSession = w->services().SessionId();
    EXPECT_FALSE(newSession.isEmpty());
    EXPECT_NE(newSession, oldSession);
    EXPECT_EQ(w->list()->topLevelItemCount(), 5);

    // The list follows the server again: a power change made there shows.
    ASSERT_EQ(rowNamed(*w, QStringLiteral("xp-lab"))->text(cols::Power), QStringLiteral("关"));
    const QJsonObject on = server->call(QStringLiteral("poweron"),
                                        {{"sessionid", newSession}, {"vmsip", "127.0.0.1"}, {"id", "4"}});
    ASSERT_EQ(on.value(QStringLiteral("error")).toString(), QStringLiteral("0"));
    QTRY_VERIFY_WITH_TIMEOUT(rowNamed(*w, QStringLiteral("xp-lab"))
                                 && rowNamed(*w, QStringLiteral("xp-lab"))->text(cols::Power) == QStringLiteral("开"),
                             20000);
    EXPECT_EQ(seen.shown, 1);   // one login was enough
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
}

// Cancelling the login that a refused pass brought up ends the program, as
// after any session time-out; no second dialog comes.
TEST_F(ConsoleServerRestart, CancellingTheLoginAfterTheRestartEndsTheProgram)
{
    startServer();
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    server->kill();
    int shown = 0;
    onLoginDialog(*w, [&shown](TfrmLogin& d) {
        ++shown;
        d.reject();
    });
    ASSERT_TRUE(server->restart()) << server->errorText().toStdString();
    QTRY_VERIFY_WITH_TIMEOUT(w->ended(), 20000);
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(w->isVisible());
    QTest::qWait(2500);   // longer than the refresh interval: nothing starts again
    EXPECT_FALSE(w->refreshThread());
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
}

// Someone else logged in as the same user on the restarted server before
// the console noticed: its re-login hears "already logged in" and asks.
// Yes takes the session over; No leaves the dialog open (here then closed,
// which ends the program). Either way nothing waits for ever.
TEST_F(ConsoleServerRestart, AReloginThatFindsTheUserLoggedInElsewhereAsks)
{
    const struct {
        const char* name;
        int answer;
        bool loggedIn;
    } cases[] = {{"yes", platform::mrYes, true}, {"no", platform::mrNo, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.clear();
        startServer();
        auto w = loggedInMain();
        ASSERT_TRUE(w);
        server->kill();
        ASSERT_TRUE(server->restart()) << server->errorText().toStdString();
        const QString elsewhere = server->login(QStringLiteral("admin"), QStringLiteral("admin"));
        ASSERT_FALSE(elsewhere.isEmpty());
        prompter.answer(c.answer);
        LoginSeen seen;
        answerLogin(*w, seen);
        QTRY_VERIFY_WITH_TIMEOUT(seen.shown == 1 && !w->loginDialog(), 20000);
        ASSERT_EQ(prompter.prompts.size(), 1) << prompter.texts().join('|').toStdString();
        EXPECT_EQ(prompter.last().caption, QStringLiteral("询问"));
        EXPECT_EQ(prompter.last().text, QStringLiteral("用户名 admin 已经在 IP: 127.0.0.1 登录，你确定要重新登录吗？"));
        EXPECT_EQ(w->ended(), !c.loggedIn);
        EXPECT_EQ(w->isVisible(), c.loggedIn);
        if (c.loggedIn) {
            const auto logins = server->requestLog(QStringLiteral("login"));
            // The console's first, the test's own, then the console's two.
            ASSERT_EQ(logins.size(), 4);
            EXPECT_EQ(logins[2].field(QStringLiteral("forceLogin")), QStringLiteral("0"));
            EXPECT_EQ(logins[3].field(QStringLiteral("forceLogin")), QStringLiteral("1"));
            EXPECT_EQ(w->list()->topLevelItemCount(), 5);
            EXPECT_NE(w->services().SessionId(), elsewhere);
        }
        w->close();
        server.reset();
    }
}

// A deletion is followed by the progress dialog when the server is killed.
// The polls that fail say so on the status line; the restarted server
// refuses the session, the user logs in again, the lost operation is
// reported and the dialog closes; the next operation works.
TEST_F(ConsoleServerRestart, ALongOperationOutlivesTheServerAndTheNextOperationWorks)
{
    startServer({}, -1, 600);   // the deletion does not finish by itself
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    w->setDialogs(nullptr);
    const QString oldSession = w->services().SessionId();

    // The "管理" cell of the stopped xp-lab opens its menu.
    TZTListView* lv = w->list();
    QTreeWidgetItem* item = rowNamed(*w, QStringLiteral("xp-lab"));
    ASSERT_TRUE(item);
    const QPoint cell(lv->header()->sectionViewportPosition(cols::Manage) + lv->columnWidth(cols::Manage) / 2,
                      lv->visualItemRect(item).center().y());
    QTest::mouseClick(lv->viewport(), Qt::LeftButton, {}, cell);
    auto* menu = w->findChild<QMenu*>(QStringLiteral("pmComputerOpt"));
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 5000);
    menu->hide();

    LoginSeen seen;
    QString statusWhileAway;
    int ticksWhileAway = -1;
    auto ticks = std::make_shared<TickCounter>();
    WhenShown<TfmVboxProgress>([&](TfmVboxProgress& dlg) {
        server->kill();
        ticks = std::make_shared<TickCounter>();
        // Once a poll has failed, the server comes back.
        auto* waitForFailure = new QTimer(w.get());
        QObject::connect(waitForFailure, &QTimer::timeout, [&, waitForFailure] {
            if (!statusText(*w).startsWith(QStringLiteral("出错: ")))
                return;
            waitForFailure->stop();
            waitForFailure->deleteLater();
            statusWhileAway = statusText(*w);
            ticksWhileAway = ticks->ticks;
            // The next poll waits until a refresh pass has found the session
            // gone: the dialog then polls on while the login is shown, and
            // the user takes longer than the failed polls the dialog allows.
            // It must wait for the new session, not give up meanwhile.
            QTimer* poll = dlg.findChild<QTimer*>(QStringLiteral("tmExceute"));
            poll->stop();
            answerLogin(*w, seen, 4000, [poll] { poll->start(); });
            if (!server->restart())
                ADD_FAILURE() << server->errorText().toStdString();
        });
        waitForFailure->start(20);
    }, [this](TfmVboxProgress&) { return count("progressget") >= 1; });
    prompter.answer(platform::mrYes);
    w->findChild<QAction*>(QStringLiteral("miDeleteVM"))->trigger();

    // The trigger returns when the dialog has closed.
    auto* progress = w->findChild<TfmVboxProgress*>();
    ASSERT_TRUE(progress);
    EXPECT_FALSE(progress->isVisible());
    EXPECT_EQ(progress->result(), QDialog::Rejected);
    EXPECT_TRUE(statusWhileAway.startsWith(QStringLiteral("出错: "))) << statusWhileAway.toStdString();
    EXPECT_GE(ticksWhileAway, 1);
    EXPECT_EQ(seen.shown, 1);
    EXPECT_TRUE(seen.timeoutLine);
    EXPECT_TRUE(seen.mainHidden);
    const QString newSession = w->services().SessionId();
    EXPECT_FALSE(newSession.isEmpty());
    EXPECT_NE(newSession, oldSession);
    EXPECT_TRUE(w->isVisible());
    // The restarted server knows no such operation, and the console says so.
    ASSERT_FALSE(prompter.prompts.isEmpty());
    EXPECT_EQ(prompter.prompts[0].text, QStringLiteral("你真的要删除计算机: xp-lab 吗？"));
    const QStringList after = prompter.texts().mid(1);
    EXPECT_FALSE(after.isEmpty());
    for (const QString& t : after)
        EXPECT_TRUE(t.startsWith(QStringLiteral("出错: 没有这个操作"))) << t.toStdString();
    // Every poll the restarted server saw carried the new session.
    const auto polls = server->requestLog(QStringLiteral("progressget"));
    ASSERT_GE(polls.size(), 2);
    for (const auto& p : polls.mid(1))
        EXPECT_TRUE(p.field(QStringLiteral("sessionid")) == oldSession
                    || p.field(QStringLiteral("sessionid")) == newSession)
            << "polled with session \"" << p.field(QStringLiteral("sessionid")).toStdString() << "\"";
    // Nothing was deleted on the new server, and the list says so.
    EXPECT_TRUE(rowNamed(*w, QStringLiteral("xp-lab")));

    // The next operation: power on xp-lab through "开机".
    prompter.clear();
    for (QTreeWidgetItem* it : w->list()->rows())
        it->setCheckState(0, it->text(0) == QLatin1String("xp-lab") ? Qt::Checked : Qt::Unchecked);
    QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("btnPowerOn")), Qt::LeftButton);
    const auto ons = server->requestLog(QStringLiteral("poweron"));
    ASSERT_EQ(ons.size(), 1);
    EXPECT_EQ(ons[0].field(QStringLiteral("sessionid")), newSession);
    EXPECT_EQ(ons[0].field(QStringLiteral("id")), QStringLiteral("4"));
    QTRY_VERIFY_WITH_TIMEOUT(rowNamed(*w, QStringLiteral("xp-lab"))
                                 && rowNamed(*w, QStringLiteral("xp-lab"))->text(cols::Power) == QStringLiteral("开"),
                             20000);
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(seen.shown, 1);
}

// The server goes while the login waits for its reply (or is already gone
// when the button is pressed): the connection message, the dialog stays
// open with its button back, and the second try after the restart logs in.
TEST_F(ConsoleServerRestart, ALoginThatLosesTheServerSucceedsOnceItIsBack)
{
    const struct {
        const char* name;
        bool midRequest;   // killed while the request waits, else before it
    } cases[] = {{"killed while the login waits", true}, {"killed before the click", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.clear();
        startServer();
        auto w = newMain();
        const QString host = server->host();
        struct {
            bool openAfterFailure = false;
            QString caption;
            bool buttonBack = false;
            int ticksWhileWaiting = -1;
        } seen;
        onLoginDialog(*w, [&, host](TfrmLogin& d) {
            fillLogin(d, host, QStringLiteral("admin"), QStringLiteral("admin"));
            auto* ok = d.findChild<QPushButton*>(QStringLiteral("btnOK"));
            TickCounter ticks;
            if (c.midRequest) {
                server->setFrozen(true);
                QTimer::singleShot(300, [this] { server->kill(); });
            } else {
                server->kill();
            }
            QTest::mouseClick(ok, Qt::LeftButton);
            seen.ticksWhileWaiting = ticks.ticks;
            seen.openAfterFailure = d.isVisible();
            seen.caption = ok->text();
            seen.buttonBack = ok->isEnabled();
            if (!server->restart()) {
                ADD_FAILURE() << server->errorText().toStdString();
                d.reject();
                return;
            }
            QTest::mouseClick(ok, Qt::LeftButton);
            if (d.isVisible())
                d.reject();
        });
        ASSERT_TRUE(w->Startup()) << prompter.texts().join('|').toStdString();
        EXPECT_TRUE(seen.openAfterFailure);
        EXPECT_TRUE(seen.buttonBack);
        EXPECT_EQ(seen.caption, QStringLiteral("登  录"));
        if (c.midRequest)
            EXPECT_GE(seen.ticksWhileWaiting, 10) << "the dialog stopped dispatching while the login waited";
        ASSERT_EQ(prompter.prompts.size(), 1) << prompter.texts().join('|').toStdString();
        EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
        EXPECT_TRUE(prompter.last().text.startsWith(QStringLiteral("出错: 不能连接服务器 [")))
            << prompter.last().text.toStdString();
        EXPECT_TRUE(prompter.last().text.endsWith(QStringLiteral("]")));
        // The second try opened a session with the restarted server.
        EXPECT_FALSE(w->services().SessionId().isEmpty());
        EXPECT_EQ(w->list()->topLevelItemCount(), 5);
        EXPECT_EQ(w->PanelText(1), QStringLiteral("admin"));
        EXPECT_EQ(iniValue(QStringLiteral("host")), host);
        // Only the second try reached a server: the first died unanswered or
        // was refused (the request log outlives the restart).
        EXPECT_EQ(count("login"), 1);
        w->close();
        server.reset();
    }
}

} // namespace
