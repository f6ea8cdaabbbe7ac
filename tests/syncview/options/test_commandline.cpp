/*
 * Tests how VNCOptions reads a command line, using a table of rows. Each row gives a command line,
 * a check on the parsed record, the message texts the ScriptedPrompter must have collected (in
 * order), and the exit code the parser must have asked for. A parameterised suite parses each row
 * into a fresh record created with the NoFile tag. A ScriptedPrompter is made before each parse
 * and its recorded prompts are checked afterwards. Separate tests call the helpers directly:
 * message captions and icons, an empty line, argument joining, server-address parsing, scale
 * normalisation and quick-option presets.
 */
#include "syncview/options/VNCOptions.h"

#include "platform/ScriptedPrompter.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// One row of the table: name becomes the test-name suffix, and check runs its expectations against
// the parsed record.
struct CmdCase {
    const char* name;
    const char* cmdline;
    std::function<void(const VNCOptions&)> check;
    QStringList messages;          // message texts in order
    std::optional<int> exitCode;   // process asked to end
};

// gtest finds this overload by argument-dependent lookup and prints only the command line when a
// row fails, instead of a byte dump of the struct.
void PrintTo(const CmdCase& c, std::ostream* os) { *os << c.cmdline; }

// Built from UsageText, so expectations follow any change to the usage wording; the same text is
// expected for a bad target and for a bad proxy.
const QString kInvalidServer = VNCOptions::UsageText(QStringLiteral("Invalid VNC server specified."));

