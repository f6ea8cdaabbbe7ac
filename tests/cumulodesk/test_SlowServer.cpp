// The console against a server that takes half a minute per reply: a login
// that waits can be abandoned by closing its dialog, and after a login the
// main window is on screen at once, says what it waits for, and fills as
// the replies come.

#include "ConsoleFixture.h"
#include "SlowRelay.h"

#include "platform/HttpPost.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QWindow>

#include "GTestQtWait.h"

namespace {

constexpr int kSlowReplyMs = 30000;

struct ConsoleSlowServer : ConsoleTest {
    void SetUp() override { startServer(); }
};

struct CloseCase {
    const char* name;
    std::function<void(QDialog&)> close;
};

TEST_F(ConsoleSlowServer, ClosingTheLoginDialogWhileTheLoginWaitsEndsTheProgram)
{
    const QList<CloseCase> cases = {
        {"title-bar close", [](QDialog& d) {
             QCloseEvent e;
             QApplication::sendEvent(d.windowHandle(), &e);
         }},
        {"Escape", [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        SlowRelay relay(quint16(server->port()), {QStringLiteral("login")}, kSlowReplyMs);
        auto w = newMain();
        const QString host = relay.host();
        bool closeSent = false;
        bool buttonBusy = false;
        QElapsedTimer sinceClose;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            TfrmLogin* d = w->loginDialog();
            if (closeSent || !d || !d->isVisible() || relay.requests(QStringLiteral("login")) == 0)
                return;
            buttonBusy = !d->findChild<QPushButton*>(QStringLiteral("btnOK"))->isEnabled();
            closeSent = true;
            sinceClose.start();
            c.close(*d);
        });
        closer.start(10);
        onLoginDialog(*w, [host](TfrmLogin& d) {
            fillLogin(d, host, QStringLiteral("admin"), QStringLiteral("admin"));
            QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
        });
        const bool started = w->Startup();
        closer.stop();

        ASSERT_TRUE(closeSent);
        EXPECT_TRUE(buttonBusy) << "the close came before the login was under way";
        EXPECT_FALSE(started);
        EXPECT_TRUE(w->ended());
        EXPECT_LT(sinceClose.elapsed(), 2000) << "the program waited for the login reply";
        EXPECT_FALSE(w->isVisible());
        // Abandoned by the user: no message about a failed request.
        EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
        for (int i = 0; i < TVoltariServices::PoolSize; ++i)
            EXPECT_FALSE(w->services().client(i)->inProgress()) << i;
        prompter.prompts.clear();
    }
}

TEST_F(ConsoleSlowServer, MainWindowShowsAtOnceAndFillsAsTheSlowRepliesCome)
{
    // Each step the window waits for: the status line while it waits, and
    // the method whose reply it waits for.
    struct Step {
        QString waiting;
        QString method;
    };
    const QList<Step> steps = {
        {QStringLiteral("正在读取计算机列表..."), QStringLiteral("listvm")},
        {QStringLiteral("正在读取服务器信息..."), QStringLiteral("HostDetailsGet")},
        {QStringLiteral("正在读取服务器内存..."), QStringLiteral("MeminfoGet")},
    };
    QSet<QString> slow;
    for (const Step& s : steps)
        slow << s.method;
    SlowRelay relay(quint16(server->port()), slow, kSlowReplyMs);
    auto w = newMain();

    qint64 shownAt = -1;
    int rowsWhenShown = -1;
    int next = 0;
    QStringList seen;         // the status line while each step waited
    QList<int> rowsSeen;      // the rows then
    int ticks = 0;            // the event loop came round while the window waited
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (shownAt < 0 && w->isVisible()) {
            shownAt = relay.now();
            rowsWhenShown = w->list()->topLevelItemCount();
        }
        if (shownAt >= 0)
            ++ticks;
        if (next >= steps.size() || relay.requests(steps[next].method) == 0)
            return;
        // The request is out and its reply held: this is what the user sees meanwhile.
        seen << w->PanelText(TfrmMain::StatusPanel);
        rowsSeen << w->list()->topLevelItemCount();
        relay.release(steps[next].method);
        ++next;
    });
    watch.start(20);
    const QString host = relay.host();
    onLoginDialog(*w, [host](TfrmLogin& d) {
        fillLogin(d, host, QStringLiteral("admin"), QStringLiteral("admin"));
        QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
        if (d.isVisible())
            d.reject();
    });
    ASSERT_TRUE(w->Startup()) << prompter.texts().join('|').toStdString();
    watch.stop();

    const qint64 loggedInAt = relay.repliedAt(QStringLiteral("login"));
    ASSERT_GE(loggedInAt, 0);
    ASSERT_GE(shownAt, 0) << "the window never showed";
    EXPECT_LT(shownAt - loggedInAt, 1000);
    EXPECT_EQ(rowsWhenShown, 0);
    // Shown before any of the slow replies came (the first may be let go in
    // the same millisecond the window was seen).
    for (const Step& s : steps)
        EXPECT_LE(shownAt, relay.repliedAt(s.method)) << s.method.toStdString();
    QStringList expected;
    for (const Step& s : steps)
        expected << s.waiting;
    EXPECT_EQ(seen, expected);
    // The list filled when its reply came, before the host replies.
    ASSERT_EQ(rowsSeen.size(), 3);
    EXPECT_EQ(rowsSeen[0], 0);
    EXPECT_EQ(rowsSeen[1], int(FiveMachines().size()));
    EXPECT_GE(ticks, 3);
    // Filled: the status line is free again and the totals are the server's.
    EXPECT_EQ(w->PanelText(TfrmMain::StatusPanel), QString());
    EXPECT_EQ(w->list()->topLevelItemCount(), int(FiveMachines().size()));
    EXPECT_NE(w->PanelText(5), QStringLiteral("0/0"));
    EXPECT_NE(w->PanelText(7), QStringLiteral("0"));
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
}

} // namespace
