/*
 * Implements the shared helpers: folder and version wrappers over the platform layer, string
 * splitting, MAC parsing and checking, Wake-on-LAN and Remote Desktop launching. Wake-on-LAN
 * chains MACAddressFromStr, WakeOnLanPacket and a UDP send to the destination from
 * WakeOnLanAddress. RDP fills a template from beside the program, writes it to the temporary
 * folder in the template's own encoding, and starts the client from RdpClientProgram with
 * RdpClientArguments. Failures are thrown as platform::Error, except in the *Reported helpers,
 * which show a message and return false.
 */
#include "CommonUnit.h"
#include "StartReport.h"
#include "WindowsVersionUnit.h"

#include "platform/Launcher.h"
#include "platform/Paths.h"
#include "platform/Prompter.h"
#include "platform/TextFile.h"
#include "platform/Udp.h"
#include "platform/Version.h"

#include <QFile>
#include <QFileInfo>

QString GetTempDir()
{
    return platform::tempDir();
}

QString LocalAppDataPath()
{
    return platform::localAppDataPath();
}

QString GetAppVersionStr()
{
    return platform::appVersionString();
}

void SplitString(const QString& text, const QString& sep, QStringList& list, bool keepEmpty)
{
    list.clear();
    QString rest = text;
    // With an empty separator the loop is skipped, so the whole text becomes one part, or no part
    // when the text is empty. Example: "a,,b," with "," gives "a","b", or "a","","b" with
    // keepEmpty; the trailing empty rest is dropped in both cases.
    if (!sep.isEmpty()) {
        int at;
        while ((at = rest.indexOf(sep)) >= 0) {
            QString part = rest.left(at);
            if (!part.isEmpty() || keepEmpty)
                list << part;
            rest = rest.mid(at + sep.size());
        }
    }
    if (!rest.isEmpty())
        list << rest;
}

TMacAddress MACAddressFromStr(const QString& text)
{
    TMacAddress mac{};
    int digits = 0;
    // Characters that are not hex digits are skipped, so "00-1A-2B-3C-4D-5E", "001a2b3c4d5e" and
    // colon-separated forms all parse the same.
    for (QChar ch : text) {
        int v;
        if (ch >= QLatin1Char('0') && ch <= QLatin1Char('9'))
            v = ch.unicode() - '0';
        else if (ch >= QLatin1Char('A') && ch <= QLatin1Char('F'))
            v = ch.unicode() - 'A' + 10;
        else if (ch >= QLatin1Char('a') && ch <= QLatin1Char('f'))
            v = ch.unicode() - 'a' + 10;
        else
            continue;
        // The length check runs before the digit is stored, so a thirteenth hex digit throws
        // instead of writing past the six bytes.
        if (digits == 12)
            throw platform::Error(QStringLiteral("MAC Address too long"));
        // An even digit count starts a new byte with its high nibble, and an odd count ORs in the
        // low nibble; "1A" gives 0x10, then 0x1A.
        if (digits % 2 == 0)
            mac[digits / 2] = quint8(v << 4);
        else
            mac[digits / 2] |= quint8(v);
        ++digits;
    }
    if (digits < 12)
        throw platform::Error(QStringLiteral("MAC Address too short"));
    return mac;
}

QByteArray WakeOnLanPacket(const TMacAddress& mac)
{
    // The packet is six 0xFF bytes plus sixteen copies of the 6-byte address: 6 + 96 = 102 bytes.
    QByteArray packet(6, char(0xFF));
    for (int i = 0; i < 16; ++i)
        packet.append(reinterpret_cast<const char*>(mac.data()), int(mac.size()));
    return packet;
}

QString WakeOnLanAddress()
{
    QString a = qEnvironmentVariable("ZANTRO_BROADCAST").trimmed();
    // An unset or blank variable falls back to the limited broadcast address.
    return a.isEmpty() ? QStringLiteral("255.255.255.255") : a;
}

void SendWakeUpOnLAN(const TMacAddress& mac)
{
    // "address" or "address:port" (an IPv4 address with a port lets tests
    // listen on an unprivileged loopback port).
    QString address = WakeOnLanAddress();
    quint16 port = WakeOnLanPort;
    const int colon = address.indexOf(QLatin1Char(':'));
    if (colon > 0 && address.count(QLatin1Char(':')) == 1) {
        bool ok = false;
        const uint p = address.mid(colon + 1).toUInt(&ok);
        // Non-numeric text, port 0 and values above 65535 are refused; the message includes the
        // whole variable value.
        if (!ok || p == 0 || p > 65535)
            throw platform::Error(QStringLiteral("Invalid port in ZANTRO_BROADCAST: ") + address);
        port = quint16(p);
        address = address.left(colon);
    }
    platform::sendUdpDatagram(WakeOnLanPacket(mac), address, port);
}

void WakeOnLan(const QString& text)
{
    SendWakeUpOnLAN(MACAddressFromStr(text));
}

