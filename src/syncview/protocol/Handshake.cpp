// From an open socket to the first update request: version exchange,
// security negotiation and its layers, the logon schemes, ClientInit,
// ServerInit, pixel format and encodings.

#include "syncview/protocol/RfbSession.h"
#include "syncview/protocol/GuiCall.h"
#include "syncview/log/VNCLog.h"
#include "syncview/options/vncauth.h"
#include "syncview/plugin/DSMPlugin.h"

#include "platform/Prompter.h"


#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/random.h>
#include <cctype>
#include <thread>

namespace {

// Texts from the server are bounded before anything is allocated.
constexpr uint32_t kMaxReasonLength = 65536;
// ReceiveServerInit passes this as the cap for the desktop name, so a larger announced length
// throws before any buffer of that size is made.
constexpr uint32_t kMaxDesktopNameLength = 65536;
// Cap for the single-click prompt that AuthSCPrompt reads. Its length arrives little-endian,
// unlike the other text lengths in this handshake.
constexpr uint32_t kMaxSingleClickText = 1024;

// Shown when reading the version fails and no plugin is in use. The plugin text below is chosen
// instead when m_fUsePlugin is set, and during a reconnect neither is shown.
const char* const kEndOfStreamText =
    "Connection failed - End of Stream\r\n\r\nPossible causes:\r\r- Another user is already listening on this ID\r\n- Bad connection\r\n";
const char* const kPluginCausesText =
    "Connection failed - Error reading Protocol Version\r\n\r\nPossible causes:\r\n- You've forgotten to select a DSMPlugin and the Server uses a DSMPlugin\r\n- Viewer and Server are not compatible (they use different RFB protocoles)\r\n- Bad connection\r\n";

// Shows the question on the GUI thread through RunOnGuiThread and returns the platform's button
// code. Callers compare that code with platform::mrYes.
int AskYesNo(const QString& caption, const QString& text)
{
    return RunOnGuiThread([&] {
        return platform::showMessage(nullptr, caption, text, platform::MsgIcon::Question, platform::MsgButtons::YesNo);
    });
}

// nullopt means the user cancelled. An empty QString is a valid answer, so callers have to tell
// the two cases apart.
std::optional<QString> AskInput(const QString& caption, const QString& label, bool masked)
{
    return RunOnGuiThread([&] {
        return platform::Prompter::current().input(nullptr, caption, label, QString(), masked);
    });
}

// The user name and password of an MS-Logon dialog; cancelling either ends the handshake.
void AskLogon(const QString& caption, QByteArray& user, QByteArray& passwd)
{
    auto u = AskInput(caption, QStringLiteral("Username:"), false);
    if (!u)
        throw QuietException("Authentication cancelled");
    auto p = AskInput(caption, QStringLiteral("Password:"), true);
    if (!p)
        throw QuietException("Authentication cancelled");
    // Latin-1 conversion turns characters outside Latin-1 into '?'. These byte arrays are what the
    // logon schemes encrypt and send.
    user = u->toLatin1();
    passwd = p->toLatin1();
}

// Writes little-endian, unlike the big-endian numbers elsewhere in the protocol. The single-click
// and session-select replies use it. Example: 1 becomes the bytes 01 00 00 00.
void PutU32LE(uint8_t* b, uint32_t v)
{
    b[0] = uint8_t(v); b[1] = uint8_t(v >> 8); b[2] = uint8_t(v >> 16); b[3] = uint8_t(v >> 24);
}

// Square-and-multiply. Example PowMod(5, 3, 7): exp 3 is odd, so result = 5 and base = 25 % 7 = 4.
// Next exp is 1, so result = 20 % 7 = 6 and base = 2. exp 0 ends the loop and 6 is returned, which
// is 125 mod 7.
uint64_t PowMod(uint64_t base, uint64_t exp, uint64_t mod)
{
    // Operands stay below 2^31, so every product fits in 64 bits.
    uint64_t result = 1 % mod;
    // Reducing first keeps base below mod even when the caller passes a larger base, so the bound
    // on the products holds from the first squaring.
    base %= mod;
    while (exp) {
        if (exp & 1)
            result = (result * base) % mod;
        base = (base * base) % mod;
        exp >>= 1;
    }
    return result;
}

} // namespace

// Checks the announced length against max before assigning, so an oversized length throws without
// allocating. A zero length leaves out empty and reads nothing. The text may hold zero bytes, and
// callers that use c_str() stop at the first one.
void RfbSession::ReadBoundedString(std::string& out, uint32_t len, uint32_t max)
{
    if (len > max)
        throw ErrorException("Protocol error: text from the server is too long");
    out.assign(len, '\0');
    if (len)
        ReadFully(out.data(), int(len));
}

// Prompts on the GUI thread and returns false only on cancel. An empty answer returns true with an
// empty password, which AuthVnc then refuses.
bool RfbSession::GetVncPassword(QByteArray& password)
{
    QString caption = QStringLiteral("同步桌面账户验证   %1:%2").arg(m_host).arg(m_port);
    SetStatus(QStringLiteral("Waiting for the password ..."));
    auto answer = AskInput(caption, QStringLiteral("Password:"), true);
    if (!answer)
        return false;
    password = answer->toLatin1();
    return true;
}

// ---------------------------------------------------------------------------

