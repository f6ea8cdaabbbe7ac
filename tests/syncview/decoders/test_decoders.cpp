// Byte-level tests of the rectangle decoders: small payloads built here,
// decoded into a framebuffer of each colour format, compared pixel by pixel.

#include "RectBuilder.h"
#include "ZywrleLayout.h"

#include "syncview/decoders/Encodings.h"
#include "syncview/decoders/SoftCursor.h"
#include "syncview/rdr/MemInStream.h"

#include <gtest/gtest.h>

#include <QMutexLocker>

using namespace rb;

namespace {

// Records each damage report in call order, so a test can check both how many reports one decode
// made and their exact bounds; an empty list means nothing was reported.
struct Damage : DamageSink {
    std::vector<std::array<int, 4>> rects;
    void Damaged(int x, int y, int w, int h) override { rects.push_back({x, y, w, h}); }
};

// A framebuffer with a known picture and the context around it.
struct Screen {
    // The picture is a gradient with red rising 6 per column, green 8 per row and blue fixed at
    // 90; at the default 40 x 30 the far corner is (234, 232, 90), so every channel stays within
    // 0-255.
    explicit Screen(const rfb::PixelFormat& pf, int w = 40, int h = 30) : pf(pf)
    {
        fb.Create(w, h, pf);
        // before keeps the picture as format pixel values, so a test can build its expected screen
        // from it with With() instead of reading the framebuffer back.
        before = Image(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                before.at(x, y) = PixelOf(pf, unsigned(x * 6), unsigned(y * 8), 90);
        // The framebuffer starts out holding the same values as before, so any pixel a decoder
        // leaves alone compares equal.
        Put(before, 0, 0);
    }
    // Copies the first bytesPerPixel bytes of each 32-bit value straight into framebuffer memory
    // at (x0 + x, y0 + y); nothing is clipped, so the image must fit inside the framebuffer.
    void Put(const Image& img, int x0, int y0)
    {
        for (int y = 0; y < img.h; ++y)
            for (int x = 0; x < img.w; ++x) {
                uint32_t v = img.at(x, y);
                memcpy(fb.pixelAddress(x0 + x, y0 + y), &v, size_t(fb.bytesPerPixel()));
            }
    }
    // Reads a block back through PixelAt into an Image of the same layout, so SameImage can
    // compare it with an Image built by the test.
    Image Read(int x0, int y0, int w, int h) const
    {
        Image img(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.at(x, y) = fb.PixelAt(x0 + x, y0 + y);
        return img;
    }
    Image All() const { return Read(0, 0, fb.width(), fb.height()); }
    // Decodes one rectangle; every payload byte must be consumed.
    void Decode(Decoder& d, RectHeader r, const Bytes& payload)
    {
        // The stream covers exactly the payload, so a decoder that reads too far meets the end of
        // this stream instead of the next rectangle's bytes.
        rdr::MemInStream in(payload.data(), int(payload.size()));
        DecodeContext ctx{in, fb, damage};
        // Cache, cursor sink and ZYWRLE level come from the Screen fields, so a test sets those
        // fields before calling Decode.
        ctx.cache = &cache;
        ctx.cursor = cursor;
        ctx.zywrleLevel = zywrleLevel;
        // If the decoder throws, the exception leaves this method before the position check; tests
        // that expect refusals call the decoder themselves.
        d.Decode(r, ctx);
        // This also covers rectangles that draw nothing, such as ones outside the framebuffer:
        // their bytes must still be consumed so the stream stays in step.
        EXPECT_EQ(in.pos(), int64_t(payload.size())) << "payload not consumed exactly";
    }
    int bpp() const { return fb.bytesPerPixel(); }
    uint32_t Px(unsigned r, unsigned g, unsigned b) const { return PixelOf(pf, r, g, b); }

    // The format the screen was built with; Px and the pixel-writing helpers depend on it.
    rfb::PixelFormat pf;
    Framebuffer fb;
    Damage damage;
    CacheBitmap cache;
    // Null means there is no cursor sink; the cursor tests set it to see shapes reach the sink.
    CursorSink* cursor = nullptr;
    // Copied into the decode context on every Decode; the ZYWRLE tests change it before decoding.
    int zywrleLevel = 1;
    Image before;
};

// Encoding defaults to 0, which the helper tests leave alone when the decoder is chosen directly.
RectHeader Rect(int x, int y, int w, int h, uint32_t e = 0)
{
    RectHeader r;
    r.x = x; r.y = y; r.w = w; r.h = h; r.encoding = e;
    return r;
}

// The screen after drawing img at (x, y) over the original picture.
Image With(const Screen& s, const Image& img, int x, int y)
{
    Image out = s.before;
    for (int j = 0; j < img.h; ++j)
        for (int i = 0; i < img.w; ++i)
            out.at(x + i, y + j) = img.at(i, j);
    return out;
}

::testing::AssertionResult SameImage(const Image& want, const Image& got)
{
    // Compares only over want's size, so got must be at least as large; the first pixel that
    // differs is reported with both values in hex.
    for (int y = 0; y < want.h; ++y)
        for (int x = 0; x < want.w; ++x)
            if (want.at(x, y) != got.at(x, y))
                return ::testing::AssertionFailure()
                    << "pixel (" << x << "," << y << ") is 0x" << std::hex << got.at(x, y) << ", want 0x" << want.at(x, y);
    return ::testing::AssertionSuccess();
}

// Each colour channel within tol (0-255 scale) of the wanted picture.
::testing::AssertionResult NearImage(const Framebuffer& fb, const Image& want, int x0, int y0, int tol)
{
    // Both pixels go through ToRgb, and the three 8-bit channels at shifts 0, 8 and 16 are
    // compared separately; for example 0x102030 against 0x10202A differ by 6 in the lowest
    // channel, which passes with tol 10 and fails with tol 5.
    for (int y = 0; y < want.h; ++y)
        for (int x = 0; x < want.w; ++x) {
            uint32_t a = fb.ToRgb(fb.PixelAt(x0 + x, y0 + y)), b = fb.ToRgb(want.at(x, y));
            for (int sh = 0; sh < 24; sh += 8) {
                int d = std::abs(int((a >> sh) & 255) - int((b >> sh) & 255));
                if (d > tol)
                    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") off by " << d;
            }
        }
    return ::testing::AssertionSuccess();
}

// A few-colour picture with runs, single pixels and a solid corner.
Image Pattern(const Screen& s, int w, int h)
{
    // White background; a red block at (1,1) cut to w - 1 by h - 1; blue on every third pixel of
    // the bottom row; green in the top-right corner. At 12 x 7 the block is 5 x 3, blue sits at x
    // = 0, 3, 6, 9 on row 6, and green at (11,0).
    Image img(w, h, s.Px(255, 255, 255));
    // The min() calls keep the block inside small images: at 3 x 2 the block shrinks to 2 x 1, at
    // (1,1) and (2,1).
    img.fill(1, 1, std::min(5, w - 1), std::min(3, h - 1), s.Px(255, 0, 0));
    for (int x = 0; x < w; x += 3)
        img.at(x, h - 1) = s.Px(0, 0, 255);
    img.at(w - 1, 0) = s.Px(0, 255, 0);
    return img;
}

// name becomes the test-name suffix in the instantiation below, and make builds a fresh pixel
// format for each call.
struct FormatCase {
    const char* name;
    rfb::PixelFormat (*make)();
};

class ByFormat : public ::testing::TestWithParam<FormatCase> {
protected:
    rfb::PixelFormat pf() const { return GetParam().make(); }
};

// Every TEST_P below runs four times: 32-bit RGB, 32-bit BGR, 16-bit and 8-bit formats.
INSTANTIATE_TEST_SUITE_P(Formats, ByFormat,
                         ::testing::Values(FormatCase{"bpp32", Format32}, FormatCase{"bpp32bgr", Format32Bgr},
                                           FormatCase{"bpp16", Format16},
                                           FormatCase{"bpp8", Format8}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

TEST_P(ByFormat, RreAndCoRreDrawBackgroundAndSubrectangles)
{
    // A fresh Screen for each form, so the CoRRE pass never sees pixels left by the RRE pass.
    for (bool compact : {false, true}) {
        Screen s(pf());
        Image img = Pattern(s, 12, 7);
        RreDecoder d(compact);
        s.Decode(d, Rect(3, 4, 12, 7, compact ? enc::CoRRE : enc::RRE), EncodeRre(img, s.bpp(), compact));
        EXPECT_TRUE(SameImage(With(s, img, 3, 4), s.All())) << (compact ? "CoRRE" : "RRE");
        // One decoded rectangle gives one damage report, covering the whole rectangle rather than
        // each subrectangle.
        ASSERT_EQ(s.damage.rects.size(), 1u);
        EXPECT_EQ(s.damage.rects[0], (std::array<int, 4>{3, 4, 12, 7}));
    }
}

// The second subrectangle starts at x = 4 with width 9 and so ends at 13, past the 6-wide
// rectangle; the test expects it dropped while the first, (1,1) 2 x 2, is drawn. Decode still
// checks that its bytes were consumed.
TEST_P(ByFormat, RreSubrectangleReachingOutOfItsRectangleIsNotDrawn)
{
    Screen s(pf());
    uint32_t bg = s.Px(255, 255, 255), red = s.Px(255, 0, 0);
    Buf b;
    // Subrectangle count 2, then the background pixel; each subrectangle is a pixel followed by x,
    // y, w, h as 16-bit values.
    b.u32(2).pix(bg, s.bpp());
    b.pix(red, s.bpp()).u16(1).u16(1).u16(2).u16(2);          // inside
    b.pix(red, s.bpp()).u16(4).u16(0).u16(9).u16(1);          // past the right edge
    RreDecoder d(false);
    s.Decode(d, Rect(0, 0, 6, 4, enc::RRE), b.b);
    Image want(6, 4, bg);
    want.fill(1, 1, 2, 2, red);
    EXPECT_TRUE(SameImage(With(s, want, 0, 0), s.All()));
}

TEST_P(ByFormat, HextileTilesOfEveryKindAcrossTileEdges)
{
    Screen s(pf());
    // 37 x 21: partial tiles on the right and bottom; raw, solid, one-colour
    // and many-colour tiles.
    Image img(37, 21, s.Px(255, 255, 255));
    // At 37 x 21 the tiles are 16, 16 and 5 wide and 16 and 5 high: the top-middle tile is all
    // black, the top-left is white with a red diagonal, the bottom-left is a many-colour gradient,
    // and the bottom-right corner tile holds two single pixels.
    img.fill(16, 0, 16, 16, s.Px(0, 0, 0));
    for (int i = 0; i < 16; ++i)
        img.at(i, i) = s.Px(255, 0, 0);
    for (int y = 16; y < 21; ++y)
        for (int x = 0; x < 16; ++x)
            img.at(x, y) = s.Px(unsigned(x * 16), unsigned(y * 10), unsigned((x * y) & 255));
    img.at(35, 20) = s.Px(0, 255, 0);
    img.at(33, 19) = s.Px(0, 0, 255);
    HextileDecoder d;
    s.Decode(d, Rect(2, 3, 37, 21, enc::Hextile), EncodeHextile(img, s.bpp()));
    EXPECT_TRUE(SameImage(With(s, img, 2, 3), s.All()));
}

TEST_P(ByFormat, HextileSubrectangleIsClippedToAnEdgeTile)
{
    Screen s(pf());
    uint32_t bg = s.Px(255, 255, 255), fg = s.Px(0, 0, 0);
    Buf b;
    // A 4x3 tile whose subrectangle claims 16x16 from (2,1).
    b.u8(2 | 4 | 8).pix(bg, s.bpp()).pix(fg, s.bpp()).u8(1).u8(0x21).u8(0xFF);
    HextileDecoder d;
    s.Decode(d, Rect(0, 0, 4, 3, enc::Hextile), b.b);
    Image want(4, 3, bg);
    want.fill(2, 1, 2, 2, fg);
    EXPECT_TRUE(SameImage(With(s, want, 0, 0), s.All()));
}

TEST_P(ByFormat, ZlibHexCompressedRawAndCompressedBodyTiles)
{
    Screen s(pf());
    const int bpp = s.bpp();
    Image img(40, 16, s.Px(255, 255, 255));
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y)
            img.at(x, y) = s.Px(unsigned(x * 15), unsigned(y * 15), 0);
    img.fill(18, 2, 3, 4, s.Px(255, 0, 0));
    img.fill(33, 0, 2, 2, s.Px(0, 0, 255));
    // Two deflaters, one for raw tiles and one for tile bodies, so the decoder is expected to
    // inflate each kind on its own stream.
    Deflater rawZ, tileZ;
    Buf b;
    Bytes raw = rawZ(RawPixels(img.crop(0, 0, 16, 16), bpp));
    // Tile flag 0x20 is followed by a 16-bit length and the compressed raw pixels of the 16 x 16
    // tile.
    b.u8(0x20).u16(unsigned(raw.size())).bytes(raw);
    Buf body;
    // Body of the second tile: white background, one coloured subrectangle, red; position 0x22 and
    // size 0x23 give 3 x 4 at (2,2), which is (18,2) once the tile's x of 16 is added.
    body.pix(s.Px(255, 255, 255), bpp).u8(1).pix(s.Px(255, 0, 0), bpp).u8(0x22).u8(0x23);
    Bytes bodyZ = tileZ(body.b);
    // 0x40 marks a compressed body; 2 | 8 | 16 say a background, subrectangles and
    // per-subrectangle colours follow inside it.
    b.u8(0x40 | 2 | 8 | 16).u16(unsigned(bodyZ.size())).bytes(bodyZ);
    // Last tile, x 32, is 8 wide: foreground blue, one subrectangle at (1,0) sized 2 x 2, giving
    // (33,0). With no background flag, the white from the previous tile is reused.
    b.u8(4 | 8).pix(s.Px(0, 0, 255), bpp).u8(1).u8(0x10).u8(0x11);   // plain tile, background carried over
    ZlibHexDecoder d;
    s.Decode(d, Rect(0, 5, 40, 16, enc::ZlibHex), b.b);
    EXPECT_TRUE(SameImage(With(s, img, 0, 5), s.All()));
}

TEST_P(ByFormat, ZlibKeepsOneStreamAcrossRectangles)
{
    Screen s(pf());
    // One deflater for both rectangles: the second's compressed bytes depend on what the first
    // left in the stream, so a decoder that restarted inflation per rectangle would fail to decode
    // it.
    Deflater z;
    ZlibDecoder d;
    Image a = Pattern(s, 10, 6), b = Pattern(s, 10, 6);
    b.fill(0, 0, 3, 3, s.Px(0, 255, 0));
    for (auto [img, x] : {std::pair{a, 0}, std::pair{b, 20}}) {
        Bytes c = z(RawPixels(img, s.bpp()));
        // The Zlib payload is a 32-bit length followed by that many compressed bytes of raw
        // pixels.
        s.Decode(d, Rect(x, 2, 10, 6, enc::Zlib), Buf().u32(uint32_t(c.size())).bytes(c).b);
    }
    Image want = With(s, a, 0, 2);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x)
            want.at(20 + x, 2 + y) = b.at(x, y);
    EXPECT_TRUE(SameImage(want, s.All()));
}

TEST_P(ByFormat, ZlibErrorLeavesTheRectangleAsItWas)
{
    Screen s(pf());
    // Bytes that do not form a valid stream.
    Bytes junk = {0x78, 0x9c, 0xff, 0xff, 0xff, 0x00, 0x13, 0x37};
    ZlibDecoder d;
    // This goes through Screen::Decode, which does not catch, so the test also needs the error
    // handled without an exception and the payload still consumed.
    s.Decode(d, Rect(0, 0, 4, 4, enc::Zlib), Buf().u32(uint32_t(junk.size())).bytes(junk).b);
    EXPECT_TRUE(SameImage(s.before, s.All()));
    // An undrawn rectangle reports no damage.
    EXPECT_TRUE(s.damage.rects.empty());
}

TEST_P(ByFormat, MaskedZlibFormsAndSolidFill)
{
    Screen s(pf());
    const int bpp = s.bpp();
    uint32_t p0 = s.Px(255, 0, 0), p1 = s.Px(0, 0, 255), bg = s.Px(255, 255, 255);
    Deflater z;
    ZlibDecoder d;
    // One deflater across all three masked rectangles, so their compressed data continues a single
    // stream.
    auto send = [&](const RectHeader& r, const Bytes& plain) {
        Bytes c = z(plain);
        s.Decode(d, r, Buf().u32(uint32_t(c.size())).bytes(c).b);
    };
    // 3x3: mask bits 0, 4, 8 set (0x11, 0x01).
    send(Rect(0, 0, 3, 3, enc::ZlibXor), Buf().u8(0x11).u8(0x01).pix(p0, bpp).pix(p1, bpp).pix(p0, bpp).b);
    // Two-colour form: clear bits take the first pixel, set bits the second, so the diagonal is p1
    // on p0.
    send(Rect(5, 0, 3, 3, enc::ZlibMono), Buf().u8(0x11).u8(0x01).pix(p0, bpp).pix(p1, bpp).b);
    // Multi form: a background for clear bits, then one pixel per set bit in order.
    send(Rect(10, 0, 3, 3, enc::ZlibMulti), Buf().u8(0x11).u8(0x01).pix(bg, bpp).pix(p0, bpp).pix(p1, bpp).pix(p0, bpp).b);
    // Solid carries one pixel that fills the whole 2 x 5 rectangle; it is not compressed.
    s.Decode(d, Rect(15, 0, 2, 5, enc::Solid), Buf().pix(p1, bpp).b);

    Image want = s.before;
    want.at(0, 0) = p0; want.at(1, 1) = p1; want.at(2, 2) = p0;
    want.fill(5, 0, 3, 3, p0);
    want.at(5, 0) = p1; want.at(6, 1) = p1; want.at(7, 2) = p1;
    want.fill(10, 0, 3, 3, bg);
    want.at(10, 0) = p0; want.at(11, 1) = p1; want.at(12, 2) = p0;
    want.fill(15, 0, 2, 5, p1);
    EXPECT_TRUE(SameImage(want, s.All()));
}

TEST(ZlibMasked, TwoColourMaskOneDrawsPixelOneThenPixelZero)
{
    Screen s(Format32());
    uint32_t p0 = 0x00112233, p1 = 0x00AABBCC;
    Deflater z;
    ZlibDecoder d;
    // Mask byte 0x01 on a 2 x 1 rectangle sets bit 0, the first pixel, so (4,2) gets the second
    // colour p1 and (5,2) the first, p0.
    Bytes c = z(Buf().u8(0x01).pix(p0, 4).pix(p1, 4).b);
    s.Decode(d, Rect(4, 2, 2, 1, enc::ZlibMono), Buf().u32(uint32_t(c.size())).bytes(c).b);
    EXPECT_EQ(s.fb.PixelAt(4, 2), p1);
    EXPECT_EQ(s.fb.PixelAt(5, 2), p0);
}

TEST_P(ByFormat, QueuedRectanglesInOneZlibOrLzoBlock)
{
    for (uint32_t kind : {enc::QueuedZlib, enc::QueuedLuma}) {
        Screen s(pf());
        const int bpp = s.bpp();
        uint32_t p0 = s.Px(255, 0, 0), p1 = s.Px(0, 0, 255);
        Image raw = Pattern(s, 3, 2);
        Buf block;
        // Each queued entry is x, y, w, h as 16-bit values, a 32-bit encoding, then that
        // encoding's data uncompressed; the whole block is compressed once.
        block.u16(1).u16(1).u16(3).u16(2).u32(enc::Raw).bytes(RawPixels(raw, bpp));
        // Mask 0x02 sets bit 1, so (10,10) gets p0 and (11,10) gets p1.
        block.u16(10).u16(10).u16(2).u16(1).u32(enc::ZlibMono).u8(0x02).pix(p0, bpp).pix(p1, bpp);
        block.u16(20).u16(3).u16(4).u16(4).u32(enc::Solid).pix(p1, bpp);
        // 1 x 2 XOR entry with mask 0x02: only the second pixel, (30,21), is written; (30,20)
        // keeps the picture.
        block.u16(30).u16(20).u16(1).u16(2).u32(enc::ZlibXor).u8(0x02).pix(p0, bpp);
        // (38,28) with size 9 x 9 reaches past the 40 x 30 screen; it is expected to be skipped,
        // so four damage reports rather than five.
        block.u16(38).u16(28).u16(9).u16(9).u32(enc::Solid).pix(p0, bpp);   // outside: skipped
        const uint32_t size = uint32_t(block.b.size());
        Deflater z;
        Bytes c = kind == enc::QueuedZlib ? z(block.b) : Lzo(block.b);
        ZlibDecoder d;
        // The outer header carries the entry count, 5, in x and splits the block's uncompressed
        // size over y and w as size = w * 65535 + y; a 150-byte block gives y = 150 and w = 0.
        s.Decode(d, Rect(5, int(size % 65535), int(size / 65535), 0, kind), Buf().u32(uint32_t(c.size())).bytes(c).b);

        Image want = With(s, raw, 1, 1);
        want.at(10, 10) = p0; want.at(11, 10) = p1;
        want.fill(20, 3, 4, 4, p1);
        want.at(30, 21) = p0;
        EXPECT_TRUE(SameImage(want, s.All())) << std::hex << kind;
        EXPECT_EQ(s.damage.rects.size(), 4u);
    }
}

TEST_P(ByFormat, CacheSwapsTwiceRestoreAndTheListSwapsEach)
{
    Screen s(pf());
    {
        // Save is called under the framebuffer's bitmap lock, taken here as the test runs without
        // a decoder to take it.
        QMutexLocker lock(&s.fb.bitmapLock);
        s.cache.Save(s.fb, 0, 0, 40, 30);   // the cache holds the original picture
    }
    uint32_t red = s.Px(255, 0, 0);
    s.fb.FillRect(0, 0, 40, 30, red);
    CacheSwapDecoder swap;
    // Swapping exchanges the screen region with the cache, so the region shows the saved original
    // and the cache now holds red.
    s.Decode(swap, Rect(2, 2, 5, 4, enc::CacheSwap), Buf().u16(0).b);
    Image once = s.All();
    Image wantOnce(40, 30, red);
    for (int y = 2; y < 6; ++y)
        for (int x = 2; x < 7; ++x)
            wantOnce.at(x, y) = s.before.at(x, y);
    EXPECT_TRUE(SameImage(wantOnce, once));
    // A second swap exchanges them back, leaving the whole screen red again.
    s.Decode(swap, Rect(2, 2, 5, 4, enc::CacheSwap), Buf().u16(0).b);
    EXPECT_TRUE(SameImage(Image(40, 30, red), s.All()));

    // The list form: two entries in one zlib block, count in the x field.
    Deflater z;
    // Two entries of x, y, w, h: (0,0) 2 x 2 and (30,20) 3 x 3, regions the earlier swaps never
    // touched, so the cache still holds the original picture there.
    Bytes c = z(Buf().u16(0).u16(0).u16(2).u16(2).u16(30).u16(20).u16(3).u16(3).b);
    ZlibDecoder d;
    // The list form arrives through the zlib decoder with its entry count, 2, in the x field.
    s.Decode(d, Rect(2, 0, 0, 0, enc::CacheList), Buf().u32(uint32_t(c.size())).bytes(c).b);
    Image want(40, 30, red);
    for (auto [x0, y0, n] : {std::tuple{0, 0, 2}, std::tuple{30, 20, 3}})
        for (int y = y0; y < y0 + n; ++y)
            for (int x = x0; x < x0 + n; ++x)
                want.at(x, y) = s.before.at(x, y);
    EXPECT_TRUE(SameImage(want, s.All()));
}

TEST(Cache, EncodingsThatSaveToTheCacheFirst)
{
    // Pins the exact set of encoding numbers for which SavesToCache is true and some for which it
    // is false.
    for (uint32_t e : {0u, 2u, 4u, 5u, 6u, 7u, 8u, 16u, 17u, 0xFFFF0002u, 0xFFFF0003u, 0xFFFF0004u, 0xFFFF0005u})
        EXPECT_TRUE(SavesToCache(e)) << e;
    for (uint32_t e : {1u, 3u, 9u, 10u, 0xFFFF0000u, 0xFFFF0007u, 0xFFFF0008u, 0xFFFFFF11u})
        EXPECT_FALSE(SavesToCache(e)) << e;
}

TEST_P(ByFormat, TightFillCopyPaletteAndGradient)
{
    Screen s(pf());
    const int bpp = s.bpp();
    // At 4 bytes per pixel Tight pixels are three bytes r, g, b taken from ToRgb; other formats
    // send pixels at their own size.
    const bool rgb3 = bpp == 4;   // 8-8-8 in 32 bits: Tight sends r, g, b
    auto tpix = [&](Buf& b, uint32_t v) {
        if (rgb3) {
            uint32_t c = s.fb.ToRgb(v);
            b.u8(c >> 16).u8(c >> 8).u8(c);
        } else {
            b.pix(v, bpp);
        }
    };
    // One deflater per Tight stream number, kept across rectangles as the decoder keeps its own
    // stream state.
    Deflater z[4];
    TightDecoder d;
    auto basic = [&](const RectHeader& r, int ctl, const Buf& head, const Bytes& data, int stream) {
        Buf b;
        b.u8(ctl).bytes(head.b);
        // Data under 12 bytes is sent as is; longer data gets a compact length and is compressed
        // on the chosen stream.
        if (data.size() < 12)
            b.bytes(data);
        else {
            Bytes c = z[stream](data);
            b.compact(uint32_t(c.size())).bytes(c);
        }
        s.Decode(d, r, b.b);
    };

    // Fill.
    Buf fill;
    // Control 0x80 is a fill: one Tight pixel colours the whole 5 x 5 rectangle.
    fill.u8(0x80);
    tpix(fill, s.Px(0, 255, 0));
    s.Decode(d, Rect(0, 0, 5, 5, enc::Tight), fill.b);
    Image want = s.before;
    want.fill(0, 0, 5, 5, s.Px(0, 255, 0));

    // Copy filter, compressed on stream 1 (no filter byte) and tiny raw.
    Image img = Pattern(s, 8, 6);
    Buf data;
    for (uint32_t v : img.px)
        tpix(data, v);
    // Control 0x10 selects stream 1 with no filter byte; 8 x 6 pixels are at least 48 bytes, so
    // they are compressed.
    basic(Rect(6, 0, 8, 6, enc::Tight), 0x10, Buf(), data.b, 1);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            want.at(6 + x, y) = img.at(x, y);
    Buf tiny;
    tpix(tiny, s.Px(255, 0, 0));
    tpix(tiny, s.Px(0, 0, 255));
    // Two pixels are 6, 4 or 2 bytes depending on the format, all under 12, so they go
    // uncompressed.
    basic(Rect(15, 0, 2, 1, enc::Tight), 0x00, Buf(), tiny.b, 0);
    want.at(15, 0) = s.Px(255, 0, 0);
    want.at(16, 0) = s.Px(0, 0, 255);

    // Palette of two (bit rows) and of four (byte per pixel), stream 2.
    Buf pal2;
    // Filter 1 is palette, then the colour count minus one: 1 means two colours.
    pal2.u8(1).u8(1);
    tpix(pal2, s.Px(255, 255, 255));
    tpix(pal2, s.Px(0, 0, 0));
    Bytes bits;
    for (int y = 0; y < 10; ++y)
        bits.push_back(uint8_t(y % 2 ? 0xA5 : 0x3C)), bits.push_back(uint8_t(0x80));   // 9 wide: two bytes per row
    // Control 0x60 names stream 2 and says a filter byte follows.
    basic(Rect(0, 10, 9, 10, enc::Tight), 0x60, pal2, bits, 2);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 9; ++x) {
            int byte = x < 8 ? (y % 2 ? 0xA5 : 0x3C) : 0x80;
            bool on = (byte >> (7 - (x & 7))) & 1;
            want.at(x, 10 + y) = on ? s.Px(0, 0, 0) : s.Px(255, 255, 255);
        }
    Buf pal4;
    // Count byte 3 means four colours, so each pixel index takes a whole byte.
    pal4.u8(1).u8(3);
    uint32_t cols[4] = {s.Px(255, 0, 0), s.Px(0, 255, 0), s.Px(0, 0, 255), s.Px(255, 255, 0)};
    for (uint32_t c : cols)
        tpix(pal4, c);
    Bytes idx;
    for (int i = 0; i < 6 * 4; ++i)
        idx.push_back(uint8_t((i * 7) % 4));
    basic(Rect(12, 10, 6, 4, enc::Tight), 0x60, pal4, idx, 2);
    for (int i = 0; i < 24; ++i)
        want.at(12 + i % 6, 10 + i / 6) = cols[(i * 7) % 4];

    // Gradient on stream 3: encode the differences the way a server does.
    Image grad(7, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            grad.at(x, y) = s.Px(unsigned(x * 30), unsigned(y * 50), unsigned(255 - x * 20));
    // PixelWriter splits a format pixel into components and gives each component's maximum.
    PixelWriter pw(s.fb);
    Buf diffs;
    std::vector<std::array<int, 3>> comp(35);
    for (int i = 0; i < 35; ++i)
        for (int c = 0; c < 3; ++c) {
            uint32_t v = grad.px[size_t(i)];
            if (rgb3) {
                uint32_t rgb = s.fb.ToRgb(v);
                comp[size_t(i)][size_t(c)] = int((rgb >> (16 - 8 * c)) & 255);
            } else {
                comp[size_t(i)][size_t(c)] = int(pw.Component(v, c));
            }
        }
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            uint32_t d3[3];
            for (int c = 0; c < 3; ++c) {
                int mx = rgb3 ? 255 : pw.ComponentMax(c);
                auto at = [&](int xx, int yy) { return xx < 0 || yy < 0 ? 0 : comp[size_t(yy * 7 + xx)][size_t(c)]; };
                // Prediction is left + above - above-left, clamped to 0..max; neighbours outside
                // the rectangle count as 0, so the first pixel is predicted as 0 and sent whole.
                int pred = std::clamp(at(x - 1, y) + at(x, y - 1) - at(x - 1, y - 1), 0, mx);
                // The difference wraps into the channel's range: with max 255, value 10 and
                // prediction 30 give -20 & 255 = 236.
                d3[c] = uint32_t(at(x, y) - pred) & uint32_t(mx);
            }
            if (rgb3)
                diffs.u8(d3[0]).u8(d3[1]).u8(d3[2]);
            else
                diffs.pix(pw.FromComponents(d3), bpp);
        }
    // Control 0x70 names stream 3 with a filter byte; filter 2 is gradient.
    basic(Rect(20, 10, 7, 5, enc::Tight), 0x70, Buf().u8(2), diffs.b, 3);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            want.at(20 + x, 10 + y) = grad.at(x, y);

    EXPECT_TRUE(SameImage(want, s.All()));
}

TEST(Tight, ControlByteResetsTheNamedStreams)
{
    Screen s(Format32());
    TightDecoder d;
    Image img = Pattern(s, 8, 4);
    Buf data;
    for (uint32_t v : img.px) {
        uint32_t c = s.fb.ToRgb(v);
        data.u8(c >> 16).u8(c >> 8).u8(c);
    }
    // Stream 0 in use, then the server restarts its stream 0 and says so
    // with 0x01 in the low nibble; data for 0x11 goes on stream 1.
    Deflater first;
    Bytes c0 = first(data.b);
    // Control 0x00 compresses on stream 0, starting that stream's state in the decoder.
    s.Decode(d, Rect(0, 0, 8, 4, enc::Tight), Buf().u8(0x00).compact(uint32_t(c0.size())).bytes(c0).b);
    Deflater restarted, one;
    Bytes c1 = one(data.b);
    // 0x11: the high nibble picks stream 1 and the low bit resets stream 0; rectangle 1 starts
    // stream 1 with a fresh deflater.
    s.Decode(d, Rect(10, 0, 8, 4, enc::Tight), Buf().u8(0x11).compact(uint32_t(c1.size())).bytes(c1).b);
    Bytes c2 = restarted(data.b);
    // Stream 0 is used again with a new deflater; this only inflates because the reset in the
    // previous control byte cleared the decoder's stream-0 state.
    s.Decode(d, Rect(20, 0, 8, 4, enc::Tight), Buf().u8(0x00).compact(uint32_t(c2.size())).bytes(c2).b);
    Image want = With(s, img, 0, 0);
    for (int x0 : {10, 20})
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x)
                want.at(x0 + x, y) = img.at(x, y);
    EXPECT_TRUE(SameImage(want, s.All()));

