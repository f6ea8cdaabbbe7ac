// Closing the main window while its logout waits for a slow server: a second
// close from the window system ends the program, and nothing of the
// abandoned logout may come back to a finished call.

#include "ConsoleFixture.h"
#include "ReplyFixture.h"

#include "platform/HttpPost.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "GTestQtWait.h"

namespace {

struct ConsoleClose : ConsoleTest {
    void SetUp() override { startServer(); }
};

// A close as the window system delivers it (the title bar's close button).
void closeFromWindowSystem(QWidget& w)
{
    QCloseEvent e;
    QApplication::sendEvent(w.windowHandle(), &e);
}

TEST_F(ConsoleClose, SecondCloseDuringASlowLogoutEndsTheProgram)
{
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    ASSERT_NE(w->windowHandle(), nullptr);
    // From here on the server holds back the logout reply.
    ReplyFixture slow;
    slow.hold(QStringLiteral("logout"), R"({"error":"0"})");
    w->services().setHost(slow.host());

    // As the program runs: the application's loop, ended by the window.
    // The receiver goes right after the loop: a quit still queued then must
    // not end the event loops of later tests.
    auto quitter = std::make_unique<QObject>();
    QObject::connect(w.get(), &TfrmMain::programEnded, quitter.get(), [] { QCoreApplication::quit(); },
                     Qt::QueuedConnection);
    bool secondCloseSent = false;
    QTimer secondClose;
    QObject::connect(&secondClose, &QTimer::timeout, [&] {
        for (const auto& r : slow.requests) {
            if (r.method == QLatin1String("logout") && !secondCloseSent) {
                secondCloseSent = true;
                secondClose.stop();
                closeFromWindowSystem(*w);
            }
        }
    });
    secondClose.start(10);
    QTimer::singleShot(0, [&] { closeFromWindowSystem(*w); });
    // Bounds the run should the program not end by itself.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, quitter.get(), [] { QCoreApplication::quit(); });
    bound.start(30000);
    QElapsedTimer clock;
    clock.start();
    qApp->exec();
    bound.stop();
    quitter.reset();
    // Whatever the ended program left queued is delivered here, and a new
    // event loop runs again as the next test needs.
    {
        QEventLoop next;
        QTimer::singleShot(0, &next, [&next] { next.exit(5); });
        EXPECT_EQ(next.exec(), 5);
    }

    EXPECT_TRUE(secondCloseSent);
    EXPECT_TRUE(w->ended());
    EXPECT_FALSE(w->isVisible());
    EXPECT_LT(clock.elapsed(), 30000);
    // The abandoned logout has ended: no client is left with a request on the wire.
    for (int i = 0; i < TVoltariServices::PoolSize; ++i) {
        EXPECT_FALSE(w->services().client(i)->inProgress()) << i;
        EXPECT_FALSE(w->services().clientBusy(i)) << i;
    }
    // Its reply may still come: nothing is waiting for it any more.
    slow.release();
    QTest::qWait(100);
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
}

} // namespace
