/*
 * Holds every viewer setting and fills it from built-in defaults, the options file located by
 * OptionsFilePath, and then the command line. ParseCommandLine tokenizes the line and walks it
 * switch by switch. A /config file is read on top of what is set so far, and a bare token names
 * the server. ReadOptionsFile's range checks, NormalizeScale and ResolveProxy keep values in
 * range. Connection files (.vnc) hold a [connection] section with host, port, proxy and an
 * optional hex password next to the same [options] section the options file has.
 */
#include "syncview/options/VNCOptions.h"

#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/Prompter.h"
#include "syncview/options/vncauth.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <numeric>

namespace {

// INI section names: [options] for settings, [connection] for the server and the clipboard
// preferences.
const QString kOptions = QStringLiteral("options");
const QString kConnection = QStringLiteral("connection");
const QString kArgError = QStringLiteral("Argument error");
const QString kVncFilter = QStringLiteral("VNC files (*.vnc)");
// Optional override of the password-storage key (16 hex digits) in [options].
const QString kPasswordKey = QStringLiteral("PasswordKey");

// Whole text is a decimal number (optional sign); false otherwise.
bool readNumber(const QString& text, int& out)
{
    bool ok = false;
    // toInt rejects trailing text and values out of int range: "42" gives 42, while "42s" and ""
    // give false with out left as it was.
    const int v = text.toInt(&ok, 10);
    if (ok)
        out = v;
    return ok;
}

// Leading decimal digits, as "starts with a digit" switches take them.
int leadingNumber(const QString& text)
{
    // Stops at the first non-digit, so "30s" gives 30 and "s30" gives 0. A value past INT_MAX
    // saturates: "99999999999" gives 2147483647 instead of wrapping.
    qint64 v = 0;
    for (QChar c : text) {
        if (!c.isDigit())
            break;
        v = v * 10 + c.digitValue();
        if (v > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
    }
    return static_cast<int>(v);
}

// Only an ASCII digit counts, so "5500" is taken as a switch value while a host name or the next
// switch is not.
bool startsWithDigit(const QString& t) { return !t.isEmpty() && t.at(0).isDigit() && t.at(0).unicode() < 128; }

struct Token {
    QString text;
    // Marks a token that came from quotes, so an empty "" survives the final filter as an empty
    // value.
    bool quoted = false;
};

// Blanks separate tokens, a double quote groups up to the next one.
QList<Token> tokenize(const QString& cmd)
{
    QList<Token> out;
    Token cur;
    bool inQuote = false;
    bool pending = false;   // a token has started
    for (QChar c : cmd) {
        // Inside quotes every character, blanks included, belongs to the token, and the closing
        // quote ends it: '"a b"c' gives "a b" and "c".
        if (inQuote) {
            if (c == u'"') {
                inQuote = false;
                out.append(cur);
                cur = {};
                pending = false;
            } else {
                cur.text += c;
            }
        } else if (c == u'"') {
            // A quote inside a word ends the word: 'x"y z"' gives "x" and "y z".
            if (pending && !cur.text.isEmpty())
                out.append(cur);
            cur = {};
            cur.quoted = true;
            inQuote = true;
            pending = true;
        } else if (c == u' ' || c == u'\t') {
            if (pending)
                out.append(cur);
            cur = {};
            pending = false;
        } else {
            cur.text += c;
            pending = true;
        }
    }
    // An unterminated quote still yields its text: '/config "my file' gives "/config" and "my
    // file".
    if (pending)
        out.append(cur);
    // Runs of blanks would give empty tokens; only a quoted "" is a real (empty) value.
    QList<Token> kept;
    for (const Token& t : out)
        if (!t.text.isEmpty() || t.quoted)
            kept.append(t);
    return kept;
}

} // namespace

VNCOptions::VNCOptions()
{
    // Defaults come first, because every file read uses the current value as its fallback and
    // absent keys keep the defaults.
    SetDefaults();
    const QString path = OptionsFilePath();
    ReadOptionsFile(path);
    // The storage key is a setting of the options file; the built-in value otherwise.
    platform::IniFile ini(path);
    const QString key = ini.readString(kOptions, kPasswordKey);
    // When FromHex cannot read the text, the built-in storage key stays in effect.
    if (auto k = vncauth::FromHex(key))
        vncauth::SetStorageKey(*k);
}

VNCOptions::VNCOptions(NoFile)
{
    // Pure defaults: neither the options file nor the storage key is touched.
    SetDefaults();
}

VNCOptions::~VNCOptions() = default;

void VNCOptions::SetDefaults()
{
    m_listening = false;
    m_listenPort = 5500;
    m_connectionSpecified = false;
    m_configSpecified = false;
    m_configFilename.clear();
    m_cmdlUser.clear();
    m_clearPassword.clear();
    m_quickOption = QUICK_AUTO;
    m_restricted = false;
    m_ViewOnly = false;
    m_NoStatus = false;
    m_NoHotKeys = false;
    m_FullScreen = false;
    m_Directx = false;
    m_ShowToolbar = true;
    m_autoDetect = true;
    m_Use8Bit = COLOR_FULL;
    m_PreferredEncoding = rfbEncodingZRLE;
    m_SwapMouse = false;
    m_Emul3Buttons = true;
    m_JapKeyboard = false;
    m_Emul3Timeout = 100;
    m_Emul3Fuzz = 4;
    m_throttleMouse = 0;
    m_scaling = false;
    m_fAutoScaling = false;
    m_scale_num = 100;
    m_scale_den = 100;
    m_Shared = true;
    m_DeiconifyOnBell = false;
    m_DisableClipboard = false;
    m_localCursor = DOTCURSOR;
    m_useCompressLevel = true;
    m_compressLevel = 6;
    m_enableJpegCompression = true;
    m_jpegQualityLevel = 6;
    m_requestShapeUpdates = true;
    m_ignoreShapeUpdates = false;
    m_nServerScale = 1;
    m_menuKey = QStringLiteral("F8");
    m_reconnectcounter = 3;
    m_fEnableCache = false;
    m_fUseDSMPlugin = false;
    m_szDSMPluginFilename.clear();
    m_oldplugin = false;
    // Every encoding index up to LASTENCODING is enabled except 3 and 11 to 15.
    for (int i = 0; i <= LASTENCODING; ++i)
        m_UseEnc[i] = !(i == 3 || (i >= 11 && i <= 15));
    m_fUseProxy = false;
    m_selectedScreen = 1;
    m_autoReconnect = 3;
    m_Exitcheck = false;
    m_FTTimeout = 30;
    m_keepAliveInterval = 5;
    m_socketKeepAliveTimeout = 10000;
    m_fAutoAcceptIncoming = false;
    m_fAutoAcceptNoDSM = false;
    m_fRequireEncryption = false;
    m_preemptiveUpdates = false;
    m_host_options.clear();
    // -1 marks a port not yet given, for the server and the proxy alike; ResolveProxy treats a
    // negative server port as 0.
    m_port = -1;
    m_proxyhost.clear();
    m_proxyport = -1;
    m_proxyText.clear();
    m_logLevel = 0;
    m_logToFile = false;
    m_logFilename.clear();
    m_logToConsole = false;
    m_delay = 0;
    // An empty exit code means keep going; any value, even 0, stops parsing and makes main return
    // it.
    m_exitCode.reset();
}

// --- options file ---------------------------------------------------------------

QString VNCOptions::OptionsFilePath()
{
    // Opening for read and write both tests access and creates the file when it is missing.
    auto usable = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadWrite);   // creates it when missing
    };
    // A file beside the program is used only when it is already there
    // (portable use): the program folder is the installation folder and
    // nothing is created in it at run time.
    QString path = platform::programDir() + QStringLiteral("/options.vnc");
    // The existence test comes first, so nothing is created in the program folder.
    if (QFileInfo::exists(path) && usable(path))
        return path;
    const QString data = platform::localAppDataPath();
    if (!data.isEmpty()) {
        const QString dir = data + QStringLiteral("/Lumaview");
        QDir().mkpath(dir);
        path = dir + QStringLiteral("/options.vnc");
        if (usable(path))
            return path;
    }
    // TEMP takes precedence over the platform temporary folder. This last choice is returned
    // without being tested, and a trailing slash is dropped so the join does not double it.
    QString temp = qEnvironmentVariable("TEMP");
    if (temp.isEmpty())
        temp = platform::tempDir();
    if (temp.endsWith(u'/'))
        temp.chop(1);
    return temp + QStringLiteral("/options.vnc");
}

