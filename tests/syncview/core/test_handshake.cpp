// Version exchange, security negotiation, logon schemes and the messages
// that set up a session, against scripted servers on loopback.

#include "ViewerTestUtil.h"

#include "syncview/window/SyncviewApp.h"
#include "syncview/log/VNCLog.h"
#include "platform/ScriptedPrompter.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <gtest/gtest.h>
#include <nettle/des.h>

using namespace rfbbytes;

namespace {

// Drives the viewer's connection setup against ScriptedServer scripts on loopback and checks both
// the bytes the viewer sends and the state it keeps. Each test first scripts the server side as a
// chain of send, expect, read, pause and step calls and starts it. It then runs
// SessionProbe::EstablishSession (through Establish, which turns a thrown Exception into its
// message) or, for whole-application paths, SyncviewApp::OpenToHost. WaitFinished gives the server
// thread time to run out its script before ok() and captured() are read. ScriptedPrompter supplies
// the user's answers and records every prompt shown, so prompt captions and texts can be checked
// too.
std::optional<std::string> Establish(SessionProbe& c)
{
    try {
        c.EstablishSession();
        return std::nullopt;
    } catch (Exception& e) {
        return e.m_info;
    }
}

// Polls up to 400 times with 25 ms waits, about 10 seconds, while QTest::qWait keeps events
// flowing; it returns the final finished() so a script that hangs fails the ASSERT instead of
// blocking the test.
bool WaitFinished(ScriptedServer& s)
{
    for (int i = 0; i < 400 && !s.finished(); ++i)
        QTest::qWait(25);
    return s.finished();
}

} // namespace

// ---------------------------------------------------------------------------

struct VersionCase {
    // Greeting the scripted server sends, newline included.
    const char* server;
    // Exact 12 bytes the viewer must answer with.
    const char* answer;
    // Minor version the viewer must record in m_minorVersion.
    int minor;
    // Expected m_ms_logon; only the 003.004 row expects true.
    bool msLogon;
};

class VersionAnswer : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionAnswer, AnswersWithTheVersionItSpeaks)
{
    const VersionCase& vc = GetParam();
    ScriptedServer s;
    // Closing right after the 12-byte answer makes EstablishSession fail, so the test checks only
    // the answer and the fields set before that failure, and it expects an error.
    s.send(vc.server).read(12, "answer").closeConnection();
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    auto err = Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    EXPECT_EQ(s.captured("answer"), QByteArray(vc.answer));
    EXPECT_TRUE(err.has_value());
    EXPECT_EQ(c.m_minorVersion, vc.minor);
    EXPECT_EQ(c.m_ms_logon, vc.msLogon);
}

// Minors 3, 4, 6, 7 and 8 are echoed as sent, while 889 and 5 are both answered with 003.008 and
// recorded as 8.
INSTANTIATE_TEST_SUITE_P(Versions, VersionAnswer, ::testing::Values(
    VersionCase{"RFB 003.003\n", "RFB 003.003\n", 3, false},
    VersionCase{"RFB 003.004\n", "RFB 003.004\n", 4, true},
    VersionCase{"RFB 003.006\n", "RFB 003.006\n", 6, false},
    VersionCase{"RFB 003.007\n", "RFB 003.007\n", 7, false},
    VersionCase{"RFB 003.008\n", "RFB 003.008\n", 8, false},
    VersionCase{"RFB 003.889\n", "RFB 003.008\n", 8, false},
    VersionCase{"RFB 003.005\n", "RFB 003.008\n", 8, false}));

TEST(Handshake, GarbageVersionIsAnInvalidProtocol)
{
    ScriptedServer s;
    // The pause keeps the socket open, so the failure must come from rejecting the greeting itself
    // and not from end of stream.
    s.send("SSH-2.0-xyz\n").pause(200);
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    auto err = Establish(c);
    ASSERT_TRUE(err.has_value());
    // rfind with position 0 can only match at the start, so this checks a prefix and lets the
    // message carry more text after it.
    EXPECT_EQ(err->rfind("Connection failed - Invalid protocol !", 0), 0u) << *err;
}

TEST(Handshake, ServerClosingBeforeTheVersionIsEndOfStream)
{
    ScriptedServer s;
    // The server closes without sending anything, so the viewer's read of the 12-byte version
    // meets end of stream.
    s.closeConnection();
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    auto err = Establish(c);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("Connection failed - End of Stream", 0), 0u) << *err;
}

// ---------------------------------------------------------------------------

struct SingleClickCase {
    // Minor sent as 003.0<minor>; rows use 14, 16 and 18.
    int minor;
    // Whether the scripted prompter answers Yes to the connection prompt.
    bool accept;
};

class SingleClick : public ::testing::TestWithParam<SingleClickCase> {};

