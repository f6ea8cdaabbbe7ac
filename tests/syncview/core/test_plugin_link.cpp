// The data-stream plugin on a live link: a scripted server that speaks the
// test plugins' XOR form (every byte XOR 0x5A in both directions), the
// framing outside plugin streaming (type byte alone, then the message again;
// length-prefixed rectangle payloads), plugin streaming, plugin
// authentication, a server that answers in clear, and a plugin that fails.

#include "ViewerTestUtil.h"

#include "syncview/plugin/DSMPlugin.h"
#include "platform/ScriptedPrompter.h"

#include <QSignalSpy>
#include <QtTest>
#include <gtest/gtest.h>

#include <memory>

using namespace rfbbytes;

namespace {

// Drives a ClientConnection or SessionProbe against a ScriptedServer that scripts each byte the
// viewer should send and receive, with plugin traffic built by X. Each test first lays out the
// server's whole exchange with send, expect, read and step calls. It then starts the server and
// runs the viewer. It waits for the script to finish before checking frame pixels, session info,
// the title and any prompts. Helpers build the plugin options, the XOR-framed 3.8 handshake and a
// locked pixel read shared by the tests. Parameterised suites cover the plugin authentication
// types, the choices on a server that answers in clear, and a restore failure with and without
// plugin streaming.
const QString kBin = QStringLiteral(ZANTRO_BIN_DIR);

// What the test plugins put on the wire for the given bytes.
QByteArray X(const QByteArray& in)
{
    // Each byte is XORed with the same key, so X(a + b) equals X(a) + X(b) and X(X(a)) equals a.
    // The tests rely on the first rule to build one framed message from separately transformed
    // parts. For example, 'R' (0x52) goes out as 0x08.
    QByteArray out = in;
    for (char& c : out)
        c = char(c ^ 0x5A);
    return out;
}

VNCOptions PluginOptions(int port, const char* plugin)
{
    // Starts from the loopback options for the scripted server's port, then switches the plugin on
    // by file name under kBin.
    VNCOptions o = LoopbackOptions(port);
    o.m_fUseDSMPlugin = true;
    o.m_szDSMPluginFilename = kBin + u'/' + QLatin1String(plugin);
    o.m_dsmPluginFromCommandLine = true;   // a path the user gave
    o.m_reconnectcounter = 0;
    return o;
}

// Reads a transformed SetEncodings message whole into *out.
void ReadXorSetEncodings(ScriptedServer& s, std::shared_ptr<QByteArray> out)
{
    s.step([out](ScriptedServer::Session& ss) {
        // The header is read and untransformed first, because its bytes 2 and 3 give the
        // big-endian count of 4-byte encodings still to come.
        QByteArray head = X(ss.read(4));
        if (head.size() != 4 || head[0] != 2) {
            ss.fail(QStringLiteral("no SetEncodings [%1]").arg(QString::fromLatin1(head.toHex(' '))));
            return;
        }
        // Example: a header 02 00 00 05 gives n = 5, so 20 more bytes are read for the list.
        int n = (uint8_t(head[2]) << 8) | uint8_t(head[3]);
        QByteArray list = X(ss.read(4 * n));
        // A short list is reported as a failure, but the bytes that did arrive are still stored in
        // *out.
        if (list.size() != 4 * n)
            ss.fail(QStringLiteral("SetEncodings list cut short"));
        *out = head + list;
    });
}

// Server side of a 3.8 handshake with security None through the plugin,
// outside plugin streaming on the viewer's output: each message the viewer
// sends comes as its type byte alone, then the whole message.
void ServeXorHandshake(ScriptedServer& s, uint16_t w, uint16_t h, std::shared_ptr<QByteArray> encodings)
{
    // The security list holds one type, 1 (None), and the 3.8 SecurityResult of zero reports
    // success. Only the viewer's own messages after ClientInit carry the separate type byte.
    s.send(X("RFB 003.008\n"))
        .expect(X("RFB 003.008\n"), "version through the plugin")
        .send(X(u8(1) + u8(1)))
        .expect(X(u8(1)), "security type None")
        .send(X(u32(0)))
        .expect(X(u8(1)), "ClientInit")
        .send(X(serverInit(w, h, format32(), "scripted")))
        .expect(X(u8(0)), "SetPixelFormat type byte alone");
    // SetPixelFormat then arrives whole as 20 bytes, with type 0 again in its first byte. This
    // step checks only the length and that type.
    s.step([](ScriptedServer::Session& ss) {
        QByteArray spf = X(ss.read(20));
        if (spf.size() != 20 || spf[0] != 0)
            ss.fail(QStringLiteral("SetPixelFormat without its type byte [%1]").arg(QString::fromLatin1(spf.toHex(' '))));
    });
    // SetEncodings follows the same pattern: the type 2 on its own, then the full message, which
    // ReadXorSetEncodings stores for the test.
    s.expect(X(u8(2)), "SetEncodings type byte alone");
    ReadXorSetEncodings(s, encodings);
}

uint32_t Pixel(ClientConnection& c, int x, int y)
{
    QMutexLocker lock(&c.session->Frame().bitmapLock);
    return c.session->Frame().PixelAt(x, y);
}

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;

} // namespace