std::vector<CmdCase> cases()
{
    // Rows are independent; each is parsed on its own new record, so no row sees switches left
    // over from another.
    return {
        {"HostAndPort", "10.0.0.5:5900",
         [](const VNCOptions& o) {
             EXPECT_EQ(o.m_host_options, "10.0.0.5");
             // 5900 is kept as given, because a number of 100 or more after one colon is a port,
             // not a display number (see the ServerAddress table).
             EXPECT_EQ(o.m_port, 5900);
             EXPECT_TRUE(o.m_connectionSpecified);
             // a command line switches scaling on at 1/1
             EXPECT_TRUE(o.m_scaling);
             EXPECT_EQ(o.m_scale_num, 1);
             EXPECT_EQ(o.m_scale_den, 1);
         }, {}, {}},
        {"DisplayNumber", "10.0.0.5:1", [](const VNCOptions& o) { EXPECT_EQ(o.m_port, 5901); }, {}, {}},
        {"BareHost", "10.0.0.5",
         [](const VNCOptions& o) { EXPECT_EQ(o.m_host_options, "10.0.0.5"); EXPECT_EQ(o.m_port, 5900); }, {}, {}},
        {"HostUpperCasedDoubleColon", "myhost::99",
         [](const VNCOptions& o) { EXPECT_EQ(o.m_host_options, "MYHOST"); EXPECT_EQ(o.m_port, 99); }, {}, {}},
        {"UnknownSwitchIsTarget", "/frobnicate",
         [](const VNCOptions& o) {
             // An unrecognised switch is not an error: it becomes the target, upper-cased like
             // other hosts, with the default port 5900.
             EXPECT_EQ(o.m_host_options, "/FROBNICATE");
             EXPECT_EQ(o.m_port, 5900);
             EXPECT_TRUE(o.m_connectionSpecified);
         }, {}, {}},
        {"BadTarget", "host:abc", [](const VNCOptions& o) { EXPECT_FALSE(o.m_connectionSpecified); },
         {kInvalidServer}, 1},
        {"ScaleThreeQuarters", "/scale 3/4 host",
         [](const VNCOptions& o) {
             // 3/4 cannot be reduced and lies within the limits, so it is kept unchanged.
             EXPECT_TRUE(o.m_scaling);
             EXPECT_EQ(o.m_scale_num, 3);
             EXPECT_EQ(o.m_scale_den, 4);
         }, {}, {}},
        {"ScaleTooLarge", "/scale 500/100",
         [](const VNCOptions& o) {
             // 500/100 reduces to 5/1, above the largest accepted ratio of 4 (400/100 passes,
             // 401/100 fails in NormalizeScale), so scaling goes off at 1/1 and one message is
             // shown.
             EXPECT_FALSE(o.m_scaling);
             EXPECT_EQ(o.m_scale_num, 1);
             EXPECT_EQ(o.m_scale_den, 1);
         }, {"Invalid scale factor - resetting to normal scale"}, {}},
        {"ScaleReduced", "/scale 200/100",
         [](const VNCOptions& o) {
             // 200/100 is reduced by its common divisor to 2/1.
             EXPECT_TRUE(o.m_scaling);
             EXPECT_EQ(o.m_scale_num, 2);
             EXPECT_EQ(o.m_scale_den, 1);
         }, {}, {}},
        {"ScaleSingleNumber", "/scale 2",
         [](const VNCOptions& o) { EXPECT_EQ(o.m_scale_num, 2); EXPECT_EQ(o.m_scale_den, 1); }, {}, {}},
        {"ScaleGarbage", "/scale x2", [](const VNCOptions& o) { EXPECT_EQ(o.m_scale_num, 1); },
         {"Invalid scaling specified"}, {}},
        {"ScaleMissing", "/scale", [](const VNCOptions&) {}, {"No scaling factor specified"}, {}},
        {"TimeoutsCapped", "/fttimeout 90 /keepalive 70",
         [](const VNCOptions& o) {
             // Both values are clamped rather than refused: the timeout 90 becomes 60 and the
             // keep-alive 70 becomes 59, with no message.
             EXPECT_EQ(o.m_FTTimeout, 60);
             EXPECT_EQ(o.m_keepAliveInterval, 59);
         }, {}, {}},
        {"KeepAliveWithoutNumberNotConsumed", "/keepalive /viewonly",
         [](const VNCOptions& o) { EXPECT_EQ(o.m_keepAliveInterval, 5); EXPECT_TRUE(o.m_ViewOnly); }, {}, {}},
        {"EncodingCopyRectRefused", "/encoding copyrect",
         [](const VNCOptions& o) { EXPECT_EQ(o.m_PreferredEncoding, 16); }, {"Invalid encoding specified"}, {}},
        {"EncodingCaseInsensitive", "/ENCODING Tight",
         [](const VNCOptions& o) {
             // "Tight" is matched regardless of case to encoding 7, and that encoding is also
             // marked as in use.
             EXPECT_EQ(o.m_PreferredEncoding, 7);
             EXPECT_TRUE(o.m_UseEnc[7]);
         }, {}, {}},
        {"EncodingMissing", "/encoding", [](const VNCOptions&) {}, {"No encoding specified"}, {}},
        {"QuotedLogfileKeepsBlanks", "/logfile \"/tmp/my logs/view log.txt\" host",
         [](const VNCOptions& o) {
             // The quotes are removed and the blanks inside them are kept, so the whole path is
             // one argument; the host after it is still read and upper-cased.
             EXPECT_TRUE(o.m_logToFile);
             EXPECT_EQ(o.m_logFilename, "/tmp/my logs/view log.txt");
             EXPECT_EQ(o.m_host_options, "HOST");
         }, {}, {}},
        {"QuotedSwitchIsStillASwitch", "\"/viewonly\" host",
         [](const VNCOptions& o) { EXPECT_TRUE(o.m_ViewOnly); EXPECT_EQ(o.m_host_options, "HOST"); }, {}, {}},
        {"RunsOfBlanks", "host   -viewonly",
         [](const VNCOptions& o) { EXPECT_EQ(o.m_host_options, "HOST"); EXPECT_TRUE(o.m_ViewOnly); }, {}, {}},
        {"PasswordMissing", "/password", [](const VNCOptions& o) { EXPECT_TRUE(o.m_clearPassword.isEmpty()); },
         {"No password specified"}, {}},
        {"UserMissingIsSilent", "/user", [](const VNCOptions& o) { EXPECT_TRUE(o.m_cmdlUser.isEmpty()); }, {}, {}},
        {"UserAndPassword", "/user bob /password s3cret host",
         [](const VNCOptions& o) { EXPECT_EQ(o.m_cmdlUser, "bob"); EXPECT_EQ(o.m_clearPassword, "s3cret"); }, {}, {}},
        {"ReconnectCounterMissing", "/reconnectcounter", [](const VNCOptions&) {},
         {"You must specify a reconnect counter number"}, 1},
        {"AutoReconnectMissing", "/autoreconnect", [](const VNCOptions&) {},
         {"You must specify an autoreconnect delay (default is 10s)"}, 1},
        {"ReconnectValues", "/reconnectcounter 7 /autoreconnect 12",
         [](const VNCOptions& o) { EXPECT_EQ(o.m_reconnectcounter, 7); EXPECT_EQ(o.m_autoReconnect, 12); }, {}, {}},
        {"Help", "/?", [](const VNCOptions& o) { EXPECT_TRUE(o.m_NoStatus); }, {VNCOptions::UsageText({})}, 1},
        {"Register", "-register", [](const VNCOptions&) {}, {}, 0},
        {"ListenWithPort", "/listen 5600",
         [](const VNCOptions& o) { EXPECT_TRUE(o.m_listening); EXPECT_EQ(o.m_listenPort, 5600); }, {}, {}},
        {"ListenWithoutPort", "/listen /viewonly",
         [](const VNCOptions& o) {
             // With no number after /listen, the next switch is not consumed as a port: the
             // default 5500 applies and /viewonly still takes effect.
             EXPECT_TRUE(o.m_listening);
             EXPECT_EQ(o.m_listenPort, 5500);
             EXPECT_TRUE(o.m_ViewOnly);
         }, {}, {}},
        {"ListenBadPort", "/listen 99999", [](const VNCOptions& o) { EXPECT_EQ(o.m_listenPort, 5500); },
         {"Invalid listen port specified"}, {}},
        {"Emulate3TimeoutBad", "/emulate3timeout soon", [](const VNCOptions& o) { EXPECT_EQ(o.m_Emul3Timeout, 100); },
         {"Invalid timeout specified"}, {}},
        {"NumbersTaken", "/emulate3timeout 250 /emulate3fuzz 9 /delay 40 /loglevel 10 /throttlemouse 25",
         [](const VNCOptions& o) {
             // Each of these switches takes its following number as given.
             EXPECT_EQ(o.m_Emul3Timeout, 250);
             EXPECT_EQ(o.m_Emul3Fuzz, 9);
             EXPECT_EQ(o.m_delay, 40);
             EXPECT_EQ(o.m_logLevel, 10);
             EXPECT_EQ(o.m_throttleMouse, 25);
         }, {}, {}},
        {"CompressAndQuality", "/compresslevel 3 /quality x",
         [](const VNCOptions& o) {
             // A bad quality value leaves the quality at 6 and shows a message, but the valid
             // compress level before it is still applied.
             EXPECT_TRUE(o.m_useCompressLevel);
             EXPECT_EQ(o.m_compressLevel, 3);
             EXPECT_EQ(o.m_jpegQualityLevel, 6);
         }, {"Invalid image quality level specified"}, {}},
        {"ServerScaleOutOfRange", "/serverscale 12", [](const VNCOptions& o) { EXPECT_EQ(o.m_nServerScale, 1); }, {}, {}},
        {"ServerScaleTaken", "/serverscale 3", [](const VNCOptions& o) { EXPECT_EQ(o.m_nServerScale, 3); }, {}, {}},
        {"NoAuto", "/noauto",
         [](const VNCOptions& o) { EXPECT_FALSE(o.m_autoDetect); EXPECT_EQ(o.m_quickOption, 0); }, {}, {}},
        {"QuickOption", "/quickoption 4", [](const VNCOptions& o) { EXPECT_EQ(o.m_quickOption, 4); }, {}, {}},
        {"DsmPluginMissing", "/dsmplugin", [](const VNCOptions& o) { EXPECT_FALSE(o.m_fUseDSMPlugin); },
         {"No DSM plugin specified ('PluginName.dsm')"}, {}},
        {"DsmPlugin", "/dsmplugin xor.dsm",
         [](const VNCOptions& o) { EXPECT_TRUE(o.m_fUseDSMPlugin); EXPECT_EQ(o.m_szDSMPluginFilename, "xor.dsm"); }, {}, {}},
        {"ProxyAndTarget", "/proxy repeater:5500 ID:1234",
         [](const VNCOptions& o) {
             // The proxy is split at its colon, and the target "ID:1234" keeps 1234 as its port
             // because it is 100 or more.
             EXPECT_TRUE(o.m_fUseProxy);
             EXPECT_EQ(o.m_proxyhost, "repeater");
             EXPECT_EQ(o.m_proxyport, 5500);
             EXPECT_EQ(o.m_host_options, "ID");
             EXPECT_EQ(o.m_port, 1234);
         }, {}, {}},
        {"RepeaterListPicksByIdNumber", "id:1235 /proxy a::5501;b::5502",
         [](const VNCOptions& o) { EXPECT_EQ(o.m_proxyhost, "b"); EXPECT_EQ(o.m_proxyport, 5502); }, {}, {}},
        {"BadProxy", "/proxy bad:xx host", [](const VNCOptions&) {}, {kInvalidServer}, 1},
        {"ConfigMissingFile", "/config /nonexistent/dir/none.vnc",
         [](const VNCOptions& o) { EXPECT_FALSE(o.m_configSpecified); },
         {"Can't open specified config file for reading."}, 1},
        {"ColourSwitches", "/256colors /2greycolors", [](const VNCOptions& o) { EXPECT_EQ(o.m_Use8Bit, 6); }, {}, {}},
        {"CursorSwitches", "/noremotecursor /normalcursor",
         [](const VNCOptions& o) {
             // Neither switch cancels the other: both shape flags end up set, and the cursor mode
             // is 2.
             EXPECT_TRUE(o.m_ignoreShapeUpdates);
             EXPECT_TRUE(o.m_requestShapeUpdates);
             EXPECT_EQ(o.m_localCursor, 2);
         }, {}, {}},
        {"FlagsCaseInsensitive", "/VIEWONLY -NoToolbar /japkeyboard /noemulate3 /askexit /enablecache /requireencryption",
         [](const VNCOptions& o) {
             // Switch names match regardless of case and with either a "/" or a "-" prefix.
             EXPECT_TRUE(o.m_ViewOnly);
             EXPECT_FALSE(o.m_ShowToolbar);
             EXPECT_TRUE(o.m_JapKeyboard);
             EXPECT_FALSE(o.m_Emul3Buttons);
             EXPECT_TRUE(o.m_Exitcheck);
             EXPECT_TRUE(o.m_fEnableCache);
             EXPECT_TRUE(o.m_fRequireEncryption);
         }, {}, {}},
    };
}

