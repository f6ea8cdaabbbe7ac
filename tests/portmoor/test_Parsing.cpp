// What the port client reads from its peers and settings: discovery answers,
// cloud directory replies, host key fingerprints, ports and host names, and
// the addresses the call layer posts to in each mode.
#include "platform/IniFile.h"
#include "platform/Sockets.h"
#include "portmoor/BoxUnit.h"
#include "portmoor/GetCloudPortUnit.h"
#include "portmoor/PortServices.h"
#include "portmoor/TunnelUnit.h"
#include "platform/ScriptedPrompter.h"

#include <QFile>

#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Checks the port client's parsing and settings helpers against tables of inputs, each case named
// so that a failure reports which one it was. Parameterised suites pass discovery datagrams and
// directory replies through ParseBoxReply and SplitDirectoryReply. Plain tests cover host key
// fingerprints, port and host validation, free local ports, call addresses by mode, the
// refused-connection counter that replaces a tunnel, settings defaults with environment overrides,
// and CA file loading. The call-layer tests replace the flavour's StartTunnel and CanConnect with
// lambdas, so no tunnel program runs. The settings test unsets the variables it sets, so later
// code sees the defaults.
struct BoxReplyCase {
    const char* name;
    QByteArray datagram;
    std::optional<QString> id;
};

class PortBoxReply : public ::testing::TestWithParam<BoxReplyCase> {};

TEST_P(PortBoxReply, YieldsTheDeviceIdOrNothing)
{
    // An empty QString and std::nullopt are different results here: a tag pair with nothing
    // between the tags still counts as an answer, while a missing or misplaced tag means no answer
    // at all.
    EXPECT_EQ(ParseBoxReply(GetParam().datagram), GetParam().id);
}

// Only the first 1024 bytes, up to the first NUL, are searched. beyond_1024_bytes has its tag at
// byte 1020 and its closing tag ending at byte 1036, so it yields nothing. huge_id has 7 + 1000 +
// 8 = 1015 bytes, so it fits. cut_at_nul stops after "<boxid>ZT", which leaves no closing tag. A
// NUL after a complete pair does not matter. Each case name becomes the test's suffix through the
// lambda below.
INSTANTIATE_TEST_SUITE_P(
    PortDiscovery, PortBoxReply,
    ::testing::Values(
        BoxReplyCase{"plain", "<boxid>ZT0001</boxid>", QStringLiteral("ZT0001")},
        BoxReplyCase{"line_break_after", "<boxid>ZT0001</boxid>\r\n", QStringLiteral("ZT0001")},
        BoxReplyCase{"inside_other_xml", "<box><boxid>AB-9</boxid><type>x</type></box>", QStringLiteral("AB-9")},
        BoxReplyCase{"first_pair_only", "<boxid>A</boxid><boxid>B</boxid>", QStringLiteral("A")},
        BoxReplyCase{"empty_id", "<boxid></boxid>", QString()},
        BoxReplyCase{"no_closing_tag", "<boxid>ZT0001", std::nullopt},
        BoxReplyCase{"closing_before_opening", "</boxid>x<boxid>", std::nullopt},
        BoxReplyCase{"no_tags", "<discoverybox/>", std::nullopt},
        BoxReplyCase{"empty", "", std::nullopt},
        BoxReplyCase{"cut_at_nul", QByteArray("<boxid>ZT", 9) + '\0' + "01</boxid>", std::nullopt},
        BoxReplyCase{"nul_after_id", QByteArray("<boxid>ZT01</boxid>") + '\0' + "<boxid>x", QStringLiteral("ZT01")},
        BoxReplyCase{"beyond_1024_bytes", QByteArray(1020, ' ') + "<boxid>Z</boxid>", std::nullopt},
        BoxReplyCase{"huge_id", "<boxid>" + QByteArray(1000, 'A') + "</boxid>", QString(1000, QLatin1Char('A'))}),
    [](const auto& info) { return std::string(info.param.name); });

struct DirectoryCase {
    const char* name;
    QString reply;
    QStringList fields;
};