    // Without the reset bit, a restarted stream's data is an error and the
    // rectangle stays as it was.
    Deflater again;
    Bytes c3 = again(data.b);
    Image beforeBad = s.All();
    // 0x10 uses stream 1 with no reset, but the data comes from a fresh deflater while the
    // decoder's stream 1 still holds state from rectangle 1; the test expects no exception and no
    // change.
    s.Decode(d, Rect(30, 10, 8, 4, enc::Tight), Buf().u8(0x10).compact(uint32_t(c3.size())).bytes(c3).b);
    EXPECT_TRUE(SameImage(beforeBad, s.All()));
}

TEST_P(ByFormat, TightAndLuma2JpegWithinJpegRounding)
{
    Screen s(pf(), 64, 48);
    Image photo = PhotoLike(48, 32, s.pf);
    Bytes jpg = Jpeg(RgbBytes(photo, s.pf).data(), 48, 32, 95);
    // 8-bit formats lose up to one step of their own quantisation.
    const int tol = s.bpp() == 1 ? 86 : s.bpp() == 2 ? 14 : 10;
    TightDecoder tight;
    // Control 0x90 is Tight JPEG: a compact length, then the JPEG bytes.
    s.Decode(tight, Rect(2, 3, 48, 32, enc::Tight), Buf().u8(0x90).compact(uint32_t(jpg.size())).bytes(jpg).b);
    EXPECT_TRUE(NearImage(s.fb, photo, 2, 3, tol));
    Luma2Decoder luma2;
    // Luma2 sends a 32-bit length and the same JPEG.
    s.Decode(luma2, Rect(16, 16, 48, 32, enc::Luma2), Buf().u32(uint32_t(jpg.size())).bytes(jpg).b);
    EXPECT_TRUE(NearImage(s.fb, photo, 16, 16, tol));

    // A JPEG of the wrong size, or broken, leaves the rectangle alone.
    Image now = s.All();
    // The JPEG is 48 x 32 but the rectangle is 40 x 32, and the test expects the size mismatch to
    // leave the screen as it was.
    s.Decode(luma2, Rect(0, 0, 40, 32, enc::Luma2), Buf().u32(uint32_t(jpg.size())).bytes(jpg).b);
    // Only the first third of the JPEG's bytes, with its length set to match.
    Bytes broken(jpg.begin(), jpg.begin() + long(jpg.size() / 3));
    s.Decode(tight, Rect(0, 0, 48, 32, enc::Tight), Buf().u8(0x90).compact(uint32_t(broken.size())).bytes(broken).b);
    EXPECT_TRUE(SameImage(now, s.All()));
}

TEST_P(ByFormat, LumaLzoBlock)
{
    Screen s(pf());
    Image img = Pattern(s, 13, 9);
    // Luma is LZO-compressed raw pixels after a 32-bit length.
    Bytes c = Lzo(RawPixels(img, s.bpp()));
    LumaDecoder d;
    s.Decode(d, Rect(20, 10, 13, 9, enc::Luma), Buf().u32(uint32_t(c.size())).bytes(c).b);
    EXPECT_TRUE(SameImage(With(s, img, 20, 10), s.All()));
}

TEST_P(ByFormat, ZrleEverySubencodingOverSeveralTiles)
{
    Screen s(pf(), 140, 70);
    const int bpp = s.bpp();
    PixelWriter pw(s.fb);
    // ZRLE compressed pixels take 3 bytes when the writer says so, else the format's full size.
    const int cb = pw.CPixelBytes() == 3 ? 3 : bpp;
    // At 130 x 66 the tiles are 64, 64 and 2 wide and 64 and 2 high, six tiles in row order.
    Image img(130, 66);
    // Tile (0,0): raw; (1,0): solid; (0,1)-(1,1): plain and palette RLE.
    for (int y = 0; y < 66; ++y)
        for (int x = 0; x < 130; ++x)
            img.at(x, y) = s.Px(unsigned((x * 2) & 255), unsigned(y * 3), unsigned((x ^ y) & 255));
    img.fill(64, 0, 64, 64, s.Px(0, 128, 255));
    img.fill(0, 64, 130, 2, s.Px(255, 255, 255));
    img.fill(10, 64, 50, 1, s.Px(0, 0, 0));

    Buf tiles;
    auto cpix = [&](uint32_t v) { tiles.pix(v, cb); };
    auto tileAt = [&](int tx, int ty, int tw, int th) { return img.crop(tx, ty, tw, th); };
    // Raw.
    tiles.u8(0);
    for (uint32_t v : tileAt(0, 0, 64, 64).px)
        cpix(v);
    // Solid.
    tiles.u8(1);
    cpix(s.Px(0, 128, 255));
    // Right edge tile (2,0) is 2 x 64: packed palette of 2 would be lossy
    // here, so raw again.
    tiles.u8(0);
    for (uint32_t v : tileAt(128, 0, 2, 64).px)
        cpix(v);
    // Bottom row: plain RLE, palette RLE, packed palette.
    Image t = tileAt(0, 64, 64, 2);
    // Sub-encoding 128, plain RLE: each run is a pixel, then its length minus one as a series of
    // 255 bytes ended by a byte below 255; a run of 300 is sent as 255, 44.
    tiles.u8(128);
    for (size_t i = 0; i < t.px.size();) {
        size_t e = i + 1;
        while (e < t.px.size() && t.px[e] == t.px[i])
            ++e;
        cpix(t.px[i]);
        size_t left = e - i - 1;
        while (left >= 255) {
            tiles.u8(255);
            left -= 255;
        }
        tiles.u8(unsigned(left));
        i = e;
    }
    Image t2 = tileAt(64, 64, 64, 2);
    // 128 + 2 is palette RLE with two colours; 0x80 is index 0 with the run flag, and 127 makes a
    // run of 128, the whole 64 x 2 tile in white.
    tiles.u8(128 + 2);
    cpix(s.Px(255, 255, 255));
    cpix(s.Px(0, 0, 0));
    tiles.u8(0x80).u8(127);   // 128 white
    (void)t2;
    Image t3 = tileAt(128, 64, 2, 2);
    tiles.u8(3);                       // packed palette of 3: 2 bits per pixel
    cpix(s.Px(255, 255, 255));
    cpix(s.Px(9, 9, 9));
    cpix(s.Px(0, 0, 0));
    // Two rows of 2 pixels at 2 bits each, each row padded to a byte, so two zero bytes select
    // white for all four.
    tiles.u8(0x00).u8(0x00);           // all index 0
    (void)t3;

    Deflater z;
    Bytes c = z(tiles.b);
    ZrleDecoder d;
    s.Decode(d, Rect(4, 2, 130, 66, enc::ZRLE), Buf().u32(uint32_t(c.size())).bytes(c).b);
    EXPECT_TRUE(SameImage(img, s.Read(4, 2, 130, 66)));

    // The stream goes on across rectangles; the encoder's generic form too.
    Image small = Pattern(s, 20, 10);
    // Same deflater and decoder as the first rectangle, so the ZRLE stream must carry on across
    // rectangles.
    Bytes c2 = z(ZrleTiles(small, bpp, cb));
    s.Decode(d, Rect(100, 50, 20, 10, enc::ZRLE), Buf().u32(uint32_t(c2.size())).bytes(c2).b);
    EXPECT_TRUE(SameImage(small, s.Read(100, 50, 20, 10)));
}

// Compressed bytes beyond what the decoder reads whole before drawing
// (16 MiB) stream through its tile scratch instead: the picture is the same
// and the stream stays in step for the next rectangle.
TEST(ZrleLarge, PayloadBeyondTheWholeReadLimitStreamsAndStaysInStep)
{
    // 2432 x 2400 is 5,836,800 pixels, 17,510,400 bytes of 3-byte pixels before headers, above 16
    // MiB (16,777,216).
    constexpr int W = 2432, H = 2400;
    Screen s(Format32(), W, H);
    Image img(W, H);
    uint32_t seed = 99;
    for (uint32_t& v : img.px) {
        seed = seed * 1103515245u + 12345u;
        // Low-order pseudo-random noise, 24 bits per pixel, which compression cannot shrink.
        v = (seed >> 4) & 0xFFFFFF;
    }
    // Level 0 keeps the compressed size near the raw size, so the check below holds.
    Deflater z(0);   // stored blocks: as long as the noise itself
    Bytes c = z(ZrleTiles(img, 4, 3));
    ASSERT_GT(c.size(), size_t(16) << 20);
    ZrleDecoder d;
    s.Decode(d, Rect(0, 0, W, H, enc::ZRLE), Buf().u32(uint32_t(c.size())).bytes(c).b);
    EXPECT_TRUE(SameImage(img, s.Read(0, 0, W, H)));
    // The large rectangle still gives a single damage report.
    EXPECT_EQ(s.damage.rects.size(), 1u);

    Image small = Pattern(s, 20, 10);
    Bytes c2 = z(ZrleTiles(small, 4, 3));
    // A second rectangle on the same stream; it decodes only if the first consumed exactly its own
    // compressed bytes.
    s.Decode(d, Rect(7, 5, 20, 10, enc::ZRLE), Buf().u32(uint32_t(c2.size())).bytes(c2).b);
    EXPECT_TRUE(SameImage(small, s.Read(7, 5, 20, 10)));
}

TEST_P(ByFormat, ZrlePackedPaletteBitsPerPixel)
{
    Screen s(pf());
    const int cb = PixelWriter(s.fb).CPixelBytes() == 3 ? 3 : s.bpp();
    uint32_t cols[5] = {s.Px(0, 0, 0), s.Px(255, 0, 0), s.Px(0, 255, 0), s.Px(0, 0, 255), s.Px(255, 255, 255)};
    ZrleDecoder d;
    Deflater z;
    // 5 x 2 tiles with palettes of 2 (1 bit), 4 (2 bits) and 5 (4 bits);
    // rows start on a byte.
    for (int n : {2, 4, 5}) {
        // Bits per index for palettes of 2, 4 and 5 colours: 1, 2 and 4.
        int bits = n == 2 ? 1 : n == 4 ? 2 : 4;
        Buf t;
        t.u8(unsigned(n));
        for (int i = 0; i < n; ++i)
            t.pix(cols[i], cb);
        Image want(5, 2);
        for (int y = 0; y < 2; ++y) {
            uint32_t acc = 0;
            int used = 0;
            Bytes row;
            for (int x = 0; x < 5; ++x) {
                // (x + y) % n shifts the pattern per row and uses every colour within the tile.
                int idx = (x + y) % n;
                want.at(x, y) = cols[idx];
                acc = (acc << bits) | uint32_t(idx);
                used += bits;
                // Indices are packed high bits first; a full byte is flushed when 8 bits are used.
                if (used == 8) {
                    row.push_back(uint8_t(acc));
                    acc = 0;
                    used = 0;
                }
            }
            // The rest of a row is left-aligned in its last byte: 5 pixels at 4 bits leave 4 bits,
            // shifted up by 4.
            if (used)
                row.push_back(uint8_t(acc << (8 - used)));
            t.bytes(row);
        }
        Bytes c = z(t.b);
        s.Decode(d, Rect(1, 1, 5, 2, enc::ZRLE), Buf().u32(uint32_t(c.size())).bytes(c).b);
        EXPECT_TRUE(SameImage(want, s.Read(1, 1, 5, 2))) << n << " colours";
    }
}

TEST(Zywrle, LevelFollowsTheQualityOption)
{
    // With the option off the level is 1; with it on quality 0-2 gives 3, 3-5 gives 2 and 6-9
    // gives 1.
    EXPECT_EQ(ZywrleLevel(false, 0), 1);
    for (auto [q, level] : {std::pair{0, 3}, {2, 3}, {3, 2}, {4, 2}, {5, 2}, {6, 1}, {9, 1}})
        EXPECT_EQ(ZywrleLevel(true, q), level) << "quality " << q;
}

// With all high-pass coefficients zero a tile is one colour: the low-pass
// value spread over the work area, the unaligned pixels kept as sent.
TEST(Zywrle, FlatCoefficientsGiveAFlatTileAndKeepUnalignedPixels)
{
    for (int bpp : {4, 2}) {
        for (int level : {1, 2, 3}) {
            const int w = 13, h = 10;
            // The work area is the tile rounded down to a multiple of 2^level: 13 x 10 gives 12 x
            // 10 at level 1, 12 x 8 at level 2 and 8 x 8 at level 3.
            const int W = w & ~((1 << level) - 1), H = h & ~((1 << level) - 1);
            std::vector<uint8_t> tile(size_t(w * h * bpp), 0);
            // The low-pass band is the last (W >> level) x (H >> level)
            // coefficients: (u, y, v) = (0, 32, 0) there means grey 160.
            const int lows = (W >> level) * (H >> level);
            for (int k = W * H - lows; k < W * H; ++k) {
                if (bpp == 4)
                    tile[size_t(k * 4 + 1)] = 32;
                else
                    tile[size_t(k * 2 + 1)] = 1;   // green 32 in 5-6-5: hi = 32 >> 5
            }
            // Unaligned pixels: numbered so their places can be checked.
            for (int k = W * H; k < w * h; ++k)
                tile[size_t(k * bpp)] = uint8_t(k);
            // The false argument is the 5-5-5 flag; 16-bit data here is 5-6-5.
            ZywrleSynthesize(tile.data(), w, h, bpp, false, level);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const uint8_t* p = tile.data() + size_t((y * w + x) * bpp);
                    if (bpp == 4) {
                        // Every channel of every work-area pixel must come out as the spread
                        // low-pass value.
                        ASSERT_EQ(p[0], 160);
                        ASSERT_EQ(p[1], 160);
                        ASSERT_EQ(p[2], 160);
                    } else {
                        // Only red's top 5 bits and blue's 5 bits are checked in 16-bit; green
                        // straddles both bytes.
                        ASSERT_EQ(p[1] & 0xF8, 160 & 0xF8) << "red";
                        ASSERT_EQ(p[0] & 0x1F, 160 >> 3) << "blue";
                    }
                }
            // Unaligned pixels were numbered in stream order from W * H on; after synthesis the
            // k-th must be found where ForEachUnalignedPixel puts it, e.g. at level 2, k = 96 at
            // (12,0).
            int k = W * H;
            ForEachUnalignedPixel(w, h, W, H, [&](int x, int y) {
                ASSERT_EQ(tile[size_t((y * w + x) * bpp)], uint8_t(k++)) << x << "," << y;
            });
        }
    }
}