TEST(PluginLink, BlockFramingUntilTheServerSwitchesToPluginStreaming)
{
    auto encodings = std::make_shared<QByteArray>();
    ScriptedServer s;
    ServeXorHandshake(s, 4, 2, encodings);
    // The first request is non-incremental for the whole 4x2 frame. In the update, u32(8) is the
    // Raw block length for two 4-byte pixels. The second rectangle has encoding 1 at x=2 and its
    // source block is (0,0), so it copies the red and green pixels to the right.
    s.expect(X(u8(3)) + X(updateRequest(false, 4, 2)), "full request: type byte, then the message")
        // Type byte alone, the header again from its type byte, each
        // rectangle header, a Raw payload as one length-prefixed block and
        // the CopyRect source as a block of its own.
        .send(X(u8(0)) + X(updateHeader(2)) + X(rectHeader(0, 0, 2, 1, 0)) + X(u32(8)) + X(Pixels32({kRed, kGreen}))
              + X(rectHeader(2, 0, 2, 1, 1)) + X(u16(0) + u16(0)))
        .expect(X(u8(3)) + X(updateRequest(true, 4, 2)), "incremental request after the framed update")
        // The server switches to plugin streaming: the viewer answers (still
        // framed) and from then on both sides send plain messages.
        .send(X(u8(80)) + X(u8(80) + u8(0) + u16(0)))
        .expect(X(u8(80)) + X(u8(80) + u8(0) + u16(0)), "plugin streaming acknowledged")
        .send(X(updateHeader(1) + rectHeader(0, 1, 1, 1, 0) + Pixels32({kBlue})))
        .expect(X(updateRequest(true, 4, 2)), "unframed request in plugin streaming");
    s.start();

    // Records every prompt the viewer raises; none is expected in this test.
    platform::ScriptedPrompter prompter;
    ClientConnection c(nullptr, PluginOptions(s.port(), "xortest.dsm"));
    c.StartSession();
    // The server finishing first shows that every scripted exchange happened. The blue pixel from
    // the last, unframed update is awaited separately, because drawing can lag behind the socket.
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    ASSERT_TRUE(WaitFor([&] { return Pixel(c, 0, 1) == kBlue; }, 5000));
    EXPECT_TRUE(c.session->Info().pluginStreamingIn);
    EXPECT_TRUE(c.session->Info().pluginStreamingOut);
    EXPECT_EQ(Pixel(c, 0, 0), kRed);
    EXPECT_EQ(Pixel(c, 1, 0), kGreen);
    EXPECT_EQ(Pixel(c, 2, 0), kRed);     // copied from (0,0)
    EXPECT_EQ(Pixel(c, 3, 0), kGreen);
    // The title joins the ServerInit desktop name with the plugin's own description.
    EXPECT_EQ(c.Title(), QStringLiteral("scripted--- Lumaview Viewer + XorTest-v1.0.0 by Zantro "));
    std::vector<uint32_t> list = EncodingsOf(*encodings);
    ASSERT_FALSE(list.empty());
    EXPECT_NE(list.back(), 0xC0A1E5CFu) << "no plugin-streaming encoding without a plugin interface";
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join(" | ").toStdString();
}

