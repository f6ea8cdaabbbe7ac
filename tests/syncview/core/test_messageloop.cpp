// The reader's message loop, the update-request policy, and the life of a
// connection (drops, reconnects, closes) against scripted servers.

#include "ViewerTestUtil.h"
#include "../support/XvncPeer.h"

#include "syncview/window/SyncviewApp.h"
#include "syncview/decoders/Encodings.h"
#include "syncview/window/FrameWindow.h"
#include "syncview/window/StatusWindow.h"
#include "platform/ScriptedPrompter.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rfbbytes;

namespace {

// Runs whole ClientConnection sessions against scripted servers to check how framebuffer updates
// are handled and which requests go back, then reconnects, closes and link-speed logic. Each
// update test scripts ServeHandshake, the viewer's first full update request, the server's update
// bytes and the incremental request that must follow. StartSession runs the connection, and the
// test then reads pixels through Pixel under the frame's bitmap lock. Lifecycle tests watch the
// Finished and TitleChanged signals and the ScriptedPrompter's record. The last two suites call
// SessionProbe methods directly without any server.
constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

// Reads one pixel while holding bitmapLock, so drawing on the session's side cannot change the
// frame mid-read.
uint32_t Pixel(ClientConnection& c, int x, int y)
{
    QMutexLocker lock(&c.session->Frame().bitmapLock);
    return c.session->Frame().PixelAt(x, y);
}

} // namespace

TEST(UpdateLoop, EmptyUpdateStillLeadsToTheNextIncrementalRequest)
{
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    // An update header with zero rectangles still ends an update; the script fails unless the
    // incremental request follows it.
    s.expect(updateRequest(false, 4, 2), "full request").send(updateHeader(0))
        .expect(updateRequest(true, 4, 2), "incremental request after an empty update");
    s.start();
    ClientConnection c(nullptr, LoopbackOptions(s.port()));
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
}

TEST(UpdateLoop, RawAndCopyRectDrawAndOutsideRectanglesAreOnlyConsumed)
{
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    // Three rectangles: raw red/green at (0,0); a 2x2 raw block at (3,1) that reaches past the 4x2
    // frame, whose 16 bytes must be read and thrown away; and a 2x1 CopyRect from (0,0) onto
    // (2,0).
    s.expect(updateRequest(false, 4, 2))
        .send(updateHeader(3)
              + rectHeader(0, 0, 2, 1, 0) + Pixels32({kRed, kGreen})
              + rectHeader(3, 1, 2, 2, 0) + Pixels32({kBlue, kBlue, kBlue, kBlue})   // reaches past the edge
              + rectHeader(2, 0, 2, 1, 1) + u16(0) + u16(0))                          // CopyRect from (0,0)
        .expect(updateRequest(true, 4, 2), "next request");
    s.start();
    ClientConnection c(nullptr, LoopbackOptions(s.port()));
    QSignalSpy invalidated(&c, &ClientConnection::Invalidate);
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    // Waiting for Invalidate ensures drawing has been signalled before pixels are read.
    ASSERT_TRUE(WaitFor([&] { return invalidated.count() > 0; }, 5000));
    EXPECT_EQ(Pixel(c, 0, 0), kRed);
    EXPECT_EQ(Pixel(c, 1, 0), kGreen);
    // (2,0) and (3,0) repeat red and green because the CopyRect copied (0,0) and (1,0).
    EXPECT_EQ(Pixel(c, 2, 0), kRed);
    EXPECT_EQ(Pixel(c, 3, 0), kGreen);
    EXPECT_EQ(Pixel(c, 3, 1), 0x80808080u);   // untouched: the outside rectangle was not drawn
    // The label follows the last rectangle's encoding, 1 for CopyRect, formatted with the cache
    // option by EncodingLabel.
    EXPECT_EQ(c.session->Info().encodingLabel, QString::fromStdString(EncodingLabel(1, c.Options().m_fEnableCache)));
}

