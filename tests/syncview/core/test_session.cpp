// The session on its network thread: the first update with default options,
// the request policy, bounded closes, a resize in the middle of an update,
// a stalled server under a stream of pointer moves, and hostile servers.

#include "ViewerTestUtil.h"

#include "syncview/window/SyncviewApp.h"
#include "syncview/rdr/FdInStream.h"
#include "syncview/window/FrameWindow.h"
#include "platform/ScriptedPrompter.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <zlib.h>
#include <future>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rfbbytes;

namespace {

// Colours are 24-bit values of the form 0xRRGGBB; the helpers below build pixels and compare the
// framebuffer against these same values.
constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

// Reads one framebuffer pixel while holding the bitmap lock, because the session's network thread
// may be drawing into the same bitmap at that moment.
uint32_t Pixel(RfbSession& s, int x, int y)
{
    const Framebuffer& fb = s.Frame();
    QMutexLocker lock(&fb.bitmapLock);
    return fb.PixelAt(x, y);
}

// The options a user gets, aimed at a loopback port.
VNCOptions DefaultOptions(int port)
{
    // Starts from the built-in option values (no options file), so whatever encoding selection and
    // other defaults a user would get stay in force; only the host and port are changed.
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_host_options = QStringLiteral("127.0.0.1");
    o.m_port = port;
    return o;
}

// Client messages in a captured byte stream.
struct ClientMessages {
    int fullRequests = 0;
    int incrementalRequests = 0;
    int pixelFormats = 0;
    int encodings = 0;
    int other = 0;
    bool malformed = false;
};

// Walks the captured bytes message by message, using the first byte as the type and a fixed or
// computed length to step to the next one. SetEncodings is 4 bytes plus 4 per listed encoding, so
// a message listing 3 encodings is 16 bytes. A type with no entry, or a last message that runs
// past the end of the data, sets malformed.
ClientMessages Parse(const QByteArray& b)
{
    ClientMessages m;
    int i = 0;
    // Big-endian 16-bit read, used for the encoding count at offset 2 of an encodings message.
    auto u16at = [&](int at) { return (uint8_t(b[at]) << 8) | uint8_t(b[at + 1]); };
    while (i < b.size()) {
        uint8_t t = uint8_t(b[i]);
        int len = 0;
        switch (t) {
        case 0: len = 20; ++m.pixelFormats; break;
        case 2:
            // The count is needed before the length is known, so a message cut short before its
            // count stops the parse here.
            if (i + 4 > b.size())
                return m.malformed = true, m;
            len = 4 + 4 * u16at(i + 2);
            ++m.encodings;
            break;
        case 3:
            len = 10;
            // The byte after the type is the incremental flag: non-zero counts as an incremental
            // request, zero as a full one. The flag is only read if that byte was captured.
            if (i + 2 <= b.size())
                (b[i + 1] ? m.incrementalRequests : m.fullRequests)++;
            break;
        case 4: len = 8; ++m.other; break;
        case 5: len = 6; ++m.other; break;
        case 8: len = 4; ++m.other; break;
        default: m.malformed = true; return m;
        }
        i += len;
    }
    // A length that steps past the end of the data means the last message was cut short.
    if (i != b.size())
        m.malformed = true;
    return m;
}

// The exit code the application asks for once its one session (without
// reconnects) has ended; -1 when it does not end.
int QuitCodeOfOneSession(int port)
{
    // The prompter is held for the whole call so that any dialog the application raises is
    // answered by the script and does not block.
    platform::ScriptedPrompter prompter;
    VNCOptions o = LoopbackOptions(port);
    // With no reconnect attempts, the end of the first connection ends the application, and Quit
    // fires exactly once.
    o.m_reconnectcounter = 0;
    SyncviewApp app(o);
    QSignalSpy quit(&app, &SyncviewApp::Quit);
    app.OpenToHost(false, QStringLiteral("127.0.0.1"), port);
    // The exit code is the first argument of the first Quit signal; -1 means the application did
    // not quit within 10 s.
    if (!WaitFor([&] { return quit.count() == 1; }, 10000))
        return -1;
    return quit.at(0).at(0).toInt();
}

} // namespace

// ---------------------------------------------------------------------------