TEST_P(SingleClick, ShowsTheServerTextAndSendsTheAnswer)
{
    const SingleClickCase sc = GetParam();
    // For minor 16 this builds "RFB 003.016\n", 12 bytes like any other greeting.
    QByteArray version = QByteArray("RFB 003.0") + QByteArray::number(sc.minor) + "\n";
    QByteArray text = "Helpdesk wants to connect";
    ScriptedServer s;
    // The prompt text goes as a little-endian 32-bit length followed by the text; the viewer
    // echoes the version and answers with a little-endian 1 for Yes or 0 for No.
    s.send(version).expect(version, "version").send(u32le(uint32_t(text.size())) + text)
        .expect(u32le(sc.accept ? 1 : 0), "answer");
    // At minor 18 an accepted connection continues in list form: a one-entry list offering type 1,
    // the viewer's pick, a zero result and then ClientInit.
    if (sc.accept && sc.minor == 18)
        s.send(u8(1) + u8(1)).expect(u8(1), "None").send(u32(0)).expect(u8(1), "ClientInit");
    else if (sc.accept)
        s.send(u32(1)).expect(u8(1), "ClientInit");   // security None, no result below 3.7
    // A refused connection gets no security step; the server just closes.
    s.closeConnection();
    s.start();

    platform::ScriptedPrompter prompter;
    prompter.answer(sc.accept ? platform::mrYes : platform::mrNo);
    SessionProbe c(LoopbackOptions(s.port()));
    auto err = Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, QStringLiteral("Accept Incoming SC Connection"));
    EXPECT_EQ(prompter.last().text, QString::fromLatin1(text));
    ASSERT_TRUE(err.has_value());
    if (sc.accept) {
        // The viewer stores the minor less 10, so 14, 16 and 18 are handled as 4, 6 and 8.
        EXPECT_EQ(c.m_minorVersion, sc.minor - 10);
        EXPECT_EQ(c.m_authChain, std::vector<uint32_t>{1});
    } else {
        EXPECT_EQ(*err, "You refused the connection");
    }
}

INSTANTIATE_TEST_SUITE_P(Minors, SingleClick, ::testing::Values(
    SingleClickCase{14, true}, SingleClickCase{14, false},
    SingleClickCase{16, true}, SingleClickCase{16, false},
    SingleClickCase{18, true}, SingleClickCase{18, false}));

TEST(Handshake, SingleClickTextLongerThan1024IsRefusedBeforeReading)
{
    ScriptedServer s;
    // 5000 is past the 1024 limit in the test name and no text follows, so the viewer must refuse
    // from the length alone; the pause keeps the link open so the error is not end of stream.
    s.send("RFB 003.016\n").expect("RFB 003.016\n").send(u32le(5000)).pause(300);
    s.start();
    platform::ScriptedPrompter prompter;
    SessionProbe c(LoopbackOptions(s.port()));
    auto err = Establish(c);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "Buffer too big, ");
    // No prompt at all: the refusal comes before the user is asked.
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

// ---------------------------------------------------------------------------

TEST(Security, PrefersType17AndFollowsAContinueIntoASecondList)
{
    // The viewer picks 17 from [2, 17], and a result of 0xFFFFFFFF tells it to continue. A second
    // list [2, 1] follows, where it picks 2, answers the 16-byte challenge and sees a zero result
    // before ClientInit.
    ScriptedServer s;
    s.send("RFB 003.008\n").expect("RFB 003.008\n")
        .send(u8(2) + u8(2) + u8(17)).expect(u8(17), "choice 17")
        .send(u32(0xFFFFFFFF))
        .send(u8(2) + u8(2) + u8(1)).expect(u8(2), "choice 2 from the second list")
        .send(QByteArray(16, 'C')).read(16, "response")
        .send(u32(0)).expect(u8(1), "ClientInit")
        .closeConnection();
    s.start();
    VNCOptions o = LoopbackOptions(s.port());
    SessionProbe c(o);
    // A password given up front keeps the VNC-auth step from prompting.
    c.m_clearPasswd = "pw";
    Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    // The chain records each chosen type in the order chosen.
    EXPECT_EQ(c.m_authChain, (std::vector<uint32_t>{17, 2}));
    EXPECT_TRUE(c.m_extendedServer);
}

struct PreferenceCase {
    // Security types in the order the server lists them.
    std::vector<uint8_t> offered;
    // Type byte the viewer must answer with.
    uint8_t chosen;
};

class SecurityPreference : public ::testing::TestWithParam<PreferenceCase> {};