class CommandLine : public ::testing::TestWithParam<CmdCase> {};

// The prompter is created before parsing, so every message raised during ParseCommandLine is
// recorded for the comparison below.
TEST_P(CommandLine, Parses)
{
    const CmdCase& c = GetParam();
    platform::ScriptedPrompter prompter;
    VNCOptions o{VNCOptions::NoFile{}};
    o.ParseCommandLine(QString::fromUtf8(c.cmdline));
    c.check(o);
    // The comparison is of the whole list in order, so an extra, missing or reordered message
    // fails the row.
    EXPECT_EQ(prompter.texts(), c.messages);
    // The comparison is on the optional itself, so the Register row's 0 (exit requested) is
    // distinct from an empty value (no exit requested).
    EXPECT_EQ(o.m_exitCode, c.exitCode);
}

// Test names come from each row's name field, so names must be unique and contain only letters,
// digits or underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

// A switch missing its value gets an "Argument error" box with the error icon. A bad target gets
// the info caption, with the usage text after a CRLF line break.
TEST(CommandLineMessages, ArgumentErrorsUseTheirBox)
{
    platform::ScriptedPrompter prompter;
    VNCOptions o{VNCOptions::NoFile{}};
    o.ParseCommandLine("/loglevel");
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, "Argument error");
    EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Error);

    // Only the recorded prompts are cleared; the same record is parsed again, so the single prompt
    // counted next comes from the second line alone.
    prompter.clear();
    o.ParseCommandLine("host:xyz");
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, "Lumaview info");
    EXPECT_TRUE(prompter.last().text.startsWith("Invalid VNC server specified.\r\nUsage includes:\r\n  syncview [/8bit]"));
}