TEST(Session, FirstFullUpdateStaysWithDefaultOptionsAndIsAskedForOnce)
{
    // Automatic encoding selection is on by default: after the first update
    // the session switches encodings. That must not wipe what was drawn nor
    // ask for the whole screen again while the pixel format is unchanged.
    ScriptedServer s;
    // A 4x2 screen keeps the first update small: 8 pixels, at 4 bytes each in the 32-bit format.
    ServeHandshake(s, 4, 2);   // reads whatever encodings the defaults list
    QByteArray frame = updateHeader(1) + rectHeader(0, 0, 4, 2, 0)
        + Pixels32({kRed, kGreen, kBlue, kWhite, kWhite, kBlue, kGreen, kRed});
    s.expect(updateRequest(false, 4, 2), "first full request").send(frame)
        .step([](ScriptedServer::Session& c) {
            // Collects everything the client sends in the next 1.5 s. A second full request here
            // would mean that the encoding switch reset the screen.
            QByteArray after = c.readAvailable(1500);
            ClientMessages m = Parse(after);
            if (m.malformed)
                c.fail("unexpected bytes after the first update: " + QString::fromLatin1(after.toHex()));
            else if (m.fullRequests != 0)
                c.fail(QStringLiteral("%1 more full requests").arg(m.fullRequests));
            else if (m.incrementalRequests < 1)
                c.fail(QStringLiteral("no incremental request after the first update"));
        });
    s.start();
    platform::ScriptedPrompter prompter;
    ClientConnection c(nullptr, DefaultOptions(s.port()));
    // Guards the premise of the test: if the defaults stop choosing encodings automatically, this
    // test no longer covers the switch.
    ASSERT_TRUE(c.Options().m_autoDetect);
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    RfbSession& rs = *c.session;
    // Rows of the expected screen, as sent in the first update: the second row is the first row
    // reversed.
    const uint32_t expected[2][4] = {{kRed, kGreen, kBlue, kWhite}, {kWhite, kBlue, kGreen, kRed}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(Pixel(rs, x, y), expected[y][x]) << x << "," << y << ": no grey left behind";
}

// Moving to 256 colours must make the session send a new pixel format and encodings, ask for the
// whole screen again, and rebuild the framebuffer at 1 byte per pixel.
TEST(Session, ChangedPixelFormatRecreatesTheBufferAndAsksForEverything)
{
    std::atomic<bool> posted{false};
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    s.expect(updateRequest(false, 4, 2)).send(updateHeader(1) + rectHeader(0, 0, 1, 1, 0) + Pixels32({kRed}))
        .expect(updateRequest(true, 4, 2), "incremental request")
        .step([&](ScriptedServer::Session& c) {
            // Waits up to 5 s (500 x 10 ms) until the test thread has posted the new options. Only
            // then does the empty update go out, so the client applies the options between
            // updates.
            for (int i = 0; i < 500 && !posted; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // An update with zero rectangles gives the network thread an update boundary at which
            // to apply the posted options, without changing any pixels.
            c.send(updateHeader(0));
        })
        .read(20, "new pixel format").readSetEncodings("encodings again")
        .expect(updateRequest(false, 4, 2), "full request for the new format");
    s.start();
    ClientConnection c(nullptr, LoopbackOptions(s.port()));
    c.StartSession();
    // Waiting for the red pixel makes sure the first update has been drawn before the options
    // change.
    ASSERT_TRUE(WaitFor([&] { return Pixel(*c.session, 0, 0) == kRed; }, 10000));
    VNCOptions o = c.Options();
    o.m_Use8Bit = COLOR_256;
    c.session->PostOptions(o);
    posted = true;
    // The empty update that follows lets the session apply the options.
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    // SetPixelFormat is a type byte, three padding bytes and then the pixel format, so offset 4
    // holds the bits per pixel.
    EXPECT_EQ(uint8_t(s.captured("new pixel format")[4]), 8) << "8 bits per pixel asked for";
    // The rebuild can happen after the server script has finished, so it is polled under the lock
    // instead of checked once.
    ASSERT_TRUE(WaitFor([&] {
        QMutexLocker lock(&c.session->Frame().bitmapLock);
        return c.session->Frame().bytesPerPixel() == 1;
    }, 5000));
}

// A resize in the middle of an update must not lose the rectangles after it: the third rectangle,
// at (6,3), only fits on the new 8x4 screen.
TEST(Session, DesktopSizeFollowedByMoreRectanglesInTheSameUpdate)
{
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    // The next request must cover 8x4, which proves the resize took effect. A second update
    // followed by one more request shows that the byte stream stayed aligned.
    s.expect(updateRequest(false, 4, 2))
        .send(updateHeader(3) + rectHeader(0, 0, 1, 1, 0) + Pixels32({kRed})
              + rectHeader(0, 0, 8, 4, 0xFFFFFF21)
              + rectHeader(6, 3, 2, 1, 0) + Pixels32({kGreen, kBlue}))
        .expect(updateRequest(true, 8, 4), "next request for the new size")
        .send(updateHeader(1) + rectHeader(7, 0, 1, 1, 0) + Pixels32({kWhite}))
        .expect(updateRequest(true, 8, 4), "the stream is still in step");
    s.start();
    ClientConnection c(nullptr, LoopbackOptions(s.port()));
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    RfbSession& rs = *c.session;
    EXPECT_EQ(Pixel(rs, 6, 3), kGreen);
    EXPECT_EQ(Pixel(rs, 7, 3), kBlue);
    // (7,0) was drawn by the second update, so this pixel checks that the later update landed on
    // the resized buffer.
    EXPECT_EQ(Pixel(rs, 7, 0), kWhite);
    EXPECT_TRUE(rs.IsRunning());
}

// ---------------------------------------------------------------------------
// Bounded closes

namespace {

// Time the destruction of a connection takes.
template <class F>
qint64 MsToDestroy(F&& destroy)
{
    // Measures wall-clock time around the callable, which is where the close joins or abandons the
    // network thread.
    QElapsedTimer t;
    t.start();
    destroy();
    return t.elapsed();
}

} // namespace

TEST(SessionClose, DuringTheHandshakeOfASilentServer)
{
    ScriptedServer s;
    // The server accepts the connection and then says nothing for 3 s, so the client stays stuck
    // waiting for the version string.
    s.pause(3000);
    s.start();
    auto session = std::make_shared<RfbSession>(LoopbackOptions(s.port()));
    session->Start();
    QTest::qWait(300);
    ASSERT_FALSE(session->Established());
    // Finish must return true within its 2 s limit even though the session is blocked in a read;
    // the time is also checked from outside.
    qint64 ms = MsToDestroy([&] { EXPECT_TRUE(session->Finish(2000)); });
    EXPECT_LT(ms, 2000);
}

TEST(SessionClose, DuringALargeUpdate)
{
    ScriptedServer s;
    // At 32 bits per pixel, a 1000x1000 screen is a 4,000,000-byte rectangle, far more than the
    // 300,000 bytes actually sent.
    ServeHandshake(s, 1000, 1000);
    // A 4 MB rectangle of which only part arrives.
    s.expect(updateRequest(false, 1000, 1000))
        .send(updateHeader(1) + rectHeader(0, 0, 1000, 1000, 0) + QByteArray(300000, 'x'))
        .pause(4000);
    s.start();
    auto c = std::make_unique<ClientConnection>(nullptr, LoopbackOptions(s.port()));
    c->StartSession();
    // Handshake and header bytes push the count past 300,000 only once the partial pixel data has
    // arrived, so the session is surely inside the rectangle read.
    ASSERT_TRUE(WaitFor([&] { return c->session->BytesReceived() > 300000; }, 10000));
    std::weak_ptr<RfbSession> weak = c->session;
    qint64 ms = MsToDestroy([&] { c.reset(); });
    EXPECT_LT(ms, 2000);
    // The network thread must have released the session by the time the connection's destructor
    // returns.
    EXPECT_TRUE(weak.expired()) << "the network thread ended and let the session go";
}

TEST(SessionClose, DuringAReconnectWhoseNameLookupNeverAnswers)
{
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    // Closing after the first request makes the client try to reconnect.
    s.expect(updateRequest(false, 4, 2)).closeConnection();
    s.start();

    // The first lookup answers; the one of the reconnect hangs until the test
    // lets it go (after the close has been timed).
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> lookups{0};
    VNCOptions o = LoopbackOptions(s.port());
    // The name is never resolved by the system: the resolver installed below answers it, so no
    // real lookup takes place.
    o.m_host_options = QStringLiteral("viewer-test.invalid");
    o.m_autoReconnect = 0;   // shortest pause before the attempt
    auto c = std::make_unique<ClientConnection>(nullptr, o);
    c->session->SetResolver([&](const QByteArray&, uint32_t& address) {
        // The post-increment means the first call sees 0 and answers with loopback. Every later
        // call blocks until release is set and then reports failure.
        if (lookups++ > 0) {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return release; });
            return false;
        }
        address = htonl(INADDR_LOOPBACK);
        return true;
    });
    c->StartSession();
    // A second lookup proves that the reconnect is running and that its thread is now blocked in
    // the resolver.
    ASSERT_TRUE(WaitFor([&] { return lookups.load() >= 2; }, 15000)) << "the reconnect looks the name up";
    std::weak_ptr<RfbSession> weak = c->session;
    qint64 ms = MsToDestroy([&] { c.reset(); });
    EXPECT_LT(ms, 2000);
    // The close returns quickly by leaving the blocked thread behind; that thread still shares
    // ownership of the session, so the weak pointer stays valid.
    EXPECT_FALSE(weak.expired()) << "the stuck thread keeps its session";
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    // Once the lookup fails, the left-behind thread must finish and drop the last reference to the
    // session.
    ASSERT_TRUE(WaitFor([&] { return weak.expired(); }, 5000)) << "the thread ends once the lookup returns";
}