// One high-pass step by hand: a 2x2 tile, level 1, coefficients in the
// order r3 (1,1), r2 (0,1), r1 (1,0), r0 (0,0); only the green channel
// used. Columns then rows undo the pair steps.
TEST(Zywrle, OneLevelPairStepsByHand)
{
    // A 2 x 2 tile of 4-byte pixels; only byte 1, the green channel, is set.
    uint8_t tile[4 * 4] = {};
    // Green (c1) per coefficient position: (1,1)=0, (0,1)=0, (1,0)=4, (0,0)=20.
    tile[2 * 4 + 1] = 4;    // third pixel in stream order: r1 at (1,0)
    tile[3 * 4 + 1] = 20;   // fourth: r0 at (0,0)
    ZywrleSynthesize(tile, 2, 2, 4, false, 1);
    // Columns: (0,0)-(0,1) = (20,0) -> (20,20); (1,0)-(1,1) = (4,0) -> (4,4).
    // Rows: (20,4) same sign: a' = 16, b' = 4 + 16 = 20 -> first 20, second 16.
    const int g[4] = {20 + 128, 16 + 128, 20 + 128, 16 + 128};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tile[i * 4 + 1], g[i]) << "pixel " << i;
}

// A ZYWRLE rectangle is a ZRLE rectangle in which a sub-encoding 0 brings a
// nested tile of coefficients (synthesized at the context's level) and every
// other tile is picture pixels, drawn as decoded.
TEST_P(ByFormat, ZywrleNestedTilesAreCoefficientsOthersArePicture)
{
    Screen s(pf(), 72, 8);
    const int bpp = s.bpp();
    const int cb = PixelWriter(s.fb).CPixelBytes() == 3 ? 3 : bpp;
    // Two tiles: 64x8 nested, 8x8 plain; both flat, so both are one solid
    // sub-encoding that only the nesting tells apart. 8-bit formats carry
    // no wavelets, so nothing nests there.
    Image flat(72, 8, s.Px(10, 20, 30));
    Deflater z;
    // The predicate marks the 64 x 8 tile as nested and the 8 x 8 one as plain; with 1 byte per
    // pixel nothing is nested.
    Bytes c = z(ZrleTiles(flat, bpp, cb, [&](int tx, int) { return bpp != 1 && tx == 0; }));
    s.zywrleLevel = 2;
    ZrleDecoder d;
    s.Decode(d, Rect(0, 0, 72, 8, enc::ZYWRLE), Buf().u32(uint32_t(c.size())).bytes(c).b);
    Image want = flat;
    // The expected nested tile: its own pixels in row order, synthesized at level 2 as
    // coefficients.
    std::vector<uint8_t> coef = RawPixels(flat.crop(0, 0, 64, 8), bpp);
    if (bpp != 1)
        ZywrleSynthesize(coef.data(), 64, 8, bpp, false, 2);
    for (int i = 0; i < 64 * 8; ++i) {
        uint32_t v = 0;
        memcpy(&v, coef.data() + size_t(i) * size_t(bpp), size_t(bpp));
        want.at(i % 64, i / 64) = v;
    }
    EXPECT_TRUE(SameImage(want, s.Read(0, 0, 72, 8)));
    if (bpp != 1) {
        // A flat tile read as coefficients has a nonzero high-pass part, so a synthesized tile
        // differs from the flat colour.
        EXPECT_NE(want.at(0, 0), flat.at(0, 0)) << "the nested tile was not synthesized";
    }
}