// Unlike a non-empty line, which sets scaling to 1/1 (HostAndPort), an empty line leaves scaling
// off and the numerator at 100.
TEST(CommandLineEmpty, LeavesRecordUnchanged)
{
    platform::ScriptedPrompter prompter;
    VNCOptions o{VNCOptions::NoFile{}};
    o.ParseCommandLine("");
    EXPECT_FALSE(o.m_scaling);
    EXPECT_EQ(o.m_scale_num, 100);
    EXPECT_FALSE(o.m_connectionSpecified);
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

TEST(CommandLineJoin, ArgvRoundTripsThroughTheParser)
{
    platform::ScriptedPrompter prompter;
    VNCOptions o{VNCOptions::NoFile{}};
    // The joined string must keep the blank in the path and the empty password as separate
    // arguments. Otherwise the parser would split the path, or report "No password specified" as
    // in the PasswordMissing row.
    o.ParseCommandLine(VNCOptions::JoinArguments({"/logfile", "/tmp/a b.log", "/password", "", "h:2"}));
    EXPECT_EQ(o.m_logFilename, "/tmp/a b.log");
    EXPECT_TRUE(o.m_clearPassword.isEmpty());
    // "h:2" is display number 2, so the port is 5900 + 2 = 5902.
    EXPECT_EQ(o.m_port, 5902);
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

// Below 100, a number after one colon is a display number added to 5900 (1 gives 5901, 99 gives
// 5999); from 100 up it is the port itself. After a double colon it is always the port, so
// "host::5" gives 5. An empty, non-numeric, negative or over-65535 port, an empty host or an empty
// text is refused.
TEST(ServerAddress, Cases)
{
    struct Case { const char* text; bool ok; const char* host; int port; };
    const Case cases[] = {
        {"host", true, "host", 5900},          {"host:1", true, "host", 5901},
        {"host:99", true, "host", 5999},       {"host:100", true, "host", 100},
        {"host:5900", true, "host", 5900},     {"host:20000", true, "host", 20000},
        {"host::99", true, "host", 99},        {"host::5", true, "host", 5},
        {"host:", false, "", 0},               {"host:abc", false, "", 0},
        {"host:-1", false, "", 0},             {"host:70000", false, "", 0},
        {":5900", false, "", 0},               {"", false, "", 0},
    };
    for (const Case& c : cases) {
        const auto a = VNCOptions::ParseServerAddress(QString::fromLatin1(c.text));
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a->host, c.host) << c.text;
            EXPECT_EQ(a->port, c.port) << c.text;
        }
    }
    // The host length limit falls between these two: 250 characters are accepted and 251 are
    // refused.
    EXPECT_TRUE(VNCOptions::ParseServerAddress(QString(250, 'h')).has_value());
    EXPECT_FALSE(VNCOptions::ParseServerAddress(QString(251, 'h')).has_value());
}

