// The security types of the handshake, one class each, and their table.

#include "syncview/session/Security.h"
#include "syncview/session/GuiCall.h"
#include "syncview/session/RfbSession.h"
#include "syncview/log/VNCLog.h"
#include "syncview/options/vncauth.h"
#include "syncview/plugin/DSMPlugin.h"

#include "platform/Prompter.h"

#include <cstring>
#include <optional>
#include <sys/random.h>

// Named, so that the session can let its security types in.
namespace security {

// Texts from the server are bounded before anything is allocated.
constexpr uint32_t kMaxReasonLength = 65536;
// Caps the single-click prompt text. SingleClickPrompt rejects a longer announced length before it
// reads any of the text.
constexpr uint32_t kMaxSingleClickText = 1024;

// Shows the question on the GUI thread and blocks the calling network thread until the user
// answers. The caller compares the result with platform::mrYes.
int AskYesNo(const QString& caption, const QString& text)
{
    return RunOnGuiThread([&] {
        return platform::showMessage(nullptr, caption, text, platform::MsgIcon::Question, platform::MsgButtons::YesNo);
    });
}

// An empty optional means the user cancelled, and every caller treats it that way. A masked prompt
// is for passwords.
std::optional<QString> AskInput(const QString& caption, const QString& label, bool masked)
{
    return RunOnGuiThread([&] {
        return platform::Prompter::current().input(nullptr, caption, label, QString(), masked);
    });
}

// The user name and password of an MS-Logon dialog; cancelling either ends the handshake.
void AskLogon(const QString& caption, QByteArray& user, QByteArray& passwd)
{
    // Asks for the user name first, then the password. Cancelling either one throws a
    // QuietException before the other prompt appears or anything is sent.
    auto u = AskInput(caption, QStringLiteral("Username:"), false);
    if (!u)
        throw QuietException("Authentication cancelled");
    auto p = AskInput(caption, QStringLiteral("Password:"), true);
    if (!p)
        throw QuietException("Authentication cancelled");
    // Both answers become Latin-1 bytes, the form the MS-Logon exchanges copy into their fixed
    // fields.
    user = u->toLatin1();
    passwd = p->toLatin1();
}

// Modular power by square-and-multiply. For example, PowMod(3, 5, 7) takes exp 5 = 101b: result 3,
// base 2; then base 4; then result 12 % 7 = 5, which is 243 mod 7. Starting from 1 % mod makes a
// modulus of 1 give 0.
uint64_t PowMod(uint64_t base, uint64_t exp, uint64_t mod)
{
    // Operands stay below 2^31, so every product fits in 64 bits.
    uint64_t result = 1 % mod;
    base %= mod;
    while (exp) {
        if (exp & 1)
            result = (result * base) % mod;
        base = (base * base) % mod;
        exp >>= 1;
    }
    return result;
}

// 0: the server refuses the connection and says why.
class ConnFailedType : public SecurityType {
public:
    // Reads a 32-bit length and a reason bounded by kMaxReasonLength, then logs it and shows it.
    // It always ends the handshake with a WarningException, so it never returns.
    bool Run(SecurityExchange& x) const override
    {
        RfbSession& s = x.session;
        std::string reason;
        x.ReadBoundedString(reason, s.ReadU32(), kMaxReasonLength);
        vnclog.Print(0, "RFB connection failed, reason: %s\n", reason.c_str());
        x.Status(QString::fromLocal8Bit(reason.c_str()));
        throw WarningException(reason);
    }
};

// 1: no authentication; before 3.8 no result word follows.
class NoAuthType : public SecurityType {
public:
    // The result follows the version: false for 3.3 and 3.7, true from 3.8 on.
    bool Run(SecurityExchange& x) const override
    {
        x.Status(QStringLiteral("No authentication needed"));
        vnclog.Print(0, "No authentication needed\n");
        return x.session.m_minorVersion >= 8;
    }
};

// 112, MS-Logon I: user and password sent under a weak mask. Type 2 runs
// the same exchange when the version announced it.
class MsLogonIType : public SecurityType {
public:
    // Setting m_ms_logon first makes a later type 2 in the same handshake run this exchange
    // instead of the challenge.
    bool Run(SecurityExchange& x) const override
    {
        x.session.m_ms_logon = true;
        Exchange(x);
        return true;
    }
    // Credentials are taken from the command line only when both user and password are set.
    // Otherwise they come from the stored MS-Logon pair, and otherwise from the dialog. Whatever
    // is used is stored again, so a reconnect reuses it without asking.
    static void Exchange(SecurityExchange& x)
    {
        RfbSession& s = x.session;
        QByteArray user = s.m_cmdlnUser.toLatin1();
        QByteArray passwd = s.m_clearPasswd;
        if (user.isEmpty() || passwd.isEmpty()) {
            if (s.m_hasMsLogon) {
                user = s.m_msUser;
                passwd = vncauth::DecryptMsPassword(vncauth::Block32(s.m_encPasswdMs));
            } else {
                AskLogon(QStringLiteral(" Lumaview Authentication - Unsecure Transmission"), user, passwd);
            }
        }
        // Cut to 32 bytes to match the 32-byte encrypted block kept in m_encPasswdMs.
        passwd.truncate(32);
        s.m_encPasswdMs = vncauth::EncryptMsPassword(passwd);
        // At most 255 bytes, so the zeroed 256-byte user field always keeps a terminating zero.
        s.m_msUser = user.left(255);
        s.m_hasMsLogon = true;

        uint8_t block[64];
        uint8_t challenge[16];
        s.ReadFully(block, 64);
        s.ReadFully(challenge, 16);
        // Only the first 32 of the server's 64 bytes are masked, with the stored encrypted
        // password.
        for (int i = 0; i < 32; ++i)
            block[i] ^= s.m_encPasswdMs[size_t(i)];

        uint8_t userField[256] = {};
        memcpy(userField, s.m_msUser.constData(), size_t(s.m_msUser.size()));
        uint8_t second[256] = {};
        uint8_t response[16];
        // Only the first 8 password bytes take part in the challenge response.
        vncauth::VncAuthResponse(passwd.left(8), challenge, response);
        vncauth::Wipe(passwd);
        // The first three writes are held back, and the response write without holdBack sends them
        // along. The server gets 256 + 256 + 64 + 16 bytes in that order.
        s.WriteExact(userField, 256, true);
        s.WriteExact(second, 256, true);
        s.WriteExact(block, 64, true);
        s.WriteExact(response, 16);
    }
};

// 2: the DES challenge and response.
class PasswordChallengeType : public SecurityType {
public:
    // Which exchange runs depends on whether type 112 already ran in this handshake.
    bool Run(SecurityExchange& x) const override
    {
        if (x.session.m_ms_logon)
            MsLogonIType::Exchange(x);
        else
            Exchange(x);
        return true;
    }

private:
    static void Exchange(SecurityExchange& x)
    {
        RfbSession& s = x.session;
        // Servers below 3.3 are refused with an error dialog before any password is asked for.
        if (s.m_majorVersion == 3 && s.m_minorVersion < 3) {
            RunOnGuiThread([] {
                platform::showMessage(nullptr, QStringLiteral("Protocol Version error"),
                                      QStringLiteral("Sorry - this server uses an older authentication scheme\n\rwhich is no longer supported."),
                                      platform::MsgIcon::Error);
            });
            throw ErrorException("Can't use IDEA authentication any more!");
        }
        QByteArray passwd;
        // Password sources in order: the clear command-line password, then the stored encrypted
        // one, then a prompt. An empty typed password ends the handshake with a warning.
        if (!s.m_clearPasswd.isEmpty()) {
            passwd = s.m_clearPasswd;
        } else if (s.m_hasEncPasswd) {
            passwd = vncauth::DecryptPassword(vncauth::Block8(s.m_encPasswd));
        } else {
            if (!x.AskPassword(passwd))
                throw QuietException("Authentication cancelled");
            if (passwd.isEmpty()) {
                vnclog.Print(0, "Password had zero length\n");
                throw WarningException("Empty password");
            }
        }
        // Only 8 bytes count; for example, "secret123" is stored and used as "secret12".
        passwd.truncate(8);
        s.m_encPasswd = vncauth::EncryptPassword(passwd);
        s.m_hasEncPasswd = true;
        // Makes the password available through StoredPassword before the server has answered.
        x.KeepPassword();

        uint8_t challenge[16];
        s.ReadFully(challenge, 16);
        uint8_t response[16];
        vncauth::VncAuthResponse(passwd, challenge, response);
        vncauth::Wipe(passwd);
        s.WriteExact(response, 16);
    }
};

// 17: the server is one of the extended servers; nothing else is exchanged.
class ExtendedMarkerType : public SecurityType {
public:
    bool Run(SecurityExchange& x) const override
    {
        x.session.m_extendedServer = true;
        return true;
    }
};

// 104: the single-click prompt as a security layer.
class SingleClickType : public SecurityType {
public:
    bool Run(SecurityExchange& x) const override
    {
        SingleClickPrompt(x);
        return true;
    }
};

// 105: the server offers sessions; the user picks one.
class SessionSelectType : public SecurityType {
public:
    bool Run(SecurityExchange& x) const override
    {
        RfbSession& s = x.session;
        // The count is one byte, so at most 255 names come. Each name is a fixed 128-byte field,
        // and name[128] terminates it even when the server fills all 128 bytes.
        uint8_t count = s.ReadU8();
        QStringList names;
        for (int i = 0; i < count; ++i) {
            char name[129];
            s.ReadFully(name, 128);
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
                nullptr, QStringLiteral("Session Selector"), QStringLiteral("Select Helpdesk to connect to ......."),
                names, platform::ChoiceStyle::List);
            // A list index of 0 is answered as 1; a cancel or an out-of-range index is answered as
            // 0.
            return index && *index >= 0 && *index < names.size() ? *index + 1 : 0;
        });
        uint8_t reply[4];
        rfb::PutLE32(reply, uint32_t(chosen));
        s.WriteExact(reply, 4);
        return true;
    }
};