TEST(UpdateLoop, LastRectStopsReadingTheUpdate)
{
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    // The header promises 5 rectangles, but only one raw pixel and a LastRect marker follow; the
    // viewer must stop at the marker and request the next update instead of waiting for four more.
    s.expect(updateRequest(false, 4, 2))
        .send(updateHeader(5) + rectHeader(0, 0, 1, 1, 0) + Pixels32({kBlue}) + rectHeader(0, 0, 0, 0, 0xFFFFFF20))
        .expect(updateRequest(true, 4, 2), "request right after LastRect")
        .send(updateHeader(1) + rectHeader(1, 0, 1, 1, 0) + Pixels32({kWhite}))
        .expect(updateRequest(true, 4, 2), "request after the next update");
    s.start();
    ClientConnection c(nullptr, LoopbackOptions(s.port()));
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    EXPECT_EQ(Pixel(c, 0, 0), kBlue);
    EXPECT_EQ(Pixel(c, 1, 0), kWhite);
}

TEST(UpdateLoop, DesktopSizeIsDividedByTheServerScale)
{
    ScriptedServer s;
    ServeHandshake(s, 200, 100);
    // With m_nServerScale 2 the viewer sends this scale message, with the factor 2 as its second
    // byte, before its first request.
    s.expect(u8(8) + u8(2) + u8(0) + u8(0), "scale message")
        .expect(updateRequest(false, 200, 100))
        .send(updateHeader(1) + rectHeader(0, 0, 1024, 768, 0xFFFFFF21))
        .expect(updateRequest(true, 512, 384), "request for the new size");
    s.start();
    VNCOptions o = LoopbackOptions(s.port());
    o.m_nServerScale = 2;
    ClientConnection c(nullptr, o);
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    EXPECT_EQ(c.session->Frame().width(), 512);
    EXPECT_EQ(c.session->Frame().height(), 384);
    // The window's view is resized separately from the frame, so it is awaited on its own.
    ASSERT_TRUE(WaitFor([&] { return c.Frame() && c.Frame()->View()->size() == QSize(512, 384); }, 5000));
}

TEST(UpdateLoop, UnknownEncodingIsDrainedAndTheViewerKeepsRunning)
{
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    // An unknown encoding 0x4242 followed by 37 arbitrary bytes; the next update must still draw,
    // so those bytes cannot be taken as the start of a message.
    s.expect(updateRequest(false, 4, 2))
        .send(updateHeader(2) + rectHeader(0, 0, 1, 1, 0) + Pixels32({kRed})
              + rectHeader(0, 0, 4, 2, 0x4242) + QByteArray(37, 'j'))
        .expect(updateRequest(true, 4, 2), "request after draining")
        .send(updateHeader(1) + rectHeader(1, 0, 1, 1, 0) + Pixels32({kGreen}))
        .expect(updateRequest(true, 4, 2), "request after the next good update");
    s.start();
    ClientConnection c(nullptr, LoopbackOptions(s.port()));
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 25000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    EXPECT_EQ(Pixel(c, 0, 0), kRed);
    EXPECT_EQ(Pixel(c, 1, 0), kGreen);
    EXPECT_TRUE(c.session->IsRunning());
}

// A 2x2 rich cursor, hot spot (1,1), all red; the mask leaves its lower left
// pixel out.
QByteArray RedCursorAtHotSpot11()
{
    // Rectangle x and y carry the hot spot, then four red pixels, then one mask byte per row read
    // from the top bit: 0xC0 sets both pixels of row 0, 0x40 only the right one of row 1.
    return rectHeader(1, 1, 2, 2, 0xFFFFFF11) + Pixels32({kRed, kRed, kRed, kRed}) + u8(0xC0) + u8(0x40);
}

QByteArray Fill32(int n, uint32_t rgb)
{
    // n little-endian 32-bit pixels of one colour; Fill32(64, kBlue) covers an 8x8 rectangle.
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b += u32le(rgb);
    return b;
}

