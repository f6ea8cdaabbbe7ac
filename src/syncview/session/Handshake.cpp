// From an open socket to the first update request: version exchange,
// security negotiation and its layers, the logon schemes, ClientInit,
// ServerInit, pixel format and encodings.

#include "syncview/session/ClientMessages.h"
#include "syncview/session/RfbSession.h"
#include "syncview/session/Security.h"
#include "syncview/session/GuiCall.h"
#include "syncview/log/VNCLog.h"
#include "syncview/plugin/DSMPlugin.h"

#include "platform/Prompter.h"


#include <algorithm>
#include <chrono>
#include <cstring>
#include <cctype>
#include <thread>

namespace {

// Texts from the server are bounded before anything is allocated.
constexpr uint32_t kMaxReasonLength = 65536;
// Bounds the desktop name in ReceiveServerInit, the same way kMaxReasonLength bounds the failure
// reason that Authenticate reads.
constexpr uint32_t kMaxDesktopNameLength = 65536;

// Used when the version cannot be read and no plugin is in use; NegotiateVersion raises it as a
// warning with code 1004.
const char* const kEndOfStreamText =
    "Connection failed - End of Stream\r\n\r\nPossible causes:\r\r- Another user is already listening on this ID\r\n- Bad connection\r\n";
// Used instead of kEndOfStreamText, with code 1003, when the version read fails while a plugin is
// selected.
const char* const kPluginCausesText =
    "Connection failed - Error reading Protocol Version\r\n\r\nPossible causes:\r\n- You've forgotten to select a DSMPlugin and the Server uses a DSMPlugin\r\n- Viewer and Server are not compatible (they use different RFB protocoles)\r\n- Bad connection\r\n";

} // namespace

// Rejects an oversized length before out is resized, so a hostile length never allocates. A zero
// length leaves out empty and reads nothing. Embedded zero bytes are kept in out.
void RfbSession::ReadBoundedString(std::string& out, uint32_t len, uint32_t max)
{
    if (len > max)
        throw ErrorException("Protocol error: text from the server is too long");
    out.assign(len, '\0');
    if (len)
        ReadFully(out.data(), int(len));
}

// ---------------------------------------------------------------------------