// 113: MS-Logon II, the user and password encrypted with a key agreed by
// Diffie-Hellman.
class MsLogonIIType : public SecurityType {
public:
    bool Run(SecurityExchange& x) const override
    {
        RfbSession& s = x.session;
        uint8_t raw[24];
        s.ReadFully(raw, 24);
        // Three big-endian 64-bit values: generator, modulus and the server's public value.
        uint64_t gen = rfb::GetBE64(raw), mod = rfb::GetBE64(raw + 8), serverPublic = rfb::GetBE64(raw + 16);
        // Keeping every value below 2^31 is what lets PowMod multiply two residues without
        // overflowing 64 bits.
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
        // The random value is reduced below 2^31 so that it stays within the same bound as the
        // server's numbers.
        priv %= maxNum;
        // Our public value g^priv mod m goes to the server. The key is serverPublic^priv mod m,
        // which the server can derive from our public value.
        uint64_t pub = PowMod(gen, priv, mod);
        uint64_t key = PowMod(serverPublic, priv, mod);
        uint8_t out[8], keyBytes[8];
        rfb::PutBE64(out, pub);
        // The key bytes are passed to DesCbcEncrypt as both of its first two arguments.
        rfb::PutBE64(keyBytes, key);
        s.WriteExact(out, 8);
        // The shared key encrypts the password: it stays out of the log.
        vnclog.Print(0, "After DH: g=%llu, m=%llu, i=%llu\n", (unsigned long long)gen,
                     (unsigned long long)mod, (unsigned long long)pub);

        QByteArray user, passwd;
        // Command-line credentials are used only when both user and password are given. Otherwise
        // the stored pair is used, and otherwise the dialog.
        if (!s.m_cmdlnUser.isEmpty() && !s.m_clearPasswd.isEmpty()) {
            vnclog.Print(0, "Command line MS-Logon.\n");
            user = s.m_cmdlnUser.toLatin1();
            passwd = s.m_clearPasswd;
        } else if (s.m_hasMsLogon) {
            user = s.m_msUser;
            passwd = vncauth::DecryptMsPassword(vncauth::Block32(s.m_encPasswdMs));
        } else {
            AskLogon(QStringLiteral(" Lumaview Authentication"), user, passwd);
        }
        // The user keeps room for a zero in its 256-byte field; the password fills at most 32 of
        // its 64 bytes.
        user.truncate(255);
        passwd.truncate(32);
        s.m_msUser = user;
        s.m_encPasswdMs = vncauth::EncryptMsPassword(passwd);
        s.m_hasMsLogon = true;

        // Zero-filled, so the bytes past the user name and password are zeros before encryption.
        uint8_t userBuf[256] = {}, passBuf[64] = {};
        memcpy(userBuf, user.constData(), size_t(user.size()));
        memcpy(passBuf, passwd.constData(), size_t(passwd.size()));
        vncauth::Wipe(passwd);
        uint8_t userEnc[256], passEnc[64];
        vncauth::DesCbcEncrypt(keyBytes, keyBytes, userBuf, userEnc, sizeof userBuf);
        vncauth::DesCbcEncrypt(keyBytes, keyBytes, passBuf, passEnc, sizeof passBuf);
        // The clear password copy is wiped at once; only the encrypted buffers remain.
        vncauth::Wipe(passBuf, sizeof passBuf);
        s.WriteExact(userEnc, 256, true);
        s.WriteExact(passEnc, 64);
        return true;
    }
};