void RfbSession::NegotiateVersion()
{
    SetStatus(QStringLiteral("Negotiate Protocol Version ..."));
    // The extra byte holds the terminating zero written after the read, so the buffer can be
    // parsed as a C string.
    char pv[rfb::sz_rfbProtocolVersionMsg + 1];
    // Set when a plugin was expected but the server answered in clear. It is acted on only after
    // the read has succeeded.
    bool unencrypted = false;
    try {
        if (PluginBlockMode()) {
            // A server that does not use the plugin answers in clear.
            ReadClear(pv, 4);
            // Only a clear reply starts with "RFB ". In that case the rest of the version is read
            // in clear as well.
            if (memcmp(pv, "RFB ", 4) == 0) {
                ReadClear(pv + 4, rfb::sz_rfbProtocolVersionMsg - 4);
                unencrypted = true;
            } else {
                // The per-connection object has to exist before the first restore, so it is made
                // here when the plugin exports a creator.
                if (m_pDSMPlugin->HasInterfaceCreator())
                    m_pDSMPlugin->CreateInterface();
                // The four bytes read are the start of the transformed version.
                int transformedLen = 0;
                // Asks for the transformed form of exactly the restored version length, and the
                // plugin reports how many transformed bytes that takes. The lower bound of 4
                // ensures the bytes already read fit in the buffer. The upper bound rejects an
                // implausible length before it is read.
                uint8_t* raw = m_pDSMPlugin->RestoreBufferStep1(rfb::sz_rfbProtocolVersionMsg, &transformedLen);
                if (!raw || transformedLen < 4 || transformedLen > 65536)
                    throw ErrorException("WriteExact: DSMPlugin-RestoreBuffer Alloc Error.");
                // The four bytes taken by the clear check belong to the transformed block, so they
                // go at its start before the remainder is read.
                memcpy(raw, pv, 4);
                ReadClear(raw + 4, transformedLen - 4);
                // Sized transformedLen because a restored block is never longer than its
                // transformed form. Step 2 must yield exactly the version length, or the read
                // counts as failed.
                std::vector<uint8_t> restored(static_cast<size_t>(transformedLen));
                if (m_pDSMPlugin->RestoreBufferStep2(restored.data(), transformedLen) != rfb::sz_rfbProtocolVersionMsg)
                    throw ErrorException("WriteExact: DSMPlugin-RestoreBuffer Error.");
                memcpy(pv, restored.data(), rfb::sz_rfbProtocolVersionMsg);
            }
        } else {
            ReadFully(pv, rfb::sz_rfbProtocolVersionMsg);
        }
    } catch (Exception& e) {
        vnclog.Print(0, "Error reading protocol version: %s\n", e.m_info.c_str());
        if (m_inReconnect)
            throw QuietException(e.m_info);
        if (m_fUsePlugin)
            throw WarningException(kPluginCausesText, 1003);
        throw WarningException(kEndOfStreamText, 1004);
    }
    pv[rfb::sz_rfbProtocolVersionMsg] = 0;

    // A clear server while a plugin was chosen is refused when encryption is required. Otherwise
    // the plugin is switched off for this session and the input stream leaves plugin mode. After
    // that the user is asked, unless auto-accept of non-plugin servers is set.
    if (unencrypted) {
        if (m_opts.m_fRequireEncryption)
            throw WarningException("The insecure connection was refused.");
        m_fUsePlugin = false;
        m_pDSMPlugin->SetEnabled(false);
        fis->SetDSMMode(false);
        if (!m_opts.m_fAutoAcceptNoDSM
            && RunOnGuiThread([] {
                   return platform::showMessage(nullptr, QStringLiteral("Accept insecure connection"),
                                                QStringLiteral("You have specified an encryption plugin, however this connection is unencrypted! Do you want to continue?"),
                                                platform::MsgIcon::Warning, platform::MsgButtons::YesNo);
               }) != platform::mrYes)
            throw WarningException("You refused the insecure connection.");
    }

    int major = 0, minor = 0;
    // Exactly "RFB ddd.ddd\n": no signs, blanks or other characters in the numbers.
    auto digits = [&](int from) {
        return isdigit(uint8_t(pv[from])) && isdigit(uint8_t(pv[from + 1])) && isdigit(uint8_t(pv[from + 2]));
    };
    // The format checks come before sscanf because %03d on its own would accept blanks or signs.
    // For example, "RFB 003.008\n" gives 3 and 8, while "RFB  03.008\n" fails the digit check.
    if (strncmp(pv, "RFB ", 4) != 0 || pv[11] != '\n' || pv[7] != '.' || !digits(4) || !digits(8)
        || sscanf(pv, "RFB %03d.%03d\n", &major, &minor) != 2) {
        if (m_fUsePlugin)
            throw WarningException("Connection failed - Invalid protocol !\r\n\r\nPossible causes:\r\n- You've forgotten to select a DSMPlugin and the Server uses a DSMPlugin\r\n- Viewer and Server are not compatible (they use different RFB protocoles)\r\n");
        throw WarningException("Connection failed - Invalid protocol !");
    }
    vnclog.Print(0, "RFB server supports protocol version %d.%d\n", major, minor);
    m_majorVersion = major;
    m_minorVersion = minor;
    m_ms_logon = false;
    m_fileTransferCapable = false;
    m_singleClick = false;

    // answerMinor is what the viewer replies. Minors 4 and 14 add MS-Logon and file transfer; 6,
    // 16 and 18 add file transfer; 7 and 8 are kept as they are. Below 3.3 and 3.3 itself are kept
    // too, and any other value is answered as 8. For example, a server announcing 3.5 gets the
    // reply 3.8.
    int answerMinor = minor;
    switch (minor) {
    case 4:
    case 14:
        m_ms_logon = true;
        [[fallthrough]];
    case 6:
    case 16:
    case 18:
        m_fileTransferCapable = true;
        break;
    case 7:
    case 8:
        break;
    default:
        if (major == 3 && minor < 3) {
            vnclog.Print(0, "Can't use IDEA authentication\n");
        } else if (major == 3 && minor == 3) {
            vnclog.Print(0, "RFB version 3.3, Legacy \n");
        } else {
            answerMinor = 8;
        }
    }
    // The session continues with the answered minor. The single-click case below changes it again.
    m_minorVersion = answerMinor;

    char answer[rfb::sz_rfbProtocolVersionMsg + 1];
    // Both numbers have three digits at most (the parse reads three), so the text always fits.
    snprintf(answer, sizeof answer, "RFB %03d.%03d\n", std::clamp(major, 0, 999), std::clamp(answerMinor, 0, 999));
    WriteExact(answer, rfb::sz_rfbProtocolVersionMsg);

    // Minors 14, 16 and 18 mark single-click servers. The prompt text follows the version
    // exchange, and afterwards the minor drops by ten, so 16 continues as 3.6.
    if (answerMinor == 14 || answerMinor == 16 || answerMinor == 18) {
        m_singleClick = true;
        if (!AuthSCPrompt())
            throw WarningException("You refused the connection");
        m_minorVersion -= 10;
    }

    vnclog.Print(0, "Connected to RFB server, using protocol version %d.%d\n", m_majorVersion, m_minorVersion);
    // Restoring the incoming stream through the plugin object needs protocol 3.7 or later and an
    // existing object.
    if (m_minorVersion > 6 && PluginInterfaceExists()) {
        m_fPluginStreamingIn = true;
        EnablePluginRestore();
    }
}

