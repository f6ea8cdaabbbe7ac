/*
 * Builds the DES keys for RFB VNC authentication and encrypts stored passwords with a replaceable
 * storage key, using Nettle's DES in ECB and CBC modes. Each public routine makes a key schedule
 * per call and wipes it afterwards, so no cipher state outlives a call. The storage key is the
 * only shared state; a mutex guards it, and every reader takes a copy. Padded inputs, decrypted
 * outputs and derived keys are zeroed before returning.
 */
#include "syncview/options/vncauth.h"

#include <nettle/cbc.h>
#include <nettle/des.h>

#include <cstring>
#include <mutex>

namespace vncauth {

namespace {

// Guards currentKey; readers copy it under the lock, so a concurrent SetStorageKey only affects
// later calls.
std::mutex keyMutex;
// Built-in storage key; never change it, or stored connection files no longer read back.
constexpr Block8 kBuiltInKey = {0x5a, 0x3e, 0x91, 0x07, 0xc4, 0x2b, 0x68, 0xd1};
Block8 currentKey = kBuiltInKey;

// Mirrors the bit order by swapping nibbles, then bit pairs, then single bits. For example, 0x01
// becomes 0x10, then 0x40, then 0x80.
std::uint8_t reverseBits(std::uint8_t b)
{
    b = static_cast<std::uint8_t>((b & 0xf0) >> 4 | (b & 0x0f) << 4);
    b = static_cast<std::uint8_t>((b & 0xcc) >> 2 | (b & 0x33) << 2);
    b = static_cast<std::uint8_t>((b & 0xaa) >> 1 | (b & 0x55) << 1);
    return b;
}

void setKey(des_ctx& ctx, const std::uint8_t key[8])
{
    // A weak key still yields a usable schedule; the result only flags it.
    des_set_key(&ctx, key);
}

// Cuts the input to MAXPWLEN bytes or pads it with zero bytes: "abc" gives 'a','b','c' and five
// zeros, and an 11-byte password keeps only its first 8 bytes.
Block8 pad8(const QByteArray& clear)
{
    Block8 b{};
    const auto n = std::min<std::size_t>(MAXPWLEN, static_cast<std::size_t>(clear.size()));
    std::memcpy(b.data(), clear.constData(), n);
    return b;
}

// Stops at the first zero byte, so "abc" followed by five zeros returns "abc"; a password with an
// embedded zero byte comes back cut at that byte.
QByteArray stripZeros(const std::uint8_t* p, std::size_t len)
{
    std::size_t n = 0;
    while (n < len && p[n] != 0)
        ++n;
    return QByteArray(reinterpret_cast<const char*>(p), static_cast<qsizetype>(n));
}

} // namespace

// Only whole 8-byte blocks are processed; for len 20, only the first 16 bytes are written to out.
void DesEcbEncrypt(const std::uint8_t key[8], const std::uint8_t* in, std::uint8_t* out, std::size_t len)
{
    des_ctx ctx;
    setKey(ctx, key);
    des_encrypt(&ctx, len - len % DES_BLOCK_SIZE, out, in);
    Wipe(&ctx, sizeof ctx);
}

void DesEcbDecrypt(const std::uint8_t key[8], const std::uint8_t* in, std::uint8_t* out, std::size_t len)
{
    des_ctx ctx;
    setKey(ctx, key);
    des_decrypt(&ctx, len - len % DES_BLOCK_SIZE, out, in);
    Wipe(&ctx, sizeof ctx);
}

// The IV is copied into a local buffer because cbc_encrypt advances it in place; the caller's iv
// stays unchanged.
void DesCbcEncrypt(const std::uint8_t key[8], const std::uint8_t iv[8], const std::uint8_t* in,
                   std::uint8_t* out, std::size_t len)
{
    des_ctx ctx;
    setKey(ctx, key);
    std::uint8_t v[DES_BLOCK_SIZE];
    std::memcpy(v, iv, sizeof v);
    cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(des_encrypt), DES_BLOCK_SIZE, v,
                len - len % DES_BLOCK_SIZE, out, in);
    Wipe(&ctx, sizeof ctx);
}

void DesCbcDecrypt(const std::uint8_t key[8], const std::uint8_t iv[8], const std::uint8_t* in,
                   std::uint8_t* out, std::size_t len)
{
    des_ctx ctx;
    setKey(ctx, key);
    std::uint8_t v[DES_BLOCK_SIZE];
    std::memcpy(v, iv, sizeof v);
    cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(des_decrypt), DES_BLOCK_SIZE, v,
                len - len % DES_BLOCK_SIZE, out, in);
    Wipe(&ctx, sizeof ctx);
}