TEST(SessionClose, StalledServerKeepsTheGuiResponsiveWhilePointerMovesArePosted)
{
    ScriptedServer s;
    ServeHandshake(s, 64, 64);
    // After reading the first request the server reads nothing more, so the client's outgoing
    // socket buffer fills up.
    s.expect(updateRequest(false, 64, 64)).pause(3000);   // then reads nothing
    s.start();
    auto c = std::make_unique<ClientConnection>(nullptr, LoopbackOptions(s.port()));
    c->StartSession();
    // Large cut texts fill the socket buffers, so the network thread blocks
    // in a send.
    QByteArray text(4 << 20, 'a');
    // Eight 4 MiB texts is 32 MiB, much more than the socket buffers can take, so the network
    // thread ends up blocked in a send.
    for (int i = 0; i < 8; ++i)
        c->session->PostClientCutText(text);

    // The worst gap between ticks of a 5 ms timer while moves are posted.
    // A GUI blocked in a send would show the whole stall in every window;
    // scheduler noise on a busy machine does not repeat, so the best of
    // three windows is taken.
    int posted = 0;
    // Each window runs the event loop for 700 ms with a 5 ms ticker and a 1 ms mover. The worst
    // gap between ticks shows whether posting commands ever blocks the GUI thread.
    auto worstGapInWindow = [&] {
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0, worstGap = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            qint64 now = clock.elapsed();
            worstGap = std::max(worstGap, now - last);
            last = now;
        });
        tick.start(5);
        QTimer mover;
        QObject::connect(&mover, &QTimer::timeout, [&] {
            // Each mover tick posts 50 moves that sweep a 64x64 grid. The posts must queue and
            // return at once while the network thread is stuck.
            for (int i = 0; i < 50; ++i, ++posted)
                c->session->PostPointer(posted % 64, (posted / 64) % 64, 0);
        });
        mover.start(1);
        QTest::qWait(700);
        return worstGap;
    };
    qint64 bestWorstGap = INT64_MAX;
    // Stops early once a window stays under 50 ms; otherwise it takes the best of at most three
    // windows.
    for (int window = 0; window < 3 && bestWorstGap >= 50; ++window)
        bestWorstGap = std::min(bestWorstGap, worstGapInWindow());
    EXPECT_LT(bestWorstGap, 50) << "event-loop gap in ms";
    // More than 1000 posts shows that the mover actually ran during the windows.
    EXPECT_GT(posted, 1000);
    EXPECT_GT(c->session->BytesSent(), 0u);
    // Sending fewer than the 32 MiB queued confirms that the link really stalled, which the gap
    // check depends on.
    EXPECT_LT(c->session->BytesSent(), uint64_t(8) * text.size()) << "the server really stalled the link";
    qint64 ms = MsToDestroy([&] { c.reset(); });
    EXPECT_LT(ms, 2000);
}

// ---------------------------------------------------------------------------
// A peer whose plugin stream restores to nothing, chunk after chunk.