// 114 and 115: the data-stream plugin answers the server's challenges.
class PluginType : public SecurityType {
public:
    explicit PluginType(uint32_t type) : type(type) {}
    bool Run(SecurityExchange& x) const override
    {
        RfbSession& s = x.session;
        // Without a loaded plugin interface the exchange cannot run and throws at once.
        IDSMPluginInterface* itf = s.PluginInterfaceExists() ? s.m_pDSMPlugin->Interface() : nullptr;
        if (!itf) {
            x.Status(QStringLiteral("SealwayPlugin authentication failed (SealwayPlugin interface available)"));
            throw ErrorException("SealwayPlugin authentication failed (no plugin interface available)");
        }
        // The known password is the clear one, or else the decrypted stored one. WipeOnExit clears
        // it on every exit, including each throw below.
        QByteArray known = s.m_clearPasswd;
        if (known.isEmpty() && s.m_hasEncPasswd)
            known = vncauth::DecryptPassword(vncauth::Block8(s.m_encPasswd));
        struct WipeOnExit {
            QByteArray& a;
            ~WipeOnExit() { vncauth::Wipe(a); }
        } wipeKnown{known};
        itf->SetPassphrase("");

        // Prefers the plugin's own error text over the fallback, shows it, and always throws.
        auto fail = [&](const char* fallback) {
            const char* e = itf->LastError();
            std::string text = e && *e ? e : fallback;
            x.Status(QString::fromLocal8Bit(text.c_str()));
            throw ErrorException(text);
        };
        auto cancelled = [&] {
            x.Status(QStringLiteral("Authentication cancelled"));
            throw ErrorException("Authentication cancelled");
        };
        // Returns false on cancel. Otherwise it keeps at most maxLen bytes of the local 8-bit
        // encoding.
        auto ask = [&](int maxLen, QByteArray& out) {
            QString caption = QStringLiteral("同步桌面账户验证   %1:%2").arg(s.m_host).arg(s.m_port);
            auto answer = AskInput(caption, QStringLiteral("Password:"), true);
            if (!answer)
                return false;
            out = answer->toLocal8Bit().left(maxLen);
            return true;
        };
        // Each warning stays visible for 3 s unless status display is off. A false Pause means the
        // session closed meanwhile, and the handshake ends quietly.
        auto statusPause = [&](const char* text) {
            x.Status(QString::fromLatin1(text));
            if (!s.m_opts.m_NoStatus && !x.Pause(3000))
                throw QuietException("Connection closed");
        };

        // The known password is offered at most once across all rounds.
        bool handedKnown = false;
        for (int round = 0;; ++round) {
            uint8_t lenBytes[2];
            // Each round reads a 16-bit little-endian challenge length and the challenge. The new
            // plugin type adds a password-mode byte; the old type keeps mode 2, so the password
            // block below is skipped for it.
            s.ReadFully(lenBytes, 2);
            int challengeLen = rfb::GetLE16(lenBytes);
            std::vector<uint8_t> challenge(static_cast<size_t>(challengeLen));
            s.ReadFully(challenge.data(), challengeLen);
            uint8_t passwordMode = 2;
            if (type == rfb::rfbNewPluginAuth)
                s.ReadFully(&passwordMode, 1);

            bool needPassphrase = false;
            if (!itf->HandleChallenge(round, challenge.data(), challengeLen, &needPassphrase))
                fail("Plugin authentication failed");
            // Old type: the loop runs while the plugin still needs a passphrase. The known
            // password is tried first, then the user is asked after three warnings, for up to 128
            // or 8 bytes.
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
                // New type: only the known password is tried, and only once. Any further need for
                // a passphrase fails without prompting.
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
            // The response length must fit the 16-bit prefix written next. The plugin allocated
            // the response, so FreeMemory hands it back to the plugin.
            if (!itf->GetResponse(round, &response, &responseLen) || !response || responseLen < 0 || responseLen > 0xFFFF)
                fail("Plugin authentication failed");
            uint8_t out[2];
            rfb::PutLE16(out, uint16_t(responseLen));
            s.WriteExact(out, 2, true);
            s.WriteExact(response, responseLen);
            itf->FreeMemory(response);
            if (type == rfb::rfbPluginAuth) {
                x.Status(QStringLiteral("Encryption initialized."));
            } else {
                const char* d = itf->DescribeCurrentSettings();
                x.Status(QString::fromLocal8Bit(d ? d : ""));
            }

            // Password modes 0 and 1 send the password itself after the response, with a 16-bit
            // little-endian length. Mode 0 is cut to 8 bytes; a prompt allows 8 or 128. Only its
            // first 8 bytes are stored encrypted.
            if (type == rfb::rfbNewPluginAuth && passwordMode <= 1) {
                QByteArray pw = known;
                if (pw.isEmpty() && !ask(passwordMode == 0 ? 8 : 128, pw))
                    cancelled();
                if (passwordMode == 0)
                    pw.truncate(8);
                uint8_t pwLen[2];
                rfb::PutLE16(pwLen, uint16_t(pw.size()));
                s.WriteExact(pwLen, 2, true);
                s.WriteExact(pw.constData(), int(pw.size()));
                s.m_encPasswd = vncauth::EncryptPassword(pw.left(8));
                s.m_hasEncPasswd = true;
                x.KeepPassword();
                vncauth::Wipe(pw);
            }
            // The plugin decides whether another challenge round follows.
            if (!itf->MoreRounds(round))
                break;
        }
        return true;
    }

private:
    uint32_t type;
};

