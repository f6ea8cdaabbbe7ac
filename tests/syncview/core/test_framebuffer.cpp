// The framebuffer: overlapping copies, edges, and conversion for painting.

#include "syncview/decoders/Framebuffer.h"

#include <gtest/gtest.h>

namespace {

// A default rfb::PixelFormat. Later cases fill 0x112233 and read 0x112233 back from ToImage, so
// its values map straight to RGB.
void Make32(Framebuffer& fb, int w, int h)
{
    fb.Create(w, h, rfb::PixelFormat{});
}

// Each pixel holds y * 100 + x, so any value names where it came from: 102 started at (2, 1).
void Fill(Framebuffer& fb)
{
    for (int y = 0; y < fb.height(); ++y)
        for (int x = 0; x < fb.width(); ++x)
            fb.FillRect(x, y, 1, 1, uint32_t(y * 100 + x));
}

} // namespace

// Five 1-byte pixels take 5 bytes, and the row is padded to 8. Pixel (4, 2) was never written and
// reads 128.
TEST(Framebuffer, RowsArePaddedToFourBytesAndStartAt128)
{
    Framebuffer fb;
    rfb::PixelFormat pf;
    pf.bitsPerPixel = 8;
    pf.depth = 8;
    fb.Create(5, 3, pf);
    EXPECT_EQ(fb.stride(), 8);
    EXPECT_EQ(fb.PixelAt(4, 2), 128u);
}

