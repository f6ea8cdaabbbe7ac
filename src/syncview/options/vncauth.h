#pragma once
// DES helpers of the viewer: the RFB VNC-authentication response
// (RFC 6143 7.2.2), the stored-password encryption used in memory and in
// connection files, and plain DES ECB/CBC for the logon schemes.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vncauth {

constexpr std::size_t CHALLENGESIZE = 16;
constexpr std::size_t MAXPWLEN = 8;       // VNC passwords are cut to 8 bytes
constexpr std::size_t MSPWLEN = 32;       // MS-Logon passwords

using Block8 = std::array<std::uint8_t, 8>;
using Block32 = std::array<std::uint8_t, 32>;
using Challenge = std::array<std::uint8_t, CHALLENGESIZE>;

// --- RFB VNC authentication --------------------------------------------------
// The DES key VNC authentication uses: the password cut or zero-padded to
// 8 bytes, each byte's bit order reversed.
Block8 VncAuthKey(const QByteArray& password);
// The 16-byte response to a challenge.
Challenge VncAuthResponse(const QByteArray& password, const Challenge& challenge);
// Same on raw buffers (response may equal challenge).
void VncAuthResponse(const QByteArray& password, const std::uint8_t* challenge, std::uint8_t* response);

// --- stored passwords ---------------------------------------------------------
// Passwords kept for reconnects and saved in connection files are encrypted
// with the storage key. It is a setting: the built-in value unless changed,
// so files written with the default still read back.
Block8 BuiltInStorageKey();
Block8 StorageKey();
void SetStorageKey(const Block8& key);
void ResetStorageKey();

// 8-byte VNC password: cut or zero-padded to 8 bytes, one DES block.
Block8 EncryptPassword(const QByteArray& clear);
// Back to clear text (trailing zero bytes dropped).
QByteArray DecryptPassword(const Block8& stored);
// 32-byte MS-Logon password: four chained blocks.
Block32 EncryptMsPassword(const QByteArray& clear);
QByteArray DecryptMsPassword(const Block32& stored);

// Connection-file form of a stored password: 16 lowercase hex digits.
QString ToHex(const Block8& b);
std::optional<Block8> FromHex(const QString& text);

// --- plain DES ------------------------------------------------------------------
// key is a raw 8-byte DES key (parity bits ignored); len must be a multiple of 8.
void DesEcbEncrypt(const std::uint8_t key[8], const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void DesEcbDecrypt(const std::uint8_t key[8], const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void DesCbcEncrypt(const std::uint8_t key[8], const std::uint8_t iv[8], const std::uint8_t* in,
                   std::uint8_t* out, std::size_t len);
void DesCbcDecrypt(const std::uint8_t key[8], const std::uint8_t iv[8], const std::uint8_t* in,
                   std::uint8_t* out, std::size_t len);

// Overwrites secrets so that they do not linger in memory.
void Wipe(void* p, std::size_t len);
void Wipe(QByteArray& a);
void Wipe(QString& s);

} // namespace vncauth