TEST(StreamRestore, ManyEmptyRestoredBlocksDoNotDeepenTheStack)
{
    // A connected socket pair lets the test feed the stream directly, without a server or a
    // session.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // 4 MiB of filler read in 16-byte chunks: 262144 empty blocks, then one
    // byte that restores to something.
    const int filler = 4 << 20;
    // The writer runs on its own thread because the reader consumes only 16 bytes at a time, and a
    // single writer could block on a full socket buffer. If a send fails, the writer stops early.
    std::thread writer([&] {
        std::vector<char> zeros(65536, 0);
        for (int sent = 0; sent < filler; sent += int(zeros.size()))
            if (::send(sv[1], zeros.data(), zeros.size(), MSG_NOSIGNAL) <= 0)
                return;
        char one = 1;
        ::send(sv[1], &one, 1, MSG_NOSIGNAL);
    });
    rdr::FdInStream in(sv[0], 0, 16);
    // DSM mode routes every chunk read from the socket through the restore hook installed below.
    in.SetDSMMode(true);
    int64_t emptyBlocks = 0;
    // The hook keeps one 'R' for each non-zero raw byte. Every all-zero chunk restores to nothing,
    // and only the final byte 1 yields data.
    in.setRestoreHook([&](const uint8_t* raw, int len, std::vector<uint8_t>& restored) {
        restored.clear();
        for (int i = 0; i < len; ++i)
            if (raw[i])
                restored.push_back('R');
        if (restored.empty())
            ++emptyBlocks;
        return true;
    });
    uint8_t got = 0;
    // The single requested byte is only produced after all the empty chunks have been read, so the
    // read must loop over empty blocks rather than go deeper per block.
    in.readBlock(&got, 1);
    writer.join();
    EXPECT_EQ(got, 'R');
    // Only a clear majority of the 262144 expected empty blocks is required, so chunk boundaries
    // that fall differently do not fail the test.
    EXPECT_GT(emptyBlocks, 100000);
    ::close(sv[0]);
    ::close(sv[1]);
}

// ---------------------------------------------------------------------------
// Hostile servers

struct InitCase {
    // Used in failure messages, while the generated test names use the case index.
    const char* name;
    uint16_t w, h;
    QByteArray format;
    const char* error;   // nullptr: accepted
};

namespace {
// Builds a 16-byte pixel format: bits per pixel, depth, a zero big-endian flag, the true-colour
// flag, three 16-bit colour maxima, three shifts and three padding bytes.
QByteArray Format(uint8_t bpp, uint8_t depth, uint16_t rmax, uint16_t gmax, uint16_t bmax,
                  uint8_t rs, uint8_t gs, uint8_t bs, uint8_t trueColour = 1)
{
    return u8(bpp) + u8(depth) + u8(0) + u8(trueColour) + u16(rmax) + u16(gmax) + u16(bmax)
        + u8(rs) + u8(gs) + u8(bs) + QByteArray(3, 0);
}
// The text that all four oversized-screen cases must produce.
const char* const kTooLarge = "Protocol error: the server's screen size is too large";
}

class HostileServerInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(HostileServerInit, IsRefusedWithAProtocolErrorBeforeAnyAllocation)
{
    const InitCase& ic = GetParam();
    ScriptedServer s;
    // Version exchange, then one offered security type that the client picks, a zero result, and
    // the client-init byte, after which the server init carries the case's size and format.
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(1)).expect(u8(1)).send(u32(0)).expect(u8(1))
        .send(serverInit(ic.w, ic.h, ic.format, "hostile"));
    // A refused init must close the connection. An accepted one is followed by the client's pixel
    // format (20 bytes) and its encodings.
    if (ic.error)
        s.expectClosed("refused");
    else
        s.read(20, "spf").readSetEncodings("se");
    s.start();
    std::optional<std::string> error;
    bool protocolError = false;
    SessionProbe c(LoopbackOptions(s.port()));
    // Protocol errors are caught first, so that protocolError tells them apart from other failures
    // carrying the same message.
    try {
        c.EstablishSession();
    } catch (ProtocolException& e) {
        error = e.m_info;
        protocolError = true;
    } catch (Exception& e) {
        error = e.m_info;
    }
    if (ic.error) {
        c.ResetTransport();
        // value_or turns a wrongly accepted init into a readable mismatch instead of an empty
        // optional.
        EXPECT_EQ(error.value_or("(accepted)"), ic.error) << ic.name;
        EXPECT_TRUE(protocolError) << ic.name;
        // The framebuffer must still be invalid, which shows that the size was checked before any
        // buffer was allocated.
        EXPECT_FALSE(c.m_fb.valid()) << ic.name << ": nothing allocated";
    } else {
        // The streamed message is only evaluated when the expectation fails, which is exactly when
        // error holds a value, so the dereference is reached only then.
        EXPECT_FALSE(error.has_value()) << ic.name << ": " << *error;
        EXPECT_EQ(c.m_fb.width(), ic.w);
    }
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    EXPECT_TRUE(s.ok()) << ic.name << ": " << s.failure().toStdString();
}

// At 4 bytes per pixel, 16384x16384 is 1 GiB, so it is refused even though neither side exceeds
// 16384. The two accepted formats show that the checks do not refuse valid 16-bit and colour-map
// servers.
INSTANTIATE_TEST_SUITE_P(Cases, HostileServerInit, ::testing::Values(
    InitCase{"65535 x 65535", 65535, 65535, format32(), kTooLarge},
    InitCase{"wider than 16384", 16385, 8, format32(), kTooLarge},
    InitCase{"taller than 16384", 8, 16385, format32(), kTooLarge},
    InitCase{"16384 x 16384 at 32 bits is 1 GiB", 16384, 16384, format32(), kTooLarge},
    InitCase{"zero bits per pixel", 8, 8, Format(0, 0, 255, 255, 255, 16, 8, 0), "Protocol error: unsupported bits per pixel"},
    InitCase{"24 bits per pixel", 8, 8, Format(24, 24, 255, 255, 255, 16, 8, 0), "Protocol error: unsupported bits per pixel"},
    InitCase{"7 bits per pixel", 8, 8, Format(7, 7, 3, 3, 1, 0, 2, 4), "Protocol error: unsupported bits per pixel"},
    InitCase{"zero red maximum", 8, 8, Format(32, 24, 0, 255, 255, 16, 8, 0), "Protocol error: colour maximum of zero"},
    InitCase{"shift 32 in a 32-bit pixel", 8, 8, Format(32, 24, 255, 255, 255, 32, 8, 0), "Protocol error: colour shift outside the pixel"},
    InitCase{"shift 16 in a 16-bit pixel", 8, 8, Format(16, 16, 31, 63, 31, 16, 5, 0), "Protocol error: colour shift outside the pixel"},
    InitCase{"shift 200 in an 8-bit pixel", 8, 8, Format(8, 8, 7, 7, 3, 200, 3, 6), "Protocol error: colour shift outside the pixel"},
    InitCase{"16-bit true colour", 8, 8, Format(16, 16, 31, 63, 31, 11, 5, 0), nullptr},
    InitCase{"8-bit colour map", 8, 8, Format(8, 8, 0, 0, 0, 0, 0, 0, 0), nullptr}),
    [](const ::testing::TestParamInfo<InitCase>& i) { return "Case" + std::to_string(i.index); });