// ---------------------------------------------------------------------------

struct PluginAuthCase {
    uint32_t type;
    int passwordMode;   // type 115 only; -1 for 114
    bool prompted;      // no password known: the viewer asks for it
};

class PluginAuth : public ::testing::TestWithParam<PluginAuthCase> {};

TEST_P(PluginAuth, InterfaceAnswersTheChallengeAndTheReaderStreams)
{
    const PluginAuthCase pc = GetParam();
    const QByteArray challenge = "CHALLENGE-42";
    const QByteArray pass = "k3y";
    // Expected response: each challenge byte is XORed with the password byte at i mod 3. For
    // example, byte 3 ('L') uses 'k' again.
    QByteArray response = challenge;
    for (int i = 0; i < response.size(); ++i)
        response[i] = char(response[i] ^ pass[i % pass.size()]);

    auto encodings = std::make_shared<QByteArray>();
    ScriptedServer s;
    // The server offers two types, 2 and the case's plugin type, and the viewer must choose the
    // plugin type.
    s.send(X("RFB 003.008\n")).expect(X("RFB 003.008\n"), "version")
        .send(X(u8(2) + u8(2) + u8(uint8_t(pc.type)))).expect(X(u8(uint8_t(pc.type))), "plugin scheme chosen over VNC auth");
    // The challenge goes as a 16-bit little-endian length (12, 0) followed by its bytes. Type 115
    // adds one password-mode byte.
    QByteArray round = u8(uint8_t(challenge.size())) + u8(0) + challenge;
    if (pc.type == 115)
        round += u8(uint8_t(pc.passwordMode));
    s.send(X(round)).expect(X(u8(uint8_t(response.size())) + u8(0) + response), "response: little-endian length, data");
    // Only password mode 1 makes the viewer also send the password after the response, with the
    // same length prefix.
    if (pc.type == 115 && pc.passwordMode == 1)
        s.expect(X(u8(uint8_t(pass.size())) + u8(0) + pass), "password over the protected link");
    // Here SetPixelFormat is taken as 20 raw bytes with no check on them, unlike in
    // ServeXorHandshake.
    s.send(X(u32(0))).expect(X(u8(1)), "ClientInit")
        .send(X(serverInit(4, 2, format32(), "scripted")))
        .expect(X(u8(0)), "SetPixelFormat type byte alone")
        .read(20, "spf")
        .expect(X(u8(2)), "SetEncodings type byte alone");
    ReadXorSetEncodings(s, encodings);
    // The reader streams through the plugin from the version on: messages
    // come unframed; the viewer's output is still framed.
    s.expect(X(u8(3)) + X(updateRequest(false, 4, 2)), "full request")
        .send(X(updateHeader(1) + rectHeader(1, 1, 1, 1, 0) + Pixels32({kBlue})))
        .expect(X(u8(3)) + X(updateRequest(true, 4, 2)), "incremental request");
    s.start();

    platform::ScriptedPrompter prompter;
    VNCOptions o = PluginOptions(s.port(), "xortestif.dsm");
    // A prompted case leaves m_clearPassword empty, so the viewer has to ask. The scripted answer
    // gives it the same password.
    if (pc.prompted)
        prompter.answerInput(QString::fromLatin1(pass));
    else
        o.m_clearPassword = QString::fromLatin1(pass);
    ClientConnection c(nullptr, o);
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    // Only the chosen plugin type is recorded. Input streams through the plugin while output stays
    // framed.
    EXPECT_EQ(c.session->Info().securityTypes, std::vector<uint32_t>{pc.type});
    EXPECT_TRUE(c.session->Info().pluginStreamingIn);
    EXPECT_FALSE(c.session->Info().pluginStreamingOut);
    std::vector<uint32_t> list = EncodingsOf(*encodings);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back(), 0xC0A1E5CFu) << "a plugin interface offers plugin streaming";
    ASSERT_TRUE(WaitFor([&] { return Pixel(c, 1, 1) == kBlue; }, 5000));
    if (pc.prompted) {
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().caption, QStringLiteral("同步桌面账户验证   127.0.0.1:%1").arg(s.port()));
    } else {
        EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join(" | ").toStdString();
    }
}