// Several tiles with unaligned edges, away from the framebuffer's origin,
// nested and plain in turn: each nested tile's synthesis lands in its place,
// the strips outside its work area as decoded; plain tiles are drawn as
// decoded; nothing around the rectangle moves.
TEST_P(ByFormat, ZywrleTilesLandInPlaceAtEveryLevel)
{
    // The probe Screen is only used to learn the format's bytes per pixel before the loops.
    const int bpp = [&] { Screen probe(pf()); return probe.bpp(); }();
    // A 16-bit format with green max under 32 is 5-5-5, which the synthesis must be told.
    const bool is555 = bpp == 2 && pf().greenMax < 32;
    for (int level : {1, 2, 3}) {
        for (int plainTile : {-1, 0, 1, 2, 3}) {
            Screen s(pf(), 140, 72);
            // What the framebuffer holds before (the fixture's picture, cut to
            // the format's bits).
            Image want = s.All();
            const int cb = PixelWriter(s.fb).CPixelBytes() == 3 ? 3 : bpp;
            // 135 x 67 at (3,2) gives tiles 64, 64 and 7 wide and 64 and 3 high, with unaligned
            // edges at every level.
            const int rx = 3, ry = 2, rw = 135, rh = 67;
            const Image img = Pattern(s, rw, rh);
            // Tiles are numbered (ty / 64) * 3 + tx / 64; plainTile -1 nests every tile, 0 to 3
            // leaves that one plain.
            auto nested = [&](int tx, int ty) { return bpp != 1 && (ty / 64) * 3 + tx / 64 != plainTile; };
            Deflater z;
            Bytes c = z(ZrleTiles(img, bpp, cb, nested));
            s.zywrleLevel = level;
            ZrleDecoder d;
            s.Decode(d, Rect(rx, ry, rw, rh, enc::ZYWRLE), Buf().u32(uint32_t(c.size())).bytes(c).b);

            for (int ty = 0; ty < rh; ty += 64)
                for (int tx = 0; tx < rw; tx += 64) {
                    // Tile sizes at the right and bottom edges come from the remaining width and
                    // height.
                    const int tw = std::min(64, rw - tx), th = std::min(64, rh - ty);
                    // What the tile decodes to (its pixels in row order), then
                    // synthesized on its own when it was nested.
                    std::vector<uint8_t> tile = RawPixels(img.crop(tx, ty, tw, th), bpp);
                    if (nested(tx, ty))
                        ZywrleSynthesize(tile.data(), tw, th, bpp, is555, level);
                    for (int i = 0; i < tw * th; ++i) {
                        uint32_t v = 0;
                        memcpy(&v, tile.data() + size_t(i) * size_t(bpp), size_t(bpp));
                        want.at(rx + tx + i % tw, ry + ty + i / tw) = v;
                    }
                }
            EXPECT_TRUE(SameImage(want, s.All())) << "level " << level << ", plain tile " << plainTile;
        }
    }
}