void VNCOptions::ReadOptionsFile(const QString& path)
{
    platform::IniFile ini(path);
    // Each read passes the current value as its default, so a missing key leaves the member
    // unchanged and a /config file overrides only the keys it holds. Booleans are stored as
    // integers, any nonzero value meaning true.
    auto rdInt = [&](const char* key, int& v) { v = ini.readInteger(kOptions, QString::fromLatin1(key), v); };
    auto rdBool = [&](const char* key, bool& v) { v = ini.readInteger(kOptions, QString::fromLatin1(key), v ? 1 : 0) != 0; };

    // Keys run from "use_encoding_0" to "use_encoding_<LASTENCODING>".
    for (int i = 0; i <= LASTENCODING; ++i) {
        bool b = m_UseEnc[i];
        rdBool(QStringLiteral("use_encoding_%1").arg(i).toLatin1().constData(), b);
        m_UseEnc[i] = b;
    }
    rdInt("preferred_encoding", m_PreferredEncoding);
    rdBool("restricted", m_restricted);
    rdBool("viewonly", m_ViewOnly);
    rdBool("nostatus", m_NoStatus);
    rdBool("nohotkeys", m_NoHotKeys);
    rdBool("showtoolbar", m_ShowToolbar);
    rdBool("AutoScaling", m_fAutoScaling);
    rdBool("fullscreen", m_FullScreen);
    rdBool("directx", m_Directx);
    rdBool("autoDetect", m_autoDetect);
    rdInt("8bit", m_Use8Bit);
    rdBool("shared", m_Shared);
    rdBool("swapmouse", m_SwapMouse);
    rdBool("belldeiconify", m_DeiconifyOnBell);
    rdBool("emulate3", m_Emul3Buttons);
    rdBool("JapKeyboard", m_JapKeyboard);
    rdInt("emulate3timeout", m_Emul3Timeout);
    rdInt("emulate3fuzz", m_Emul3Fuzz);
    rdBool("disableclipboard", m_DisableClipboard);
    rdInt("localcursor", m_localCursor);
    rdBool("Scaling", m_scaling);
    rdBool("AutoScaling", m_fAutoScaling);
    rdInt("scale_num", m_scale_num);
    rdInt("scale_den", m_scale_den);
    rdBool("cursorshape", m_requestShapeUpdates);
    rdBool("noremotecursor", m_ignoreShapeUpdates);
    // -1 means the key is absent. A present key sets the level and turns the level's use on, while
    // an absent one leaves both untouched.
    int level = ini.readInteger(kOptions, QStringLiteral("compresslevel"), -1);
    if (level != -1) {
        m_useCompressLevel = true;
        m_compressLevel = level;
    }
    level = ini.readInteger(kOptions, QStringLiteral("quality"), -1);
    if (level != -1) {
        m_enableJpegCompression = true;
        m_jpegQualityLevel = level;
    }
    rdInt("ServerScale", m_nServerScale);
    // A menu key from the file is kept, trimmed, only when IsMenuKeyName accepts it.
    if (const QString key = ini.readString(kOptions, QStringLiteral("MenuKey"), m_menuKey); IsMenuKeyName(key))
        m_menuKey = key.trimmed();
    rdInt("Reconnect", m_reconnectcounter);
    rdBool("EnableCache", m_fEnableCache);
    rdInt("QuickOption", m_quickOption);
    rdBool("UseDSMPlugin", m_fUseDSMPlugin);
    rdBool("UseProxy", m_fUseProxy);
    rdInt("selectedscreen", m_selectedScreen);
    // Without a key the plugin name is "NoPlugin"; any name is cut to MAX_PATH_TEXT characters.
    m_szDSMPluginFilename = ini.readString(kOptions, QStringLiteral("DSMPlugin"), QStringLiteral("NoPlugin"))
                                .left(MAX_PATH_TEXT);
    // Reading a file marks the plugin as not coming from the command line; a later /dsmplugin sets
    // the mark again.
    m_dsmPluginFromCommandLine = false;
    // Once sponsor is set, by /disablesponsor or an earlier file, no later file can clear it.
    if (!sponsor) {
        bool s = false;
        rdBool("sponsor", s);
        sponsor = s;
    }
    rdInt("AutoReconnect", m_autoReconnect);
    rdBool("ExitCheck", m_Exitcheck);
    rdInt("FileTransferTimeout", m_FTTimeout);
    rdInt("KeepAliveInterval", m_keepAliveInterval);
    rdInt("SocketKeepAliveTimeout", m_socketKeepAliveTimeout);
    rdInt("ThrottleMouse", m_throttleMouse);
    rdBool("AutoAcceptIncoming", m_fAutoAcceptIncoming);
    rdBool("AutoAcceptNoDSM", m_fAutoAcceptNoDSM);
    rdBool("RequireEncryption", m_fRequireEncryption);
    rdBool("PreemptiveUpdates", m_preemptiveUpdates);

    // The transfer timeout is capped first, and the keep-alive is then held below it: timeout 30
    // with a file value of 40 gives 29.
    if (m_FTTimeout > MAX_FT_TIMEOUT)
        m_FTTimeout = MAX_FT_TIMEOUT;
    if (m_keepAliveInterval >= m_FTTimeout - 1)
        m_keepAliveInterval = m_FTTimeout - 1;
    if (m_socketKeepAliveTimeout < 0)
        m_socketKeepAliveTimeout = 0;
    // Values that pick a wire format or a table entry must stay in range
    // whatever a hand-edited file says.
    m_compressLevel = std::clamp(m_compressLevel, 0, 9);
    m_jpegQualityLevel = std::clamp(m_jpegQualityLevel, 0, 9);
    if (m_Use8Bit < COLOR_FULL || m_Use8Bit > COLOR_2GREY)
        m_Use8Bit = COLOR_FULL;
    if (m_localCursor < NOCURSOR || m_localCursor > NORMALCURSOR)
        m_localCursor = DOTCURSOR;
    if (m_nServerScale < 1 || m_nServerScale > 9)
        m_nServerScale = 1;
    // Range checks and reduction of the scale run only when scaling is on, and may show a warning
    // box.
    if (m_scaling)
        NormalizeScale();
}