struct ResizeCase {
    const char* name;
    QByteArray message;
};

class HostileResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(HostileResize, EndsTheSessionWithAFailureAndNoAllocation)
{
    // Each case replaces the first update with a message that the client must reject, and the
    // server then expects the connection to be closed.
    const ResizeCase& rc = GetParam();
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    s.expect(updateRequest(false, 4, 2)).send(rc.message).expectClosed("the session ends");
    s.start();
    // QuitCodeOfOneSession turns the protocol error into the application's exit code; 1 is the
    // failure status.
    EXPECT_EQ(QuitCodeOfOneSession(s.port()), 1) << rc.name << ": a protocol error ends with a failure status";
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    EXPECT_TRUE(s.ok()) << rc.name << ": " << s.failure().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileResize, ::testing::Values(
    ResizeCase{"DesktopSize 65535 x 65535", updateHeader(1) + rectHeader(0, 0, 65535, 65535, 0xFFFFFF21)},
    ResizeCase{"resize message 65535 x 65535", u8(4) + u8(0) + u16(65535) + u16(65535)},
    ResizeCase{"DesktopSize 20000 x 10", updateHeader(1) + rectHeader(0, 0, 20000, 10, 0xFFFFFF21)},
    ResizeCase{"unknown message type", u8(0x77)}),
    [](const ::testing::TestParamInfo<ResizeCase>& i) { return "Case" + std::to_string(i.index); });

TEST(HostileServer, CleanServerCloseEndsWithSuccessStatus)
{
    ScriptedServer s;
    ServeHandshake(s, 4, 2);
    s.expect(updateRequest(false, 4, 2)).closeConnection();
    s.start();
    // A close by the server without a protocol error ends the single session with exit code 0.
    EXPECT_EQ(QuitCodeOfOneSession(s.port()), 0);
}

TEST(HostileServer, BadPixelFormatInTheHandshakeEndsWithAFailureStatus)
{
    ScriptedServer s;
    // A zero bits-per-pixel format in the server init must make the client close the connection.
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(1)).expect(u8(1)).send(u32(0)).expect(u8(1))
        .send(serverInit(8, 8, Format(0, 0, 1, 1, 1, 0, 0, 0), "zero bpp")).expectClosed();
    s.start();
    platform::ScriptedPrompter prompter;
    SyncviewApp app(LoopbackOptions(s.port()));
    QSignalSpy quit(&app, &SyncviewApp::Quit);
    app.OpenToHost(false, QStringLiteral("127.0.0.1"), s.port());
    // Checked without waiting: OpenToHost has already emitted Quit by the time it returns, as
    // these assertions require.
    ASSERT_EQ(quit.count(), 1);
    EXPECT_EQ(quit.at(0).at(0).toInt(), 1);
    // Exactly one prompt, showing the protocol error's text to the user.
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().text, QStringLiteral("Protocol error: unsupported bits per pixel"));
}

class HostileVersion : public ::testing::TestWithParam<const char*> {};

TEST_P(HostileVersion, IsRefused)
{
    ScriptedServer s;
    // Every parameter is exactly 12 characters long, including the newline, which is the length of
    // a version string, so the constructor takes the whole literal.
    s.send(QByteArray(GetParam(), 12)).expectClosed("no answer to a malformed version");
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    std::optional<std::string> error = EstablishThenDrop(c);
    // Each malformed version must produce the same invalid-protocol error rather than be read as
    // some number.
    EXPECT_EQ(error.value_or("(accepted)"), "Connection failed - Invalid protocol !") << GetParam();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Versions, HostileVersion, ::testing::Values(
    "RFB -01.-01\n", "RFB 003.-08\n", "RFB +03.008\n", "RFB   3.  8\n", "RFB 003,008\n", "RFB 0x3.008\n"),
    [](const ::testing::TestParamInfo<const char*>& i) { return "Case" + std::to_string(i.index); });

struct SilenceCase {
    const char* name;
    int optionMs;        // -1: the default options
    int expectedMs;
};

class SilentServer : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(SilentServer, IsDroppedAfterTheOptionsTimeOut)
{
    const SilenceCase& sc = GetParam();
    ScriptedServer s;
    // After the version exchange the server stays silent 1 s longer than the time-out under test,
    // so only the client's timer can end the wait.
    s.send("RFB 003.008\n").expect("RFB 003.008\n").pause(sc.expectedMs + 1000);
    s.start();
    VNCOptions o = LoopbackOptions(s.port());
    if (sc.optionMs >= 0)
        o.m_socketKeepAliveTimeout = sc.optionMs;
    else
        o.m_socketKeepAliveTimeout = VNCOptions{VNCOptions::NoFile{}}.m_socketKeepAliveTimeout;
    SessionProbe c(o);
    QElapsedTimer t;
    t.start();
    bool failed = EstablishThenDrop(c).has_value();
    qint64 ms = t.elapsed();
    EXPECT_TRUE(failed) << sc.name;
    // The drop may come at most 100 ms early and 2 s late, which leaves room for timer granularity
    // and thread scheduling.
    EXPECT_GE(ms, sc.expectedMs - 100) << sc.name;
    EXPECT_LT(ms, sc.expectedMs + 2000) << sc.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentServer, ::testing::Values(
    SilenceCase{"option of 400 ms", 400, 400},
    SilenceCase{"the default options", -1, 10000},
    SilenceCase{"no time-out given", 0, 30000}),
    [](const ::testing::TestParamInfo<SilenceCase>& i) { return "Case" + std::to_string(i.index); });

// ---------------------------------------------------------------------------
// zlib-carried encodings sent in one large write: the socket buffer holds
// many rectangles at once while the zlib streams read from it.