TEST_P(SecurityPreference, PicksTheFirstKnownTypeInTheFixedOrder)
{
    const PreferenceCase pc = GetParam();
    // The list goes as a count byte then one byte per type; {1, 2} becomes 02 01 02.
    QByteArray list = u8(uint8_t(pc.offered.size()));
    for (uint8_t t : pc.offered)
        list += u8(t);
    ScriptedServer s;
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(list)
        .expect(u8(pc.chosen), QStringLiteral("choice %1").arg(pc.chosen)).closeConnection();
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    c.m_clearPasswd = "pw";
    Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
}

// Taken together the rows rank 17 over 115, 115 over 114, 104 over 105, 105 over 113, 113 over 2
// and 2 over 1, whatever position each type holds in the list; 16 and 30 are never picked here.
INSTANTIATE_TEST_SUITE_P(Lists, SecurityPreference, ::testing::Values(
    PreferenceCase{{1, 2}, 2},
    PreferenceCase{{2, 113}, 113},
    PreferenceCase{{113, 105, 104}, 104},
    PreferenceCase{{1, 105, 113}, 105},
    PreferenceCase{{2, 114, 115}, 115},
    PreferenceCase{{16, 30, 114, 1}, 114},
    PreferenceCase{{17, 115}, 17}));

TEST(Security, MoreThanSixLayersAreRefused)
{
    ScriptedServer s;
    s.send("RFB 003.008\n").expect("RFB 003.008\n");
    // Six rounds of a one-type list, the viewer's pick and a continue result; each continue asks
    // for one more layer.
    for (int i = 0; i < 6; ++i)
        s.send(u8(1) + u8(1)).expect(u8(1), QStringLiteral("layer %1").arg(i + 1)).send(u32(0xFFFFFFFF));
    // No seventh list is offered: the step waits up to 5 seconds for the connection to end and
    // fails if the viewer stays connected.
    s.step([](ScriptedServer::Session& ss) {
        if (!ss.waitClosed(5000))
            ss.fail("viewer asked for a seventh layer");
    });
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    auto err = Establish(c);
    // ResetTransport is called before waiting so the server's waitClosed step can see the
    // connection end.
    c.ResetTransport();
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    ASSERT_TRUE(err.has_value());
    // The refusal message ends with a newline.
    EXPECT_EQ(*err, "Cannot layer more than six authentication schemes\n");
    // All six chosen layers stay recorded after the refusal.
    EXPECT_EQ(c.m_authChain.size(), 6u);
}

TEST(Security, NoCommonTypeIsReported)
{
    ScriptedServer s;
    // The list offers only 16 and 19, neither of which the viewer picks, so it must report that no
    // method is supported.
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(2) + u8(16) + u8(19)).pause(200);
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    auto err = Establish(c);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "No supported authentication methods!");
}

TEST(Security, ZeroTypesCarryTheServersReason)
{
    ScriptedServer s;
    // A count of 0 is followed by a 32-bit reason length and that many bytes; 11 matches "Too many
    // ab" exactly.
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(0) + u32(11) + "Too many ab").pause(200);
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    auto err = Establish(c);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "Too many ab");
}

TEST(Security, OversizedReasonIsAProtocolErrorNotAnAllocation)
{
    ScriptedServer s;
    // A reason length of 0xFFFFFFF0 with no text behind it: the viewer must reject the length
    // itself rather than read or allocate that much.
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(0) + u32(0xFFFFFFF0)).pause(200);
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    auto err = Establish(c);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "Protocol error: text from the server is too long");
}

// ---------------------------------------------------------------------------

namespace {
// Independent computation of the VNC authentication response.
QByteArray ExpectedVncResponse(const QByteArray& password, const QByteArray& challenge)
{
    // Passwords shorter than eight bytes leave zero bytes in the key; bytes past the eighth are
    // ignored.
    uint8_t key[8] = {};
    for (int i = 0; i < 8 && i < password.size(); ++i) {
        // Each key byte is its password byte with the bit order reversed: 'S' is 0x53, 01010011,
        // and becomes 11001010, 0xCA.
        uint8_t b = uint8_t(password[i]), r = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (b & (1 << bit))
                r |= uint8_t(0x80 >> bit);
        key[i] = r;
    }
    des_ctx ctx;
    des_set_key(&ctx, key);
    QByteArray out(16, 0);
    // nettle's des_encrypt takes a length that is a multiple of 8 and encrypts each 8-byte block
    // on its own with the same key, so both halves of the challenge are treated alike.
    des_encrypt(&ctx, 16, reinterpret_cast<uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(challenge.constData()));
    return out;
}

// Sixteen bytes, the size of a VNC-auth challenge.
const QByteArray kChallenge = QByteArray::fromHex("00112233445566778899aabbccddeeff");
} // namespace