void RfbSession::NegotiateVersion()
{
    SetStatus(QStringLiteral("Negotiate Protocol Version ..."));
    // One byte more than the version message, so the text can be zero-terminated for strncmp and
    // sscanf.
    char pv[rfb::sz_rfbProtocolVersionMsg + 1];
    bool unencrypted = false;
    try {
        // In plugin block mode the first four bytes decide the path: "RFB " means the server
        // speaks in clear, anything else is the start of a transformed message.
        if (PluginBlockMode()) {
            // A server that does not use the plugin answers in clear.
            ReadClear(pv, 4);
            if (memcmp(pv, "RFB ", 4) == 0) {
                ReadClear(pv + 4, rfb::sz_rfbProtocolVersionMsg - 4);
                unencrypted = true;
            } else {
                if (m_pDSMPlugin->HasInterfaceCreator())
                    m_pDSMPlugin->CreateInterface();
                // The four bytes read are the start of the transformed version.
                int transformedLen = 0;
                // Step 1 is given the plain size and returns a buffer and the transformed length;
                // the length check keeps transformedLen - 4 non-negative and the allocation
                // bounded before the remaining bytes are read into it.
                uint8_t* raw = m_pDSMPlugin->RestoreBufferStep1(rfb::sz_rfbProtocolVersionMsg, &transformedLen);
                if (!raw || transformedLen < 4 || transformedLen > 65536)
                    throw ErrorException("WriteExact: DSMPlugin-RestoreBuffer Alloc Error.");
                memcpy(raw, pv, 4);
                ReadClear(raw + 4, transformedLen - 4);
                std::vector<uint8_t> restored(static_cast<size_t>(transformedLen));
                // Step 2 must yield exactly one version message; any other size means the server
                // and the plugin disagree.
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

    // A clear answer to a plugin session is refused outright under m_fRequireEncryption. Otherwise
    // the plugin is switched off for the session and its stream, and unless auto-accept is set,
    // the user is asked on the GUI thread; any answer but Yes ends the connection.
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
    // The positional checks run before sscanf so that "%03d" cannot accept signs or blanks.
    // Example: "RFB 003.008\n" gives major 3 and minor 8.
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

    // The minor the viewer answers with. 4 and 14 also enable MS logon, then fall through. 6, 16
    // and 18 enable file transfer. 7 and 8 are answered as they are. Other 3.x versions up to 3.3
    // are answered unchanged. Any other version is answered with minor 8, so a server announcing
    // 3.889 gets "RFB 003.008".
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
    m_minorVersion = answerMinor;

    char answer[rfb::sz_rfbProtocolVersionMsg + 1];
    // Both numbers have three digits at most (the parse reads three), so the text always fits.
    snprintf(answer, sizeof answer, "RFB %03d.%03d\n", std::clamp(major, 0, 999), std::clamp(answerMinor, 0, 999));
    WriteExact(answer, rfb::sz_rfbProtocolVersionMsg);

    // The single-click minors are prompted only after the answer is sent. Subtracting ten then
    // maps 14, 16 and 18 to 4, 6 and 8, so every later version test sees the base protocol.
    if (answerMinor == 14 || answerMinor == 16 || answerMinor == 18) {
        m_singleClick = true;
        SecurityExchange x(*this);
        if (!SingleClickPrompt(x))
            throw WarningException("You refused the connection");
        m_minorVersion -= 10;
    }

    vnclog.Print(0, "Connected to RFB server, using protocol version %d.%d\n", m_majorVersion, m_minorVersion);
    // From 3.7 on, an existing plugin interface restores incoming data as a stream from here on,
    // before security is negotiated.
    if (m_minorVersion > 6 && PluginInterfaceExists()) {
        m_fPluginStreamingIn = true;
        EnablePluginRestore();
    }
}

// From 3.7 the server offers a count and a list of types and the viewer answers with one byte.
// Before 3.7 the server dictates a 32-bit type, which LegacySecurityType maps.
void RfbSession::NegotiateSecurity()
{
    uint32_t chosen;
    if (m_minorVersion >= 7) {
        uint8_t count = ReadU8();
        // A count of zero is the server's refusal; it is handed to Authenticate as rfbConnFailed.
        if (count == 0) {
            Authenticate(rfb::rfbConnFailed);
            return;
        }
        // The count is a byte, so 255 entries always hold the list.
        uint8_t types[255];
        ReadFully(types, count);
        chosen = ChooseSecurityType(types, count);
        // ChooseSecurityType returns zero when none of the offered types is usable.
        if (!chosen)
            throw WarningException("No supported authentication methods!");
        uint8_t c = uint8_t(chosen);
        WriteExact(&c, 1);
    } else {
        chosen = LegacySecurityType(ReadU32());
    }
    Authenticate(chosen);
}

void RfbSession::Authenticate(uint32_t type)
{
    // The chain holds every scheme already run, so six entries means a seventh is refused. This
    // also bounds the recursion through rfbVncAuthContinue.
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
    // The two plugin authentication types exclude each other in one chain, in either order.
    if ((type == rfb::rfbPluginAuth && inChain(rfb::rfbNewPluginAuth))
        || (type == rfb::rfbNewPluginAuth && inChain(rfb::rfbPluginAuth)))
        throw ErrorException("Cannot layer multiple Sealway plugin authentication schemes\n");

    const SecurityEntry* entry = FindSecurityType(type);
    if (!entry) {
        vnclog.Print(0, "RFB connection failed, unknown authentication method: %lu\n", (unsigned long)type);
        throw ErrorException("Unknown authentication method!");
    }
    // Schemes marked needs37 exist only in the 3.7+ negotiation.
    if (entry->needs37 && m_minorVersion < 7)
        throw ErrorException("Invalid auth continue response");
    SecurityExchange x(*this);
    // A scheme whose Run returns false has no result word to read; it is still recorded in the
    // chain.
    if (!entry->type.Run(x)) {
        m_authChain.push_back(type);
        return;
    }

    m_authChain.push_back(type);
    uint32_t result = ReadU32();
    // The plugin interface learns the outcome before the result is acted on, and its settings
    // description becomes the status text, or an empty text if there is none.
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
        // Before 3.7 a plain failure carries no reason text. rfbVncAuthFailedEx, or any failure
        // from 3.7 on, is followed by a length-prefixed reason, read with the bound.
        if (m_minorVersion < 7 && result == rfb::rfbVncAuthFailed)
            throw WarningException("VNC authentication failed!", 50204);
        std::string reason;
        ReadBoundedString(reason, ReadU32(), kMaxReasonLength);
        vnclog.Print(0, "VNC authentication failed! Extended information: %s\n", reason.c_str());
        throw WarningException(reason);
    }
    case rfb::rfbVncAuthTooMany:
        throw WarningException("VNC authentication failed - too many tries!");
    // Continue starts another negotiation round; the type just run is already in the chain, so
    // each round adds one entry toward the six-scheme limit.
    case rfb::rfbVncAuthContinue:
        if (m_minorVersion < 7)
            throw ErrorException("Invalid auth continue response");
        if (m_authChain.size() > 5)
            throw ErrorException("Cannot layer more than six authentication schemes\n");
        NegotiateSecurity();
        return;
    // Accepted only after plugin authentication before 3.7: MS logon II then runs on the same
    // exchange object, and its own result is not read here.
    case rfb::rfbLegacy_MsLogonResult:
        if (m_minorVersion < 7 && type == rfb::rfbPluginAuth && PluginInterfaceExists()) {
            FindSecurityType(rfb::rfbMsLogonIIAuth)->type.Run(x);
            return;
        }
        throw ErrorException("Invalid auth response");
    default:
        vnclog.Print(0, "Unknown VNC authentication result: %d\n", int(result));
        throw ErrorException("Unknown VNC authentication result!", 50206);
    }
}

// ---------------------------------------------------------------------------

void RfbSession::SendClientInit()
{
    // The shared flag in ClientInit tells the server whether other viewers may stay connected.
    const clientmsg::Bytes init = clientmsg::ClientInit(m_opts.m_Shared);
    WriteExact(init.data(), int(init.size()));
}

void RfbSession::ReceiveServerInit()
{
    // ServerInit holds width and height at offsets 0 and 2, the pixel format from offset 4 and the
    // name length at offset 20; the name itself follows the fixed part.
    uint8_t si[rfb::sz_rfbServerInitMsg];
    ReadFully(si, sizeof si);
    m_fbWidth = rfb::GetBE16(si);
    m_fbHeight = rfb::GetBE16(si + 2);
    m_serverFormat.read(si + 4);
    // The server's format is checked before the size, and the size is judged at four bytes per
    // pixel, the largest the viewer holds.
    if (const char* refusal = m_serverFormat.Refusal()) {
        vnclog.Print(0, "Server pixel format refused: %d bits per pixel\n", int(m_serverFormat.bitsPerPixel));
        throw ProtocolException(refusal);
    }
    if (!Framebuffer::SizeAllowed(m_fbWidth, m_fbHeight, 4)) {
        vnclog.Print(0, "Framebuffer of %d x %d refused\n", int(m_fbWidth), int(m_fbHeight));
        throw ProtocolException("Protocol error: the server's screen size is too large");
    }
    uint32_t nameLength = rfb::GetBE32(si + 20);
    std::string name;
    ReadBoundedString(name, nameLength, kMaxDesktopNameLength);
    m_desktopName = name.c_str();   // stops at an embedded zero
    // With an active plugin, its name, version and author are appended to the name, so they also
    // show in the title and the log.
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

// The 8-bit options share one layout per depth. The grey variants differ from their colour twins
// only by pad1 set to 1. For example, COLOR_256 puts 3 red bits at shift 0, 3 green bits at shift
// 3 and 2 blue bits at shift 6.
void RfbSession::ChoosePixelFormat()
{
    rfb::PixelFormat pf;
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
        // A true-colour server format is kept but made little-endian; a palette server is asked
        // for 16-bit true colour with 6 red bits at 0, 5 green at 6 and 5 blue at 11.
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
    // Rounds up to whole bytes: 16 bits give 2 and 32 give 4.
    m_myBytesPerPixel = (pf.bitsPerPixel + 7) / 8;
}

std::vector<uint32_t> RfbSession::BuildEncodingList()
{
    std::vector<uint32_t> list;
    auto enabled = [&](int e) {
        // An encoding is listed only if it is in range, switched on in the options and has a
        // decoder here.
        return e >= 0 && e <= LASTENCODING && m_opts.m_UseEnc[size_t(e)] && m_decodable[size_t(e)];
    };

    // The preferred number is first mapped for this server, then walked down to the nearest
    // enabled one. If 7 is off but 6 is on, 6 goes first and is written back to the options.
    int preferred = m_opts.m_PreferredEncoding;
    if (preferred >= 0)
        preferred = int(enc::ForServer(uint32_t(preferred), m_extendedServer));
    while (preferred >= 0 && !enabled(preferred))
        --preferred;
    if (preferred >= 0) {
        m_opts.m_PreferredEncoding = preferred;
        list.push_back(uint32_t(preferred));
    }
    // Tight stays enabled only as the preferred encoding; clearing its option also removes it from
    // the loop below.
    if (preferred != rfbEncodingTight)
        m_opts.m_UseEnc[rfbEncodingTight] = false;
    // The rest follow from the highest number down, without repeating the preferred one.
    for (int e = LASTENCODING; e >= 0; --e) {
        if (e == preferred || !enabled(e))
            continue;
        list.push_back(uint32_t(e));
    }
    // The compression level is announced only when some listed encoding uses it.
    if (m_opts.m_useCompressLevel && std::any_of(list.begin(), list.end(), [](uint32_t e) {
            return enc::Has(e, enc::UsesCompressLevel);
        }))
        list.push_back(enc::Level(enc::CompressLevel0, m_opts.m_compressLevel));
    if (m_opts.m_requestShapeUpdates) {
        list.push_back(enc::RichCursor);
        if (!m_opts.m_ignoreShapeUpdates)
            list.push_back(enc::PointerPos);
    }
    if (m_opts.m_enableJpegCompression)
        list.push_back(enc::Level(enc::QualityLevel0, m_opts.m_jpegQualityLevel));
    // The pseudo-encodings after this point are always offered; cache and plugin streaming are
    // offered only when enabled or present.
    list.push_back(enc::XorEnable);
    list.push_back(enc::LastRect);
    list.push_back(enc::DesktopSize);
    if (m_opts.m_fEnableCache)
        list.push_back(enc::CacheEnable);
    list.push_back(enc::ServerState);
    list.push_back(enc::EnableKeepAlive);
    list.push_back(enc::EnableIdleTime);
    list.push_back(enc::FtProtocolVersion);
    list.push_back(enc::PseudoSession);
    list.push_back(enc::ExtendedClipboard);
    if (PluginInterfaceExists())
        list.push_back(enc::PluginStreaming);
    return list;
}

void RfbSession::SendFormatAndEncodings()
{
    // The pixel format goes before the encodings, so the server already knows the format when it
    // chooses how to encode.
    SendMessage(clientmsg::SetPixelFormat(m_myFormat), true);
    SendMessage(clientmsg::SetEncodings(BuildEncodingList()));
}

// m_encPasswd is copied under m_passwordLock; StoredPassword reads under the same lock, so another
// thread never sees half a password.
void RfbSession::KeepPassword()
{
    std::lock_guard<std::mutex> g(m_passwordLock);
    m_storedPassword = m_encPasswd;
}

std::optional<std::array<uint8_t, 8>> RfbSession::StoredPassword() const
{
    std::lock_guard<std::mutex> g(m_passwordLock);
    return m_storedPassword;
}