namespace {

// One persistent deflate stream, flushed at the end of each rectangle.
class Deflater {
public:
    // A single stream at level 6 is kept across calls, so every rectangle of an update continues
    // the same deflate history, as a server's persistent stream would.
    Deflater() { deflateInit(&zs, 6); }
    ~Deflater() { deflateEnd(&zs); }
    QByteArray Flush(const QByteArray& in)
    {
        // deflateBound covers the data; the extra 64 bytes leave room for the sync-flush block
        // added at the end.
        QByteArray out(int(deflateBound(&zs, uLong(in.size()))) + 64, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = uInt(in.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = uInt(out.size());
        // Z_SYNC_FLUSH pushes all pending output to a byte boundary and ends it with the 00 00 ff
        // ff marker of an empty stored block. Each call therefore yields bytes that decode on
        // their own, while the stream continues.
        deflate(&zs, Z_SYNC_FLUSH);
        out.resize(int(out.size() - zs.avail_out));
        return out;
    }

private:
    z_stream zs{};
};

// Photo-like noise, solid bands and a few-colour text-like area, so that
// compressed data holds long matches as well as literals.
uint32_t BurstPixel(int x, int y)
{
    // Rows with y mod 97 below 30 are a solid band. A checker of 9x13 cells holds two-colour
    // text-like patterns, and the remaining pixels are hashed noise masked to 24 bits.
    if (y % 97 < 30)
        return 0x3060A0;
    if ((x / 9 + y / 13) % 3 == 0)
        return ((x * 7 + y * 3) & 8) ? kWhite : 0x101010;
    uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
    h ^= h >> 13;
    return (h * 2246822519u) & 0xFFFFFF;
}

// ZRLE's compact pixel for this format is the low three bytes of the little-endian value.
QByteArray Cpixel(uint32_t c) { return rfbbytes::u32le(c).left(3); }
// Tight's 3-byte pixels are red, green, blue.
QByteArray Tpixel(uint32_t c) { return rfbbytes::u8(uint8_t(c >> 16)) + rfbbytes::u8(uint8_t(c >> 8)) + rfbbytes::u8(uint8_t(c)); }

// ZRLE payload for one rectangle: each 64x64 tile with the sub-encoding
// that fits it (solid, packed palette, palette RLE, raw).
QByteArray ZrleRect(int rx, int ry, int w, int h, Deflater& z)
{
    QByteArray plain;
    for (int ty = 0; ty < h; ty += 64)
        for (int tx = 0; tx < w; tx += 64) {
            // Edge tiles are cut to what is left of the rectangle, so 100x70 rectangles give
            // 64x64, 36x64, 64x6 and 36x6 tiles.
            const int tw = std::min(64, w - tx), th = std::min(64, h - ty);
            std::vector<uint32_t> px;
            std::vector<uint32_t> pal;
            for (int y = 0; y < th; ++y)
                for (int x = 0; x < tw; ++x) {
                    uint32_t c = BurstPixel(rx + tx + x, ry + ty + y);
                    px.push_back(c);
                    // Collection stops once 17 colours are stored, which is enough to know that
                    // the tile needs raw pixels; a count of 17 therefore means "more than 16".
                    if (pal.size() <= 16 && std::find(pal.begin(), pal.end(), c) == pal.end())
                        pal.push_back(c);
                }
            auto idx = [&](uint32_t c) { return int(std::find(pal.begin(), pal.end(), c) - pal.begin()); };
            if (pal.size() == 1) {
                plain += rfbbytes::u8(1) + Cpixel(pal[0]);
            } else if (pal.size() == 2 && ((tx / 64 + ty / 64) & 1)) {
                plain += rfbbytes::u8(2) + Cpixel(pal[0]) + Cpixel(pal[1]);
                for (int y = 0; y < th; ++y) {
                    // Each row is packed at 1 bit per pixel, most significant bit first, and
                    // padded to whole bytes: a 36-pixel row takes 5 bytes.
                    QByteArray row((tw + 7) / 8, '\0');
                    for (int x = 0; x < tw; ++x)
                        if (idx(px[size_t(y * tw + x)]))
                            row[x / 8] = char(uint8_t(row[x / 8]) | (0x80 >> (x % 8)));
                    plain += row;
                }
            } else if (pal.size() <= 16) {
                plain += rfbbytes::u8(uint8_t(128 + pal.size()));
                for (uint32_t c : pal)
                    plain += Cpixel(c);
                for (size_t i = 0; i < px.size();) {
                    size_t j = i + 1;
                    while (j < px.size() && px[j] == px[i])
                        ++j;
                    size_t run = j - i;
                    if (run == 1) {
                        plain += rfbbytes::u8(uint8_t(idx(px[i])));
                    } else {
                        // A run is the palette index with the top bit set, followed by run-1
                        // written as 255s and a final byte below 255. A run of 300 gives 255 then
                        // 44.
                        plain += rfbbytes::u8(uint8_t(128 + idx(px[i])));
                        size_t left = run - 1;
                        for (; left >= 255; left -= 255)
                            plain += rfbbytes::u8(255);
                        plain += rfbbytes::u8(uint8_t(left));
                    }
                    i = j;
                }
            } else {
                plain += rfbbytes::u8(0);
                for (uint32_t c : px)
                    plain += Cpixel(c);
            }
        }
    QByteArray z1 = z.Flush(plain);
    // A 4-byte big-endian length comes before the compressed bytes of the whole rectangle.
    return rfbbytes::u32(uint32_t(z1.size())) + z1;
}

QByteArray RawPixels(int rx, int ry, int w, int h)
{
    QByteArray b;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b += rfbbytes::u32le(BurstPixel(rx + x, ry + y));
    return b;
}

QByteArray ZlibRect(int rx, int ry, int w, int h, Deflater& z)
{
    // The rectangle's 32-bit little-endian raw pixels are compressed as a whole, with the same
    // length prefix as ZRLE.
    QByteArray z1 = z.Flush(RawPixels(rx, ry, w, h));
    return rfbbytes::u32(uint32_t(z1.size())) + z1;
}

// Every 16x16 tile inflated from the raw-tile stream.
QByteArray ZlibHexRect(int rx, int ry, int w, int h, Deflater& z)
{
    QByteArray b;
    for (int ty = 0; ty < h; ty += 16)
        for (int tx = 0; tx < w; tx += 16) {
            QByteArray z1 = z.Flush(RawPixels(rx + tx, ry + ty, std::min(16, w - tx), std::min(16, h - ty)));
            // Each tile gets a 0x20 sub-encoding byte and a 16-bit compressed length. All tiles
            // share the one deflate stream, so every tile ends on its own flush marker.
            b += rfbbytes::u8(0x20) + rfbbytes::u16(uint16_t(z1.size())) + z1;
        }
    return b;
}

// Seven bits per byte, low bits first, with the top bit set when another byte follows; at most
// three bytes. 300 becomes AC 02, and 20000 becomes A0 9C 01.
QByteArray CompactLength(uint32_t n)
{
    QByteArray b = rfbbytes::u8(uint8_t(n & 0x7F));
    if (n > 0x7F) {
        b[0] = char(uint8_t(b[0]) | 0x80);
        b += rfbbytes::u8(uint8_t((n >> 7) & 0x7F));
        if (n > 0x3FFF) {
            b[1] = char(uint8_t(b[1]) | 0x80);
            b += rfbbytes::u8(uint8_t(n >> 14));
        }
    }
    return b;
}

// Basic compression on stream 0 with the copy filter, 3-byte pixels.
QByteArray TightRect(int rx, int ry, int w, int h, Deflater& z)
{
    // Pixels are three bytes each, so a 128x64 rectangle is 24,576 plain bytes before compression.
    QByteArray plain;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            plain += Tpixel(BurstPixel(rx + x, ry + y));
    QByteArray z1 = z.Flush(plain);
    // A zero control byte, then the compact length, then the compressed data.
    return rfbbytes::u8(0x00) + CompactLength(uint32_t(z1.size())) + z1;
}

struct BurstCase {
    const char* name;
    uint32_t encoding;
    int tileW, tileH;  // rectangles of the update
    QByteArray (*payload)(int, int, int, int, Deflater&);
    // The first rectangle's flush marker arrives in a later read than the
    // rest of its compressed bytes, as it does when a socket read ends there.
    bool markerLater = false;
};

} // namespace

class ZlibBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(ZlibBurst, ManyRectanglesInOneWriteDecodeExactly)
{
    const BurstCase& bc = GetParam();
    constexpr int W = 384, H = 256;
    Deflater z;
    QByteArray update;
    int n = 0, firstEnd = 0;
    for (int y = 0; y < H; y += bc.tileH)
        for (int x = 0; x < W; x += bc.tileW, ++n) {
            const int w = std::min(bc.tileW, W - x), h = std::min(bc.tileH, H - y);
            update += rectHeader(uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h), bc.encoding) + bc.payload(x, y, w, h, z);
            // The end of the first rectangle is recorded before the update header exists; the
            // header's 4 bytes are added after it is prepended.
            if (n == 0)
                firstEnd = int(update.size());
        }
    update = updateHeader(uint16_t(n)) + update;
    firstEnd += 4;
    // More than 64 KiB in one write makes the socket hold many rectangles at once, which is the
    // burst being tested.
    ASSERT_GT(update.size(), 64 * 1024) << "the burst must exceed every stream buffer";
    // Every payload builder ends with a flush, so the last 4 bytes of the first rectangle must be
    // the sync-flush marker that the marker-later split relies on.
    ASSERT_EQ(update.mid(firstEnd - 4, 4), QByteArray::fromHex("0000ffff")) << "a flushed rectangle ends in the marker";