TEST(UpdateLoop, CursorShapeGoesToTheWindowAndNeverIntoThePicture)
{
    ScriptedServer s;
    ServeHandshake(s, 8, 8);
    s.expect(updateRequest(false, 8, 8))
        .send(updateHeader(3) + rectHeader(0, 0, 8, 8, 0) + Fill32(64, kBlue) + RedCursorAtHotSpot11()
              + rectHeader(4, 4, 0, 0, 0xFFFFFF18))
        .expect(updateRequest(true, 8, 8), "request after the cursor")
        .send(updateHeader(1) + rectHeader(3, 3, 2, 2, 0) + Pixels32({kGreen, kGreen, kGreen, kWhite}))
        .expect(updateRequest(true, 8, 8), "request after the rectangle");
    s.start();
    VNCOptions o = LoopbackOptions(s.port());
    ClientConnection c(nullptr, o);
    std::vector<std::pair<QImage, QPoint>> shapes;
    // Each CursorShape signal is recorded with its image and hot spot.
    QObject::connect(c.session.get(), &RfbSession::CursorShape,
                     [&](const QImage& img, const QPoint& hot) { shapes.emplace_back(img, hot); });
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    ASSERT_TRUE(WaitFor([&] { return !shapes.empty(); }, 5000));
    // Exactly one shape arrives for the one shape rectangle sent.
    ASSERT_EQ(shapes.size(), 1u);
    const QImage& img = shapes[0].first;
    EXPECT_EQ(shapes[0].second, QPoint(1, 1));
    ASSERT_EQ(img.size(), QSize(2, 2));
    // Mask 11 / 01: opaque red where set, transparent elsewhere.
    EXPECT_EQ(img.pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(img.pixel(1, 0), 0xFFFF0000u);
    EXPECT_EQ(qAlpha(img.pixel(0, 1)), 0);
    EXPECT_EQ(img.pixel(1, 1), 0xFFFF0000u);
    // The picture is the server's alone: no cursor drawn around (4,4).
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool rect = x >= 3 && x < 5 && y >= 3 && y < 5;
            // Inside the 2x2 at (3,3) only (4,4) is white and the rest green; every other pixel
            // stays blue.
            const uint32_t want = !rect ? kBlue : (x == 4 && y == 4 ? kWhite : kGreen);
            EXPECT_EQ(Pixel(c, x, y), want) << x << "," << y;
        }
}

TEST(UpdateLoop, RemoteCursorOffReadsShapesWithoutDrawingThem)
{
    ScriptedServer s;
    ServeHandshake(s, 8, 8);
    s.expect(updateRequest(false, 8, 8))
        .send(updateHeader(4) + rectHeader(0, 0, 8, 8, 0) + Fill32(64, kBlue) + RedCursorAtHotSpot11()
              + rectHeader(4, 4, 0, 0, 0xFFFFFF18) + rectHeader(7, 7, 1, 1, 0) + Pixels32({kWhite}))
        .expect(updateRequest(true, 8, 8), "request after the update");
    s.start();
    VNCOptions o = LoopbackOptions(s.port());
    // Shape updates are ignored, yet their bytes must still be read so the next rectangle parses.
    o.m_ignoreShapeUpdates = true;
    ClientConnection c(nullptr, o);
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    ASSERT_TRUE(WaitFor([&] { return Pixel(c, 7, 7) == kWhite; }, 5000));   // the rectangle after the shape was read in step
    // No red from the cursor reaches (3,3) or (4,4).
    EXPECT_EQ(Pixel(c, 3, 3), kBlue);
    EXPECT_EQ(Pixel(c, 4, 4), kBlue);
}

