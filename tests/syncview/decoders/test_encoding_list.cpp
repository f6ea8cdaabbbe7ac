// The one list of encoding numbers, the decoder table built from it, and the
// big-endian field helpers every reader and writer uses.

#include "syncview/decoders/DecoderTable.h"
#include "syncview/rfb/BigEndian.h"
#include "syncview/rfb/EncodingList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(BigEndian, FieldsReadAndWriteInTheirByteOrder)
{
    // The first byte 0x81 and the last byte 0xF8 both have the high bit set, so any getter that
    // sign-extended a byte would put wrong high bits into its result.
    const uint8_t b[8] = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
    struct Case {
        const char* what;
        // got and want are both uint64_t so one array can hold 16-, 32- and 64-bit results, each
        // compared after zero extension.
        uint64_t got, want;
    } cases[] = {
        {"BE16", rfb::GetBE16(b), 0x8102},
        {"BE32", rfb::GetBE32(b), 0x81020304u},
        {"BE32 high bit of the last byte", rfb::GetBE32(b + 4), 0x050607F8u},
        {"BE64", rfb::GetBE64(b), 0x81020304050607F8ull},
        {"LE16", rfb::GetLE16(b), 0x0281},
        {"LE32", rfb::GetLE32(b), 0x04030281u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;

    uint8_t out[8] = {};
    // PutBE64 fills all eight zeroed bytes, so comparing out with b round-trips the 64-bit value
    // read above.
    rfb::PutBE64(out, 0x81020304050607F8ull);
    EXPECT_TRUE(std::equal(out, out + 8, b));
    // The next three writes cover bytes 0-3, 4-5 and 6-7, so each byte order is checked at its own
    // offset; PutLE16 of 0x0102 lands as 02 01.
    rfb::PutBE32(out, 0xA1B2C3D4u);
    rfb::PutBE16(out + 4, 0xE5F6);
    rfb::PutLE16(out + 6, 0x0102);
    const uint8_t want[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x02, 0x01};
    EXPECT_TRUE(std::equal(out, out + 8, want));
    // Writing little-endian and reading back big-endian reverses the four bytes: 0x01020304
    // becomes 0x04030201.
    rfb::PutLE32(out, 0x01020304u);
    EXPECT_EQ(rfb::GetBE32(out), 0x04030201u);

    // Each call appends in order: Zeros(2) adds two zero bytes and Bytes copies "ab" without a
    // terminator, so 1+2+4+2+2 gives 11 bytes.
    const std::vector<uint8_t> msg = rfb::ByteWriter().U8(7).U16(0x0102).U32(0xFFFFFF21u).Zeros(2).Bytes("ab", 2).Take();
    EXPECT_EQ(msg, (std::vector<uint8_t>{7, 1, 2, 0xFF, 0xFF, 0xFF, 0x21, 0, 0, 'a', 'b'}));
}

// The cases include numbers just past the ends of known ranges, such as 3, 11, 18, 0xFFFF000A and
// 0xFFFFFF0A, and each of these must not be found.
TEST(EncodingList, FlagsPerNumber)
{
    using namespace enc;
    // Marks the cases where Find must return nullptr; those cases skip the flags check.
    constexpr uint32_t Unknown = 0x80000000u;
    struct Case {
        uint32_t number;
        uint32_t flags;
    } cases[] = {
        {0, SavesToCache | PluginBlock},
        {1, 0},
        {2, SavesToCache | PluginBlock},
        {3, Unknown},
        {4, SavesToCache | PluginBlock},
        {5, SavesToCache | PluginBlock},
        {6, SavesToCache | PluginBlock | UsesCompressLevel},
        {7, SavesToCache | PluginBlock | UsesCompressLevel},
        {8, SavesToCache | PluginBlock | UsesCompressLevel},
        {9, PluginBlock},
        {10, PluginBlock | ExtendedServerOnly},
        {11, Unknown},
        {15, Unknown},
        {16, SavesToCache},
        {17, SavesToCache},
        {18, Unknown},
        {0xFFFF0000u, 0},
        {0xFFFF0001u, Pseudo | AnnounceOnly},
        {0xFFFF0002u, SavesToCache | PluginBlock},
        {0xFFFF0003u, SavesToCache | PluginBlock},
        {0xFFFF0004u, SavesToCache | PluginBlock},
        {0xFFFF0005u, SavesToCache | PluginBlock},
        {0xFFFF0006u, Pseudo | AnnounceOnly},
        {0xFFFF0007u, DrawsAnywhere},
        {0xFFFF0008u, DrawsAnywhere},
        {0xFFFF0009u, DrawsAnywhere},
        {0xFFFF000Au, Unknown},
        {0xFFFF8000u, Pseudo | AnnounceOnly},
        {0xFFFF8004u, Pseudo | AnnounceOnly},
        {0xFFFF8005u, Unknown},
        {0xC0A1E5CEu, Pseudo | AnnounceOnly},
        {0xC0A1E5CFu, Pseudo | AnnounceOnly},
        {0xFFFFFEFFu, Unknown},
        {0xFFFFFF00u, Pseudo | AnnounceOnly},
        {0xFFFFFF09u, Pseudo | AnnounceOnly},
        {0xFFFFFF0Au, Unknown},
        {0xFFFFFF10u, Pseudo | CursorUpdate},
        {0xFFFFFF11u, Pseudo | CursorUpdate},
        {0xFFFFFF12u, Unknown},
        {0xFFFFFF18u, Pseudo | CursorUpdate},
        {0xFFFFFF20u, Pseudo},
        {0xFFFFFF21u, Pseudo},
        {0xFFFFFFDFu, Unknown},
        {0xFFFFFFE0u, Pseudo | AnnounceOnly},
        {0xFFFFFFE9u, Pseudo | AnnounceOnly},
        {0xFFFFFFEAu, Unknown},
        {0xFFFFFFFFu, Unknown},
    };
    for (const Case& c : cases) {
        const Info* i = Find(c.number);
        if (c.flags == Unknown) {
            EXPECT_EQ(i, nullptr) << std::hex << c.number;
            continue;
        }
        // ASSERT ends the test at the first missing entry, so i is never dereferenced when it is
        // null.
        ASSERT_NE(i, nullptr) << std::hex << c.number;
        EXPECT_EQ(i->flags, c.flags) << std::hex << c.number;
    }
}

TEST(EncodingList, LevelsAndServerChoice)
{
    // A negative level gives 0xFFFFFF00 and quality 12 gives 0xFFFFFFE9, the last quality number
    // the list knows, while compress level 6 maps straight to 0xFFFFFF06.
    EXPECT_EQ(enc::Level(enc::CompressLevel0, -3), 0xFFFFFF00u);
    EXPECT_EQ(enc::Level(enc::CompressLevel0, 6), 0xFFFFFF06u);
    EXPECT_EQ(enc::Level(enc::QualityLevel0, 12), 0xFFFFFFE9u);
    // With the second argument false, Luma2 falls back to ZRLE; Tight is kept as itself even with
    // false.
    EXPECT_EQ(enc::ForServer(enc::Luma2, false), uint32_t(enc::ZRLE));
    EXPECT_EQ(enc::ForServer(enc::Luma2, true), uint32_t(enc::Luma2));
    EXPECT_EQ(enc::ForServer(enc::Tight, false), uint32_t(enc::Tight));
}

// Every rectangle encoding of the list has a decoder, and nothing else is
// in the table: what the table lacks is never offered, what it has beyond
// the list would never be asked for.
TEST(EncodingList, DecoderTableHoldsExactlyTheRectangleEncodings)
{
    DecoderTable table;
    std::vector<uint32_t> rectangles;
    // Rectangle encodings are the list entries without Pseudo; they are sorted because Encodings()
    // is compared in ascending order.
    for (const enc::Info& i : enc::kList)
        if (!(i.flags & enc::Pseudo))
            rectangles.push_back(i.number);
    std::sort(rectangles.begin(), rectangles.end());
    EXPECT_EQ(table.Encodings(), rectangles);

    const DecodableSet decodable = DecodableIn(table);
    // From 0 to LastSelectable, a number must be decodable exactly when Find knows it, so gaps
    // such as 3 and 11 stay false.
    for (uint32_t e = 0; e <= enc::LastSelectable; ++e)
        EXPECT_EQ(decodable[e], enc::Find(e) != nullptr) << e;
}

} // namespace