// ZYWRLE with no wavelet level is plain ZRLE: sub-encoding 0 is raw pixels.
TEST_P(ByFormat, ZywrleAtLevelZeroIsPlainZrle)
{
    Screen s(pf());
    const int cb = PixelWriter(s.fb).CPixelBytes() == 3 ? 3 : s.bpp();
    const Image img = PhotoLike(20, 10, s.pf);
    Buf raw;
    // At level 0, sub-encoding 0 carries raw compressed pixels as in plain ZRLE.
    raw.u8(0);
    for (uint32_t v : img.px)
        raw.pix(v, cb);
    Bytes c = Deflater()(raw.b);
    s.zywrleLevel = 0;
    ZrleDecoder d;
    s.Decode(d, Rect(2, 3, 20, 10, enc::ZYWRLE), Buf().u32(uint32_t(c.size())).bytes(c).b);
    EXPECT_TRUE(SameImage(With(s, img, 2, 3), s.All()));
}

// Nested ZYWRLE forms a server may get wrong or a hostile one may send, on one
// tile at (2,3): each is decoded as the framing reads it, or refused with
// the framebuffer untouched.
TEST(ZywrleNesting, OddAndHostileForms)
{
    struct Case {
        const char* name;
        int w, h, level;
        Bytes inflated;              // the tile bytes before compression
        bool refused;
        bool synthesized = false;    // else the coefficients are drawn as decoded
    };
    // w*h raw 3-byte pixels, all different.
    auto raw = [&](int w, int h, unsigned seed) {
        Buf b;
        for (int i = 0; i < w * h; ++i)
            b.u8((i * 37 + seed) & 255).u8((i * 11 + seed * 3) & 255).u8((i * 5 + 200) & 255);
        return b.b;
    };
    // A plain RLE tile of one 3-byte pixel with a run of run pixels, its length coded as in ZRLE.
    auto rle = [&](int run) {
        Buf b;
        b.u8(128).u8(1).u8(2).u8(3);
        // A run length minus one of 255 or more is sent as 255 bytes plus the remainder; rle(128)
        // sends 127.
        for (run -= 1; run >= 255; run -= 255)
            b.u8(255);
        return b.u8(unsigned(run)).b;
    };
    const std::vector<Case> cases = {
        {"nested raw", 8, 8, 1, Buf().u8(0).u8(0).bytes(raw(8, 8, 1)).b, false, true},
        // A 0 in the nested tile is raw pixels: the third 0 is the first
        // coefficient byte, not another level of nesting.
        {"nested 0 nested again", 8, 8, 2, Buf().u8(0).u8(0).u8(0).bytes(raw(8, 8, 2)).b, false, true},
        {"nested plain RLE", 16, 8, 3, Buf().u8(0).bytes(rle(128)).b, false, true},
        {"nested tile sized for a larger tile", 8, 8, 1, Buf().u8(0).bytes(rle(65)).b, true},
        {"nested tile sized for a smaller tile", 8, 8, 1, Buf().u8(0).u8(0).bytes(raw(4, 8, 3)).b, true},
        {"nested tile missing", 8, 8, 1, Bytes{0}, true},
        {"nested sub-encoding 17", 8, 8, 1, Bytes{0, 17}, true},
        {"nested palette RLE of one colour", 8, 8, 1, Bytes{0, 129, 1, 2, 3}, true},
        {"level 2 wider than the tile", 3, 8, 2, Buf().u8(0).u8(0).bytes(raw(3, 8, 4)).b, false},
        {"level 3 taller than the tile", 16, 7, 3, Buf().u8(0).u8(0).bytes(raw(16, 7, 5)).b, false},
        {"level 2 on a 1x1 tile", 1, 1, 2, Buf().u8(0).u8(0).bytes(raw(1, 1, 6)).b, false},
        {"level out of range clamps to 3", 8, 8, 9, Buf().u8(0).u8(0).bytes(raw(8, 8, 7)).b, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s(Format32());
        s.zywrleLevel = c.level;
        Bytes z = Deflater()(c.inflated);
        const Bytes payload = Buf().u32(uint32_t(z.size())).bytes(z).b;
        ZrleDecoder d;
        // Decoded directly with its own try, not through Screen::Decode, so a refusal is caught
        // and no position check is made.
        rdr::MemInStream in(payload.data(), int(payload.size()));
        DecodeContext ctx{in, s.fb, s.damage};
        ctx.zywrleLevel = c.level;
        bool threw = false;
        try {
            d.Decode(Rect(2, 3, c.w, c.h, enc::ZYWRLE), ctx);
        } catch (const rdr::Exception&) {
            threw = true;
        }
        // Refusal must be by an rdr::Exception exactly when the case says so.
        EXPECT_EQ(threw, c.refused);
        if (c.refused) {
            EXPECT_TRUE(SameImage(s.before, s.All()));
            EXPECT_TRUE(s.damage.rects.empty());
            continue;
        }
        // The coefficients as the nested tile decodes them, then synthesized
        // (or not) on their own.
        std::vector<uint8_t> tile(size_t(c.w * c.h) * 4);
        Framebuffer one;
        one.Create(c.w, c.h, Format32());
        {
            // The expected tile is the bytes after the outer sub-encoding 0, decoded as a plain
            // ZRLE tile on its own framebuffer with a fresh decoder and deflater.
            Bytes body(c.inflated.begin() + 1, c.inflated.end());
            Bytes bz = Deflater()(body);
            const Bytes plain = Buf().u32(uint32_t(bz.size())).bytes(bz).b;
            rdr::MemInStream pin(plain.data(), int(plain.size()));
            Damage dmg;
            DecodeContext pctx{pin, one, dmg};
            ZrleDecoder pd;
            pd.Decode(Rect(0, 0, c.w, c.h, enc::ZRLE), pctx);
        }
        // Copies each row of the 4-byte framebuffer into a tightly packed coefficient buffer for
        // synthesis.
        for (int y = 0; y < c.h; ++y)
            memcpy(tile.data() + size_t(y * c.w) * 4, one.pixelAddress(0, y), size_t(c.w) * 4);
        if (c.synthesized)
            ZywrleSynthesize(tile.data(), c.w, c.h, 4, false, std::min(c.level, 3));
        Image img(c.w, c.h);
        for (int i = 0; i < c.w * c.h; ++i)
            memcpy(&img.px[size_t(i)], tile.data() + size_t(i) * 4, 4);
        EXPECT_TRUE(SameImage(With(s, img, 2, 3), s.All()));
        // An accepted nested tile gives one damage report for the rectangle.
        ASSERT_EQ(s.damage.rects.size(), 1u);
    }
}

namespace {
// Payload of a rectangle of each encoding for an out-of-framebuffer test.
Bytes PayloadFor(uint32_t e, const Screen& s, Deflater& z, const Image& img)
{
    const int bpp = s.bpp();
    // Same rule as the ZRLE tests for compressed pixel size.
    const int cb = PixelWriter(s.fb).CPixelBytes() == 3 ? 3 : bpp;
    switch (e) {
    case enc::RRE: return EncodeRre(img, bpp, false);
    case enc::CoRRE: return EncodeRre(img, bpp, true);
    case enc::Hextile: return EncodeHextile(img, bpp);
    case enc::Zlib: {
        Bytes c = z(RawPixels(img, bpp));
        return Buf().u32(uint32_t(c.size())).bytes(c).b;
    }
    case enc::Tight: {
        Buf data;
        for (uint32_t v : img.px) {
            // 4-byte formats send Tight pixels as r, g, b from ToRgb.
            if (bpp == 4) {
                uint32_t c = s.fb.ToRgb(v);
                data.u8(c >> 16).u8(c >> 8).u8(c);
            } else {
                data.pix(v, bpp);
            }
        }
        Bytes c = z(data.b);
        // Control 0x00: stream 0, no filter, compressed data after a compact length.
        return Buf().u8(0x00).compact(uint32_t(c.size())).bytes(c).b;
    }
    case enc::ZRLE: {
        Bytes c = z(ZrleTiles(img, bpp, cb));
        return Buf().u32(uint32_t(c.size())).bytes(c).b;
    }
    case enc::Luma: {
        Bytes c = Lzo(RawPixels(img, bpp));
        return Buf().u32(uint32_t(c.size())).bytes(c).b;
    }
    case enc::Luma2: {
        Bytes j = Jpeg(RgbBytes(img, s.pf).data(), img.w, img.h, 90);
        return Buf().u32(uint32_t(j.size())).bytes(j).b;
    }
    case enc::ZlibMono: {
        // One bit per pixel rounded up to whole bytes, every byte 0x55, so the picture does not
        // match img.
        Bytes mask((size_t(img.w * img.h) + 7) / 8, 0x55);
        Bytes c = z(Buf().bytes(mask).pix(s.Px(0, 0, 0), bpp).pix(s.Px(255, 255, 255), bpp).b);
        return Buf().u32(uint32_t(c.size())).bytes(c).b;
    }
    }
    // Encodings not listed get an empty payload.
    return {};
}

std::unique_ptr<Decoder> DecoderFor(uint32_t e)
{
    switch (e) {
    case enc::RRE: return std::make_unique<RreDecoder>(false);
    case enc::CoRRE: return std::make_unique<RreDecoder>(true);
    case enc::Hextile: return std::make_unique<HextileDecoder>();
    case enc::Tight: return std::make_unique<TightDecoder>();
    case enc::ZRLE: return std::make_unique<ZrleDecoder>();
    case enc::Luma: return std::make_unique<LumaDecoder>();
    case enc::Luma2: return std::make_unique<Luma2Decoder>();
    // Zlib and ZlibMono both use the zlib decoder.
    default: return std::make_unique<ZlibDecoder>();
    }
}
} // namespace

// A rectangle past the framebuffer's edge is read whole and not drawn; the
// next rectangle on the same stream still decodes.
TEST_P(ByFormat, RectangleOutsideTheFramebufferIsConsumedNotDrawn)
{
    for (uint32_t e : {enc::RRE, enc::CoRRE, enc::Hextile, enc::Zlib, enc::Tight, enc::ZRLE, enc::Luma, enc::Luma2,
                       enc::ZlibMono}) {
        Screen s(pf());
        Image img = e == enc::Luma2 ? PhotoLike(10, 6, s.pf) : Pattern(s, 10, 6);
        // One deflater for all three rectangles of an encoding, so the third decodes only if the
        // first two consumed their compressed bytes.
        Deflater z;
        auto d = DecoderFor(e);
        // Past the right edge, then wrapping past 65535 on the bottom.
        s.Decode(*d, Rect(35, 0, 10, 6, e), PayloadFor(e, s, z, img));
        // 65533 + 6 goes past 65535, so the rectangle cannot be placed by 16-bit arithmetic.
        s.Decode(*d, Rect(0, 65533, 10, 6, e), PayloadFor(e, s, z, img));
        EXPECT_TRUE(SameImage(s.before, s.All())) << std::hex << e;
        EXPECT_TRUE(s.damage.rects.empty()) << std::hex << e;
        s.Decode(*d, Rect(2, 2, 10, 6, e), PayloadFor(e, s, z, img));
        if (e == enc::Luma2) {
            // JPEG output is only near the picture; 40 allows the loss at 90 quality.
            EXPECT_TRUE(NearImage(s.fb, img, 2, 2, s.bpp() == 1 ? 86 : 40)) << std::hex << e;
        } else if (e != enc::ZlibMono) {
            EXPECT_TRUE(SameImage(With(s, img, 2, 2), s.All())) << std::hex << e;
        }
        // Only the third rectangle reports damage.
        EXPECT_EQ(s.damage.rects.size(), 1u) << std::hex << e;
    }
}

// What a hostile server may send: the decoder refuses (throws) or leaves the
// framebuffer as it was; it never writes outside it and never hangs.
TEST(HostileRectangles, RefusedWithoutDamage)
{
    struct Case {
        const char* name;
        uint32_t e;
        RectHeader r;
        Bytes payload;
    };
    // One deflater: each compressed payload below continues the same stream.
    Deflater z;
    // Ten compressed zero bytes, fewer than the rectangles that use it need.
    Bytes tinyZ = z(Bytes(10, 0));
    std::vector<Case> cases = {
        {"RRE count of 4G with a short payload", enc::RRE, Rect(0, 0, 4, 4), Buf().u32(0xFFFFFFFF).pix(0, 4).b},
        {"Hextile 65535 square with one byte", enc::Hextile, Rect(0, 0, 65535, 65535), Buf().u8(0).b},
        {"Hextile 255 subrects promised, 1 sent", enc::Hextile, Rect(0, 0, 16, 16), Buf().u8(8).u8(255).u8(0).u8(0).b},
        {"Zlib length 4G", enc::Zlib, Rect(0, 0, 4, 4), Buf().u32(0xFFFFFFFF).u8(0x78).b},
        {"Zlib short data for its rectangle", enc::Zlib, Rect(0, 0, 8, 8), Buf().u32(uint32_t(tinyZ.size())).bytes(tinyZ).b},
        {"Masked data shorter than its mask", enc::ZlibXor, Rect(0, 0, 30, 20), Buf().u32(uint32_t(tinyZ.size())).bytes(tinyZ).b},
        {"Queued size beyond any framebuffer", enc::QueuedZlib, Rect(1, 65535, 65535, 0), Buf().u32(3).u8(1).u8(2).u8(3).b},
        {"Queued LZO of garbage", enc::QueuedLuma, Rect(1, 100, 0, 0), Buf().u32(4).u32(0xDEADBEEF).b},
        {"Tight bad subencoding", enc::Tight, Rect(0, 0, 4, 4), Buf().u8(0xA0).b},
        {"Tight unknown filter", enc::Tight, Rect(0, 0, 4, 4), Buf().u8(0x40).u8(7).b},
        {"Tight compact length past the data", enc::Tight, Rect(0, 0, 8, 8), Buf().u8(0x00).compact(300000).u8(1).b},
        {"Tight JPEG garbage", enc::Tight, Rect(0, 0, 8, 8), Buf().u8(0x90).compact(4).u32(0xFFD8FFE0).b},
        {"Luma length beyond LZO's bound", enc::Luma, Rect(0, 0, 2, 2), Buf().u32(0x7FFFFFFF).b},
        {"Luma LZO garbage", enc::Luma, Rect(0, 0, 2, 2), Buf().u32(4).u32(0x11223344).b},
        {"Luma2 not a JPEG", enc::Luma2, Rect(0, 0, 2, 2), Buf().u32(4).u32(0x11223344).b},
        {"ZRLE length over 2G", enc::ZRLE, Rect(0, 0, 4, 4), Buf().u32(0x80000000u).b},
        {"ZRLE sub-encoding 17", enc::ZRLE, Rect(0, 0, 4, 4), [&] { Bytes c = z(Bytes{17}); return Buf().u32(uint32_t(c.size())).bytes(c).b; }()},
        {"ZRLE run past its tile", enc::ZRLE, Rect(0, 0, 4, 4), [&] { Bytes c = z(Buf().u8(128).pix(0, 3).u8(200).b); return Buf().u32(uint32_t(c.size())).bytes(c).b; }()},
        {"ZRLE stream ends early", enc::ZRLE, Rect(0, 0, 64, 64), [&] { Bytes c = z(Bytes{0, 1, 2}); return Buf().u32(uint32_t(c.size())).bytes(c).b; }()},
        {"ZRLE stream finished before its tiles", enc::ZRLE, Rect(0, 0, 4, 4), [&] {
             Bytes fin(64);
             uLongf n = fin.size();
             const uint8_t raw = 0;
             compress(fin.data(), &n, &raw, 1);
             fin.resize(n);
             fin.insert(fin.end(), 10, 0x55);
             return Buf().u32(uint32_t(fin.size())).bytes(fin).b;
         }()},
        {"Rich cursor 65535 square", enc::RichCursor, Rect(0, 0, 65535, 65535), Buf().u32(0).b},
        {"X cursor with its hot spot outside", enc::XCursor, Rect(500, 500, 2, 2), Buf().u8(0).u8(0).u8(0).u8(255).u8(255).u8(255).u8(0xC0).u8(0xC0).u8(0xC0).u8(0xC0).b},
    };
    for (const Case& c : cases) {
        Screen s(Format32());
        // Counts shapes that reach the sink, so a cursor case must not deliver a shape.
        struct Cur : CursorSink {
            int shapes = 0;
            void SetShape(int, int, int, int, const uint32_t*, const uint8_t*) override { ++shapes; }
            void MoveTo(int, int) override {}
        } cur;
        s.cursor = &cur;
        RectHeader r = c.r;
        r.encoding = c.e;
        std::unique_ptr<Decoder> d;
        // Cursor encodings go to the cursor decoder, masked and queued forms to the zlib decoder.
        if (c.e == enc::RichCursor || c.e == enc::XCursor)
            d = std::make_unique<CursorDecoder>();
        else if (c.e == enc::ZlibXor || c.e == enc::QueuedZlib || c.e == enc::QueuedLuma)
            d = std::make_unique<ZlibDecoder>();
        else
            d = DecoderFor(c.e);
        rdr::MemInStream in(c.payload.data(), int(c.payload.size()));
        DecodeContext ctx{in, s.fb, s.damage};
        ctx.cursor = &cur;
        // Throwing is allowed here; only the framebuffer, damage and cursor shape count are
        // checked.
        try {
            d->Decode(r, ctx);
        } catch (const rdr::Exception&) {
        }
        EXPECT_TRUE(SameImage(s.before, s.All())) << c.name;
        EXPECT_TRUE(s.damage.rects.empty()) << c.name;
        EXPECT_EQ(cur.shapes, 0) << c.name;
    }
}

TEST(SoftCursor, ShapeDrawnUnderItsMaskAndRestoredWhenMovedOrCovered)
{
    Screen s(Format32());
    SoftCursor cursor(s.fb, s.damage);
    s.cursor = &cursor;
    CursorDecoder d;
    // 3x2 X cursor: foreground red, background blue; bitmap 101/010, mask
    // 111/011; hot spot (1,1).
    Buf b;
    // X cursor: foreground red r, g, b then background blue.
    b.u8(255).u8(0).u8(0).u8(0).u8(0).u8(255);
    // Bitmap rows 101 and 010, each padded to a byte; set bits take the foreground colour.
    b.u8(0xA0).u8(0x40);
    // Mask rows 111 and 011; clear bits leave the screen pixel.
    b.u8(0xE0).u8(0x60);
    cursor.MoveTo(10, 10);
    // The rectangle's x, y is the hot spot (1,1), so with the pointer at (10,10) the 3 x 2 shape
    // covers (9,9) to (11,10).
    s.Decode(d, Rect(1, 1, 3, 2, enc::XCursor), b.b);
    ASSERT_TRUE(cursor.Drawn());
    const uint32_t red = 0xFF0000, blue = 0x0000FF;
    Image want = s.before;
    want.at(9, 9) = red; want.at(10, 9) = blue; want.at(11, 9) = red;
    /* (9,10) masked out */ want.at(10, 10) = red; want.at(11, 10) = blue;
    EXPECT_TRUE(SameImage(want, s.All()));

    // Pointer position moves it: old place restored.
    s.Decode(d, Rect(20, 5, 0, 0, enc::PointerPos), {});
    Image moved = s.before;
    moved.at(19, 4) = red; moved.at(20, 4) = blue; moved.at(21, 4) = red;
    moved.at(20, 5) = red; moved.at(21, 5) = blue;
    EXPECT_TRUE(SameImage(moved, s.All()));

    // A rectangle drawn under it: background put back first, cursor drawn
    // over the new pixels after.
    cursor.BeginRect(18, 3, 5, 4);
    EXPECT_FALSE(cursor.Drawn());
    EXPECT_TRUE(SameImage(s.before, s.All()));
    s.fb.FillRect(18, 3, 5, 4, 0x00FF00);
    // Ending the rectangle redraws the cursor over the new pixels.
    cursor.EndRect();
    Image covered = s.before;
    covered.fill(18, 3, 5, 4, 0x00FF00);
    covered.at(19, 4) = red; covered.at(20, 4) = blue; covered.at(21, 4) = red;
    covered.at(20, 5) = red; covered.at(21, 5) = blue;
    EXPECT_TRUE(SameImage(covered, s.All()));
    s.Decode(d, Rect(30, 20, 0, 0, enc::PointerPos), {});
    Image after = s.before;
    after.fill(18, 3, 5, 4, 0x00FF00);
    after.at(29, 19) = red; after.at(30, 19) = blue; after.at(31, 19) = red;
    after.at(30, 20) = red; after.at(31, 20) = blue;
    EXPECT_TRUE(SameImage(after, s.All()));
}

TEST(SoftCursor, RichCursorIn16BitAndDroppedShapes)
{
    Screen s(Format16());
    SoftCursor cursor(s.fb, s.damage);
    s.cursor = &cursor;
    CursorDecoder d;
    cursor.MoveTo(5, 5);
    uint32_t white = s.Px(255, 255, 255), green = s.Px(0, 255, 0);
    Buf b;
    b.pix(white, 2).pix(green, 2).pix(green, 2).pix(white, 2);
    // Mask rows 10 and 11: pixel (1,0) is left alone, the other three are drawn.
    b.u8(0x80).u8(0xC0);   // mask 10 / 11
    // Rich cursor pixels are in the framebuffer's own 16-bit format; hot spot (0,0) at pointer
    // (5,5).
    s.Decode(d, Rect(0, 0, 2, 2, enc::RichCursor), b.b);
    Image want = s.before;
    want.at(5, 5) = white; want.at(5, 6) = green; want.at(6, 6) = white;
    EXPECT_TRUE(SameImage(want, s.All()));

    // No sink ("noremotecursor"): read and dropped, cursor unchanged.
    s.cursor = nullptr;
    Buf other;
    other.pix(0, 2).pix(0, 2).pix(0, 2).pix(0, 2).u8(0xC0).u8(0xC0);
    // With no sink the shape is read and dropped; Decode still checks that its bytes were
    // consumed.
    s.Decode(d, Rect(0, 0, 2, 2, enc::RichCursor), other.b);
    EXPECT_TRUE(SameImage(want, s.All()));
}

TEST(StatusLabels, EncodingNamesWithAndWithoutCache)
{
    const std::pair<uint32_t, const char*> table[] = {
        {0, "Raw"}, {2, "RRE"}, {4, "CoRRE"}, {5, "Hextile"}, {6, "XORZlib"}, {7, "Tight"},
        {8, "ZlibHex"}, {9, "Luma"}, {10, "Luma2"}, {16, "ZRLE"}, {17, "ZYWRLE"},
    };
    for (auto [e, name] : table) {
        // With cache on, every label gets ", Cache" added.
        EXPECT_EQ(EncodingLabel(e, false), name);
        EXPECT_EQ(EncodingLabel(e, true), std::string(name) + ", Cache");
    }
    // Unknown encodings give an empty label, with or without cache.
    EXPECT_EQ(EncodingLabel(1, false), "");
    EXPECT_EQ(EncodingLabel(0xFFFFFF11u, true), "");
}