void RfbSession::NegotiateSecurity()
{
    uint32_t chosen;
    // From 3.7 on, the server lists its types and the viewer picks one. Earlier, the server
    // dictates one 32-bit type, and its legacy plugin and MS-Logon values are mapped to their
    // current equivalents.
    if (m_minorVersion >= 7) {
        uint8_t count = ReadU8();
        // A zero count means the server refuses. The connection-failed branch of Authenticate
        // reads the reason and throws.
        if (count == 0) {
            Authenticate(rfb::rfbConnFailed);
            return;
        }
        // 255 entries is the most a one-byte count can announce.
        uint8_t types[255];
        ReadFully(types, count);
        // The first entry of this list that the server offers wins, whatever order the server
        // lists its types in. For example, a server offering 2 and 115 gets 115.
        static const uint32_t preference[] = {17, 115, 114, 104, 105, 113, 2, 1};
        chosen = 0;
        for (uint32_t want : preference) {
            for (int i = 0; i < count; ++i) {
                if (types[i] == want) {
                    chosen = want;
                    break;
                }
            }
            if (chosen)
                break;
        }
        if (!chosen)
            throw WarningException("No supported authentication methods!");
        // Sent as one byte; every value in the preference list is below 256.
        uint8_t c = uint8_t(chosen);
        WriteExact(&c, 1);
    } else {
        chosen = ReadU32();
        if (chosen == rfb::rfbLegacyPluginAuth)
            chosen = rfb::rfbNewPluginAuth;
        else if (chosen == rfb::rfbLegacy_MsLogon)
            chosen = rfb::rfbMsLogonIIAuth;
    }
    Authenticate(chosen);
}

void RfbSession::Authenticate(uint32_t type)
{
    // m_authChain records each scheme run so far. Once six are in it, no further scheme runs, and
    // the same limit is checked again before a continue.
    if (m_authChain.size() > 5) {
        vnclog.Print(0, "Cannot layer more than six authentication schemes\n");
        throw ErrorException("Cannot layer more than six authentication schemes\n");
    }
    auto inChain = [&](uint32_t t) {
        for (uint32_t u : m_authChain)
            if (u == t)
                return true;
        return false;
    };
    // The two plugin types may not both appear in one chain, in either order.
    if ((type == 114 && inChain(115)) || (type == 115 && inChain(114)))
        throw ErrorException("Cannot layer multiple Sealway plugin authentication schemes\n");

    switch (type) {
    // Reads the server's reason (bounded), shows it and throws. Nothing is appended to the chain.
    case rfb::rfbConnFailed: {
        std::string reason;
        ReadBoundedString(reason, ReadU32(), kMaxReasonLength);
        vnclog.Print(0, "RFB connection failed, reason: %s\n", reason.c_str());
        SetStatus(QString::fromLocal8Bit(reason.c_str()));
        throw WarningException(reason);
    }
    case rfb::rfbNoAuth:
        SetStatus(QStringLiteral("No authentication needed"));
        vnclog.Print(0, "No authentication needed\n");
        // Before 3.8 no SecurityResult follows a no-auth choice, so it returns without reading
        // one. From 3.8 on, the result word is read below as for every other type.
        if (m_minorVersion < 8) {
            m_authChain.push_back(type);
            return;
        }
        break;
    case rfb::rfbVncAuth:
        if (m_ms_logon)
            AuthMsLogonI();
        else
            AuthVnc();
        break;
    // Marks the server as extended. BuildEncodingList then allows rfbEncodingLuma2 as the
    // preferred encoding.
    case rfb::rfbExtendedServerMarker:
        m_extendedServer = true;
        break;
    case rfb::rfbSCPrompt:
        if (m_minorVersion < 7)
            throw ErrorException("Invalid auth continue response");
        AuthSCPrompt();
        break;
    case rfb::rfbSessionSelect:
        if (m_minorVersion < 7)
            throw ErrorException("Invalid auth continue response");
        AuthSessionSelect();
        break;
    case rfb::rfbMsLogonIAuth:
        m_ms_logon = true;
        AuthMsLogonI();
        break;
    case rfb::rfbMsLogonIIAuth:
        AuthMsLogonII();
        break;
    case rfb::rfbPluginAuth:
    case rfb::rfbNewPluginAuth:
        AuthPlugin(type);
        break;
    default:
        vnclog.Print(0, "RFB connection failed, unknown authentication method: %lu\n", (unsigned long)type);
        throw ErrorException("Unknown authentication method!");
    }

    // Appended before the result is read, so a continue already sees this scheme in the chain.
    m_authChain.push_back(type);
    uint32_t result = ReadU32();
    // For rfbPluginAuth the plugin object is told the outcome, and its settings text is shown
    // whatever the result.
    if (type == rfb::rfbPluginAuth && PluginInterfaceExists()) {
        IDSMPluginInterface* itf = m_pDSMPlugin->Interface();
        itf->HandshakeComplete(result == rfb::rfbVncAuthOK);
        const char* d = itf->DescribeCurrentSettings();
        SetStatus(QString::fromLocal8Bit(d ? d : ""));
    }
    switch (result) {
    case rfb::rfbVncAuthOK:
        vnclog.Print(0, "VNC authentication succeeded\n");
        SetStatus(QStringLiteral("Password accepted"));
        return;
    case rfb::rfbVncAuthFailed:
    case rfb::rfbVncAuthFailedEx: {
        vnclog.Print(0, "VNC authentication failed!");
        SetStatus(QStringLiteral("VNC authentication failed!"));
        // Before 3.7 a plain failure carries no reason text. Otherwise a bounded reason follows
        // and becomes the warning text.
        if (m_minorVersion < 7 && result == rfb::rfbVncAuthFailed)
            throw WarningException("VNC authentication failed!", 50204);
        std::string reason;
        ReadBoundedString(reason, ReadU32(), kMaxReasonLength);
        vnclog.Print(0, "VNC authentication failed! Extended information: %s\n", reason.c_str());
        throw WarningException(reason);
    }
    case rfb::rfbVncAuthTooMany:
        throw WarningException("VNC authentication failed - too many tries!");
    // Continue means another security negotiation follows, nesting through NegotiateSecurity. The
    // chain limit bounds that recursion.
    case rfb::rfbVncAuthContinue:
        if (m_minorVersion < 7)
            throw ErrorException("Invalid auth continue response");
        if (m_authChain.size() > 5)
            throw ErrorException("Cannot layer more than six authentication schemes\n");
        NegotiateSecurity();
        return;
    case rfb::rfbLegacy_MsLogonResult:
        // Accepted only for pre-3.7 plugin authentication with an object present; an MS-Logon II
        // exchange then follows.
        if (m_minorVersion < 7 && type == rfb::rfbPluginAuth && PluginInterfaceExists()) {
            AuthMsLogonII();
            return;
        }
        throw ErrorException("Invalid auth response");
    default:
        vnclog.Print(0, "Unknown VNC authentication result: %d\n", int(result));
        throw ErrorException("Unknown VNC authentication result!", 50206);
    }
}

