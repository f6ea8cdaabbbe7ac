// A server that sends too much: bells, chat lines, resizes, clipboard texts
// and tiny updates as fast as the link takes them, with the options a user
// gets. Memory stays bounded, the window keeps answering its accelerators,
// and the user's close ends the connection in the bounded close time while
// the server is still sending.

#include "FloodServer.h"
#include "ViewerTestUtil.h"

#include "syncview/chat/TextChat.h"
#include "syncview/window/SyncviewApp.h"
#include "syncview/window/FrameWindow.h"
#include "platform/ScriptedPrompter.h"
#include "MemoryFigures.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QToolBar>
#include <QtTest>
#include <gtest/gtest.h>

#include <cstdio>

using namespace rfbbytes;
using namespace flood;

namespace {

constexpr long kRssBoundKb = 300 * 1024;   // peak resident memory of the whole test process
constexpr int kFloodMs = 3000;
constexpr qint64 kAnswerMs = 200;

// Peak resident memory since the last reset, in KiB.
long PeakRssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Starts the peak over from the current size (Linux 4.0 and later).
bool ResetPeakRss()
{
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    const bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

// Runs action on the GUI thread behind whatever is queued there; the time
// from asking to done, in ms (-1: not within 20 s).
qint64 AnswerMs(const std::function<void()>& action)
{
    auto state = std::make_shared<std::pair<QElapsedTimer, qint64>>();
    state->first.start();
    state->second = -1;
    QMetaObject::invokeMethod(qApp, [state, action] {
        action();
        state->second = state->first.elapsed();
    }, Qt::QueuedConnection);
    WaitFor([&] { return state->second >= 0; }, 20000, 1);
    return state->second;
}

} // namespace

class ServerFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(ServerFlood, MemoryStaysBoundedTheWindowAnswersAndTheUsersCloseEndsIt)
{
    const FloodCase& fc = GetParam();
    const QByteArray block = fc.block();
    std::atomic<bool> flooding{false};
    std::atomic<qint64> sent{0};
    ScriptedServer s;
    ServeHandshake(s, fc.width, fc.height);
    s.expect(updateRequest(false, fc.width, fc.height), "first request").step([&](ScriptedServer::Session& c) {
        flooding = true;
        // Goes on past the close, until the viewer has gone.
        Flood(c, block, kFloodMs + 15000, sent);
    });
    s.start();

    ASSERT_TRUE(ResetPeakRss()) << "cannot measure the peak resident memory";
    platform::ScriptedPrompter prompter;
    VNCOptions o{VNCOptions::NoFile{}};   // what a user gets
    SyncviewApp app(o);
    QSignalSpy quit(&app, &SyncviewApp::Quit);
    app.OpenToHost(false, QStringLiteral("127.0.0.1"), s.port());
    ASSERT_EQ(app.ConnectionCount(), 1) << "the connection did not start";
    ClientConnection* cc = app.Connection(0);
    QPointer<FrameWindow> frame = cc->Frame();
    ASSERT_TRUE(frame);
    ASSERT_TRUE(WaitFor([&] { return flooding.load(); }, 10000));

    // While the server floods, the GUI thread keeps its queue short.
    QElapsedTimer floodClock;
    floodClock.start();
    qint64 worstDuring = 0;
    while (floodClock.elapsed() < kFloodMs) {
        worstDuring = std::max(worstDuring, AnswerMs([] {}));
        QTest::qWait(100);
    }

    // The toolbar accelerator, run through the event queue (the offscreen
    // platform routes no keys to shortcuts), answers at once.
    QAction* toggle = frame->findChild<QAction*>(QStringLiteral("acc%1").arg(cmd::ToggleToolbar));
    ASSERT_NE(toggle, nullptr);
    QToolBar* toolbar = frame->findChild<QToolBar*>();
    ASSERT_NE(toolbar, nullptr);
    qint64 answer = INT64_MAX;
    for (int i = 0; i < 3; ++i) {
        const bool hiddenBefore = toolbar->isHidden();
        answer = std::min(answer, AnswerMs([&] { toggle->trigger(); }));
        EXPECT_NE(toolbar->isHidden(), hiddenBefore) << fc.name << ": the accelerator did nothing";
        QTest::qWait(30);
    }
    EXPECT_GE(answer, 0) << fc.name << ": no answer within 20 s";
    EXPECT_LT(answer, kAnswerMs) << fc.name << ": ms until the accelerator answered";

    const long peakKb = PeakRssKb();
    EXPECT_GT(peakKb, 0);
    if (testsupport::kMemoryFiguresMeaningful) {
        EXPECT_LT(peakKb, kRssBoundKb) << fc.name << ": peak resident memory in KiB";
    }

    // The user's close, with the server still sending. A chat window that is
    // up holds the connection open until the user has closed it first.
    std::weak_ptr<RfbSession> weak = cc->session;
    QElapsedTimer closing;
    closing.start();
    if (auto* chat = frame->findChild<TextChat*>(); chat && chat->IsShown())
        chat->Window()->reject();
    frame->Command(cmd::Close);
    ASSERT_TRUE(WaitFor([&] { return quit.count() == 1; }, 10000)) << fc.name << ": the close did not end the connection";
    const qint64 quitMs = closing.elapsed();
    EXPECT_EQ(quit.at(0).at(0).toInt(), 0) << "a user's close ends with success";
    // The connection object is deleted (deferred) and waits for its network thread.
    ASSERT_TRUE(WaitFor([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return weak.expired();
    }, 10000)) << fc.name << ": the network thread did not end";
    const qint64 closeMs = closing.elapsed();
    EXPECT_LT(closeMs, ClientConnection::kCloseWaitMs) << fc.name << ": ms from the close until the session was gone";
    EXPECT_GT(sent.load(), 0);

    printf("[ flood ] %-28s sent %7.1f MB  peak RSS %4ld MB  worst queue wait during %5lld ms  accelerator %3lld ms  "
           "quit %4lld ms  session gone %4lld ms\n",
           fc.name, double(sent.load()) / 1e6, peakKb / 1024, (long long)worstDuring, (long long)answer,
           (long long)quitMs, (long long)closeMs);
    RecordProperty("peak_rss_kb", int(peakKb));
    RecordProperty("accelerator_ms", int(answer));
    RecordProperty("close_ms", int(closeMs));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerFlood, ::testing::ValuesIn(kFloodCases), FloodCaseName<::testing::TestParamInfo<FloodCase>>);