// The cache option: rectangles of the cached encodings keep the picture they
// replace, and a cache swap brings it back (a second swap undoes the first).
TEST(UpdateLoop, CacheSwapBringsBackWhatACachedEncodingReplaced)
{
    struct Case {
        // afterOneSwap and afterTwoSwaps hold the expected pixels at (0,0) and (1,0).
        bool cacheOn;
        uint32_t afterOneSwap[2];
        uint32_t afterTwoSwaps[2];
    };
    // With the cache on, the first swap restores red/green and the second brings back blue/white;
    // with it off, both swaps leave blue/white.
    for (const Case& k : {Case{true, {kRed, kGreen}, {kBlue, kWhite}}, Case{false, {kBlue, kWhite}, {kBlue, kWhite}}}) {
        SCOPED_TRACE(k.cacheOn ? "cache on" : "cache off");
        ScriptedServer s;
        std::atomic<bool> firstSwapDone{false};
        ServeHandshake(s, 4, 2);
        // Swap rectangle over the 2x1 area at (0,0), encoding 0xFFFF0000 with a 16-bit 0 after its
        // header.
        const QByteArray swap = rectHeader(0, 0, 2, 1, 0xFFFF0000u) + u16(0);
        s.expect(updateRequest(false, 4, 2))
            .send(updateHeader(1) + rectHeader(0, 0, 2, 1, 0) + Pixels32({kRed, kGreen}))
            .expect(updateRequest(true, 4, 2))
            .send(updateHeader(1) + rectHeader(0, 0, 2, 1, 0) + Pixels32({kBlue, kWhite}))
            .expect(updateRequest(true, 4, 2))
            .send(updateHeader(1) + swap)
            .expect(updateRequest(true, 4, 2), "request after the first swap")
            .step([&](ScriptedServer::Session&) {
                // The request after the first swap means the viewer has handled it, so the flag
                // lets the test read pixels while the sleep holds back the second swap.
                firstSwapDone = true;
                QThread::msleep(400);
            })
            .send(updateHeader(1) + swap)
            .expect(updateRequest(true, 4, 2), "request after the second swap");
        s.start();
        VNCOptions o = LoopbackOptions(s.port());
        o.m_fEnableCache = k.cacheOn;
        ClientConnection c(nullptr, o);
        c.StartSession();
        ASSERT_TRUE(WaitFor([&] { return firstSwapDone.load(); }, 15000)) << s.failure().toStdString();
        EXPECT_EQ(Pixel(c, 0, 0), k.afterOneSwap[0]);
        EXPECT_EQ(Pixel(c, 1, 0), k.afterOneSwap[1]);
        ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
        ASSERT_TRUE(s.ok()) << s.failure().toStdString();
        ASSERT_TRUE(WaitFor([&] { return Pixel(c, 0, 0) == k.afterTwoSwaps[0]; }, 5000));
        EXPECT_EQ(Pixel(c, 1, 0), k.afterTwoSwaps[1]);
        EXPECT_EQ(Pixel(c, 2, 0), 0x80808080u);   // outside the swapped rectangle
        // The status window's label names the encoding and the cache.
        ASSERT_TRUE(WaitFor([&] { return !c.Info().encodingLabel.isEmpty(); }, 5000));
        // The label shows Raw, with Cache added only when the cache option is on.
        EXPECT_EQ(c.Info().encodingLabel, k.cacheOn ? QStringLiteral("Raw, Cache") : QStringLiteral("Raw"));
    }
}

TEST(UpdateLoop, ServerStoppingMidMessageEndsTheReaderQuietly)
{
    ScriptedServer s;
    ServeHandshake(s, 16, 16);
    s.expect(updateRequest(false, 16, 16))
        .send(updateHeader(1) + rectHeader(0, 0, 10, 10, 0) + QByteArray(150, 'p'))
        .closeConnection();
    s.start();
    platform::ScriptedPrompter prompter;
    VNCOptions o = LoopbackOptions(s.port());
    // No reconnect attempts, so the read failure ends the connection.
    o.m_reconnectcounter = 0;
    ClientConnection c(nullptr, o);
    QSignalSpy finished(&c, &ClientConnection::Finished);
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return finished.count() == 1; }, 15000));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    // The drop must not put anything in front of the user.
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join(" | ").toStdString();
    EXPECT_FALSE(c.session->IsRunning());
}

TEST(Lifecycle, SetColourMapEntriesClosesAndReconnects)
{
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    // SetColourMapEntries: type 1, padding, first colour 0, count 1 and one RGB triple of 16-bit
    // values.
    s.expect(updateRequest(false, 4, 2))
        .send(u8(1) + u8(0) + u16(0) + u16(1) + u16(0xFFFF) + u16(0) + u16(0))
        .expectClosed("after SetColourMapEntries")
        .acceptNext();
    ServeHandshake(s, 4, 2);
    // After reconnecting the viewer sends SetPixelFormat and SetEncodings again before a full
    // request.
    s.read(20, "SetPixelFormat again").readSetEncodings("SetEncodings again")
        .expect(updateRequest(false, 4, 2), "full request after the reconnect");
    s.start();
    platform::ScriptedPrompter prompter;
    VNCOptions o = LoopbackOptions(s.port());
    // Auto-reconnect on, so the close after the colour map leads to a new connection.
    o.m_autoReconnect = 1;
    ClientConnection c(nullptr, o);
    QSignalSpy titles(&c, &ClientConnection::TitleChanged);
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 20000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    // The title comes from the session's thread, queued.
    WaitFor([&] { return !titles.isEmpty() && titles.last().at(0).toString() == QStringLiteral("scripted"); }, 5000);
    QStringList seen;
    for (auto& t : titles)
        seen << t.at(0).toString();
    // The drop must show the reconnect title with (3) at some point.
    EXPECT_TRUE(seen.contains(QStringLiteral("Lumaview Viewer - Connection dropped, trying to reconnect (3)")))
        << seen.join(" | ").toStdString();
    EXPECT_EQ(seen.last(), QStringLiteral("scripted"));
    EXPECT_TRUE(prompter.prompts.isEmpty());
    // Two connections accepted: the first session and the reconnect.
    EXPECT_EQ(s.accepted(), 2);
}