void RfbSession::AuthVnc()
{
    if (m_majorVersion == 3 && m_minorVersion < 3) {
        RunOnGuiThread([] {
            platform::showMessage(nullptr, QStringLiteral("Protocol Version error"),
                                  QStringLiteral("Sorry - this server uses an older authentication scheme\n\rwhich is no longer supported."),
                                  platform::MsgIcon::Error);
        });
        throw ErrorException("Can't use IDEA authentication any more!");
    }
    QByteArray passwd;
    // The password comes from the clear password first, then the stored encrypted one, and only
    // then from a prompt. Its encrypted form is kept through KeepPassword for later use.
    if (!m_clearPasswd.isEmpty()) {
        passwd = m_clearPasswd;
    } else if (m_hasEncPasswd) {
        passwd = vncauth::DecryptPassword(vncauth::Block8(m_encPasswd));
    } else {
        if (!GetVncPassword(passwd))
            throw QuietException("Authentication cancelled");
        if (passwd.isEmpty()) {
            vnclog.Print(0, "Password had zero length\n");
            throw WarningException("Empty password");
        }
    }
    // VNC authentication uses at most 8 password bytes; for example, "password123" becomes
    // "password".
    passwd.truncate(8);
    m_encPasswd = vncauth::EncryptPassword(passwd);
    m_hasEncPasswd = true;
    KeepPassword();

    // The 16-byte challenge is answered with a 16-byte response computed from the password. The
    // clear copy is wiped before the response is written.
    uint8_t challenge[16];
    ReadFully(challenge, 16);
    uint8_t response[16];
    vncauth::VncAuthResponse(passwd, challenge, response);
    vncauth::Wipe(passwd);
    WriteExact(response, 16);
}

void RfbSession::AuthMsLogonI()
{
    QByteArray user = m_cmdlnUser.toLatin1();
    QByteArray passwd = m_clearPasswd;
    // Falls back when either the command-line user or the password is missing: first to the stored
    // logon, otherwise to a prompt.
    if (user.isEmpty() || passwd.isEmpty()) {
        if (m_hasMsLogon) {
            user = m_msUser;
            passwd = vncauth::DecryptMsPassword(vncauth::Block32(m_encPasswdMs));
        } else {
            AskLogon(QStringLiteral(" Lumaview Authentication - Unsecure Transmission"), user, passwd);
        }
    }
    // The password is capped at 32 bytes and the user at 255, matching the encrypted store and the
    // 256-byte field written below.
    passwd.truncate(32);
    m_encPasswdMs = vncauth::EncryptMsPassword(passwd);
    m_msUser = user.left(255);
    m_hasMsLogon = true;

    uint8_t block[64];
    uint8_t challenge[16];
    // The server sends a 64-byte block and a 16-byte challenge. The first 32 bytes of the block
    // are XORed with the encrypted password.
    ReadFully(block, 64);
    ReadFully(challenge, 16);
    for (int i = 0; i < 32; ++i)
        block[i] ^= m_encPasswdMs[size_t(i)];

    // The user field is zero-padded to 256 bytes; the second 256-byte field stays all zero.
    uint8_t userField[256] = {};
    memcpy(userField, m_msUser.constData(), size_t(m_msUser.size()));
    uint8_t second[256] = {};
    uint8_t response[16];
    // The response uses only the first 8 bytes of the password, as in AuthVnc.
    vncauth::VncAuthResponse(passwd.left(8), challenge, response);
    vncauth::Wipe(passwd);
    WriteExact(userField, 256, true);
    WriteExact(second, 256, true);
    WriteExact(block, 64, true);
    WriteExact(response, 16);
}

