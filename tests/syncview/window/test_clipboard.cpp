// The clipboard both ways: classic cut text (Latin-1, line ends, no echo,
// identical text once), the extended form (caps answer, notify, request,
// provide with zlib payloads both ways) and hostile clipboard messages.

#include "ViewerTestUtil.h"

#include "syncview/session/Clipboard.h"
#include "syncview/window/FrameWindow.h"

#include <atomic>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QtTest>
#include <gtest/gtest.h>
#include <zlib.h>

using namespace rfbbytes;

namespace {

QByteArray Zip(const QByteArray& plain)
{
    // compressBound gives the largest size a zlib stream of this input can take, so compress2
    // always has room; n is then cut down to the bytes actually written.
    uLongf n = compressBound(uLong(plain.size()));
    QByteArray z(int(n), '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(plain.constData()),
              uLong(plain.size()), 6);
    z.truncate(int(n));
    return z;
}

QByteArray Unzip(const QByteArray& z)
{
    // The output buffer is fixed at 1 MiB; any stream that inflates to more, or is not valid zlib,
    // makes uncompress fail and yields the marker "<bad>", which no expected value in these tests
    // equals.
    QByteArray out(1 << 20, '\0');
    uLongf n = uLongf(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.constData()),
                   uLong(z.size())) != Z_OK)
        return "<bad>";
    out.truncate(int(n));
    return out;
}

// ServerCutText, classic or extended (negative length).
QByteArray ServerCut(const QByteArray& body, bool extended)
{
    // Message type 3, one pad byte, two more pad bytes, then the 32-bit length; an extended body
    // of 12 bytes gives the length field 0xFFFFFFF4, the two's complement of -12.
    return u8(3) + u8(0) + u16(0) + u32(extended ? uint32_t(-int32_t(body.size())) : uint32_t(body.size())) + body;
}

QByteArray ClientCut(const QByteArray& body, bool extended)
{
    // Same layout with message type 6: the bytes the viewer is expected to send, built for
    // comparison.
    return u8(6) + u8(0) + u16(0) + u32(extended ? uint32_t(-int32_t(body.size())) : uint32_t(body.size())) + body;
}

QClipboard* Cb()
{
    return QGuiApplication::clipboard();
}

void SetLocalText(const QString& t)
{
    Cb()->setText(t);
}

std::unique_ptr<ClientConnection> Connect(ScriptedServer& s, std::function<void(VNCOptions&)> tweak = {})
{
    // The tweak edits the options before the connection is built, because ClientConnection takes
    // them at construction.
    VNCOptions o = LoopbackOptions(s.port());
    if (tweak)
        tweak(o);
    auto c = std::make_unique<ClientConnection>(nullptr, o);
    c->StartSession();
    // EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns a
    // value; a session that never starts still fails the test here.
    EXPECT_TRUE(WaitFor([&] { return c->session->IsRunning(); }, 5000));
    return c;
}

// The viewer's answer to a server's caps.
const QByteArray kViewerCaps = u32(extclip::Caps | extclip::Request | extclip::Peek | extclip::Notify | extclip::Provide
                                   | extclip::Text | extclip::Rtf | extclip::Html | extclip::Dib)
    + u32(20 * 1024 * 1024) + u32(2 * 1024 * 1024) + u32(2 * 1024 * 1024) + u32(0);

// The server's offer: three formats, so exactly three size words.
const QByteArray kServerCaps = u32(extclip::Caps | extclip::Request | extclip::Notify | extclip::Provide
                                   | extclip::Text | extclip::Rtf | extclip::Html)
    + u32(10 * 1024 * 1024) + u32(1024 * 1024) + u32(1024 * 1024);

} // namespace