// Source rows 0 to 2 go to rows 1 to 3. Copying from the top would smear row 0 down every row, so
// the copy has to run bottom-up, and row 0 is left as it was.
TEST(Framebuffer, CopyOneRowDownOverlappingCopiesBottomUp)
{
    Framebuffer fb;
    Make32(fb, 4, 4);
    Fill(fb);
    ASSERT_TRUE(fb.CopyRect(0, 0, 0, 1, 4, 3));
    for (int y = 1; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(fb.PixelAt(x, y), uint32_t((y - 1) * 100 + x)) << x << "," << y;
    EXPECT_EQ(fb.PixelAt(2, 0), 2u);
}

TEST(Framebuffer, CopyOneRowUpAndSidewaysOverlap)
{
    Framebuffer fb;
    Make32(fb, 4, 4);
    Fill(fb);
    // Source (0..2, 1..3) goes to (1..3, 0..2), overlapping in both axes. Destination (x, y) must
    // hold the old (x - 1, y + 1): (y + 1) * 100 + x - 1.
    ASSERT_TRUE(fb.CopyRect(0, 1, 1, 0, 3, 3));
    for (int y = 0; y < 3; ++y)
        for (int x = 1; x < 4; ++x)
            EXPECT_EQ(fb.PixelAt(x, y), uint32_t((y + 1) * 100 + x - 1)) << x << "," << y;
}

TEST(Framebuffer, CopyWithEitherSideOutsideDoesNothing)
{
    Framebuffer fb;
    Make32(fb, 4, 4);
    Fill(fb);
    // A 3-wide source at x = 2 reaches x = 5 in a 4-wide buffer, so nothing is copied and pixel
    // (0, 0) keeps 0.
    EXPECT_FALSE(fb.CopyRect(2, 2, 0, 0, 3, 3));
    EXPECT_FALSE(fb.CopyRect(0, 0, 65535, 65535, 2, 2));
    EXPECT_EQ(fb.PixelAt(0, 0), 0u);
    // 0x7FFFFFF0 + 0x20 is past the largest int. The bounds test must reject it rather than let
    // the sum wrap into range.
    EXPECT_FALSE(fb.Contains(0x7FFFFFF0, 0, 0x20, 1));
}

TEST(Framebuffer, PaintingConvertsOtherFormatsToScreenColours)
{
    Framebuffer fb;
    rfb::PixelFormat pf;   // 16 bpp, 5-6-5
    pf.bitsPerPixel = 16;
    pf.depth = 16;
    pf.redMax = 31; pf.redShift = 11;
    pf.greenMax = 63; pf.greenShift = 5;
    pf.blueMax = 31; pf.blueShift = 0;
    fb.Create(3, 1, pf);
    fb.FillRect(0, 0, 1, 1, 0xF800);   // red
    fb.FillRect(1, 0, 1, 1, 0x07E0);   // green
    // 16 of a 31 maximum scales to 132, that is 0x84, in 8 bits.
    fb.FillRect(2, 0, 1, 1, 0x0010);   // about half blue
    QImage img = fb.ToImage(QRect(0, 0, 3, 1));
    EXPECT_EQ(img.pixel(0, 0) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(img.pixel(1, 0) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(img.pixel(2, 0) & 0xFFFFFF, 0x000084u);
}

TEST(Framebuffer, PaintingConvertsOnlyTheAskedArea)
{
    Framebuffer fb;
    Make32(fb, 10, 10);
    fb.FillRect(0, 0, 10, 10, 0x112233);
    fb.FillRect(4, 5, 2, 1, 0xABCDEF);
    // Image (0, 0) is buffer (4, 5), the changed pixel. Image (2, 0) is buffer (6, 5), just past
    // the 2-wide change, so it keeps the background.
    QImage img = fb.ToImage(QRect(4, 5, 3, 2));
    EXPECT_EQ(img.size(), QSize(3, 2));
    EXPECT_EQ(img.pixel(0, 0) & 0xFFFFFF, 0xABCDEFu);
    EXPECT_EQ(img.pixel(2, 0) & 0xFFFFFF, 0x112233u);
}

// Formats and sizes a server may announce that the buffer must not trust.
TEST(Framebuffer, OddFormatsAndSizesAreRefusedWithoutAllocating)
{
    struct Case {
        const char* name;
        int w, h;
        uint8_t bitsPerPixel;
        bool made;
    };
    // 16384 x 16384 x 4 bytes is 1 GiB and is refused. 16384 x 2 is allowed, so the width alone is
    // not what decides.
    const Case cases[] = {
        {"zero bits per pixel", 4, 4, 0, false},
        {"64 bits per pixel", 4, 4, 64, false},
        {"65535 x 65535", 65535, 65535, 32, false},
        {"16384 x 16384 at 32 bits (1 GiB)", 16384, 16384, 32, false},
        {"negative width", -1, 4, 32, false},
        {"16384 x 2 at 32 bits", 16384, 2, 32, true},
        {"24 bits held as 32", 3, 3, 24, true},
    };
    for (const Case& c : cases) {
        Framebuffer fb;
        rfb::PixelFormat pf;
        pf.bitsPerPixel = c.bitsPerPixel;
        EXPECT_EQ(fb.Create(c.w, c.h, pf), c.made) << c.name;
        EXPECT_EQ(fb.valid(), c.made) << c.name;
        // A refused Create leaves an empty buffer: reads give 0 and painting gives a 1 x 1 image.
        if (!c.made) {
            EXPECT_EQ(fb.width(), 0) << c.name;
            EXPECT_EQ(fb.PixelAt(0, 0), 0u) << c.name << ": reading an empty buffer is harmless";
            EXPECT_TRUE(fb.ToImage(QRect(0, 0, 10, 10)).size() == QSize(1, 1)) << c.name;
        }
    }
}

// Shifting a 32-bit word by 32 or more is undefined in C++, so such channels must count as empty.
// Only blue, at shift 0, gives its 0xFF.
TEST(Framebuffer, ShiftsAtOrBeyondTheWordGiveNoBits)
{
    Framebuffer fb;
    rfb::PixelFormat pf;
    pf.redShift = 32;
    pf.greenShift = 200;
    pf.blueShift = 0;
    ASSERT_TRUE(fb.Create(1, 1, pf));
    EXPECT_EQ(fb.ToRgb(0xFFFFFFFFu), 0x0000FFu);
    EXPECT_EQ(fb.PixelAt(5, 5), 0u) << "outside the buffer";
}