// Type 114 with a known password and with a prompted one, then type 115 with password modes 2 and
// 1.
INSTANTIATE_TEST_SUITE_P(Types, PluginAuth, ::testing::Values(
    PluginAuthCase{114, -1, false}, PluginAuthCase{114, -1, true}, PluginAuthCase{115, 2, false},
    PluginAuthCase{115, 1, false}));

TEST(PluginAuth, WithoutAnInterfaceTheSchemeFails)
{
    ScriptedServer s;
    // The server offers only type 115 and pauses after the viewer picks it, without closing. The
    // error therefore comes from the missing interface, not from a lost link.
    s.send(X("RFB 003.008\n")).expect(X("RFB 003.008\n")).send(X(u8(1) + u8(115))).expect(X(u8(115))).pause(300);
    s.start();
    SessionProbe c(PluginOptions(s.port(), "xortest.dsm"));
    // SessionProbe loads the plugin explicitly before it drives the handshake itself.
    c.LoadDSMPlugin(false);
    std::string error;
    try {
        c.EstablishSession();
    } catch (Exception& e) {
        error = e.m_info;
    }
    EXPECT_EQ(error, "SealwayPlugin authentication failed (no plugin interface available)");
}

// ---------------------------------------------------------------------------

struct ClearServerCase {
    const char* name;
    bool requireEncryption;
    bool autoAccept;
    int answer;              // to the question; -1 when none is expected
    const char* error;       // nullptr: the session goes on in clear
};

class ClearServer : public ::testing::TestWithParam<ClearServerCase> {};

TEST_P(ClearServer, UnencryptedAnswerIsAskedAboutOrRefused)
{
    const ClearServerCase cc = GetParam();
    ScriptedServer s;
    if (cc.error) {
        // The server speaks in clear. In a refusal case it only waits up to 5000 for the viewer to
        // close the link.
        s.send("RFB 003.008\n").step([](ScriptedServer::Session& ss) {
            if (!ss.waitClosed(5000))
                ss.fail("the viewer went on after refusing");
        });
    } else {
        ServeHandshake(s, 4, 2);   // all in clear, no framing
    }
    s.start();

    platform::ScriptedPrompter prompter;
    // Only cases that expect the question script an answer; any unexpected prompt fails the
    // empty-prompts check below.
    if (cc.answer >= 0)
        prompter.answer(cc.answer);
    VNCOptions o = PluginOptions(s.port(), "xortest.dsm");
    o.m_fRequireEncryption = cc.requireEncryption;
    o.m_fAutoAcceptNoDSM = cc.autoAccept;
    SessionProbe c(o);
    c.LoadDSMPlugin(false);
    std::optional<std::string> error;
    try {
        c.EstablishSession();
    } catch (Exception& e) {
        error = e.m_info;
        // Resetting the transport after a refusal closes the socket, which the server's waitClosed
        // step is waiting for.
        c.ResetTransport();
    }
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000)) << cc.name;
    EXPECT_TRUE(s.ok()) << cc.name << ": " << s.failure().toStdString();
    if (cc.answer >= 0) {
        ASSERT_EQ(prompter.prompts.size(), 1) << cc.name;
        EXPECT_EQ(prompter.last().caption, QStringLiteral("Accept insecure connection"));
        EXPECT_EQ(prompter.last().text,
                  QStringLiteral("You have specified an encryption plugin, however this connection is unencrypted! Do you want to continue?"));
    } else {
        EXPECT_TRUE(prompter.prompts.isEmpty()) << cc.name;
    }
    if (cc.error) {
        EXPECT_EQ(error.value_or("(none)"), cc.error) << cc.name;
    } else {
        EXPECT_FALSE(error.has_value()) << cc.name << ": " << *error;
        // Accepting a clear link switches plugin use off, so the title stays the bare desktop
        // name.
        EXPECT_FALSE(c.m_fUsePlugin.load());
        EXPECT_EQ(c.m_title, QStringLiteral("scripted")) << "no plugin named for a clear link";
    }
}