TEST(ClassicClipboard, ServerTextReachesTheLocalClipboardAndIsNotSentBack)
{
    // A known, different text first, so a change can only come from the server's message.
    SetLocalText(QStringLiteral("before"));
    ScriptedServer s;
    ServeHandshake(s, 8, 8);
    // The body holds a CR LF pair and the Latin-1 byte 0xE9; locally it must become a plain LF and
    // the character é.
    s.expect(updateRequest(false, 8, 8)).send(ServerCut("a\r\nb\n\xE9", false));
    s.step([](ScriptedServer::Session& ss) {
        // Whatever the viewer sends after receiving the cut text must be nothing: any bytes here
        // mean it echoed the server's text back.
        QByteArray extra = ss.readAvailable(800);
        if (!extra.isEmpty())
            ss.fail(QStringLiteral("echoed %1 bytes").arg(extra.size()));
    });
    s.start();
    auto c = Connect(s);
    ASSERT_TRUE(WaitFor([] { return Cb()->text() == QStringLiteral("a\nb\n\u00E9"); }, 5000)) << Cb()->text().toStdString();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
}

TEST(ClassicClipboard, LocalTextGoesOutAsLatin1WithoutCarriageReturnsOnce)
{
    SetLocalText(QStringLiteral("start"));
    ScriptedServer s;
    ServeHandshake(s, 8, 8);
    // The first local copy must arrive with CR LF turned into LF and ö as the single Latin-1 byte
    // 0xF6.
    s.expect(updateRequest(false, 8, 8))
        .expect(ClientCut("one\ntw\xF6", false), "first copy")
        .step([](ScriptedServer::Session& ss) {
            QByteArray extra = ss.readAvailable(600);
            if (!extra.isEmpty())
                ss.fail(QStringLiteral("identical text sent again (%1 bytes)").arg(extra.size()));
        })
        .expect(ClientCut("three", false), "a different copy");
    s.start();
    auto c = Connect(s);
    // Setting the same text twice, with a wait in between, checks that a repeated identical
    // clipboard is not sent a second time; the third, different text then must still go out.
    SetLocalText(QStringLiteral("one\r\ntw\u00F6"));
    QTest::qWait(100);
    SetLocalText(QStringLiteral("one\r\ntw\u00F6"));
    QTest::qWait(800);
    SetLocalText(QStringLiteral("three"));
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
}

TEST(ClassicClipboard, NothingGoesEitherWayInViewOnlyOrWhenDisabled)
{
    for (int mode = 0; mode < 2; ++mode) {
        SetLocalText(QStringLiteral("local"));
        ScriptedServer s;
        ServeHandshake(s, 8, 8);
        s.expect(updateRequest(false, 8, 8)).send(ServerCut("remote", false)).step([](ScriptedServer::Session& ss) {
            QByteArray extra = ss.readAvailable(600);
            if (!extra.isEmpty())
                ss.fail(QStringLiteral("sent %1 bytes").arg(extra.size()));
        });
        s.start();
        // Mode 0 sets view-only, mode 1 disables the clipboard; the conditional picks which flag
        // the assignment writes.
        auto c = Connect(s, [mode](VNCOptions& o) { (mode ? o.m_DisableClipboard : o.m_ViewOnly) = true; });
        SetLocalText(QStringLiteral("changed locally"));
        ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
        EXPECT_TRUE(s.ok()) << mode << s.failure().toStdString();
        // The local text is still the one set locally, so the server's "remote" was not applied in
        // either mode.
        EXPECT_EQ(Cb()->text(), QStringLiteral("changed locally")) << mode;
    }
}