void VNCOptions::WriteOptionsFile(const QString& path) const
{
    platform::IniFile ini(path);
    // Writes mirror the reads key by key, so a written file reads back to the same values.
    auto wrInt = [&](const char* key, int v) { ini.writeInteger(kOptions, QString::fromLatin1(key), v); };
    auto wrBool = [&](const char* key, bool v) { ini.writeInteger(kOptions, QString::fromLatin1(key), v ? 1 : 0); };

    for (int i = 0; i <= LASTENCODING; ++i)
        wrBool(QStringLiteral("use_encoding_%1").arg(i).toLatin1().constData(), m_UseEnc[i]);
    wrInt("preferred_encoding", m_PreferredEncoding);
    wrBool("restricted", m_restricted);
    wrBool("viewonly", m_ViewOnly);
    wrBool("nostatus", m_NoStatus);
    wrBool("nohotkeys", m_NoHotKeys);
    wrBool("showtoolbar", m_ShowToolbar);
    wrBool("AutoScaling", m_fAutoScaling);
    wrBool("fullscreen", m_FullScreen);
    wrBool("directx", m_Directx);
    wrBool("autoDetect", m_autoDetect);
    wrInt("8bit", m_Use8Bit);
    wrBool("shared", m_Shared);
    wrBool("swapmouse", m_SwapMouse);
    wrBool("belldeiconify", m_DeiconifyOnBell);
    wrBool("emulate3", m_Emul3Buttons);
    wrBool("JapKeyboard", m_JapKeyboard);
    wrInt("emulate3timeout", m_Emul3Timeout);
    wrInt("emulate3fuzz", m_Emul3Fuzz);
    wrBool("disableclipboard", m_DisableClipboard);
    wrInt("localcursor", m_localCursor);
    wrBool("Scaling", m_scaling);
    wrBool("AutoScaling", m_fAutoScaling);
    wrInt("scale_num", m_scale_num);
    wrInt("scale_den", m_scale_den);
    wrBool("cursorshape", m_requestShapeUpdates);
    wrBool("noremotecursor", m_ignoreShapeUpdates);
    // Each level is written only when its use flag is set; otherwise this call leaves that key
    // alone.
    if (m_useCompressLevel)
        wrInt("compresslevel", m_compressLevel);
    if (m_enableJpegCompression)
        wrInt("quality", m_jpegQualityLevel);
    wrInt("ServerScale", m_nServerScale);
    ini.writeString(kOptions, QStringLiteral("MenuKey"), m_menuKey);
    wrInt("Reconnect", m_reconnectcounter);
    wrBool("EnableCache", m_fEnableCache);
    wrInt("QuickOption", m_quickOption);
    wrBool("UseDSMPlugin", m_fUseDSMPlugin);
    wrBool("UseProxy", m_fUseProxy);
    // sponsor is stored, so /disablesponsor carries into later runs through the read above.
    wrBool("sponsor", sponsor);
    wrInt("selectedscreen", m_selectedScreen);
    ini.writeString(kOptions, QStringLiteral("DSMPlugin"), m_szDSMPluginFilename);
    wrInt("AutoReconnect", m_autoReconnect);
    wrBool("ExitCheck", m_Exitcheck);
    wrInt("FileTransferTimeout", m_FTTimeout);
    wrInt("KeepAliveInterval", m_keepAliveInterval);
    wrInt("SocketKeepAliveTimeout", m_socketKeepAliveTimeout);
    wrInt("ThrottleMouse", m_throttleMouse);
    wrBool("AutoAcceptIncoming", m_fAutoAcceptIncoming);
    wrBool("AutoAcceptNoDSM", m_fAutoAcceptNoDSM);
    wrBool("RequireEncryption", m_fRequireEncryption);
    wrBool("PreemptiveUpdates", m_preemptiveUpdates);
}