// One constant instance per type; the table below refers to them by reference.
const ConnFailedType kConnFailed;
const NoAuthType kNoAuth;
const PasswordChallengeType kPasswordChallenge;
const ExtendedMarkerType kExtendedMarker;
const SingleClickType kSingleClick;
const SessionSelectType kSessionSelect;
const MsLogonIType kMsLogonI;
const MsLogonIIType kMsLogonII;
// The two plugin instances differ only in their type number, which selects the round format in
// Run.
const PluginType kPlugin(rfb::rfbPluginAuth);
const PluginType kNewPlugin(rfb::rfbNewPluginAuth);

// In the order the viewer prefers them.
const SecurityEntry kSecurityTypes[] = {
    {rfb::rfbExtendedServerMarker, true, false, kExtendedMarker},
    {rfb::rfbNewPluginAuth, true, false, kNewPlugin},
    {rfb::rfbPluginAuth, true, false, kPlugin},
    {rfb::rfbSCPrompt, true, true, kSingleClick},
    {rfb::rfbSessionSelect, true, true, kSessionSelect},
    {rfb::rfbMsLogonIIAuth, true, false, kMsLogonII},
    {rfb::rfbVncAuth, true, false, kPasswordChallenge},
    {rfb::rfbNoAuth, true, false, kNoAuth},
    {rfb::rfbMsLogonIAuth, false, false, kMsLogonI},
    {rfb::rfbConnFailed, false, false, kConnFailed},
};

} // namespace security