TEST(ExtendedClipboard, CapsNotifyRequestProvideRoundTrip)
{
    SetLocalText(QStringLiteral("idle"));
    ScriptedServer s;
    ServeHandshake(s, 8, 8);
    QByteArray provided;
    // Atomic because the step lambda runs on the scripted server's thread while the test thread
    // polls it.
    std::atomic<bool> capsAnswered{false};
    s.expect(updateRequest(false, 8, 8))
        .send(ServerCut(kServerCaps, true))
        .expect(ClientCut(kViewerCaps, true), "viewer caps")
        .step([&capsAnswered](ScriptedServer::Session&) { capsAnswered = true; })
        // The test copies "x\ny" locally: the viewer announces text.
        .expect(ClientCut(u32(extclip::Notify | extclip::Text), true), "notify")
        .send(ServerCut(u32(extclip::Request | extclip::Text), true))
        .read(8, "provideHeader")
        .step([&provided](ScriptedServer::Session& ss) {
            QByteArray h = ss.server.captured("provideHeader");
            // The four header bytes after type and padding are read as a big-endian signed length;
            // an extended message has a negative one.
            int32_t len = int32_t((uint32_t(uint8_t(h[4])) << 24) | (uint32_t(uint8_t(h[5])) << 16)
                                  | (uint32_t(uint8_t(h[6])) << 8) | uint8_t(h[7]));
            // The 100000 cap keeps a malformed length from making the script read an unbounded
            // amount.
            if (uint8_t(h[0]) != 6 || len >= 0 || -len > 100000) {
                ss.fail(QStringLiteral("not an extended ClientCutText"));
                return;
            }
            provided = ss.read(-len);
        })
        // The server's clipboard changes: notify, the viewer asks, we provide.
        .send(ServerCut(u32(extclip::Notify | extclip::Text | extclip::Html), true))
        .expect(ClientCut(u32(extclip::Request | extclip::Text | extclip::Html), true), "request")
        .send(ServerCut(u32(extclip::Provide | extclip::Text | extclip::Html)
                            + Zip(u32(15) + QByteArray("from server\r\n\0", 14) + QByteArray(1, '\0') + u32(7) + "<b>s</b>"),
                        true));
    s.start();
    auto c = Connect(s);
    // The viewer's answer to the caps shows the extended clipboard is on;
    // the session's own flag belongs to its network thread.
    ASSERT_TRUE(WaitFor([&] { return capsAnswered.load(); }, 5000));
    // The short wait lets the viewer settle after the caps exchange before the local copy triggers
    // the notify.
    QTest::qWait(100);
    SetLocalText(QStringLiteral("x\ny"));
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    ASSERT_GE(provided.size(), 4);
    EXPECT_EQ(provided.left(4), u32(extclip::Provide | extclip::Text));
    // "x\ny" goes out as a 5-byte text section: CR LF line ends plus a terminating NUL, preceded
    // by its length.
    EXPECT_EQ(Unzip(provided.mid(4)), u32(5) + QByteArray("x\r\ny\0", 5));
    ASSERT_TRUE(WaitFor([] { return Cb()->text() == QStringLiteral("from server\n"); }, 5000)) << Cb()->text().toStdString();
}

TEST(ExtendedClipboard, RequestedTextIsProvidedEvenWhenTheServerTakesNoneUnasked)
{
    // A server announcing size 0 for text still gets the text it asks for.
    SetLocalText(QStringLiteral("idle"));
    ScriptedServer s;
    ServeHandshake(s, 8, 8);
    QByteArray provided;
    s.expect(updateRequest(false, 8, 8))
        .send(ServerCut(u32(extclip::Caps | extclip::Request | extclip::Notify | extclip::Provide | extclip::Text) + u32(0),
                        true))
        .expect(ClientCut(kViewerCaps, true), "viewer caps")
        .expect(ClientCut(u32(extclip::Notify | extclip::Text), true), "notify")
        .send(ServerCut(u32(extclip::Request | extclip::Text), true))
        .read(8, "hdr")
        .step([&provided](ScriptedServer::Session& ss) {
            QByteArray h = ss.server.captured("hdr");
            int32_t len = int32_t((uint32_t(uint8_t(h[4])) << 24) | (uint32_t(uint8_t(h[5])) << 16)
                                  | (uint32_t(uint8_t(h[6])) << 8) | uint8_t(h[7]));
            if (len >= 0 || -len > 100000)
                return ss.fail(QStringLiteral("not an extended message"));
            provided = ss.read(-len);
        });
    s.start();
    auto c = Connect(s);
    // Here the session's own flag is polled instead of a script step.
    ASSERT_TRUE(WaitFor([&] { return c->session->Info().extendedClipboard; }, 5000));
    QTest::qWait(100);
    SetLocalText(QStringLiteral("asked for"));
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    EXPECT_EQ(provided.left(4), u32(extclip::Provide | extclip::Text));
    // The 9 characters of "asked for" plus the NUL make the length 10.
    EXPECT_EQ(Unzip(provided.mid(4)), u32(10) + QByteArray("asked for\0", 10));
}

namespace {
// A label for failure output and the complete ServerCutText bytes to send.
struct HostileCase {
    const char* name;
    QByteArray message;
};
}