// --- addresses and scale ---------------------------------------------------------

std::optional<VNCOptions::ServerAddress> VNCOptions::ParseServerAddress(const QString& text)
{
    // At most nine digits, so toInt below cannot overflow.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    ServerAddress a;
    const int colon = text.indexOf(u':');
    // Without a colon the whole text is the host and the port is 5900.
    if (colon < 0) {
        if (text.isEmpty() || text.size() > MAX_HOST)
            return std::nullopt;
        a.host = text;
        a.port = 5900;
        return a;
    }
    a.host = text.left(colon);
    if (a.host.isEmpty() || a.host.size() > MAX_HOST)
        return std::nullopt;
    // "host::n" takes n as the port itself. "host:n" takes n below 100 as a display number and any
    // larger n as a port: "pc:1" gives 5901, "pc:5901" gives 5901 and "pc::22" gives 22.
    const bool twoColons = colon + 1 < text.size() && text.at(colon + 1) == u':';
    const QString num = text.mid(colon + (twoColons ? 2 : 1));
    if (!digits.match(num).hasMatch())
        return std::nullopt;
    const int n = num.toInt();
    a.port = twoColons ? n : (n < 100 ? 5900 + n : n);
    // "pc::0" and "pc::70000" fail here, while "pc:0" becomes 5900.
    if (a.port < 1 || a.port > 65535)
        return std::nullopt;
    return a;
}

void VNCOptions::NormalizeScale()
{
    // A numerator up to 400 and a denominator up to 100 are allowed. Outside that, the scale
    // resets to 1/1 with a warning and scaling is turned off.
    if (m_scale_num <= 0 || m_scale_den <= 0 || m_scale_num > 400 || m_scale_den > 100) {
        platform::showMessage(nullptr, kArgError,
                              QStringLiteral("Invalid scale factor - resetting to normal scale"),
                              platform::MsgIcon::Warning);
        m_scale_num = 1;
        m_scale_den = 1;
        m_scaling = false;
    }
    // Reduces the fraction: 150/100 becomes 3/2 and 50/100 becomes 1/2.
    const int g = std::gcd(m_scale_num, m_scale_den);
    if (g > 1) {
        m_scale_num /= g;
        m_scale_den /= g;
    }
    if (m_nServerScale < 1 || m_nServerScale > 9)
        m_nServerScale = 1;
}

void VNCOptions::ApplyQuickOption()
{
    // Each preset sets encoding, colour depth, cache and auto-detection together. A value with no
    // case, such as the 0 set by /noauto, changes nothing.
    switch (m_quickOption) {
    case QUICK_AUTO:
        m_PreferredEncoding = rfbEncodingZRLE;
        m_Use8Bit = COLOR_FULL;
        m_fEnableCache = true;
        m_autoDetect = true;
        break;
    case QUICK_LAN:
        m_PreferredEncoding = rfbEncodingHextile;
        m_Use8Bit = COLOR_FULL;
        m_fEnableCache = false;
        m_autoDetect = false;
        break;
    case QUICK_MEDIUM:
        m_PreferredEncoding = rfbEncodingZRLE;
        m_Use8Bit = COLOR_256;
        m_fEnableCache = false;
        m_autoDetect = false;
        break;
    case QUICK_MODEM:
        m_PreferredEncoding = rfbEncodingZRLE;
        m_Use8Bit = COLOR_64;
        m_fEnableCache = true;
        m_autoDetect = false;
        break;
    case QUICK_SLOW:
        m_PreferredEncoding = rfbEncodingZRLE;
        m_Use8Bit = COLOR_8;
        // Only this preset turns JPEG off; the others leave it as it is.
        m_enableJpegCompression = false;
        m_fEnableCache = true;
        m_autoDetect = false;
        break;
    case QUICK_LUMA:
        m_PreferredEncoding = rfbEncodingLuma;
        m_Use8Bit = COLOR_FULL;
        // This preset also turns off CopyRect and cursor shape updates.
        m_UseEnc[rfbEncodingCopyRect] = false;
        m_requestShapeUpdates = false;
        m_ignoreShapeUpdates = true;
        m_fEnableCache = false;
        m_autoDetect = false;
        break;
    default:
        break;
    }
}

int VNCOptions::EncodingFromName(const QString& name)
{
    static const struct { const char* name; int enc; } table[] = {
        {"raw", rfbEncodingRaw},         {"rre", rfbEncodingRRE},
        {"corre", rfbEncodingCoRRE},     {"hextile", rfbEncodingHextile},
        {"zlib", rfbEncodingZlib},       {"tight", rfbEncodingTight},
        {"zlibhex", rfbEncodingZlibHex}, {"luma", rfbEncodingLuma},
        {"luma2", rfbEncodingLuma2},     {"zrle", rfbEncodingZRLE},
        {"zywrle", rfbEncodingZYWRLE},
    };
    // Names match in any case, so "ZRLE" and "zrle" are equal; -1 means the name is unknown.
    for (const auto& e : table)
        if (name.compare(QLatin1String(e.name), Qt::CaseInsensitive) == 0)
            return e.enc;
    return -1;
}

// --- usage -----------------------------------------------------------------------