TEST(Lifecycle, ReconnectAttemptsAreCountedInTheTitleUntilTheyRunOut)
{
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    s.expect(updateRequest(false, 4, 2)).closeConnection().refuseLater();
    s.start();
    platform::ScriptedPrompter prompter;
    VNCOptions o = LoopbackOptions(s.port());
    // Two attempts allowed; the title counts them down from 2 to 1.
    o.m_reconnectcounter = 2;
    o.m_autoReconnect = 1;
    ClientConnection c(nullptr, o);
    QSignalSpy titles(&c, &ClientConnection::TitleChanged);
    QSignalSpy finished(&c, &ClientConnection::Finished);
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return finished.count() == 1; }, 30000));
    QStringList seen;
    for (auto& t : titles)
        seen << t.at(0).toString();
    QString prefix = QStringLiteral("Lumaview Viewer - Connection dropped, trying to reconnect (");
    // filter matches substrings, so only the countdown titles remain, in the order they were
    // emitted.
    EXPECT_EQ(seen.filter(prefix), (QStringList{prefix + "2)", prefix + "1)"}));
    EXPECT_EQ(s.accepted(), 3);   // the session and two attempts
    EXPECT_TRUE(prompter.prompts.isEmpty()) << "attempt errors are not reported while the delay is positive";
}

TEST(Lifecycle, UserCloseAsksWhenExitCheckIsOnAndNoKeepsTheConnection)
{
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    s.expect(updateRequest(false, 4, 2)).expectClosed("user close");
    s.start();
    platform::ScriptedPrompter prompter;
    // Answers are queued: No for the first close prompt, Yes for the next.
    prompter.answer(platform::mrNo);
    prompter.answer(platform::mrYes);
    VNCOptions o = LoopbackOptions(s.port());
    o.m_Exitcheck = true;
    ClientConnection c(nullptr, o);
    QSignalSpy finished(&c, &ClientConnection::Finished);
    c.StartSession();
    // The close only comes once the session runs, so the exit question applies to a live
    // connection.
    ASSERT_TRUE(WaitFor([&] { return c.session->IsRunning(); }, 10000));
    c.Frame()->close();
    // Answering No keeps the connection, so nothing has finished.
    EXPECT_EQ(finished.count(), 0);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, QStringLiteral("Closing Syncview"));
    EXPECT_EQ(prompter.last().text, QStringLiteral("Are you sure you want to exit?"));
    // The second close takes the queued Yes: Finished fires once and the server sees its
    // connection close.
    c.Frame()->close();
    EXPECT_EQ(finished.count(), 1);
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
}

TEST(Lifecycle, ClosedPortReportsFailedToConnectAndTheProcessEnds)
{
    const int port = xvncpeer::FreePort();   // nothing listens there now

    platform::ScriptedPrompter prompter;
    SyncviewApp app(LoopbackOptions(port));
    QSignalSpy quit(&app, &SyncviewApp::Quit);
    // OpenToHost returns after the failed connect, so the prompt and the Quit(1) are checked right
    // after it.
    app.OpenToHost(false, QStringLiteral("127.0.0.1"), port);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, QStringLiteral("同步桌面信息"));
    EXPECT_EQ(prompter.last().text, QStringLiteral("Failed to connect to server !"));
    ASSERT_EQ(quit.count(), 1);
    EXPECT_EQ(quit.at(0).at(0).toInt(), 1) << "a connection that could not be made is a failure";
    EXPECT_EQ(app.ConnectionCount(), 0);
}