// NormalizeScale reduces the fraction by its common divisor, so 6/4 becomes 3/2. Ratios above 4,
// below 1/100 (1/101) or with a numerator of zero or less reset to 1/1 with scaling off and one
// warning. Server scales 0 and 10 become 1, while 2 is kept.
TEST(NormalizeScale, Cases)
{
    struct Case { int num, den, server; int outNum, outDen, outServer; bool scaling; bool warned; };
    const Case cases[] = {
        {3, 4, 1, 3, 4, 1, true, false},   {200, 100, 1, 2, 1, 1, true, false},
        {400, 100, 2, 4, 1, 2, true, false}, {401, 100, 1, 1, 1, 1, false, true},
        {1, 101, 1, 1, 1, 1, false, true},  {0, 4, 1, 1, 1, 1, false, true},
        {-3, 4, 1, 1, 1, 1, false, true},   {50, 100, 10, 1, 2, 1, true, false},
        {6, 4, 0, 3, 2, 1, true, false},
    };
    for (const Case& c : cases) {
        platform::ScriptedPrompter prompter;
        VNCOptions o{VNCOptions::NoFile{}};
        // Scaling is switched on first, so rows that end with it off prove that NormalizeScale
        // turned it off.
        o.m_scaling = true;
        o.m_scale_num = c.num;
        o.m_scale_den = c.den;
        o.m_nServerScale = c.server;
        o.NormalizeScale();
        EXPECT_EQ(o.m_scale_num, c.outNum) << c.num << "/" << c.den;
        EXPECT_EQ(o.m_scale_den, c.outDen) << c.num << "/" << c.den;
        EXPECT_EQ(o.m_nServerScale, c.outServer) << c.num << "/" << c.den;
        EXPECT_EQ(o.m_scaling, c.scaling) << c.num << "/" << c.den;
        ASSERT_EQ(prompter.prompts.size(), c.warned ? 1 : 0) << c.num << "/" << c.den;
        if (c.warned) {
            EXPECT_EQ(prompter.last().caption, "Argument error");
            EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Warning);
        }
    }
}