QString VNCOptions::UsageText(const QString& firstLine)
{
    return firstLine + QStringLiteral(
        "\r\nUsage includes:\r\n"
        "  syncview [/8bit] [/swapmouse] [/shared] [/belldeiconify]\r\n"
        "      [/listen [portnum]] [/fullscreen] [/viewonly] [/notoolbar]\r\n"
        "      [/scale a/b] [/config configfile] [server:display]\r\n"
        "      [/emulate3] [/quickoption n] [/serverscale n]\r\n"
        "      [/askexit] [/user msuser] [/password clearpassword]\r\n"
        "      [/nostatus] [/dsmplugin pluginfilename.dsm] [/autoscaling]\r\n"
        "      [/autoreconnect delayInSeconds]\r\n"
        "      [/reconnectcounter number_reconnect_attempt]\r\n"
        "      [/nohotkeys] [/proxy proxyhost [portnum]] [/256colors] [/64colors]\r\n"
        "      [/8colors] [/8greycolors] [/4greycolors] [/2greycolors]\r\n"
        "      [/encoding [zrle | zywrle | tight | zlib | zlibhex | luma]]\r\n"
        "      [/autoacceptincoming] [/autoacceptnodsm] [/disablesponsor]\r\n"
        "      [/requireencryption] [/enablecache] [/throttlemouse n] [/socketkeepalivetimeout n]\r\n"
        "For full details see documentation.");
}

void VNCOptions::ShowUsage(const QString& firstLine)
{
    platform::showMessage(nullptr, QStringLiteral("Lumaview info"), UsageText(firstLine),
                          platform::MsgIcon::Information);
}

// --- command line ------------------------------------------------------------------

QString VNCOptions::JoinArguments(const QStringList& args)
{
    // Rebuilds one line for ParseCommandLine: quotes are dropped, and an empty argument or one
    // with a blank is wrapped in quotes so tokenize gives it back as one token. ["/config", "my
    // file.vnc", ""] gives '/config "my file.vnc" ""'.
    QStringList parts;
    for (QString a : args) {
        a.remove(u'"');   // cannot be carried inside a token
        if (a.isEmpty() || a.contains(u' ') || a.contains(u'\t'))
            parts << u'"' + a + u'"';
        else
            parts << a;
    }
    return parts.join(u' ');
}

bool VNCOptions::ArgError(const QString& text)
{
    // Always returns false. It shows the message but neither sets an exit code nor stops parsing.
    platform::showMessage(nullptr, kArgError, text, platform::MsgIcon::Error);
    return false;
}

void VNCOptions::ResolveProxy()
{
    // Needs both a proxy text and a server. It runs after /proxy and after the server name, so it
    // takes effect whichever of the two comes last.
    if (m_proxyText.isEmpty() || m_host_options.isEmpty())
        return;
    QString chosen = m_proxyText;
    // For an ID host (prefix "ID" in any case), a ';'-separated list picks one proxy by port.
    // "p1:5901;p2:5902" with port 5903 gives 5903 % 2 = 1, so "p2:5902"; an unset port picks the
    // first entry.
    if (m_host_options.startsWith(QLatin1String("ID"), Qt::CaseInsensitive) && m_proxyText.contains(u';')) {
        const QStringList entries = m_proxyText.split(u';');
        const int port = m_port < 0 ? 0 : m_port;
        chosen = entries.at(port % entries.size());
    }
    std::optional<ServerAddress> a;
    if (chosen.size() <= MAX_TEXT)
        a = ParseServerAddress(chosen);
    // A bad proxy address is as fatal as a bad server name: usage is shown and exit code 1 stops
    // parsing.
    if (!a) {
        ShowUsage(QStringLiteral("Invalid VNC server specified."));
        m_exitCode = 1;
        return;
    }
    m_proxyhost = a->host;
    m_proxyport = a->port;
}