// With encryption required, the viewer refuses without asking. With auto-accept, it goes on
// without asking. Otherwise the user's answer decides.
INSTANTIATE_TEST_SUITE_P(Cases, ClearServer, ::testing::Values(
    ClearServerCase{"user says yes", false, false, platform::mrYes, nullptr},
    ClearServerCase{"user says no", false, false, platform::mrNo, "You refused the insecure connection."},
    ClearServerCase{"accepted without asking", false, true, -1, nullptr},
    ClearServerCase{"encryption required", true, false, -1, "The insecure connection was refused."}));

// ---------------------------------------------------------------------------

class RestoreFailure : public ::testing::TestWithParam<bool> {};

TEST_P(RestoreFailure, EndsTheConnectionCleanly)
{
    const bool streaming = GetParam();
    // The plugin restores the handshake (50 bytes), the update's type byte and
    // header and, in plugin streaming, the notice (5 more), then fails.
    qputenv("BROKENRESTORE_LIMIT", streaming ? "60" : "55");
    ScriptedServer s;
    auto encodings = std::make_shared<QByteArray>();
    ServeXorHandshake(s, 4, 2, encodings);
    s.expect(X(u8(3)) + X(updateRequest(false, 4, 2)), "full request");
    if (streaming)
        s.send(X(u8(80)) + X(u8(80) + u8(0) + u16(0))).expect(X(u8(80)) + X(u8(80) + u8(0) + u16(0)));
    // Without streaming, the update is framed: the type byte alone, the header, the rectangle
    // header, a Raw block length of 4 for one pixel, then the pixel. With streaming it is one
    // plain message.
    QByteArray update = streaming ? X(updateHeader(1) + rectHeader(0, 0, 1, 1, 0) + Pixels32({kRed}))
                                  : X(u8(0)) + X(updateHeader(1)) + X(rectHeader(0, 0, 1, 1, 0)) + X(u32(4)) + X(Pixels32({kRed}));
    // After the update, the script only waits for the viewer to close the connection.
    s.send(update).expectClosed("the viewer closes after the failed restore");
    s.start();

    platform::ScriptedPrompter prompter;
    ClientConnection c(nullptr, PluginOptions(s.port(), "brokenrestore.dsm"));
    // Finished has to fire exactly once as the session ends on the restore error.
    QSignalSpy finished(&c, &ClientConnection::Finished);
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return finished.count() == 1; }, 15000)) << s.failure().toStdString();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    EXPECT_FALSE(c.session->IsRunning());
    EXPECT_NE(Pixel(c, 0, 0), kRed) << "nothing of the unrestored rectangle is drawn";
    // The no-prompt check applies only to the block-framing case.
    if (!streaming) {
        EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join(" | ").toStdString();
    }
    // The variable is process-wide, so the limit is removed before later tests run.
    qunsetenv("BROKENRESTORE_LIMIT");
}

INSTANTIATE_TEST_SUITE_P(Modes, RestoreFailure, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "PluginStreaming" : "Blocks"; });
