/*
 * Checks the vncauth helpers against fixed vectors and round trips: the VNC challenge response and
 * its key, DES in CBC mode, the stored forms of 8-byte and 32-byte passwords, the settable storage
 * key and its hex text form. Byte results are compared as lowercase hex through the hex helper.
 */
#include "syncview/options/vncauth.h"

#include <gtest/gtest.h>

using namespace vncauth;

namespace {

// Turns n raw bytes into lowercase hex so they can be compared with the literal vectors.
QByteArray hex(const std::uint8_t* p, std::size_t n)
{
    return QByteArray(reinterpret_cast<const char*>(p), static_cast<qsizetype>(n)).toHex();
}

// Copies exactly c.size() bytes, so the hex given must decode to at least that many.
Challenge challengeFromHex(const char* h)
{
    const QByteArray raw = QByteArray::fromHex(h);
    Challenge c{};
    std::memcpy(c.data(), raw.constData(), c.size());
    return c;
}

} // namespace

// Expected responses were produced with an independent DES implementation
// (openssl enc -des-ecb) using the bit-reversed password bytes as key.
TEST(VncAuth, ResponseMatchesKnownVectors)
{
    struct Case { const char* password; const char* challenge; const char* response; };
    const Case cases[] = {
        {"password", "009e604a6e419cd6a010ed980eea3d8a", "b8fd0e4f3ef7d9a47130bc2e197f04e2"},
        // longer passwords are cut to eight bytes
        {"passwordEXTRA", "009e604a6e419cd6a010ed980eea3d8a", "b8fd0e4f3ef7d9a47130bc2e197f04e2"},
        // shorter ones are padded with zero bytes
        {"secret", "0123456789abcdeffedcba9876543210", "2da10039307b9af1a803bb566821d272"},
    };
    for (const Case& c : cases) {
        // The first two cases share one response, which checks that bytes past the eighth are
        // dropped.
        const Challenge r = VncAuthResponse(QByteArray(c.password), challengeFromHex(c.challenge));
        EXPECT_EQ(hex(r.data(), r.size()), QByteArray(c.response)) << c.password;
    }
}

TEST(VncAuth, KeyIsBitReversedAndPadded)
{
    const Block8 k = VncAuthKey("secret");
    EXPECT_EQ(hex(k.data(), k.size()), QByteArray("cea6c64ea62e0000"));
}

TEST(VncAuth, CbcMatchesKnownVector)
{
    const QByteArray key = QByteArray::fromHex("133457799bbcdff1");
    const QByteArray in = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    std::uint8_t out[16];
    const auto* k = reinterpret_cast<const std::uint8_t*>(key.constData());
    // The key is also used as the IV, and decrypting with the same pair must give back the input.
    DesCbcEncrypt(k, k, reinterpret_cast<const std::uint8_t*>(in.constData()), out, 16);
    EXPECT_EQ(hex(out, 16), QByteArray("d0bfe51ec10171d4c2791a2baab55aad"));
    std::uint8_t back[16];
    DesCbcDecrypt(k, k, out, back, 16);
    EXPECT_EQ(hex(back, 16), in.toHex());
}

TEST(StoredPassword, RoundTripsAndHidesClearText)
{
    for (const QByteArray& pw : {QByteArray("a"), QByteArray("secret"), QByteArray("12345678")}) {
        const Block8 enc = EncryptPassword(pw);
        // Compares only the first pw.size() bytes, checking that the password does not appear in
        // clear at the start of the stored block.
        EXPECT_NE(QByteArray(reinterpret_cast<const char*>(enc.data()), pw.size()), pw);
        EXPECT_EQ(DecryptPassword(enc), pw);
        const QString text = ToHex(enc);
        // 16 hex digits for the eight stored bytes, all lowercase.
        EXPECT_EQ(text.size(), 16);
        EXPECT_EQ(text, text.toLower());
        const auto back = FromHex(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, enc);
    }
    // Only the first eight characters are kept.
    EXPECT_EQ(DecryptPassword(EncryptPassword("123456789")), QByteArray("12345678"));
}

TEST(StoredPassword, MsLogonPasswordRoundTrips)
{
    const QByteArray pw("a rather long logon password 32!");   // exactly 32 bytes
    ASSERT_EQ(pw.size(), 32);
    const Block32 enc = EncryptMsPassword(pw);
    EXPECT_EQ(DecryptMsPassword(enc), pw);
    // Chained blocks: equal clear blocks do not give equal cipher blocks.
    const Block32 same = EncryptMsPassword(QByteArray(32, 'x'));
    // Compares the first two 8-byte blocks of all-'x' input.
    EXPECT_NE(std::memcmp(same.data(), same.data() + 8, 8), 0);
}

TEST(StoredPassword, KeySettingChangesCipherAndDefaultStillReads)
{
    // Encrypted under the built-in key before the key is changed.
    const Block8 withBuiltIn = EncryptPassword("secret");
    SetStorageKey(Block8{1, 2, 3, 4, 5, 6, 7, 8});
    const Block8 withOther = EncryptPassword("secret");
    EXPECT_NE(withOther, withBuiltIn);
    EXPECT_EQ(DecryptPassword(withOther), QByteArray("secret"));
    ResetStorageKey();
    EXPECT_EQ(StorageKey(), BuiltInStorageKey());
    // Text stored under the built-in key still decrypts after the reset.
    EXPECT_EQ(DecryptPassword(withBuiltIn), QByteArray("secret"));
}

TEST(StoredPassword, MalformedHexIsRefused)
{
    // Refused cases: empty, too short, a non-hex final digit, too long, and non-hex at the start.
    for (const char* bad : {"", "0123", "0123456789abcdeg", "0123456789abcdef00", "zz23456789abcdef"})
        EXPECT_FALSE(FromHex(QString::fromLatin1(bad)).has_value()) << bad;
}