    ScriptedServer s;
    ServeHandshake(s, W, H);
    s.expect(updateRequest(false, W, H));
    // The pauses keep the server's connection open until the client has read everything.
    if (bc.markerLater)
        s.send(update.left(firstEnd - 4)).pause(300).send(update.mid(firstEnd - 4)).pause(300);
    else
        s.send(update).pause(300);  // one write: the whole update reaches the socket at once
    s.start();
    ClientConnection c(nullptr, LoopbackOptions(s.port()));
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 20000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    RfbSession& rs = *c.session;
    // The last pixel drawn tells the whole update was read.
    ASSERT_TRUE(WaitFor([&] { return Pixel(rs, W - 1, H - 1) == BurstPixel(W - 1, H - 1); }, 10000))
        << bc.name << ": the update was not decoded to its end";
    int wrong = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (Pixel(rs, x, y) != BurstPixel(x, y) && wrong++ < 5)
                ADD_FAILURE() << bc.name << " pixel " << x << "," << y << " is " << std::hex << Pixel(rs, x, y);
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Session, ZlibBurst,
                         ::testing::Values(BurstCase{"ZRLE", 16, 192, 128, ZrleRect},
                                           BurstCase{"ZRLE, whole screen", 16, 384, 256, ZrleRect},
                                           BurstCase{"ZRLE, odd tiles", 16, 100, 70, ZrleRect},
                                           BurstCase{"Zlib", 6, 128, 64, ZlibRect},
                                           BurstCase{"ZlibHex", 8, 128, 128, ZlibHexRect},
                                           BurstCase{"Tight", 7, 128, 64, TightRect},
                                           BurstCase{"ZRLE, marker later", 16, 192, 128, ZrleRect, true},
                                           BurstCase{"Zlib, marker later", 6, 128, 64, ZlibRect, true},
                                           BurstCase{"ZlibHex, marker later", 8, 128, 128, ZlibHexRect, true},
                                           BurstCase{"Tight, marker later", 7, 128, 64, TightRect, true}),
                         [](const auto& info) {
                             // gtest only allows letters, digits and underscores in parameter
                             // names, so every other character becomes '_'.
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(uint8_t(ch)))
                                     ch = '_';
                             return n;
                         });