// The order matters: padding first, then reversing each byte, which gives the key layout RFB VNC
// authentication expects.
Block8 VncAuthKey(const QByteArray& password)
{
    Block8 k = pad8(password);
    for (auto& b : k)
        b = reverseBits(b);
    return k;
}

// The 16-byte challenge is two ECB blocks under the same key. The derived key is zeroed once the
// response is written.
void VncAuthResponse(const QByteArray& password, const std::uint8_t* challenge, std::uint8_t* response)
{
    Block8 key = VncAuthKey(password);
    DesEcbEncrypt(key.data(), challenge, response, CHALLENGESIZE);
    Wipe(key.data(), key.size());
}

Challenge VncAuthResponse(const QByteArray& password, const Challenge& challenge)
{
    Challenge r{};
    VncAuthResponse(password, challenge.data(), r.data());
    return r;
}

Block8 BuiltInStorageKey() { return kBuiltInKey; }

Block8 StorageKey()
{
    std::lock_guard<std::mutex> g(keyMutex);
    return currentKey;
}

void SetStorageKey(const Block8& key)
{
    std::lock_guard<std::mutex> g(keyMutex);
    currentKey = key;
}

void ResetStorageKey() { SetStorageKey(kBuiltInKey); }

// Encrypts one block with a snapshot of the current storage key; DecryptPassword needs the same
// key to read it back.
Block8 EncryptPassword(const QByteArray& clear)
{
    Block8 in = pad8(clear);
    Block8 out{};
    const Block8 key = StorageKey();
    DesEcbEncrypt(key.data(), in.data(), out.data(), in.size());
    Wipe(in.data(), in.size());
    return out;
}

QByteArray DecryptPassword(const Block8& stored)
{
    Block8 out{};
    const Block8 key = StorageKey();
    DesEcbDecrypt(key.data(), stored.data(), out.data(), out.size());
    QByteArray r = stripZeros(out.data(), out.size());
    Wipe(out.data(), out.size());
    return r;
}

// Takes up to MSPWLEN bytes, zero-padded, and chains four blocks in CBC mode. Both directions use
// the same all-zero IV.
Block32 EncryptMsPassword(const QByteArray& clear)
{
    Block32 in{};
    std::memcpy(in.data(), clear.constData(), std::min<std::size_t>(MSPWLEN, static_cast<std::size_t>(clear.size())));
    Block32 out{};
    const Block8 key = StorageKey();
    const Block8 iv{};
    DesCbcEncrypt(key.data(), iv.data(), in.data(), out.data(), in.size());
    Wipe(in.data(), in.size());
    return out;
}

QByteArray DecryptMsPassword(const Block32& stored)
{
    Block32 out{};
    const Block8 key = StorageKey();
    const Block8 iv{};
    DesCbcDecrypt(key.data(), iv.data(), stored.data(), out.data(), out.size());
    QByteArray r = stripZeros(out.data(), out.size());
    Wipe(out.data(), out.size());
    return r;
}

QString ToHex(const Block8& b)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(b.data()), 8).toHex());
}

// Accepts exactly 16 hex digits in either case after trimming, so fromHex always yields 8 bytes;
// any other length or character gives nullopt.
std::optional<Block8> FromHex(const QString& text)
{
    const QString t = text.trimmed();
    if (t.size() != 16)
        return std::nullopt;
    for (QChar c : t)
        if (!c.isDigit() && !(c.toLower() >= u'a' && c.toLower() <= u'f'))
            return std::nullopt;
    const QByteArray raw = QByteArray::fromHex(t.toLatin1());
    Block8 b{};
    std::memcpy(b.data(), raw.constData(), 8);
    return b;
}

// Writes through a volatile pointer, so the compiler cannot drop the zeroing as dead stores.
void Wipe(void* p, std::size_t len)
{
    volatile auto* v = static_cast<volatile std::uint8_t*>(p);
    for (std::size_t i = 0; i < len; ++i)
        v[i] = 0;
}

void Wipe(QByteArray& a)
{
    if (!a.isEmpty())
        Wipe(a.data(), static_cast<std::size_t>(a.size()));
    a.clear();
}

// The byte count is size() UTF-16 units times sizeof(QChar), so it covers the whole character
// buffer before clear().
void Wipe(QString& s)
{
    if (!s.isEmpty())
        Wipe(s.data(), static_cast<std::size_t>(s.size()) * sizeof(QChar));
    s.clear();
}

} // namespace vncauth