using namespace security;

// A linear search over every entry, including those not offered. It returns nullptr for a number
// with no entry.
const SecurityEntry* FindSecurityType(uint32_t number)
{
    for (const SecurityEntry& e : kSecurityTypes)
        if (e.number == number)
            return &e;
    return nullptr;
}

// Walks the table in preference order and returns the first offered number the server listed, or 0
// when none matches. For example, a server listing 2 and 113 gets 113, because MS-Logon II comes
// before type 2 in the table.
uint32_t ChooseSecurityType(const uint8_t* types, int count)
{
    for (const SecurityEntry& e : kSecurityTypes) {
        if (!e.offered)
            continue;
        for (int i = 0; i < count; ++i)
            if (types[i] == e.number)
                return e.number;
    }
    return 0;
}

// Maps the two legacy numbers onto the types that handle them; any other number is returned
// unchanged.
uint32_t LegacySecurityType(uint32_t number)
{
    if (number == rfb::rfbLegacyPluginAuth)
        return rfb::rfbNewPluginAuth;
    if (number == rfb::rfbLegacy_MsLogon)
        return rfb::rfbMsLogonIIAuth;
    return number;
}

// Reads a little-endian length and bounded text, then accepts at once when auto-accept is set, or
// else asks. It answers 1 or 0 as a little-endian word, and its result is what was answered.
bool SingleClickPrompt(SecurityExchange& x)
{
    RfbSession& s = x.session;
    uint32_t len = s.ReadU32LE();
    if (len > kMaxSingleClickText)
        throw ErrorException("Buffer too big, ");
    std::string text;
    x.ReadBoundedString(text, len, kMaxSingleClickText);
    bool accept = s.m_opts.m_fAutoAcceptIncoming
        || AskYesNo(QStringLiteral("Accept Incoming SC Connection"), QString::fromLocal8Bit(text.c_str())) == platform::mrYes;
    uint8_t reply[4];
    rfb::PutLE32(reply, accept ? 1 : 0);
    s.WriteExact(reply, 4);
    return accept;
}

void SecurityExchange::Status(const QString& text)
{
    session.SetStatus(text);
}

void SecurityExchange::ReadBoundedString(std::string& out, uint32_t len, uint32_t max)
{
    session.ReadBoundedString(out, len, max);
}

// Shows a waiting status, then prompts with the host and port in the caption. It returns false on
// cancel; otherwise the answer becomes Latin-1.
bool SecurityExchange::AskPassword(QByteArray& password)
{
    RfbSession& s = session;
    SecurityExchange& x = *this;
    QString caption = QStringLiteral("同步桌面账户验证   %1:%2").arg(s.m_host).arg(s.m_port);
    x.Status(QStringLiteral("Waiting for the password ..."));
    auto answer = AskInput(caption, QStringLiteral("Password:"), true);
    if (!answer)
        return false;
    password = answer->toLatin1();
    return true;
}

void SecurityExchange::KeepPassword()
{
    session.KeepPassword();
}

// Returns false when the session is closed during the wait, which callers turn into the end of the
// handshake.
bool SecurityExchange::Pause(int ms)
{
    return session.PauseUnlessClosed(ms);
}