TEST(Lifecycle, StatusCancelEndsABlockedConnect)
{
    // A listener whose backlog is full leaves further connects pending.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0 so bind gets one from the kernel, which getsockname then reads back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    std::vector<int> fillers;
    // Eight nonblocking connects fill a backlog of 0, so the viewer's own connect is left pending.
    for (int i = 0; i < 8; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }

    platform::ScriptedPrompter prompter;
    VNCOptions o = LoopbackOptions(port);
    // The status window has to exist for its cancel button to be clicked.
    o.m_NoStatus = false;
    ClientConnection c(nullptr, o);
    // After 500 ms the timer clicks the status window's btnCancel, if the window is up by then.
    QTimer::singleShot(500, [&] {
        if (c.Status())
            QTest::mouseClick(c.Status()->findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
    });
    std::string error;
    try {
        c.StartSession();
    } catch (Exception& e) {
        error = e.m_info;
    }
    // Either the connect was cancelled, or (when the kernel accepted it) the
    // handshake read was cut by the same cancel.
    EXPECT_TRUE(error == "Failed to connect to server !" || error.rfind("Connection failed - End of Stream", 0) == 0)
        << error;
    // The filler sockets and the listener are closed only after the viewer has given up.
    for (int f : fillers)
        ::close(f);
    ::close(fd);
}

// ---------------------------------------------------------------------------

TEST(LinkSpeed, EstimateFollowsTheSamplesWithDamping)
{
    // Port 5900 is never connected to; only the speed estimate is exercised.
    SessionProbe c(LoopbackOptions(5900));
    c.UpdateLinkSpeed(1000, 10000);    // first sample: 1000 kbit/s
    EXPECT_EQ(c.m_kbitsPerSecond.load(), 1000);
    c.UpdateLinkSpeed(1200, 10000);    // within the band: mean
    EXPECT_EQ(c.m_kbitsPerSecond.load(), 1100);
    c.UpdateLinkSpeed(100, 10000);     // far below: a quarter step
    // (100 + 3 * 1100) / 4 is 850: the new sample weighs one quarter against three quarters of the
    // old estimate.
    EXPECT_EQ(c.m_kbitsPerSecond.load(), (100 + 3 * 1100) / 4);
}

struct AutoCase {
    // Speed placed in m_kbitsPerSecond before selecting.
    int kbps;
    // Value given to m_extendedServer.
    bool extended;
    int encoding;   // -1: nothing changes
};

class AutoSelect : public ::testing::TestWithParam<AutoCase> {};

TEST_P(AutoSelect, PicksTheEncodingForTheLineSpeed)
{
    const AutoCase ac = GetParam();
    VNCOptions o = LoopbackOptions(5900);
    o.m_autoDetect = true;
    o.m_PreferredEncoding = 0;
    o.m_fEnableCache = true;
    SessionProbe c(o);
    c.m_extendedServer = ac.extended;
    c.m_kbitsPerSecond = ac.kbps;
    // Starting from preferred 0 with the cache on, a change shows as a new preferred encoding,
    // m_needNewFormat set and the cache turned off.
    c.AutoSelectEncoding();
    if (ac.encoding < 0) {
        EXPECT_EQ(c.m_opts.m_PreferredEncoding, 0);
        EXPECT_FALSE(c.m_needNewFormat);
    } else {
        EXPECT_EQ(c.m_opts.m_PreferredEncoding, ac.encoding);
        EXPECT_TRUE(c.m_needNewFormat);
        EXPECT_FALSE(c.m_opts.m_fEnableCache);
    }
}

// 20000 picks 5; 500 picks 10 with an extended server and 16 without; 200 also picks 16; 50 and 10
// pick 7; 10000, 256, 19 and 3 leave the options as they were.
INSTANTIATE_TEST_SUITE_P(Speeds, AutoSelect, ::testing::Values(
    AutoCase{20000, false, 5}, AutoCase{10000, false, -1}, AutoCase{500, true, 10}, AutoCase{500, false, 16},
    AutoCase{200, false, 16}, AutoCase{256, false, -1}, AutoCase{50, false, 7}, AutoCase{10, false, 7},
    AutoCase{19, false, -1}, AutoCase{3, false, -1}));