TEST(VncAuth, ResponseToAFixedChallengeAndPassword)
{
    ScriptedServer s;
    // With the one-type list [2] the viewer picks 2, reads the challenge and sends a 16-byte
    // response that must equal the computation above.
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(2)).expect(u8(2))
        .send(kChallenge).read(16, "response").send(u32(0)).expect(u8(1), "ClientInit").closeConnection();
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    c.m_clearPasswd = "SECRET";
    Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    EXPECT_EQ(s.captured("response"), ExpectedVncResponse("SECRET", kChallenge));
}

TEST(VncAuth, PromptedPasswordIsCutToEightCharacters)
{
    ScriptedServer s;
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(2)).expect(u8(2))
        .send(kChallenge).read(16, "response").send(u32(0)).expect(u8(1), "ClientInit").closeConnection();
    s.start();
    platform::ScriptedPrompter prompter;
    // Eleven characters are typed; only the first eight may reach the key.
    prompter.answerInput(QStringLiteral("abcdefghXYZ"));
    SessionProbe c(LoopbackOptions(s.port()));
    Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    ASSERT_EQ(prompter.prompts.size(), 1);
    // The caption ends with the host and the scripted server's port.
    EXPECT_EQ(prompter.last().caption, QStringLiteral("同步桌面账户验证   127.0.0.1:%1").arg(s.port()));
    EXPECT_EQ(s.captured("response"), ExpectedVncResponse("abcdefgh", kChallenge));
    EXPECT_TRUE(c.m_hasEncPasswd);   // kept for reconnects
}

TEST(VncAuth, CancelledPromptEndsQuietly)
{
    ScriptedServer s;
    // No challenge follows; the prompter returns no input, and the pause keeps the link open while
    // the viewer gives up.
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(2)).expect(u8(2)).pause(300);
    s.start();
    platform::ScriptedPrompter prompter;
    prompter.answerInput(std::nullopt);
    SessionProbe c(LoopbackOptions(s.port()));
    try {
        c.EstablishSession();
        FAIL() << "no exception";
    } catch (QuietException& e) {
        EXPECT_EQ(e.m_info, "Authentication cancelled");
    }
}

TEST(VncAuth, FailureOnA38ServerShowsTheServersReason)
{
    ScriptedServer s;
    QByteArray reason = "Authentication failure: wrong password";
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(2)).expect(u8(2))
        .send(kChallenge).read(16, "response").send(u32(1) + u32(uint32_t(reason.size())) + reason).pause(300);
    s.start();
    platform::ScriptedPrompter prompter;
    VNCOptions o = LoopbackOptions(s.port());
    // The password is in the options, so the only prompt expected is the failure message.
    o.m_clearPassword = QStringLiteral("wrong");
    SyncviewApp app(o);
    QSignalSpy quit(&app, &SyncviewApp::Quit);
    // OpenToHost runs the whole connect; by the time it returns the failed connection is gone and
    // Quit has been emitted.
    app.OpenToHost(false, QStringLiteral("127.0.0.1"), s.port());
    EXPECT_EQ(app.ConnectionCount(), 0);
    ASSERT_EQ(quit.count(), 1);
    EXPECT_EQ(quit.at(0).at(0).toInt(), 1) << "a refused login is a failed connection";
    ASSERT_FALSE(prompter.prompts.isEmpty());
    // The last prompt is the information box, whose text is the server's reason taken byte for
    // byte as Latin-1.
    EXPECT_EQ(prompter.last().caption, QStringLiteral("同步桌面信息"));
    EXPECT_EQ(prompter.last().text, QString::fromLatin1(reason));
}

TEST(VncAuth, FailureOn33ServerHasNoReason)
{
    ScriptedServer s;
    // A 3.3 server names the type itself as a 32-bit value instead of offering a list, and its
    // failed result carries no reason text.
    s.send("RFB 003.003\n").expect("RFB 003.003\n").send(u32(2))
        .send(kChallenge).read(16, "response").send(u32(1)).pause(300);
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    c.m_clearPasswd = "x";
    try {
        c.EstablishSession();
        FAIL() << "no exception";
    } catch (WarningException& e) {
        EXPECT_EQ(e.m_info, "VNC authentication failed!");
        EXPECT_EQ(e.m_error_code, 50204);
    }
}

// ---------------------------------------------------------------------------

struct DhLimitCase {
    // Generator, modulus and the server's public value, sent in that order as 8-byte values.
    uint64_t gen, mod, pub;
    // Message the refusal must carry.
    const char* error;
};

class MsLogonIILimits : public ::testing::TestWithParam<DhLimitCase> {};