void VNCOptions::ParseCommandLine(const QString& cmdline)
{
    if (cmdline.trimmed().isEmpty())
        return;

    const QList<Token> tokens = tokenize(cmdline);
    const int n = tokens.size();

    // The loop stops as soon as any exit code is set; a switch that takes a value moves j past it.
    for (int j = 0; j < n && !m_exitCode; ++j) {
        const QString& tok = tokens.at(j).text;
        const bool hasNext = j + 1 < n;
        const QString next = hasNext ? tokens.at(j + 1).text : QString();
        // A switch starts with '-' or '/' and has at least one more character; a lone "-" or "/"
        // is treated as a server name.
        const bool isSwitch = tok.size() > 1 && (tok.at(0) == u'-' || tok.at(0) == u'/');
        const QString sw = isSwitch ? tok.mid(1) : QString();
        auto is = [&](const char* name) { return isSwitch && sw.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
        // A switch with a value: false (and the message) when the value is missing.
        auto value = [&](const char* missing) {
            // value() takes the next token whatever it is, so "/scale /viewonly" uses "/viewonly"
            // as the scale and reports it as invalid. A null message makes a missing value silent.
            if (!hasNext) {
                if (missing)
                    ArgError(QString::fromUtf8(missing));
                return false;
            }
            ++j;
            return true;
        };

        // Help shows the usage text and ends with exit code 1.
        if (is("help") || is("?") || is("h")) {
            m_NoStatus = true;
            ShowUsage(QString());
            m_exitCode = 1;
        } else if (is("listen")) {
            m_listening = true;
            // The port is optional and taken only when the next token starts with an ASCII digit,
            // so in "/listen host" the token "host" becomes the server name. "0" or "70000" is
            // taken but refused with a message, and the previous port is kept.
            if (hasNext && startsWithDigit(next)) {
                ++j;
                int port = 0;
                if (readNumber(next, port) && port > 0 && port <= 65535)
                    m_listenPort = port;
                else
                    ArgError(QStringLiteral("Invalid listen port specified"));
            }
        } else if (is("fttimeout")) {
            // Optional value: "/fttimeout 45s" gives 45, capped at MAX_FT_TIMEOUT, and a
            // non-numeric next token is left alone.
            if (hasNext && startsWithDigit(next)) {
                ++j;
                m_FTTimeout = std::min(leadingNumber(next), int(MAX_FT_TIMEOUT));
            }
        } else if (is("keepalive")) {
            if (hasNext && startsWithDigit(next)) {
                ++j;
                m_keepAliveInterval = leadingNumber(next);
                // Compared with the timeout known at this point: "/fttimeout 30 /keepalive 40"
                // gives 29, while a /fttimeout given later does not recheck it.
                if (m_keepAliveInterval >= m_FTTimeout)
                    m_keepAliveInterval = m_FTTimeout - 1;
            }
        } else if (is("socketkeepalivetimeout")) {
            if (hasNext && startsWithDigit(next)) {
                ++j;
                m_socketKeepAliveTimeout = std::max(0, leadingNumber(next));
            }
        } else if (is("restricted")) {
            m_restricted = true;
        } else if (is("viewonly")) {
            m_ViewOnly = true;
        } else if (is("nostatus")) {
            m_NoStatus = true;
        } else if (is("nohotkeys")) {
            m_NoHotKeys = true;
        } else if (is("notoolbar")) {
            m_ShowToolbar = false;
        } else if (is("autoscaling")) {
            m_fAutoScaling = true;
        } else if (is("fullscreen")) {
            m_FullScreen = true;
        } else if (is("directx")) {
            m_Directx = true;
        } else if (is("noauto")) {
            m_autoDetect = false;
            // Also clears the quick option, so ApplyQuickOption has no preset to apply.
            m_quickOption = 0;
        } else if (is("8bit") || is("256colors")) {
            m_Use8Bit = COLOR_256;
        } else if (is("fullcolors")) {
            m_Use8Bit = COLOR_FULL;
        } else if (is("64colors")) {
            m_Use8Bit = COLOR_64;
        } else if (is("8colors")) {
            m_Use8Bit = COLOR_8;
        } else if (is("8greycolors")) {
            m_Use8Bit = COLOR_8GREY;
        } else if (is("4greycolors")) {
            m_Use8Bit = COLOR_4GREY;
        } else if (is("2greycolors")) {
            m_Use8Bit = COLOR_2GREY;
        } else if (is("shared")) {
            m_Shared = true;
        } else if (is("swapmouse")) {
            m_SwapMouse = true;
        } else if (is("nocursor")) {
            m_localCursor = NOCURSOR;
        } else if (is("dotcursor")) {
            m_localCursor = DOTCURSOR;
        } else if (is("normalcursor")) {
            m_localCursor = NORMALCURSOR;
        } else if (is("belldeiconify")) {
            m_DeiconifyOnBell = true;
        } else if (is("emulate3")) {
            m_Emul3Buttons = true;
        } else if (is("JapKeyboard")) {
            m_JapKeyboard = true;
        } else if (is("noemulate3")) {
            m_Emul3Buttons = false;
        } else if (is("nocursorshape")) {
            m_requestShapeUpdates = false;
        } else if (is("noremotecursor")) {
            m_requestShapeUpdates = true;
            m_ignoreShapeUpdates = true;
        } else if (is("disableclipboard")) {
            m_DisableClipboard = true;
        } else if (is("console")) {
            m_logToConsole = true;
        } else if (is("askexit")) {
            m_Exitcheck = true;
        } else if (is("disablesponsor")) {
            // Sets sponsor, which ReadOptionsFile never clears and WriteOptionsFile stores.
            sponsor = true;
        } else if (is("autoacceptincoming")) {
            m_fAutoAcceptIncoming = true;
        } else if (is("autoacceptnodsm")) {
            m_fAutoAcceptNoDSM = true;
        } else if (is("requireencryption")) {
            m_fRequireEncryption = true;
        } else if (is("preemptiveupdates")) {
            m_preemptiveUpdates = true;
        } else if (is("enablecache")) {
            m_fEnableCache = true;
        } else if (is("scale")) {
            if (!value("No scaling factor specified"))
                continue;
            // Takes "a" or "a/b" with up to nine digits each: "3/4" gives 3/4 and "2" gives 2/1.
            // The range check happens in NormalizeScale after parsing.
            static const QRegularExpression frac(QStringLiteral("^([0-9]{1,9})(?:/([0-9]{1,9}))?$"));
            const auto m = frac.match(next);
            if (m.hasMatch()) {
                m_scale_num = m.captured(1).toInt();
                m_scale_den = m.captured(2).isEmpty() ? 1 : m.captured(2).toInt();
            } else {
                ArgError(QStringLiteral("Invalid scaling specified"));
            }
        } else if (is("emulate3timeout")) {
            // readNumber writes the member only on success, so a bad value keeps the previous one.
            if (value("No timeout specified") && !readNumber(next, m_Emul3Timeout))
                ArgError(QStringLiteral("Invalid timeout specified"));
        } else if (is("emulate3fuzz")) {
            if (value("No fuzz specified") && !readNumber(next, m_Emul3Fuzz))
                ArgError(QStringLiteral("Invalid fuzz specified"));
        } else if (is("delay")) {
            if (value("No delay specified") && !readNumber(next, m_delay))
                ArgError(QStringLiteral("Invalid delay specified"));
        } else if (is("loglevel")) {
            if (value("No loglevel specified") && !readNumber(next, m_logLevel))
                ArgError(QStringLiteral("Invalid loglevel specified"));
        } else if (is("logfile")) {
            if (!value("No logfile specified"))
                continue;
            // An empty ("") or too long name is refused; a valid one also turns file logging on.
            if (next.isEmpty() || next.size() > MAX_PATH_TEXT) {
                ArgError(QStringLiteral("Invalid logfile specified"));
            } else {
                m_logFilename = next;
                m_logToFile = true;
            }
        } else if (is("config")) {
            if (!value("No config file specified"))
                continue;
            // The path is made absolute and probed for reading before its settings are layered
            // over the current ones; failure ends parsing with exit code 1.
            const QString full = QFileInfo(next).absoluteFilePath();
            QFile f(full);
            if (next.isEmpty() || !QFileInfo(full).isFile() || !f.open(QIODevice::ReadOnly)) {
                ArgError(QStringLiteral("Can't open specified config file for reading."));
                m_exitCode = 1;
                continue;
            }
            f.close();
            m_configFilename = full;
            m_configSpecified = true;
            ReadOptionsFile(full);
        } else if (is("register")) {
            // Exit code 0 stops parsing, and main returns 0 at once.
            m_exitCode = 0;
        } else if (is("encoding")) {
            if (!value("No encoding specified"))
                continue;
            const int enc = EncodingFromName(next);
            if (enc < 0) {
                ArgError(QStringLiteral("Invalid encoding specified"));
            } else {
                // The named encoding is both enabled and made the preferred one.
                m_UseEnc[enc] = true;
                m_PreferredEncoding = enc;
            }
        } else if (is("compresslevel")) {
            if (!value("No compression level specified"))
                continue;
            // The value is taken and the level's use turned on even when the number is unreadable;
            // a readable one is clamped, so 12 becomes 9.
            m_useCompressLevel = true;
            int level = 0;
            if (readNumber(next, level))
                m_compressLevel = std::clamp(level, 0, 9);
            else
                ArgError(QStringLiteral("Invalid compression level specified"));
        } else if (is("quality")) {
            if (!value("No image quality level specified"))
                continue;
            m_enableJpegCompression = true;
            int level = 0;
            if (readNumber(next, level))
                m_jpegQualityLevel = std::clamp(level, 0, 9);
            else
                ArgError(QStringLiteral("Invalid image quality level specified"));
        } else if (is("user")) {
            // A missing user name is silent. User and password are both cut to MAX_TEXT
            // characters.
            if (value(nullptr))
                m_cmdlUser = next.left(MAX_TEXT);
        } else if (is("password")) {
            if (value("No password specified"))
                m_clearPassword = next.left(MAX_TEXT);
        } else if (is("menukey")) {
            if (!value("No menu key specified"))
                continue;
            if (IsMenuKeyName(next))
                m_menuKey = next.trimmed();
            else
                ArgError(QStringLiteral("Invalid menu key specified"));
        } else if (is("serverscale")) {
            if (!value("No serverscale denominator specified"))
                continue;
            int s = 0;
            // Anything other than 1 to 9 gives server scale 1 without a message.
            m_nServerScale = (readNumber(next, s) && s >= 1 && s <= 9) ? s : 1;
        } else if (is("quickoption")) {
            if (!value("No quick option number specified"))
                continue;
            int q = 0;
            // An unreadable number gives 0, which ApplyQuickOption ignores.
            m_quickOption = readNumber(next, q) ? q : 0;
        } else if (is("dsmplugin")) {
            if (!value("No DSM plugin specified ('PluginName.dsm')"))
                continue;
            m_fUseDSMPlugin = true;
            m_szDSMPluginFilename = next.left(MAX_PATH_TEXT);
            m_dsmPluginFromCommandLine = true;
        } else if (is("proxy")) {
            if (!value(nullptr))
                continue;
            m_fUseProxy = true;
            // The raw text stays in m_proxyhost until ResolveProxy parses it, which also needs the
            // server.
            m_proxyText = next.left(MAX_TEXT);
            m_proxyhost = m_proxyText;
            ResolveProxy();
        } else if (is("reconnectcounter")) {
            // A missing count ends parsing with exit code 1; a negative or unreadable count is
            // ignored without a message.
            if (!value("You must specify a reconnect counter number")) {
                m_exitCode = 1;
                continue;
            }
            int v = 0;
            if (readNumber(next, v) && v >= 0)
                m_reconnectcounter = v;
        } else if (is("autoreconnect")) {
            if (!value("You must specify an autoreconnect delay (default is 10s)")) {
                m_exitCode = 1;
                continue;
            }
            int v = 0;
            if (readNumber(next, v) && v >= 0)
                m_autoReconnect = v;
        } else if (is("throttlemouse")) {
            int v = 0;
            // The value is optional: a non-numeric next token is left in place, and a negative
            // number is taken but ignored.
            if (hasNext && readNumber(next, v)) {
                ++j;
                if (v >= 0)
                    m_throttleMouse = v;
            }
        } else {
            // Anything else names the server.
            std::optional<ServerAddress> a;
            // Names longer than MAX_TEXT are refused without parsing.
            if (tok.size() <= MAX_TEXT)
                a = ParseServerAddress(tok);
            if (!a) {
                ShowUsage(QStringLiteral("Invalid VNC server specified."));
                m_exitCode = 1;
                continue;
            }
            // The host is kept in upper case, and a later server token replaces an earlier one.
            m_host_options = a->host.toUpper();
            m_port = a->port;
            m_connectionSpecified = true;
            ResolveProxy();
        }
    }
    if (m_exitCode)
        return;

    // Any scale other than 1/1 turns scaling on; NormalizeScale then checks the range and reduces
    // the fraction.
    if (m_scale_num != 1 || m_scale_den != 1)
        m_scaling = true;
    if (m_scaling)
        NormalizeScale();
}

// --- connection files -------------------------------------------------------------

bool VNCOptions::WriteConnectionFile(const QString& path, const ConnectionFileData& conn, bool savePassword)
{
    platform::IniFile ini(path);
    // Every write runs even after one fails; ok only collects the results.
    bool ok = ini.writeString(kConnection, QStringLiteral("host"), conn.host.left(MAX_HOST));
    ok = ini.writeInteger(kConnection, QStringLiteral("port"), conn.port) && ok;
    ok = ini.writeString(kConnection, QStringLiteral("proxyhost"), conn.proxyHost.left(MAX_HOST)) && ok;
    ok = ini.writeInteger(kConnection, QStringLiteral("proxyport"), conn.proxyPort) && ok;
    // The password is stored as hex only when requested and present. Otherwise an empty value is
    // written, replacing any saved before.
    const QString pw = (savePassword && conn.hasPassword) ? vncauth::ToHex(conn.encPassword) : QString();
    ok = ini.writeString(kConnection, QStringLiteral("password"), pw) && ok;
    if (!ok)
        return false;
    WriteOptionsFile(path);
    // The options go into the same file, and success also needs the file to exist afterwards.
    return QFileInfo(path).isFile();
}

bool VNCOptions::SaveConnectionAsDefault(const ConnectionFileData& conn)
{
    // The default file never keeps a password.
    return WriteConnectionFile(OptionsFilePath(), conn, false);
}

bool VNCOptions::SaveConnectionAs(QWidget* owner, const ConnectionFileData& conn)
{
    // Suggests "<host>-<display>.vnc" with the host cut to 10 characters: "workstation01" on port
    // 5902 gives "workstatio-2.vnc", while port 5900 keeps the number, as in "pc-5900.vnc".
    const int display = (conn.port >= 5901 && conn.port <= 5999) ? conn.port - 5900 : conn.port;
    const QString proposed = QStringLiteral("%1-%2.vnc").arg(conn.host.left(10)).arg(display);
    QString path = platform::Prompter::current().saveFile(owner, QString(), proposed, kVncFilter);
    if (path.isEmpty())
        return false;   // cancelled
    // A name without a suffix gets ".vnc".
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".vnc");

    const QFileInfo fi(path);
    bool valid = !fi.fileName().isEmpty() && fi.absoluteDir().exists() && !fi.isDir();
    if (valid) {
        QFile probe(path);
        // Opening for read and write creates a missing file, so it is removed again and a probe
        // leaves nothing behind.
        const bool existed = probe.exists();
        valid = probe.open(QIODevice::ReadWrite);
        probe.close();
        if (valid && !existed)
            probe.remove();
    }
    if (!valid) {
        platform::showMessage(owner, QStringLiteral("Error saving file"), QStringLiteral("Invalid filename"),
                              platform::MsgIcon::Error);
        return false;
    }

    platform::IniFile ini(path);
    ini.writeString(kConnection, QStringLiteral("host"), conn.host.left(MAX_HOST));
    ini.writeInteger(kConnection, QStringLiteral("port"), conn.port);
    ini.writeString(kConnection, QStringLiteral("proxyhost"), conn.proxyHost.left(MAX_HOST));
    ini.writeInteger(kConnection, QStringLiteral("proxyport"), conn.proxyPort);
    // The question comes on every save, after host and proxy are written; declining writes an
    // empty password.
    const int answer = platform::showMessage(
        owner, QStringLiteral("Security warning"),
        QStringLiteral("Do you want to save the password in this file?\n\r (Yes) Saving a password to a file is unsecure."),
        platform::MsgIcon::Warning, platform::MsgButtons::YesNo);
    const bool savePw = answer == platform::mrYes && conn.hasPassword;
    ini.writeString(kConnection, QStringLiteral("password"), savePw ? vncauth::ToHex(conn.encPassword) : QString());
    WriteOptionsFile(path);
    // True once the name passed the check, whatever the individual writes returned.
    return true;
}