void RfbSession::AuthMsLogonII()
{
    // The server sends three big-endian 64-bit numbers: generator, modulus and its public value.
    uint8_t raw[24];
    ReadFully(raw, 24);
    auto be64 = [](const uint8_t* b) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | b[i];
        return v;
    };
    uint64_t gen = be64(raw), mod = be64(raw + 8), serverPublic = be64(raw + 16);
    // All three are bounded by 2^31 so that PowMod's products fit in 64 bits. For example,
    // generator 5, modulus 23 and server value 8 pass, while a generator above the modulus is
    // refused.
    const uint64_t maxNum = uint64_t(1) << 31;
    if (gen > maxNum || mod > maxNum)
        throw ErrorException("Input exceeds maxNum");
    if (gen > mod)
        throw ErrorException("Generator is larger than modulus");
    if (serverPublic >= maxNum)
        throw ErrorException("interKey larger than maxNum");
    if (mod == 0)
        throw ErrorException("Input exceeds maxNum");   // a zero modulus would divide by zero

    // The private value comes from the system's random source.
    uint64_t priv = 0;
    if (getrandom(&priv, sizeof priv, 0) != ssize_t(sizeof priv))
        throw ErrorException("No random source for the logon");
    // priv is reduced below 2^31 for the same bound. pub is sent to the server, and key is the
    // shared value that encrypts the credentials.
    priv %= maxNum;
    uint64_t pub = PowMod(gen, priv, mod);
    uint64_t key = PowMod(serverPublic, priv, mod);
    uint8_t out[8], keyBytes[8];
    // Both values are written big-endian into 8 bytes; for example, pub 10 gives seven zero bytes
    // followed by 0A.
    for (int i = 0; i < 8; ++i) {
        out[i] = uint8_t(pub >> (56 - 8 * i));
        keyBytes[i] = uint8_t(key >> (56 - 8 * i));
    }
    WriteExact(out, 8);
    // The shared key encrypts the password: it stays out of the log.
    vnclog.Print(0, "After DH: g=%llu, m=%llu, i=%llu\n", (unsigned long long)gen,
                 (unsigned long long)mod, (unsigned long long)pub);

    QByteArray user, passwd;
    // The order differs from AuthMsLogonI: the command line is used only when both user and
    // password are given, then the stored logon, then a prompt.
    if (!m_cmdlnUser.isEmpty() && !m_clearPasswd.isEmpty()) {
        vnclog.Print(0, "Command line MS-Logon.\n");
        user = m_cmdlnUser.toLatin1();
        passwd = m_clearPasswd;
    } else if (m_hasMsLogon) {
        user = m_msUser;
        passwd = vncauth::DecryptMsPassword(vncauth::Block32(m_encPasswdMs));
    } else {
        AskLogon(QStringLiteral(" Lumaview Authentication"), user, passwd);
    }
    user.truncate(255);
    passwd.truncate(32);
    m_msUser = user;
    m_encPasswdMs = vncauth::EncryptMsPassword(passwd);
    m_hasMsLogon = true;

    // The fields are fixed at 256 and 64 bytes and zero-padded. Both are multiples of the 8-byte
    // DES block the CBC calls work on, and the key bytes serve as both key and IV.
    uint8_t userBuf[256] = {}, passBuf[64] = {};
    memcpy(userBuf, user.constData(), size_t(user.size()));
    memcpy(passBuf, passwd.constData(), size_t(passwd.size()));
    vncauth::Wipe(passwd);
    uint8_t userEnc[256], passEnc[64];
    vncauth::DesCbcEncrypt(keyBytes, keyBytes, userBuf, userEnc, sizeof userBuf);
    vncauth::DesCbcEncrypt(keyBytes, keyBytes, passBuf, passEnc, sizeof passBuf);
    vncauth::Wipe(passBuf, sizeof passBuf);
    WriteExact(userEnc, 256, true);
    WriteExact(passEnc, 64);
}

bool RfbSession::AuthSCPrompt()
{
    // The length is little-endian here. The check before ReadBoundedString gives its own error
    // text for an oversized prompt.
    uint32_t len = ReadU32LE();
    if (len > kMaxSingleClickText)
        throw ErrorException("Buffer too big, ");
    std::string text;
    ReadBoundedString(text, len, kMaxSingleClickText);
    // Auto-accept skips the question. The reply is a little-endian 1 or 0, and the return value
    // lets NegotiateVersion end the connection on refusal.
    bool accept = m_opts.m_fAutoAcceptIncoming
        || AskYesNo(QStringLiteral("Accept Incoming SC Connection"), QString::fromLocal8Bit(text.c_str())) == platform::mrYes;
    uint8_t reply[4];
    PutU32LE(reply, accept ? 1 : 0);
    WriteExact(reply, 4);
    return accept;
}

void RfbSession::AuthSessionSelect()
{
    // Each name is a fixed 128-byte field. The extra byte guarantees a terminator even for a field
    // with no zero in it.
    uint8_t count = ReadU8();
    QStringList names;
    for (int i = 0; i < count; ++i) {
        char name[129];
        ReadFully(name, 128);
        name[128] = 0;
        names << QString::fromLocal8Bit(name);
    }
    // The answer is 1-based; 0 chooses none.
    int chosen = RunOnGuiThread([&]() -> int {
        if (names.isEmpty()) {
            platform::showMessage(nullptr, QStringLiteral("Error"), QStringLiteral("No Items in ListView"), platform::MsgIcon::Error);
            return 0;
        }
        std::optional<int> index = platform::Prompter::current().choose(
            nullptr, QStringLiteral("Session Selector"), QStringLiteral("Select Helpdesk to connect to ......."), names,
            platform::ChoiceStyle::List);
        // Converted to the 1-based answer: picking the third entry sends 3, while cancel or an
        // out-of-range index sends 0.
        return index && *index >= 0 && *index < names.size() ? *index + 1 : 0;
    });
    uint8_t reply[4];
    PutU32LE(reply, uint32_t(chosen));
    WriteExact(reply, 4);
}