TEST_P(MsLogonIILimits, ParametersAboveTheLimitAreRefused)
{
    const DhLimitCase dc = GetParam();
    ScriptedServer s;
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(113)).expect(u8(113))
        .send(u64(dc.gen) + u64(dc.mod) + u64(dc.pub))
        .step([](ScriptedServer::Session& ss) {
            // After the parameters the step listens for 300 ms; any byte from the viewer means it
            // went on with values it should have refused.
            if (!ss.readAvailable(300).isEmpty())
                ss.fail("the viewer answered refused parameters");
        });
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    auto err = Establish(c);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, dc.error);
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
}

// A modulus of 0x7FFFFFFF and a generator of 5 pass, while 0x80000001 as modulus or generator and
// 0x80000000 as public value are refused; a generator above the modulus has its own message.
INSTANTIATE_TEST_SUITE_P(Limits, MsLogonIILimits, ::testing::Values(
    DhLimitCase{5, 0x80000001ull, 7, "Input exceeds maxNum"},
    DhLimitCase{0x80000001ull, 0x7FFFFFFFull, 7, "Input exceeds maxNum"},
    DhLimitCase{0x70000000ull, 0x60000000ull, 7, "Generator is larger than modulus"},
    DhLimitCase{5, 0x7FFFFFFFull, 0x80000000ull, "interKey larger than maxNum"},
    DhLimitCase{0, 0, 0, "Input exceeds maxNum"}));

TEST(MsLogonII, SharedKeyEncryptsUserAndPassword)
{
    // m is 2^31 - 1, so every product inside powmod stays below 2^62 and fits in 64 bits.
    const uint64_t g = 5, m = 2147483647ull, secret = 123456789ull;
    // Square-and-multiply; for 5^3 mod 7, e=3 gives r=5 and b=4, then e=1 gives r=20 mod 7=6,
    // which is 125 mod 7.
    auto powmod = [](uint64_t b, uint64_t e, uint64_t mod) {
        uint64_t r = 1;
        b %= mod;
        while (e) {
            if (e & 1) r = r * b % mod;
            b = b * b % mod;
            e >>= 1;
        }
        return r;
    };
    ScriptedServer s;
    // The viewer answers with its 8-byte public value, then 256 bytes for the user name and 64 for
    // the password, both encrypted with the shared key.
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(113)).expect(u8(113))
        .send(u64(g) + u64(m) + u64(powmod(g, secret, m)))
        .read(8, "public").read(256, "user").read(64, "password")
        .send(u32(0)).expect(u8(1), "ClientInit").closeConnection();
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    c.m_cmdlnUser = QStringLiteral("alice");
    c.m_clearPasswd = "s3cret!";
    QTemporaryDir logDir;
    const std::string logPath = (logDir.path() + QStringLiteral("/viewer.log")).toStdString();
    // Logging is switched to a file so the exchange can be checked afterwards, and the old mode is
    // put back once the server is done.
    const int oldMode = vnclog.GetMode();
    vnclog.SetMode(VNCLog::ToFile);
    ASSERT_TRUE(vnclog.SetFile(logPath, false));
    Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    vnclog.SetMode(oldMode);
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();

    QByteArray pub = s.captured("public");
    // The 8 captured bytes are read big-endian into a, the viewer's public value.
    uint64_t a = 0;
    for (char ch : pub)
        a = (a << 8) | uint8_t(ch);
    // A public value must already be reduced modulo m.
    ASSERT_LT(a, m);
    // Both sides reach the same key: a^secret equals (g^secret)^x mod m when a is g^x for the
    // viewer's own secret x.
    uint64_t key = powmod(a, secret, m);
    uint8_t k[8];
    // The key's 8 bytes, most significant first, form the DES key.
    for (int i = 0; i < 8; ++i)
        k[i] = uint8_t(key >> (56 - 8 * i));
    // CBC decryption with the key itself as the starting vector: each block is DES-decrypted and
    // XORed with the previous ciphertext block, the first with k.
    auto decrypt = [&](const QByteArray& in) {
        QByteArray out(in.size(), 0);
        des_ctx ctx;
        des_set_key(&ctx, k);
        uint8_t prev[8];
        memcpy(prev, k, 8);
        for (int off = 0; off < in.size(); off += 8) {
            uint8_t block[8];
            des_decrypt(&ctx, 8, block, reinterpret_cast<const uint8_t*>(in.constData()) + off);
            for (int i = 0; i < 8; ++i)
                out[off + i] = char(block[i] ^ prev[i]);
            memcpy(prev, in.constData() + off, 8);
        }
        return out;
    };
    // The decrypted fields are compared up to their first NUL, so the padding after a name is not
    // checked.
    EXPECT_EQ(QByteArray(decrypt(s.captured("user")).constData()), QByteArray("alice"));
    EXPECT_EQ(QByteArray(decrypt(s.captured("password")).constData()), QByteArray("s3cret!"));

    // The exchange is logged, the shared key is not.
    QFile log(QString::fromStdString(logPath));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    EXPECT_TRUE(logged.contains("After DH: g=5, m=2147483647"));
    // The key as a decimal number must appear nowhere in the log.
    EXPECT_FALSE(logged.contains(QByteArray::number(qulonglong(key))));
}