VNCOptions::LoadResult VNCOptions::LoadConnectionFile(const QString& pathIn, bool ask, ConnectionFileData& conn,
                                                       QWidget* owner)
{
    QString path = pathIn;
    if (ask) {
        // With ask the file is chosen in a dialog, and cancelling gives LoadFailed.
        path = platform::Prompter::current().openFile(owner, QString(), QString(), kVncFilter);
        if (path.isEmpty())
            return LoadFailed;
    }
    if (!QFileInfo(path).isFile())
        return LoadFailed;

    platform::IniFile ini(path);
    ConnectionFileData read;
    read.host = ini.readString(kConnection, QStringLiteral("host")).left(MAX_HOST);
    read.port = ini.readInteger(kConnection, QStringLiteral("port"), 0);
    // A port outside 1 to 65535 fails before any setting is changed.
    if (read.port <= 0 || read.port > 65535)
        return LoadFailed;
    read.proxyHost = ini.readString(kConnection, QStringLiteral("proxyhost")).left(MAX_HOST);
    read.proxyPort = ini.readInteger(kConnection, QStringLiteral("proxyport"), 0);
    // A file without UseProxy keeps the current proxy choice.
    read.useProxy = ini.readInteger(kOptions, QStringLiteral("UseProxy"), m_fUseProxy ? 1 : 0) != 0;
    // A saved password counts only when it decodes from hex; otherwise hasPassword stays false.
    if (auto pw = vncauth::FromHex(ini.readString(kConnection, QStringLiteral("password")))) {
        read.hasPassword = true;
        read.encPassword = *pw;
    }

    // The file's [options] are applied over the current settings before conn is filled.
    ReadOptionsFile(path);
    conn = read;
    m_fUseProxy = read.useProxy;
    m_proxyhost = read.proxyHost;
    m_proxyport = read.proxyPort;
    if (ask) {
        m_host_options = read.host;
        m_port = read.port;
        return LoadDone;
    }
    // The default options file also holds a host, as SaveConnectionAsDefault writes one, so
    // loading it still gives LoadNeedsDialog; so does any file with an empty host.
    const bool isOptionsFile = QFileInfo(path).absoluteFilePath() == QFileInfo(OptionsFilePath()).absoluteFilePath();
    if (!read.host.isEmpty() && !isOptionsFile) {
        m_host_options = read.host;
        m_port = read.port;
        return LoadDone;
    }
    return LoadNeedsDialog;
}

int VNCOptions::ReadClipboardPrefs()
{
    platform::IniFile ini(OptionsFilePath());
    // Stored in the [connection] section of the options file; 7 when the key is absent.
    return ini.readInteger(kConnection, QStringLiteral("ClipboardPrefs"), 7);
}

void VNCOptions::WriteClipboardPrefs(int prefs)
{
    platform::IniFile ini(OptionsFilePath());
    ini.writeInteger(kConnection, QStringLiteral("ClipboardPrefs"), prefs);
}

bool VNCOptions::IsMenuKeyName(const QString& name)
{
    const QString n = name.trimmed();
    if (n.compare(QStringLiteral("none"), Qt::CaseInsensitive) == 0)
        return true;
    // Accepts "none" and "F1" to "F12" in any case, so "f3" passes. "F0", "F13", "F01" and "F+1"
    // fail, the last two through the explicit checks, since toInt alone would read them as 1.
    if (n.size() < 2 || n.size() > 3 || n.at(0).toUpper() != u'F')
        return false;
    bool ok = false;
    const int i = n.mid(1).toInt(&ok);
    return ok && i >= 1 && i <= 12 && n.at(1) != u'0' && n.at(1) != u'+';
}