void RfbSession::AuthPlugin(uint32_t type)
{
    // The per-connection object is required; without it the handshake stops here.
    IDSMPluginInterface* itf = PluginInterfaceExists() ? m_pDSMPlugin->Interface() : nullptr;
    if (!itf) {
        SetStatus(QStringLiteral("SealwayPlugin authentication failed (SealwayPlugin interface available)"));
        throw ErrorException("SealwayPlugin authentication failed (no plugin interface available)");
    }
    // known is the clear password, or the stored one decrypted. WipeOnExit clears it however the
    // function leaves, including by exception.
    QByteArray known = m_clearPasswd;
    if (known.isEmpty() && m_hasEncPasswd)
        known = vncauth::DecryptPassword(vncauth::Block8(m_encPasswd));
    struct WipeOnExit {
        QByteArray& a;
        ~WipeOnExit() { vncauth::Wipe(a); }
    } wipeKnown{known};
    // Starts the exchange with an empty passphrase before any challenge is handled.
    itf->SetPassphrase("");

    // fail and cancelled never return because both throw, so nothing after a call to them runs on
    // that path.
    auto fail = [&](const char* fallback) {
        const char* e = itf->LastError();
        std::string text = e && *e ? e : fallback;
        SetStatus(QString::fromLocal8Bit(text.c_str()));
        throw ErrorException(text);
    };
    auto cancelled = [&] {
        SetStatus(QStringLiteral("Authentication cancelled"));
        throw ErrorException("Authentication cancelled");
    };
    // Prompts for a passphrase, cut to maxLen bytes of local 8-bit text; returns false on cancel.
    auto ask = [&](int maxLen, QByteArray& out) {
        QString caption = QStringLiteral("同步桌面账户验证   %1:%2").arg(m_host).arg(m_port);
        auto answer = AskInput(caption, QStringLiteral("Password:"), true);
        if (!answer)
            return false;
        out = answer->toLocal8Bit().left(maxLen);
        return true;
    };
    // Shows a warning for three seconds unless status display is off. A connection closed during
    // the pause ends the handshake quietly.
    auto statusPause = [&](const char* text) {
        SetStatus(QString::fromLatin1(text));
        if (!m_opts.m_NoStatus && !PauseUnlessClosed(3000))
            throw QuietException("Connection closed");
    };

    // The known password is handed over at most once in the whole exchange. A wrong one therefore
    // leads to prompting rather than repeating it.
    bool handedKnown = false;
    for (int round = 0;; ++round) {
        uint8_t lenBytes[2];
        ReadFully(lenBytes, 2);
        // The challenge length is a little-endian 16-bit value of at most 65535; for example, the
        // bytes 10 01 give 272.
        int challengeLen = lenBytes[0] | (lenBytes[1] << 8);
        std::vector<uint8_t> challenge(static_cast<size_t>(challengeLen));
        ReadFully(challenge.data(), challengeLen);
        // Only the new type carries a password mode. The default 2 sends no password after the
        // response.
        uint8_t passwordMode = 2;
        if (type == rfb::rfbNewPluginAuth)
            ReadFully(&passwordMode, 1);

        bool needPassphrase = false;
        if (!itf->HandleChallenge(round, challenge.data(), challengeLen, &needPassphrase))
            fail("Plugin authentication failed");
        // The old type loops until the plugin is satisfied: first with the known password, then
        // with prompts after the three warnings. The new type allows only the known password,
        // once; otherwise it fails.
        if (type == rfb::rfbPluginAuth) {
            while (needPassphrase) {
                QByteArray pass;
                if (!handedKnown && !known.isEmpty()) {
                    pass = known;
                    handedKnown = true;
                } else {
                    statusPause("WARNING: Server should be upgraded");
                    statusPause("Using the vncpasswd as encryption key");
                    statusPause("is not save.  Password can be hacked !!");
                    if (!ask(itf->PermitsLongPassphrase() ? 128 : 8, pass))
                        cancelled();
                }
                bool ok = itf->SetPassphrase(pass.constData());
                vncauth::Wipe(pass);
                if (!ok || !itf->HandleChallenge(round, challenge.data(), challengeLen, &needPassphrase))
                    fail("Plugin authentication failed");
            }
        } else {
            for (int attempt = 1; needPassphrase; ++attempt) {
                if (attempt > 4 || handedKnown || known.isEmpty())
                    fail("Plugin authentication failed");
                handedKnown = true;
                if (!itf->SetPassphrase(known.constData())
                    || !itf->HandleChallenge(round, challenge.data(), challengeLen, &needPassphrase))
                    fail("Plugin authentication failed");
            }
        }

        unsigned char* response = nullptr;
        int responseLen = 0;
        // The response must fit the 16-bit length prefix. The plugin allocated it, so it is handed
        // back through the plugin's FreeMemory.
        if (!itf->GetResponse(round, &response, &responseLen) || !response || responseLen < 0 || responseLen > 0xFFFF)
            fail("Plugin authentication failed");
        uint8_t out[2] = {uint8_t(responseLen), uint8_t(responseLen >> 8)};
        WriteExact(out, 2, true);
        WriteExact(response, responseLen);
        itf->FreeMemory(response);
        if (type == rfb::rfbPluginAuth) {
            SetStatus(QStringLiteral("Encryption initialized."));
        } else {
            const char* d = itf->DescribeCurrentSettings();
            SetStatus(QString::fromLocal8Bit(d ? d : ""));
        }

        // Modes 0 and 1 of the new type send the password itself after the response: at most 8
        // bytes in mode 0, up to 128 from the prompt in mode 1. It is sent with a little-endian
        // 16-bit length, and its first 8 bytes are stored encrypted.
        if (type == rfb::rfbNewPluginAuth && passwordMode <= 1) {
            QByteArray pw = known;
            if (pw.isEmpty() && !ask(passwordMode == 0 ? 8 : 128, pw))
                cancelled();
            if (passwordMode == 0)
                pw.truncate(8);
            uint8_t pwLen[2] = {uint8_t(pw.size()), uint8_t(pw.size() >> 8)};
            WriteExact(pwLen, 2, true);
            WriteExact(pw.constData(), int(pw.size()));
            m_encPasswd = vncauth::EncryptPassword(pw.left(8));
            m_hasEncPasswd = true;
            KeepPassword();
            vncauth::Wipe(pw);
        }
        // The plugin decides how many rounds there are; each call receives the current round
        // index.
        if (!itf->MoreRounds(round))
            break;
    }
}