// ---------------------------------------------------------------------------

TEST(ServerInit, LongDesktopNameIsReadWholeAndBecomesTheTitle)
{
    // 5000 bytes with a different first byte, so a shortened or shifted read shows up.
    QByteArray name(5000, 'n');
    name[0] = 'L';
    ScriptedServer s;
    ServeHandshake(s, 64, 48, name);
    s.start();
    SessionProbe c(LoopbackOptions(s.port()));
    auto err = Establish(c);
    EXPECT_FALSE(err.has_value()) << *err;
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    // The whole name is kept, not only a leading part.
    EXPECT_EQ(c.m_desktopName, name.toStdString());
    EXPECT_EQ(c.m_title, QString::fromLatin1(name));
    EXPECT_EQ(c.m_fbWidth, 64);
    EXPECT_EQ(c.m_fbHeight, 48);
}

TEST(ServerInit, ViewOnlyTitleAndAbsurdNameLength)
{
    {
        ScriptedServer s;
        ServeHandshake(s, 8, 8, "desk");
        s.start();
        VNCOptions o = LoopbackOptions(s.port());
        o.m_ViewOnly = true;
        SessionProbe c(o);
        Establish(c);
        // View-only appends " viewonly" to the desktop name in the title.
        EXPECT_EQ(c.m_title, QStringLiteral("desk viewonly"));
    }
    {
        ScriptedServer s;
        // ServerInit with an 8x8 frame, a 32-bit format, a name length of 0x7FFFFFFF and no name
        // bytes; the viewer must refuse the length.
        s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(1)).expect(u8(1)).send(u32(0))
            .expect(u8(1)).send(u16(8) + u16(8) + format32() + u32(0x7FFFFFFF)).pause(300);
        s.start();
        SessionProbe c(LoopbackOptions(s.port()));
        auto err = Establish(c);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(*err, "Protocol error: text from the server is too long");
    }
}

// ---------------------------------------------------------------------------

struct FormatCase {
    // Value put into m_Use8Bit, 0 to 6.
    int colour;
    const char* hex;   // the 16 format bytes of SetPixelFormat
};

class PixelFormatChoice : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PixelFormatChoice, SetPixelFormatCarriesTheColourOption)
{
    const FormatCase fc = GetParam();
    // The server's own format is big-endian; the viewer asks for little-endian.
    QByteArray serverFormat = format32();
    serverFormat[2] = 1;
    ScriptedServer s;
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(1)).expect(u8(1)).send(u32(0)).expect(u8(1))
        .send(serverInit(16, 16, serverFormat, "d")).read(20, "spf").readSetEncodings("se");
    s.start();
    VNCOptions o = LoopbackOptions(s.port());
    o.m_Use8Bit = fc.colour;
    SessionProbe c(o);
    Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    QByteArray spf = s.captured("spf");
    // Message type 0 and three padding bytes lead SetPixelFormat.
    EXPECT_EQ(spf.left(4), QByteArray(4, 0));
    // The remaining 16 bytes are compared as hex against the row's expected format.
    EXPECT_EQ(spf.mid(4).toHex(), QByteArray(fc.hex));
}

INSTANTIATE_TEST_SUITE_P(Colours, PixelFormatChoice, ::testing::Values(
    FormatCase{0, "2018000100ff00ff00ff100800000000"},
    FormatCase{1, "08080001000700070003000306000000"},
    FormatCase{2, "08060001000300030003040200000000"},
    FormatCase{3, "08030001000100010001020100000000"},
    FormatCase{4, "08080001000700070003000306010000"},
    FormatCase{5, "08060001000300030003040200010000"},
    FormatCase{6, "08030001000100010001020100010000"}));

// ---------------------------------------------------------------------------