TEST(ExtendedClipboard, HostileMessagesAreDroppedAndTheSessionGoesOn)
{
    // A declared section size of 0xFFFFFFFF, far beyond any size the viewer announces.
    const QByteArray bigSize = u32(0xFFFFFFFFu);
    // Each case breaks one rule of the message: invalid zlib, an oversized or overlong declared
    // size, a caps list with fewer size words than formats, an unknown format bit, an unknown
    // action bit, a body under four bytes, a provide with no stream, and a 21 MiB classic body.
    const std::vector<HostileCase> cases = {
        {"bad zlib", ServerCut(u32(extclip::Provide | extclip::Text) + "not zlib at all", true)},
        {"size beyond limit", ServerCut(u32(extclip::Provide | extclip::Text) + Zip(bigSize + "x"), true)},
        {"stream shorter than its size", ServerCut(u32(extclip::Provide | extclip::Text) + Zip(u32(100) + "x"), true)},
        {"caps too short", ServerCut(u32(extclip::Caps | extclip::Text | extclip::Html) + u32(5), true)},
        {"unknown format", ServerCut(u32(extclip::Provide | (1u << 9)) + Zip(u32(1) + "x"), true)},
        {"unknown action", ServerCut(u32((1u << 30) | extclip::Text), true)},
        {"shorter than flags", ServerCut("ab", true)},
        {"empty provide", ServerCut(u32(extclip::Provide | extclip::Text), true)},
        {"classic beyond limit", ServerCut(QByteArray(21 * 1024 * 1024, 'x'), false)},
    };
    for (const HostileCase& hc : cases) {
        SetLocalText(QStringLiteral("untouched"));
        ScriptedServer s;
        // Each case gets a fresh 4x1 server so one broken message cannot affect the next case.
        ServeHandshake(s, 4, 1);
        s.expect(updateRequest(false, 4, 1))
            .send(hc.message)
            .send(updateHeader(1) + rectHeader(0, 0, 1, 1, 0) + Pixels32({0x123456}))
            .expect(updateRequest(true, 4, 1), "the session goes on");
        s.start();
        auto c = Connect(s);
        // The longer wait covers the 21 MiB classic case, which takes time to transfer.
        ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 20000)) << hc.name;
        EXPECT_TRUE(s.ok()) << hc.name << ": " << s.failure().toStdString();
        EXPECT_TRUE(c->session->IsRunning()) << hc.name;
        QTest::qWait(50);
        // The local clipboard keeps "untouched", so none of the messages put data there.
        EXPECT_EQ(Cb()->text(), QStringLiteral("untouched")) << hc.name;
    }
}

TEST(ExtendedClipboardCodec, ProvideRoundTripAndLimits)
{
    extclip::Content c{QStringLiteral("line1\nline2 \u4E2D"), "{\\rtf1 x}", "<p>x</p>"};
    // Five size entries; here the first three formats each allow 1 MiB.
    extclip::Sizes big{1 << 20, 1 << 20, 1 << 20, 0, 0};
    QByteArray p = extclip::ProvidePayload(c, extclip::Text | extclip::Rtf | extclip::Html, big);
    // The first four payload bytes are the big-endian flags word; ParseProvide is given the rest.
    uint32_t flags = (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8)
        | uint8_t(p[3]);
    EXPECT_EQ(flags, extclip::Provide | extclip::Text | extclip::Rtf | extclip::Html);
    extclip::Content back;
    QString err;
    ASSERT_TRUE(extclip::ParseProvide(reinterpret_cast<const uint8_t*>(p.constData()) + 4, size_t(p.size() - 4), flags,
                                      big, back, err))
        << err.toStdString();
    EXPECT_TRUE(back == c);
    // A format beyond the peer's announced size is left out, not cut.
    extclip::Sizes small{4, 1 << 20, 0, 0, 0};
    QByteArray q = extclip::ProvidePayload(c, extclip::Text | extclip::Rtf | extclip::Html, small);
    EXPECT_EQ(q.left(4), u32(extclip::Provide | extclip::Rtf));
    // Our own limit refuses data a server sends beyond it.
    extclip::Sizes tiny{3, 0, 0, 0, 0};
    EXPECT_FALSE(extclip::ParseProvide(reinterpret_cast<const uint8_t*>(p.constData()) + 4, size_t(p.size() - 4), flags,
                                       tiny, back, err));
}