// ---------------------------------------------------------------------------

void RfbSession::SendClientInit()
{
    // One byte: 1 asks the server to share the desktop with other viewers, 0 asks for exclusive
    // access.
    uint8_t shared = m_opts.m_Shared ? 1 : 0;
    WriteExact(&shared, 1);
}

void RfbSession::ReceiveServerInit()
{
    uint8_t si[rfb::sz_rfbServerInitMsg];
    ReadFully(si, sizeof si);
    // Width and height are big-endian in bytes 0 to 3, the pixel format starts at byte 4, and the
    // name length is big-endian in bytes 20 to 23.
    m_fbWidth = uint16_t((si[0] << 8) | si[1]);
    m_fbHeight = uint16_t((si[2] << 8) | si[3]);
    m_serverFormat.read(si + 4);
    // A refused pixel format or an oversized screen ends the session before anything is sized from
    // these values.
    if (const char* refusal = m_serverFormat.Refusal()) {
        vnclog.Print(0, "Server pixel format refused: %d bits per pixel\n", int(m_serverFormat.bitsPerPixel));
        throw ProtocolException(refusal);
    }
    if (!Framebuffer::SizeAllowed(m_fbWidth, m_fbHeight, 4)) {
        vnclog.Print(0, "Framebuffer of %d x %d refused\n", int(m_fbWidth), int(m_fbHeight));
        throw ProtocolException("Protocol error: the server's screen size is too large");
    }
    uint32_t nameLength = (uint32_t(si[20]) << 24) | (uint32_t(si[21]) << 16) | (uint32_t(si[22]) << 8) | si[23];
    std::string name;
    ReadBoundedString(name, nameLength, kMaxDesktopNameLength);
    m_desktopName = name.c_str();   // stops at an embedded zero
    // With an enabled plugin, the plugin's name, version and author are appended to the desktop
    // name, so they also show in the title.
    if (m_fUsePlugin && m_pDSMPlugin && m_pDSMPlugin->IsEnabled()) {
        m_desktopName += QStringLiteral("--- Lumaview Viewer + %1-v%2 by %3 ")
                             .arg(m_pDSMPlugin->PluginName(), m_pDSMPlugin->PluginVersion(), m_pDSMPlugin->PluginAuthor())
                             .toLocal8Bit()
                             .toStdString();
    }
    vnclog.Print(0, "Read a %d-byte string\n", int(nameLength));
    vnclog.Print(0, "Desktop name \"%s\"\n", m_desktopName.c_str());
    vnclog.Print(0, "Geometry %d x %d depth %d\n", m_fbWidth, m_fbHeight, m_serverFormat.depth);

    QString title = QString::fromLocal8Bit(m_desktopName.c_str());
    if (m_opts.m_ViewOnly)
        title += QStringLiteral(" viewonly");
    SetTitle(title);
}

void RfbSession::ChoosePixelFormat()
{
    rfb::PixelFormat pf;
    // Fills an 8-bit true-colour format; flag goes into pad1 and is 1 only for the grey variants.
    // For example, COLOR_256 has red 0..7 at shift 0, green 0..7 at 3 and blue 0..3 at 6, using
    // 3+3+2 bits.
    auto eightBit = [&](uint8_t depth, uint16_t rm, uint8_t rs, uint16_t gm, uint8_t gs, uint16_t bm, uint8_t bs, uint8_t flag) {
        pf.bitsPerPixel = 8; pf.depth = depth; pf.bigEndian = 0; pf.trueColour = 1;
        pf.redMax = rm; pf.redShift = rs; pf.greenMax = gm; pf.greenShift = gs; pf.blueMax = bm; pf.blueShift = bs;
        pf.pad1 = flag; pf.pad2 = 0;
        vnclog.Print(0, "Requesting 8-bit truecolour\n");
    };
    switch (m_opts.m_Use8Bit) {
    case COLOR_256: eightBit(8, 7, 0, 7, 3, 3, 6, 0); break;
    case COLOR_64: eightBit(6, 3, 4, 3, 2, 3, 0, 0); break;
    case COLOR_8: eightBit(3, 1, 2, 1, 1, 1, 0, 0); break;
    case COLOR_8GREY: eightBit(8, 7, 0, 7, 3, 3, 6, 1); break;
    case COLOR_4GREY: eightBit(6, 3, 4, 3, 2, 3, 0, 1); break;
    case COLOR_2GREY: eightBit(3, 1, 2, 1, 1, 1, 0, 1); break;
    default:
        // Otherwise the server's own true-colour format is taken, made little-endian. A colour-map
        // server is asked for 16-bit true colour instead.
        if (m_serverFormat.trueColour) {
            pf = m_serverFormat;
            pf.bigEndian = 0;
            pf.pad1 = pf.pad2 = 0;
            if (pf.bitsPerPixel == 24)
                pf.bitsPerPixel = 32;   // held as 32-bit pixels
        } else {
            pf.bitsPerPixel = 16; pf.depth = 16; pf.bigEndian = 0; pf.trueColour = 1;
            pf.redMax = 63; pf.redShift = 0; pf.greenMax = 31; pf.greenShift = 6; pf.blueMax = 31; pf.blueShift = 11;
            pf.pad1 = pf.pad2 = 0;
            vnclog.Print(0, "Requesting 16-bit truecolour\n");
        }
    }
    m_myFormat = pf;
    // Rounded up to whole bytes: 32 bits give 4, 16 give 2, 8 give 1.
    m_myBytesPerPixel = (pf.bitsPerPixel + 7) / 8;
}