namespace {
// Every expected list below ends with these entries and then kServerTail.
const std::vector<uint32_t> kAlwaysTail = {0xFFFF0006, 0xFFFFFF20, 0xFFFFFF21};
const std::vector<uint32_t> kServerTail = {0xFFFF8000, 0xFFFF8001, 0xFFFF8004, 0xFFFF8002, 0xFFFF8003, 0xC0A1E5CE};

// Joins the parts in order; Cat({{1, 2}, {3}}) gives {1, 2, 3}.
std::vector<uint32_t> Cat(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
} // namespace

struct EncodingCase {
    // Row label printed on failure.
    const char* name;
    // Changes made to the options before connecting.
    std::function<void(VNCOptions&)> setup;
    // Whether the server offers type 17 instead of type 1.
    bool extendedServer;
    // Whether every entry of m_decodable is set before connecting.
    bool allDecoders;
    // The whole SetEncodings list, in order.
    std::vector<uint32_t> expected;
};

class EncodingList : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingList, SetEncodingsListsInOrder)
{
    const EncodingCase& ec = GetParam();
    ScriptedServer s;
    s.send("RFB 003.008\n").expect("RFB 003.008\n");
    if (ec.extendedServer)
        s.send(u8(1) + u8(17)).expect(u8(17));
    else
        s.send(u8(1) + u8(1)).expect(u8(1));
    s.send(u32(0)).expect(u8(1)).send(serverInit(16, 16, format32(), "d")).read(20, "spf").readSetEncodings("se");
    s.start();
    VNCOptions o = LoopbackOptions(s.port());
    ec.setup(o);
    SessionProbe c(o);
    // Fills the probe's m_decodable only when the row asks for every decoder.
    if (ec.allDecoders)
        c.m_decodable.fill(true);
    Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    // EncodingsOf pulls the encoding numbers out of the captured SetEncodings message.
    EXPECT_EQ(EncodingsOf(s.captured("se")), ec.expected) << ec.name;
    if (o.m_PreferredEncoding != rfbEncodingTight) {
        EXPECT_FALSE(c.m_opts.m_UseEnc[rfbEncodingTight]) << "Tight stays off in the connection's copy";
    }
}

// A preferred 10 leaves the default order on a plain server but moves to the front, ahead of 17
// and 16, once type 17 is chosen. Preferring 7 puts 7 first, and the cache row adds 0xFFFF0001
// between the two tails.
INSTANTIATE_TEST_SUITE_P(Options, EncodingList, ::testing::Values(
    EncodingCase{"defaults", [](VNCOptions&) {}, false, true,
                 Cat({{16, 17, 10, 9, 8, 6, 5, 4, 2, 1, 0, 0xFFFFFF06, 0xFFFFFF11, 0xFFFFFF18, 0xFFFFFFE6}, kAlwaysTail, kServerTail})},
    EncodingCase{"preferred 10 without an extended server", [](VNCOptions& o) { o.m_PreferredEncoding = 10; }, false, true,
                 Cat({{16, 17, 10, 9, 8, 6, 5, 4, 2, 1, 0, 0xFFFFFF06, 0xFFFFFF11, 0xFFFFFF18, 0xFFFFFFE6}, kAlwaysTail, kServerTail})},
    EncodingCase{"preferred 10 with an extended server", [](VNCOptions& o) { o.m_PreferredEncoding = 10; }, true, true,
                 Cat({{10, 17, 16, 9, 8, 6, 5, 4, 2, 1, 0, 0xFFFFFF06, 0xFFFFFF11, 0xFFFFFF18, 0xFFFFFFE6}, kAlwaysTail, kServerTail})},
    EncodingCase{"tight preferred, cache, no remote cursor, no quality",
                 [](VNCOptions& o) {
                     // rfbEncodingTight is 7; it appears in the list only because it is preferred.
                     o.m_PreferredEncoding = 7;
                     o.m_fEnableCache = true;
                     o.m_ignoreShapeUpdates = true;
                     o.m_enableJpegCompression = false;
                     o.m_compressLevel = 9;
                 }, false, true,
                 Cat({{7, 17, 16, 10, 9, 8, 6, 5, 4, 2, 1, 0, 0xFFFFFF09, 0xFFFFFF11}, kAlwaysTail, {0xFFFF0001}, kServerTail})},
    EncodingCase{"preferred not enabled falls to the next lower",
                 [](VNCOptions& o) {
                     // Only 0, 1 and 2 stay enabled, so the preferred 3 is not sent and the list
                     // starts at 2, the next lower enabled encoding.
                     o.m_UseEnc.fill(false);
                     o.m_UseEnc[0] = o.m_UseEnc[1] = o.m_UseEnc[2] = true;
                     o.m_PreferredEncoding = 3;
                     o.m_requestShapeUpdates = false;
                 }, false, true,
                 Cat({{2, 1, 0, 0xFFFFFFE6}, kAlwaysTail, kServerTail})},
    EncodingCase{"only encodings with a decoder in this build", [](VNCOptions& o) { o.m_PreferredEncoding = 0; }, false, false,
                 // Every encoding has its decoder now; Tight is only sent when preferred.
                 Cat({{0, 17, 16, 10, 9, 8, 6, 5, 4, 2, 1, 0xFFFFFF06, 0xFFFFFF11, 0xFFFFFF18, 0xFFFFFFE6}, kAlwaysTail, kServerTail})}));

// ---------------------------------------------------------------------------

