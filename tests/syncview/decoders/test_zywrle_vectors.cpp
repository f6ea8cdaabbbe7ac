// Recorded server updates (ZYWRLE at each wavelet level, and plain ZRLE
// controls from the same screens) decoded through the decoder table and
// compared with the pictures an independent decoder made of them.
//
// Each data/zywrle/NAME.rfb starts at ServerInit (size, pixel format, name)
// and then holds one FramebufferUpdate; NAME.expected.png is the framebuffer
// after it, bit for bit.

#include "syncview/decoders/DecoderTable.h"
#include "syncview/decoders/Encodings.h"
#include "syncview/decoders/Inflater.h"
#include "syncview/rdr/MemInStream.h"

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Counts the damage reports without any check, so the decoders may report any rectangles.
struct NullDamage : DamageSink {
    int calls = 0;
    void Damaged(int, int, int, int) override { ++calls; }
};

// The encoding is the one whose rectangle must appear in the recorded update.
struct Vector {
    const char* name;
    uint32_t encoding;
    int quality;   // the JPEG quality level the viewer sent
};

std::filesystem::path DataDir()
{
    return std::filesystem::path(ZANTRO_SOURCE_DIR) / "tests" / "syncview" / "decoders" / "data" / "zywrle";
}

// Returns an empty buffer when the file cannot be opened, and the size check in the test reports
// that as a missing vector.
std::vector<uint8_t> ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ZywrleVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(ZywrleVectors, DecodeToTheExpectedPictureExactly)
{
    const Vector& v = GetParam();
    const std::vector<uint8_t> data = ReadFile(DataDir() / (std::string(v.name) + ".rfb"));
    ASSERT_GT(data.size(), 79u) << "missing vector " << v.name;
    QImage expected(QString::fromStdString((DataDir() / (std::string(v.name) + ".expected.png")).string()));
    ASSERT_FALSE(expected.isNull());
    // RGB32 lets pixel() be compared with ToRgb once its alpha byte is masked off.
    expected = expected.convertToFormat(QImage::Format_RGB32);

    // Reads the ServerInit: width, height, a 16-byte pixel format and a length-prefixed desktop
    // name.
    rdr::MemInStream in(data.data(), int(data.size()));
    const int w = in.readU16(), h = in.readU16();
    uint8_t pfBytes[16];
    in.readBlock(pfBytes, 16);
    rfb::PixelFormat pf;
    pf.read(pfBytes);
    SkipBytes(in, in.readU32());   // desktop name
    ASSERT_EQ(QSize(w, h), expected.size());

    Framebuffer fb;
    ASSERT_TRUE(fb.Create(w, h, pf));
    NullDamage damage;
    DecodeContext ctx{in, fb, damage};
    ctx.format = pf;
    ctx.bytesPerPixel = pf.bitsPerPixel / 8;
    // The vector names pair quality 6, 5 and 2 with levels 1, 2 and 3.
    ctx.zywrleLevel = ZywrleLevel(true, v.quality);

    DecoderTable table;
    CursorDecoder cursor;
    // Type 0 is followed by one padding byte and then the rectangle count.
    ASSERT_EQ(in.readU8(), 0);   // FramebufferUpdate
    in.discard(1);
    const int rects = in.readU16();
    bool pictureSeen = false;
    for (int i = 0; i < rects; ++i) {
        RectHeader r;
        r.x = in.readU16();
        r.y = in.readU16();
        r.w = in.readU16();
        r.h = in.readU16();
        r.encoding = in.readU32();
        // Cursor pseudo-encodings go to a separate CursorDecoder; any other encoding that is
        // missing from the table fails the test.
        Decoder* d = r.encoding == enc::RichCursor || r.encoding == enc::PointerPos ? &cursor : table.Find(r.encoding);
        ASSERT_NE(d, nullptr) << "encoding " << int32_t(r.encoding);
        // Makes sure the vector really exercises the encoding under test and not only cursor
        // rectangles.
        pictureSeen |= r.encoding == v.encoding;
        ASSERT_NO_THROW(d->Decode(r, ctx)) << "rectangle " << i;
    }
    EXPECT_TRUE(pictureSeen);
    // Exact consumption shows that no decoder read too few or too many bytes of its rectangle.
    EXPECT_EQ(in.pos(), int64_t(data.size())) << "update not consumed exactly";

    // Counts every mismatch but keeps only the first position for the message.
    int wrong = 0;
    QPoint first(-1, -1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (fb.ToRgb(fb.PixelAt(x, y)) != (expected.pixel(x, y) & 0xFFFFFF)) {
                if (wrong++ == 0)
                    first = QPoint(x, y);
            }
    // When nothing differs, first stays at (-1,-1), and the message prints 0 instead of reading a
    // pixel outside the image.
    EXPECT_EQ(wrong, 0) << "first wrong pixel at (" << first.x() << "," << first.y() << "): 0x" << std::hex
                        << (first.x() < 0 ? 0 : fb.ToRgb(fb.PixelAt(first.x(), first.y()))) << ", want 0x"
                        << (first.x() < 0 ? 0 : expected.pixel(first) & 0xFFFFFF);
}

INSTANTIATE_TEST_SUITE_P(Recorded, ZywrleVectors,
                         ::testing::Values(Vector{"zywrle-level1-q6", enc::ZYWRLE, 6},
                                           Vector{"zywrle-level2-q5", enc::ZYWRLE, 5},
                                           Vector{"zywrle-level3-q2", enc::ZYWRLE, 2},
                                           Vector{"zrle-control", enc::ZRLE, 6},
                                           Vector{"zywrle-odd-level1-q6", enc::ZYWRLE, 6},
                                           Vector{"zywrle-odd-level2-q5", enc::ZYWRLE, 5},
                                           Vector{"zywrle-odd-level3-q2", enc::ZYWRLE, 2},
                                           Vector{"zrle-odd-control", enc::ZRLE, 6}),
                         [](const ::testing::TestParamInfo<Vector>& i) {
                             // Test names in gtest may hold only letters, digits and underscores,
                             // so each hyphen becomes an underscore.
                             std::string n = i.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

} // namespace