class PortDirectoryReply : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(PortDirectoryReply, SplitsAtEveryColon)
{
    EXPECT_EQ(SplitDirectoryReply(GetParam().reply), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    PortCloud, PortDirectoryReply,
    ::testing::Values(
        DirectoryCase{"four_fields", "cloud1:x:10.0.0.5:1", {"cloud1", "x", "10.0.0.5", "1"}},
        DirectoryCase{"empty_fields_kept", "cloud1::10.0.0.5:0", {"cloud1", "", "10.0.0.5", "0"}},
        DirectoryCase{"trailing_colon_dropped", "cloud1:x:10.0.0.5:", {"cloud1", "x", "10.0.0.5"}},
        DirectoryCase{"three_fields", "a:b:c", {"a", "b", "c"}},
        DirectoryCase{"one_field", "nothing", {"nothing"}},
        DirectoryCase{"empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortCloudDirectory, UnusableRepliesEndTheLoginWithAMessage)
{
    // Each reply comes from a one-shot HTTPS-less peer: the post fails, which
    // is the "cannot reach the cloud" case; the split table above covers the
    // field rules. Here: a directory host that refuses connections.
    QTcpServer closed;
    // Listening on port 0 lets the system pick a free port. Closing it at once leaves a loopback
    // port that refuses connections, which stands for an unreachable directory host.
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    TCloudServices cloud;
    cloud.directoryHost = QStringLiteral("127.0.0.1:%1").arg(port);
    platform::ScriptedPrompter prompter;
    // The prompter must exist before QueryBox so that it records the error. Exactly one box is
    // expected, with the cannot-reach-the-cloud text and the error caption.
    const TBoxLocation loc = QueryBox(cloud, QStringLiteral("ZT0001"), nullptr);
    EXPECT_EQ(loc.outcome, TBoxLocation::Failed);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().text, QStringLiteral("出错: 不能连接云服务。"));
    EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
}

TEST(PortHostKey, FingerprintFromTheTunnelProgramsOutput)
{
    const QByteArray unknown =
        "The host key is not cached for this server:\n  127.0.0.1 (port 8022)\n"
        "The server's ssh-ed25519 key fingerprint is:\n"
        "  ssh-ed25519 255 SHA256:gBN1Wl+oQVeiM2z16q4Atq1iK+7upRi4EMPVzDbDF60\nConnection abandoned.\n";
    // The fingerprint is the SHA256 token from the tunnel program's report of an uncached key.
    // Output without such a token, a token too short to be one, or a 100000-byte buffer with none
    // all give an empty string.
    EXPECT_EQ(ParseHostKeyFingerprint(unknown), QStringLiteral("SHA256:gBN1Wl+oQVeiM2z16q4Atq1iK+7upRi4EMPVzDbDF60"));
    EXPECT_EQ(ParseHostKeyFingerprint("FATAL ERROR: Network error: Connection refused\n"), QString());
    EXPECT_EQ(ParseHostKeyFingerprint("SHA256:short"), QString());
    EXPECT_EQ(ParseHostKeyFingerprint(QByteArray(100000, 'x')), QString());
}

TEST(PortTunnelArguments, PortsAndHostsThatCouldChangeTheCommandAreRefused)
{
    // PortNumber returns the port only for plain decimal digits from 1 to 65535, and 0 for
    // anything else: zero, 65536, a sign, surrounding spaces, trailing letters, or a value beyond
    // int range.
    const struct { const char* text; int port; } ports[] = {
        {"443", 443}, {"1", 1}, {"65535", 65535}, {"0", 0}, {"65536", 0}, {"-1", 0}, {" 80", 0},
        {"80 ", 0}, {"8x", 0}, {"", 0}, {"999999999999", 0}, {"+80", 0}};
    for (const auto& c : ports)
        EXPECT_EQ(PortNumber(QString::fromLatin1(c.text)), c.port) << c.text;

    // Host names become arguments of the tunnel command. Names that start with a dash, hold
    // whitespace, a newline, shell or path characters, or are empty are refused. The colon-holding
    // "::1" passes, while "x:y:z:w" does not.
    for (const char* ok : {"127.0.0.1", "cloud.zantro.com", "box-1", "::1", "a"})
        EXPECT_TRUE(ValidHostName(QString::fromLatin1(ok))) << ok;
    for (const char* bad : {"", "-oProxyCommand=sh", "a b", "host;rm", "host\nx", "x:y:z:w", "a/b", "$(id)", "-"})
        EXPECT_FALSE(ValidHostName(QString::fromLatin1(bad))) << bad;
}

TEST(PortLocalPorts, FreePortsAreInRangeAndAHeldPortIsNotFree)
{
    // Twenty draws check that FindFreeLocalPort stays between 10000 and 59999.
    for (int i = 0; i < 20; ++i) {
        const int p = FindFreeLocalPort();
        EXPECT_GE(p, 10000);
        EXPECT_LT(p, 60000);
    }
    QTcpServer held;
    ASSERT_TRUE(held.listen(QHostAddress::LocalHost, 0));
    // A port held by a listening server and text that is not a number are both reported as not
    // free.
    EXPECT_FALSE(IsLocalPortFree(QString::number(held.serverPort())));
    EXPECT_FALSE(IsLocalPortFree(QStringLiteral("abc")));
    EXPECT_TRUE(IsLocalPortFree(QString::number(FindFreeLocalPort())));
}

TEST(PortCallLayer, ScriptAddressAndWebHostFollowTheMode)
{
    TTlsTrust trust;
    TVoltariServices s(std::make_unique<PortFlavour>(trust));
    PortFlavour& p = PortOf(s);
    // Outside proxy mode the configured host, with its port, goes straight into the script address
    // and the web host.
    s.setHost(QStringLiteral("box.example:8443"));
    EXPECT_EQ(p.scriptAddress(s, QStringLiteral("get_computers")).toString(),
              QStringLiteral("https://box.example:8443/vt.php?method=get_computers"));
    EXPECT_EQ(WebHost(s), QStringLiteral("https://box.example:8443"));
    s.setHost(QStringLiteral("127.0.0.1"));
    s.setIsProxy(true);
    p.Port = QStringLiteral("23456");
    EXPECT_EQ(p.scriptAddress(s, QStringLiteral("login")).toString(),
              QStringLiteral("https://127.0.0.1:23456/vt.php?method=login"));
    EXPECT_EQ(WebHost(s), QStringLiteral("https://127.0.0.1:23456"));
    // None of these codes passes through in this flavour, not even the empty one.
    for (const char* code : {"1003", "9001", "7", ""})
        EXPECT_FALSE(p.passesThrough(QString::fromLatin1(code))) << code;
    EXPECT_EQ(p.errorTextMember(), QStringLiteral("data"));
}

TEST(PortCallLayer, RefusedTunnelIsReplacedAfterThreeFailures)
{
    TTlsTrust trust;
    TVoltariServices s(std::make_unique<PortFlavour>(trust));
    PortFlavour& p = PortOf(s);
    QStringList started;
    int nextPort = 0;
    // The stub records each start as host|port|server and returns nextPort as the local port; 0
    // means the tunnel could not be opened.
    p.StartTunnel = [&](const QString& h, const QString& port, const QString& server) {
        started << h + QLatin1Char('|') + port + QLatin1Char('|') + server;
        return nextPort;
    };
    // A CanConnect that always fails makes the current tunnel look dead, so only the refusal count
    // decides whether a new tunnel is started.
    p.CanConnect = [](const QString&, const QString&) { return false; };
    p.BoxCloudIP = QStringLiteral("10.1.1.1");
    p.BoxCloudServer = QStringLiteral("cloud1");
    p.Port = QStringLiteral("1");
    s.setIsProxy(true);
    s.ExceptionShow = false;

    // Each "Connection refused" failure raises error10061Count by one; any other failure text
    // leaves it unchanged.
    for (int i = 0; i < 3; ++i)
        p.afterStatusFailure(s, QStringLiteral("Connection refused"));
    EXPECT_EQ(s.error10061Count, 3);
    p.afterStatusFailure(s, QStringLiteral("Host not found"));   // not a refusal
    EXPECT_EQ(s.error10061Count, 3);

    // No tunnel can be opened: the call ends without a result or a message.
    platform::ScriptedPrompter prompter;
    // With three refusals counted, the call tries one new tunnel to BoxCloudIP on port 443 via
    // BoxCloudServer. The stub returns 0, so the call fails, and with ExceptionShow off it shows
    // nothing.
    EXPECT_FALSE(s.Call(QStringLiteral("get_computers"), {QStringLiteral("session_id=x")}));
    EXPECT_TRUE(prompter.prompts.isEmpty());
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started[0], QStringLiteral("10.1.1.1|443|cloud1"));

    // Once the stub returns 23457, beforeCall takes that as the new Port and resets the counter to
    // 0. This start is the second entry in started.
    nextPort = 23457;
    EXPECT_TRUE(p.beforeCall(s));
    EXPECT_EQ(p.Port, QStringLiteral("23457"));
    EXPECT_EQ(s.error10061Count, 0);

    // Port-forward mode never opens tunnels.
    s.error10061Count = 5;
    // Even with the count at 5, port-forward mode starts nothing, so started stays at two entries.
    p.IsPortForward = true;
    EXPECT_TRUE(p.beforeCall(s));
    EXPECT_EQ(started.size(), 2);
}

TEST(PortSettings, DefaultsAndDiscoveryTarget)
{
    QTemporaryDir dir;
    qunsetenv("ZANTRO_DISCOVERY");
    qunsetenv("ZANTRO_CA_FILE");
    // A new file in a temporary directory holds no keys, so Load shows the built-in defaults.
    platform::IniFile ini(dir.filePath(QStringLiteral("zantro.ini")));
    TPortSettings s;
    s.Load(ini);
    EXPECT_EQ(s.SSHTimeoutCounter, 5);
    EXPECT_EQ(s.SSHPort, QStringLiteral("8022"));
    EXPECT_EQ(s.SSHUser, QStringLiteral("client"));
    EXPECT_EQ(s.SSHKeyFile, QStringLiteral("client.ppk"));
    EXPECT_TRUE(s.SSHHostKey.isEmpty());
    EXPECT_EQ(s.DiscoveryAddress, QStringLiteral("255.255.255.255"));
    EXPECT_EQ(s.DiscoveryPort, 60889);
    EXPECT_EQ(s.BoxServicePort, QStringLiteral("443"));

    const struct { const char* target; const char* address; int port; } cases[] = {
        {"127.0.0.1:40000", "127.0.0.1", 40000}, {"127.0.0.2", "127.0.0.2", 60889},
        {"127.0.0.1:notaport", "127.0.0.1", 60889}, {"127.0.0.1:70000", "127.0.0.1", 60889}};
    // The environment fills what the file does not say; the file wins.
    qputenv("ZANTRO_SSH_USER", "demo");
    qputenv("ZANTRO_CLOUD_SERVICE_PORT", "8443");
    qputenv("ZANTRO_DISCOVERY", "127.0.0.9:1234");
    TPortSettings e;
    e.Load(ini);
    EXPECT_EQ(e.SSHUser, QStringLiteral("demo"));
    EXPECT_EQ(e.CloudServicePort, 8443);
    EXPECT_EQ(e.DiscoveryAddress, QStringLiteral("127.0.0.9"));
    EXPECT_EQ(e.DiscoveryPort, 1234);
    // Once the file holds SSHUser, reloading the same object takes the file's value over the
    // environment's "demo".
    ini.writeString(QStringLiteral("system"), QStringLiteral("SSHUser"), QStringLiteral("fromfile"));
    e.Load(ini);
    EXPECT_EQ(e.SSHUser, QStringLiteral("fromfile"));
    // The three variables are unset so they cannot affect the target cases below or later tests.
    for (const char* env : {"ZANTRO_SSH_USER", "ZANTRO_CLOUD_SERVICE_PORT", "ZANTRO_DISCOVERY"})
        qunsetenv(env);

    // The address before the colon is always kept. A target without a valid port keeps the default
    // 60889: no colon, a non-number, and 70000 (above 65535) all fall back to it.
    for (const auto& c : cases) {
        ini.writeString(QStringLiteral("system"), QStringLiteral("DiscoveryTarget"), QString::fromLatin1(c.target));
        TPortSettings t;
        t.Load(ini);
        EXPECT_EQ(t.DiscoveryAddress, QString::fromLatin1(c.address)) << c.target;
        EXPECT_EQ(t.DiscoveryPort, c.port) << c.target;
    }
}

TEST(PortTls, AFileWithoutCertificateIsReported)
{
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("bad.pem")));
    f.open(QIODevice::WriteOnly);
    f.write("not a certificate");
    f.close();
    TTlsTrust t;
    // A file without a certificate and a missing file both fail. An empty path succeeds and leaves
    // peer verification at Qt's default mode.
    EXPECT_FALSE(t.SetTrustedCAFile(f.fileName()));
    EXPECT_FALSE(t.SetTrustedCAFile(dir.filePath(QStringLiteral("missing.pem"))));
    EXPECT_TRUE(t.SetTrustedCAFile(QString()));
    EXPECT_EQ(t.Configuration().peerVerifyMode(), QSslConfiguration::defaultConfiguration().peerVerifyMode());
}

} // namespace