// Target 10.0.0.5:5901 reached through a repeater listening on port.
static VNCOptions ThroughRepeater(int port)
{
    VNCOptions o = LoopbackOptions(port);
    o.m_host_options = QStringLiteral("10.0.0.5");
    o.m_port = 5901;
    o.m_proxyhost = QStringLiteral("127.0.0.1");
    o.m_proxyport = port;
    o.m_fUseProxy = true;
    return o;
}

TEST(Repeater, Version000SendsTheTargetPaddedTo250Bytes)
{
    ScriptedServer s;
    QByteArray target = "10.0.0.5:5901";
    // A 000.000 greeting asks for the target: 250 bytes of "host:port" padded with NULs, after
    // which the real version exchange runs.
    s.send("RFB 000.000\n").read(250, "target").send("RFB 003.008\n").expect("RFB 003.008\n").closeConnection();
    s.start();
    SessionProbe c(ThroughRepeater(s.port()));
    Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    // 13 bytes of target followed by 237 NULs.
    EXPECT_EQ(s.captured("target"), target + QByteArray(250 - target.size(), '\0'));
}

TEST(Repeater, OtherGreetingVersionsSendNothing)
{
    ScriptedServer s;
    // The expect only requires that the viewer's first 12 bytes are the version answer, so no
    // 250-byte target can have gone out before it.
    s.send("RFB 003.008\n").pause(100).send("RFB 003.008\n").expect("RFB 003.008\n", "the version answer comes first")
        .closeConnection();
    s.start();
    SessionProbe c(ThroughRepeater(s.port()));
    Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
}

// ---------------------------------------------------------------------------

// The server offers sessions to pick from; the choice goes back 1-based, and
// anything but a valid pick (cancel, an answer outside the list, an empty
// list) sends 0.
struct SessionPickCase {
    // Row label printed on failure.
    const char* name;
    QStringList offered;
    std::optional<int> answer;   // what the user picks (0-based), none: cancel
    // Little-endian 32-bit value the viewer must send back.
    uint32_t sent;
    bool asked;                  // the list is shown (an empty one is not)
};

class SessionPick : public ::testing::TestWithParam<SessionPickCase> {};

TEST_P(SessionPick, AsksThroughThePrompterAndSendsTheChoice)
{
    const SessionPickCase& pc = GetParam();
    // A count byte, then each name in a 128-byte NUL-padded field; a 128-character name fills its
    // field with no terminator.
    QByteArray names = u8(uint8_t(pc.offered.size()));
    for (const QString& n : pc.offered) {
        QByteArray field = n.toLatin1().left(128);
        names += field + QByteArray(128 - field.size(), '\0');
    }
    ScriptedServer s;
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(105)).expect(u8(105), "type")
        .send(names).expect(u32le(pc.sent), "choice").closeConnection();
    s.start();

    platform::ScriptedPrompter prompter;
    // The answer is 0-based and the viewer adds 1, so picking index 1 sends 2.
    prompter.answerChoice(pc.answer);
    SessionProbe c(LoopbackOptions(s.port()));
    Establish(c);
    ASSERT_TRUE(WaitFinished(s));
    EXPECT_TRUE(s.ok()) << pc.name << ": " << s.failure().toStdString();
    // An empty list still shows exactly one prompt, a message instead of a choice.
    ASSERT_EQ(prompter.prompts.size(), 1) << pc.name;
    if (pc.asked) {
        EXPECT_EQ(prompter.last().kind, platform::PromptKind::Choice) << pc.name;
        EXPECT_EQ(prompter.last().caption, QStringLiteral("Session Selector"));
        EXPECT_EQ(prompter.last().choices.size(), pc.offered.size()) << pc.name;
        for (int i = 0; i < pc.offered.size(); ++i)
            EXPECT_EQ(prompter.last().choices[i], pc.offered[i].left(128)) << pc.name;
    } else {
        EXPECT_EQ(prompter.last().kind, platform::PromptKind::Message) << pc.name;
        EXPECT_EQ(prompter.last().text, QStringLiteral("No Items in ListView"));
    }
}

// Index 5 with one name is out of range, so 0 goes back just as for a cancel.
INSTANTIATE_TEST_SUITE_P(Choices, SessionPick, ::testing::Values(
    SessionPickCase{"second", {"desk one", "desk two"}, 1, 2, true},
    SessionPickCase{"first", {"only"}, 0, 1, true},
    SessionPickCase{"cancelled", {"desk one", "desk two"}, std::nullopt, 0, true},
    SessionPickCase{"outside the list", {"desk one"}, 5, 0, true},
    SessionPickCase{"name filling its field", {QString(128, QLatin1Char('n'))}, 0, 1, true},
    SessionPickCase{"empty list", {}, 0, 0, false}));