// ---------------------------------------------------------------------------
// ZRLE through the session with the options a user gets (automatic encoding
// selection, cache), the bytes arriving in odd chunks with pauses inside
// rectangles, while the window keeps posting pointer moves, update requests
// and new options: the network thread runs those commands while it waits in
// the middle of a rectangle. Two updates on one zlib stream; every pixel of
// the second must be right.

namespace {

// The second update draws the picture shifted, so stale pixels show.
uint32_t ShiftedBurstPixel(int x, int y) { return BurstPixel(x + 37, y + 11); }

QByteArray ShiftedZrleRect(int rx, int ry, int w, int h, Deflater& z)
{
    // ZrleRect draws BurstPixel; shift the rectangle's origin instead.
    return ZrleRect(rx + 37, ry + 11, w, h, z);
}

// One update of ZRLE rectangles and the offsets where each rectangle ends.
QByteArray ZrleUpdate(int W, int H, int tw, int th, Deflater& z, bool shifted, std::vector<int>& rectEnds)
{
    // The updates use the ZRLE encoding number, 16, for every rectangle.
    QByteArray body;
    int n = 0;
    for (int y = 0; y < H; y += th)
        for (int x = 0; x < W; x += tw, ++n) {
            const int w = std::min(tw, W - x), h = std::min(th, H - y);
            body += rectHeader(uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h), 16)
                + (shifted ? ShiftedZrleRect(x, y, w, h, z) : ZrleRect(x, y, w, h, z));
            // Each offset counts the 4-byte update header that is prepended on return, so the
            // offsets index directly into the finished update.
            rectEnds.push_back(4 + int(body.size()));
        }
    return updateHeader(uint16_t(n)) + body;
}

// Cuts an update into odd pieces: inside the compressed length, in the middle
// of the compressed bytes, and just before the flush marker that ends every
// other rectangle.
std::vector<QByteArray> OddChunks(const QByteArray& update, const std::vector<int>& rectEnds)
{
    std::vector<int> cuts;
    // Starts after the 4-byte update header, at the first rectangle.
    int prev = 4;
    for (size_t i = 0; i < rectEnds.size(); ++i) {
        const int end = rectEnds[i];
        // 12 bytes of rectangle header, then one byte into the 4-byte compressed length, so the
        // length arrives split.
        cuts.push_back(prev + 12 + 1);             // one byte of the length
        cuts.push_back(prev + (end - prev) / 2);   // mid-tile data
        if (i % 2 == 0)
            cuts.push_back(end - 4);               // the marker comes later
        else
            cuts.push_back(end - 1);
        prev = end;
    }
    // Cuts from small rectangles can coincide or fall out of order, so they are sorted and
    // de-duplicated; the check below also skips any cut at or before the last one.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<QByteArray> chunks;
    int at = 0;
    for (int c : cuts)
        if (c > at && c < update.size()) {
            chunks.push_back(update.mid(at, c - at));
            at = c;
        }
    // The tail after the last cut is always sent, so the chunks rebuild the update byte for byte.
    chunks.push_back(update.mid(at));
    return chunks;
}

} // namespace

TEST(SessionZrle, DefaultOptionsCommandsMidRectangleAndOddChunksKeepTheStreamInStep)
{
    constexpr int W = 256, H = 192;
    Deflater z;
    std::vector<int> ends1, ends2;
    // The two updates use different tilings (96x80 and 128x64), so their rectangle boundaries
    // differ. Both continue the one deflate stream.
    const QByteArray first = ZrleUpdate(W, H, 96, 80, z, false, ends1);
    const QByteArray second = ZrleUpdate(W, H, 128, 64, z, true, ends2);
    const std::vector<QByteArray> chunks1 = OddChunks(first, ends1), chunks2 = OddChunks(second, ends2);
    // More than 20 chunks makes sure that many cuts fall inside rectangles.
    ASSERT_GT(chunks1.size(), 20u);

    ScriptedServer s;
    ServeHandshake(s, W, H);
    s.expect(updateRequest(false, W, H), "first full request");
    auto sendChunks = [&s](const std::vector<QByteArray>& chunks) {
        for (const QByteArray& c : chunks)
            s.send(c).pause(15);   // the viewer waits inside the rectangle
    };
    sendChunks(chunks1);
    // Whatever the viewer asks meanwhile (format, encodings, requests) is
    // read and left unanswered; the next update follows regardless.
    s.step([](ScriptedServer::Session& c) { c.readAvailable(300); });
    sendChunks(chunks2);
    s.pause(300);
    s.start();

    platform::ScriptedPrompter prompter;
    VNCOptions opts = DefaultOptions(s.port());
    opts.m_NoStatus = true;
    ClientConnection c(nullptr, opts);
    ASSERT_TRUE(c.Options().m_autoDetect) << "the defaults choose encodings automatically";
    c.StartSession();
    int tick = 0;
    // Each poll acts like a window: a pointer move every time, an incremental request every third
    // poll and the current options every 25th. These land while the network thread sits inside a
    // rectangle.
    ASSERT_TRUE(WaitFor([&] {
        // What a window does while the picture streams in.
        ++tick;
        c.session->PostPointer(tick % W, (tick * 7) % H, 0);
        if (tick % 3 == 0)
            c.session->PostUpdateRequest(true);
        if (tick % 25 == 0)
            c.session->PostOptions(c.Options());
        return s.finished();
    }, 30000, 5));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    RfbSession& rs = *c.session;
    // Once the last pixel of the shifted picture appears, the second update is complete. A pixel
    // left from the first picture would differ from the shifted one.
    ASSERT_TRUE(WaitFor([&] { return Pixel(rs, W - 1, H - 1) == ShiftedBurstPixel(W - 1, H - 1); }, 10000))
        << "the second update was not decoded to its end";
    int wrong = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (Pixel(rs, x, y) != ShiftedBurstPixel(x, y) && wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << Pixel(rs, x, y);
    EXPECT_EQ(wrong, 0);
    // The session must still be running after all the interleaved commands, which shows that none
    // of them ended it.
    EXPECT_TRUE(rs.IsRunning()) << "the session is still up";
}