bool MacVerify(const QString& text)
{
    const QString invalid = QStringLiteral("MAC 地址不合法！");
    // Lowercase letters and dashes are normalised first, so "00-1a-2b-3c-4d-5e" passes the same as
    // "00:1A:2B:3C:4D:5E".
    QString mac = text.toUpper();
    mac.replace(QLatin1Char('-'), QLatin1Char(':'));
    // The all-ones and all-zero addresses are refused, as is any length other than 17 (six hex
    // pairs and five separators).
    if (mac == QLatin1String("FF:FF:FF:FF:FF:FF") || mac == QLatin1String("00:00:00:00:00:00") || mac.size() != 17) {
        platform::showMessage(nullptr, QStringLiteral("提示"), invalid);
        return false;
    }
    static const QString hex = QStringLiteral("0123456789ABCDEF");
    for (int i = 0; i < 17; ++i) {
        const int pos = i + 1;
        // One-based positions 3, 6, 9, 12 and 15 must be colons; every other position must be a
        // hex digit.
        if (pos % 3 == 0) {
            if (mac[i] != QLatin1Char(':')) {
                platform::showMessage(nullptr, QStringLiteral("提示"),
                                      QStringLiteral("MAC 地址不合法,请使用 “:” 作为分隔符！"));
                return false;
            }
        } else if (!hex.contains(mac[i])) {
            platform::showMessage(nullptr, QStringLiteral("提示"), invalid);
            return false;
        }
    }
    return true;
}

QString RdpClientProgram()
{
    QString client = qEnvironmentVariable("ZANTRO_RDP_CLIENT").trimmed();
    if (!client.isEmpty())
        return client;
#ifdef Q_OS_WIN
    return QStringLiteral("mstsc");
#else
    return QStringLiteral("xfreerdp");
#endif
}

QStringList RdpClientArguments(const QString& rdpFile)
{
    // mstsc names the console session /console; FreeRDP calls it /admin.
    const QString base = QFileInfo(RdpClientProgram()).completeBaseName().toLower();
    const QString console = base == QLatin1String("mstsc") ? QStringLiteral("/console") : QStringLiteral("/admin");
    return {rdpFile, console};
}

QString RdpTemplateName()
{
    // Only the Vista result of GetWinVersion selects the win7 template; every other result selects
    // the xp one.
    return GetWinVersion() == wvWinVista ? QStringLiteral("zantro-win7.rdp") : QStringLiteral("zantro-xp.rdp");
}

QString RDP(const QString& target)
{
    return RDP(target, {});
}

QString RDP(const QString& target, const std::function<void(QString&)>& adjust)
{
    const QString templ = platform::programDir() + QLatin1Char('/') + RdpTemplateName();
    QFile in(templ);
    if (!in.open(QIODevice::ReadOnly))
        throw platform::Error(QStringLiteral("Cannot open file \"%1\". %2").arg(templ, in.errorString()));
    platform::TextEncoding enc;
    // decodeText reports the detected encoding in enc, so the written file keeps the template's
    // encoding.
    QString text = platform::decodeText(in.readAll(), &enc);
    // Every "$HOST" is replaced before adjust runs, so adjust sees the final host text.
    text.replace(QLatin1String("$HOST"), target);
    if (adjust)
        adjust(text);
    // The file name is fixed, so each call overwrites the previous file. GetTempDir already ends
    // in a separator, which allows the plain concatenation.
    const QString out = GetTempDir() + QStringLiteral("zantro.rdp");
    if (!platform::writeText(out, text, enc))
        throw platform::Error(QStringLiteral("Cannot create file \"%1\".").arg(out));
    QString why;
    // The file is written before the client starts; if the start fails, the file is left in place
    // and the thrown message carries the launcher's reason.
    if (!platform::Launcher::current().startChecked(RdpClientProgram(), RdpClientArguments(out), &why))
        throw platform::Error(QStringLiteral("远程桌面程序启动失败。\r\n") + why);
    return out;
}

bool StartProgramReported(QWidget* owner, const QString& program, const QStringList& args, const QString& workDir)
{
    QString why;
    if (platform::Launcher::current().startChecked(program, args, &why, workDir))
        return true;
    // The launcher's reason is shown in an error box owned by owner, and the caller gets only
    // false.
    platform::showMessage(owner, QStringLiteral("错误"), why, platform::MsgIcon::Error);
    return false;
}

bool OpenUrlReported(QWidget* owner, const QUrl& url)
{
    QString why;
    if (platform::Launcher::current().openUrlChecked(url, &why))
        return true;
    // The message shows the URL followed by the launcher's reason.
    platform::showMessage(owner, QStringLiteral("错误"),
                          QStringLiteral("不能用浏览器打开 %1\r\n").arg(url.toString()) + why,
                          platform::MsgIcon::Error);
    return false;
}
