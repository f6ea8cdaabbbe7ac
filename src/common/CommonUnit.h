#pragma once
// Routines shared by the desktop programs: Remote Desktop launch, Wake-on-LAN,
// MAC address parsing and checking, folders, version text, text splitting.

#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>

using TMacAddress = std::array<quint8, 6>;

// The private per-user temporary folder, with a trailing separator.
QString GetTempDir();
// The per-user local application-data folder, without a trailing separator.
QString LocalAppDataPath();
// The program's version, "%d.%d.%d.%d".
QString GetAppVersionStr();

// Splits text at every sep into list (cleared first); empty parts are kept only
// with keepEmpty, and an empty rest is never added.
void SplitString(const QString& text, const QString& sep, QStringList& list, bool keepEmpty);

// Reads the hexadecimal digits of text, skipping anything else.
// Throws platform::Error "MAC Address too long" / "MAC Address too short".
TMacAddress MACAddressFromStr(const QString& text);
// The 102-byte magic packet: six 0xFF, then the address sixteen times.
QByteArray WakeOnLanPacket(const TMacAddress& mac);
// Where the packet goes: ZANTRO_BROADCAST when set (an address, optionally
// with ":port" for IPv4), else 255.255.255.255 (port 7).
QString WakeOnLanAddress();
constexpr quint16 WakeOnLanPort = 7;
// Sends the packet once. Throws platform::Error with the system's text.
void SendWakeUpOnLAN(const TMacAddress& mac);
// MACAddressFromStr, then SendWakeUpOnLAN.
void WakeOnLan(const QString& text);

// The MAC format check of the wake-and-connect tool; shows its own message
// (without owner window) and returns false when the text is refused.
bool MacVerify(const QString& text);

// The Remote Desktop client and its arguments for a connection file:
// ZANTRO_RDP_CLIENT when set, else mstsc (Windows) / xfreerdp (elsewhere),
// with the console-session switch of that client.
QString RdpClientProgram();
QStringList RdpClientArguments(const QString& rdpFile);
// Template name for this Windows generation ("zantro-win7.rdp" / "zantro-xp.rdp").
QString RdpTemplateName();
// Writes GetTempDir() + "zantro.rdp" from the template beside the program with
// every "$HOST" replaced by target and starts the client with it.
// Throws platform::Error when the template cannot be read or the file written.
// Returns the written file's path.
QString RDP(const QString& target);
// As RDP, with adjust applied to the text after "$HOST" was replaced.
QString RDP(const QString& target, const std::function<void(QString&)>& adjust);