TEST(QuickOption, Presets)
{
    // Shows, for each preset, the encoding, colour depth, cache and auto-select values that
    // ApplyQuickOption must set.
    struct Case { int preset; int enc; int colour; bool cache; bool autoSel; };
    const Case cases[] = {
        {1, 16, 0, true, true}, {2, 5, 0, false, false}, {3, 16, 1, false, false},
        {4, 16, 2, true, false}, {5, 16, 3, true, false}, {7, 9, 0, false, false},
    };
    for (const Case& c : cases) {
        VNCOptions o{VNCOptions::NoFile{}};
        o.m_PreferredEncoding = 6;
        o.m_Use8Bit = 5;
        // Cache and auto-select start as the opposite of the expected result, and encoding 6 and
        // colour 5 match no preset, so every expectation proves a write.
        o.m_fEnableCache = !c.cache;
        o.m_autoDetect = !c.autoSel;
        o.m_quickOption = c.preset;
        o.ApplyQuickOption();
        EXPECT_EQ(o.m_PreferredEncoding, c.enc) << c.preset;
        EXPECT_EQ(o.m_Use8Bit, c.colour) << c.preset;
        EXPECT_EQ(o.m_fEnableCache, c.cache) << c.preset;
        EXPECT_EQ(o.m_autoDetect, c.autoSel) << c.preset;
        // JPEG compression is off only for preset 5; preset 7 alone clears encoding 1 and shape
        // requests and ignores shape updates instead.
        EXPECT_EQ(o.m_enableJpegCompression, c.preset != 5) << c.preset;
        EXPECT_EQ(o.m_UseEnc[1], c.preset != 7) << c.preset;
        EXPECT_EQ(o.m_requestShapeUpdates, c.preset != 7) << c.preset;
        EXPECT_EQ(o.m_ignoreShapeUpdates, c.preset == 7) << c.preset;
    }
    // Values outside the listed presets leave the encoding and colour fields exactly as they were.
    for (int other : {0, 6, 8, 42}) {
        VNCOptions o{VNCOptions::NoFile{}};
        o.m_PreferredEncoding = 6;
        o.m_Use8Bit = 5;
        o.m_quickOption = other;
        o.ApplyQuickOption();
        EXPECT_EQ(o.m_PreferredEncoding, 6) << other;
        EXPECT_EQ(o.m_Use8Bit, 5) << other;
    }
}