std::vector<uint32_t> RfbSession::BuildEncodingList()
{
    std::vector<uint32_t> list;
    // An encoding counts only when the options enable it and this build can decode it.
    auto enabled = [&](int e) {
        return e >= 0 && e <= LASTENCODING && m_opts.m_UseEnc[size_t(e)] && m_decodable[size_t(e)];
    };

    // Luma2 falls back to ZRLE without an extended server. The value then walks down by number to
    // the first enabled encoding, which is written back into the options. For example, a disabled
    // 7 with 6 enabled leads with 6.
    int preferred = m_opts.m_PreferredEncoding;
    if (preferred == rfbEncodingLuma2 && !m_extendedServer)
        preferred = rfbEncodingZRLE;
    while (preferred >= 0 && !enabled(preferred))
        --preferred;
    if (preferred >= 0) {
        m_opts.m_PreferredEncoding = preferred;
        list.push_back(uint32_t(preferred));
    }
    // Tight is switched off in the options unless it is the preferred encoding, so the loop below
    // leaves it out.
    if (preferred != rfbEncodingTight)
        m_opts.m_UseEnc[rfbEncodingTight] = false;
    // The remaining enabled encodings follow in descending number, without repeating the preferred
    // one.
    for (int e = LASTENCODING; e >= 0; --e) {
        if (e == preferred || !enabled(e))
            continue;
        list.push_back(uint32_t(e));
    }
    auto listed = [&](uint32_t e) { return std::find(list.begin(), list.end(), e) != list.end(); };
    // The compression-level pseudo-encoding is added only when encoding 6, 7 or 8 is listed. The
    // level is clamped, so 12 becomes level 9.
    if ((listed(6) || listed(7) || listed(8)) && m_opts.m_useCompressLevel)
        list.push_back(rfb::rfbEncodingCompressLevel0 + uint32_t(std::clamp(m_opts.m_compressLevel, 0, 9)));
    if (m_opts.m_requestShapeUpdates) {
        list.push_back(rfb::rfbEncodingRichCursor);
        if (!m_opts.m_ignoreShapeUpdates)
            list.push_back(rfb::rfbEncodingPointerPos);
    }
    if (m_opts.m_enableJpegCompression)
        list.push_back(rfb::rfbEncodingQualityLevel0 + uint32_t(std::clamp(m_opts.m_jpegQualityLevel, 0, 9)));
    list.push_back(rfb::rfbEncodingXOREnable);
    list.push_back(rfb::rfbEncodingLastRect);
    list.push_back(rfb::rfbEncodingNewFBSize);
    if (m_opts.m_fEnableCache)
        list.push_back(rfb::rfbEncodingCacheEnable);
    list.push_back(rfb::rfbEncodingServerState);
    list.push_back(rfb::rfbEncodingEnableKeepAlive);
    list.push_back(rfb::rfbEncodingEnableIdleTime);
    list.push_back(rfb::rfbEncodingFTProtocolVersion);
    list.push_back(rfb::rfbEncodingpseudoSession);
    list.push_back(rfb::rfbEncodingExtendedClipboard);
    // Plugin streaming is offered only when the per-connection object exists.
    if (PluginInterfaceExists())
        list.push_back(rfb::rfbEncodingPluginStreaming);
    return list;
}

void RfbSession::SendFormatAndEncodings()
{
    // SetPixelFormat is 20 bytes: the message type, three padding bytes and the 16-byte pixel
    // format.
    uint8_t spf[20] = {};
    spf[0] = rfb::rfbSetPixelFormat;
    m_myFormat.write(spf + 4);
    WriteExactMsg(spf, sizeof spf, rfb::rfbSetPixelFormat, true);

    std::vector<uint32_t> list = BuildEncodingList();
    // SetEncodings consists of the type, a padding byte, a big-endian 16-bit count and then each
    // encoding as a big-endian 32-bit value. For example, three entries make 16 bytes.
    std::vector<uint8_t> se(4 + 4 * list.size());
    se[0] = rfb::rfbSetEncodings;
    se[1] = 0;
    se[2] = uint8_t(list.size() >> 8);
    se[3] = uint8_t(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        se[4 + 4 * i] = uint8_t(list[i] >> 24);
        se[5 + 4 * i] = uint8_t(list[i] >> 16);
        se[6 + 4 * i] = uint8_t(list[i] >> 8);
        se[7 + 4 * i] = uint8_t(list[i]);
    }
    WriteExactMsg(se.data(), int(se.size()), rfb::rfbSetEncodings);
}

void RfbSession::KeepPassword()
{
    // Copies the encrypted password under m_passwordLock, so StoredPassword can read it from
    // another thread.
    std::lock_guard<std::mutex> g(m_passwordLock);
    m_storedPassword = m_encPasswd;
}

std::optional<std::array<uint8_t, 8>> RfbSession::StoredPassword() const
{
    // Returns a copy taken under the same lock, never a reference to the member.
    std::lock_guard<std::mutex> g(m_passwordLock);
    return m_storedPassword;
}
