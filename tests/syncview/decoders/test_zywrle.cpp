// The wavelet synthesis against a plain model of its steps, written for this
// test: random tiles of every size, level and pixel format, in place and into
// a larger framebuffer. The model is slow and literal on purpose; the decoder
// may compute the same thing any way it likes.

#include "ZywrleLayout.h"

#include "syncview/decoders/Encodings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

enum class Format { Rgb32, Rgb565, Rgb555 };

int BytesPer(Format f) { return f == Format::Rgb32 ? 4 : 2; }

// The signed byte stored at the low 8 bits of v.
int Byte(int v) { return int8_t(uint8_t(v & 0xFF)); }

void Pair(int& first, int& second)
{
    const int a = first, b = second;
    int a2, b2;
    if ((a < 0) != (b < 0)) {
        b2 = Byte(b + a);
        a2 = (b2 < 0) == (b < 0) ? Byte(a - b2) : a;
    } else {
        a2 = Byte(a - b);
        b2 = (a2 < 0) == (a < 0) ? Byte(b + a2) : b;
    }
    first = b2;
    second = a2;
}

std::array<int, 3> Read(Format f, const uint8_t* p)   // red, green, blue
{
    if (f == Format::Rgb32)
        return {p[2], p[1], p[0]};
    const int lo = p[0], hi = p[1];
    if (f == Format::Rgb565)
        return {hi & 0xF8, ((hi << 5) | (lo >> 3)) & 0xFC, (lo << 3) & 0xF8};
    return {(hi << 1) & 0xF8, ((hi << 6) | (lo >> 2)) & 0xF8, (lo << 3) & 0xF8};
}

void Write(Format f, uint8_t* p, int r, int g, int b)
{
    if (f == Format::Rgb32) {
        p[2] = uint8_t(r);
        p[1] = uint8_t(g);
        p[0] = uint8_t(b);
        return;
    }
    r &= 0xF8;
    b &= 0xF8;
    if (f == Format::Rgb565) {
        g &= 0xFC;
        p[1] = uint8_t(r | (g >> 5));
        p[0] = uint8_t(((g << 3) & 0xE0) | (b >> 3));
    } else {
        g &= 0xF8;
        p[1] = uint8_t((r >> 1) | (g >> 6));
        p[0] = uint8_t(((g << 2) & 0xE0) | (b >> 3));
    }
}

int Clamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The tile (w x h, packed rows) after synthesis, done in place on a copy.
std::vector<uint8_t> Model(const std::vector<uint8_t>& tile, int w, int h, Format f, int L)
{
    const int bpp = BytesPer(f);
    std::vector<uint8_t> out = tile;
    const int W = w & ~((1 << L) - 1), H = h & ~((1 << L) - 1);
    if (W == 0 || H == 0)
        return out;
    // c[y][x] = {c0, c1, c2} = {blue, green, red}, as signed bytes.
    std::vector<std::array<int, 3>> c(size_t(W * H));
    auto at = [&](int x, int y) -> std::array<int, 3>& { return c[size_t(y * W + x)]; };
    int k = 0;
    auto next = [&] { return tile.data() + size_t(k++) * size_t(bpp); };
    for (int l = 0; l < L; ++l) {
        const int s = 2 << l, half = s / 2;
        std::vector<int> order = {3, 2, 1};
        if (l == L - 1)
            order.push_back(0);
        for (int r : order) {
            const int x0 = (r & 1) ? half : 0, y0 = (r == 2 || r == 3) ? half : 0;
            for (int j = 0; j < H / s; ++j)
                for (int i = 0; i < W / s; ++i) {
                    const auto rgb = Read(f, next());
                    at(x0 + i * s, y0 + j * s) = {Byte(rgb[2]), Byte(rgb[1]), Byte(rgb[0])};
                }
        }
    }
    std::vector<std::vector<uint8_t>> kept;
    while (k < w * h) {
        const uint8_t* p = next();
        kept.emplace_back(p, p + bpp);
    }

    for (int l = L - 1; l >= 0; --l) {
        const int d = 1 << l;
        for (int x = 0; x < W; x += d)
            for (int p = 0; p < (H >> (l + 1)); ++p)
                for (int ch = 0; ch < 3; ++ch)
                    Pair(at(x, p * 2 * d)[size_t(ch)], at(x, p * 2 * d + d)[size_t(ch)]);
        for (int y = 0; y < H; y += d)
            for (int p = 0; p < (W >> (l + 1)); ++p)
                for (int ch = 0; ch < 3; ++ch)
                    Pair(at(p * 2 * d, y)[size_t(ch)], at(p * 2 * d + d, y)[size_t(ch)]);
    }

    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const auto& e = at(x, y);
            const int yy = e[1] + 128, u = e[0] * 2, v = e[2] * 2;
            const int g = yy - ((u + v) >> 2);
            Write(f, out.data() + size_t((y * w + x) * bpp), Clamp(v + g), Clamp(g), Clamp(u + g));
        }
    size_t n = 0;
    ForEachUnalignedPixel(w, h, W, H, [&](int x, int y) {
        memcpy(out.data() + size_t((y * w + x) * bpp), kept[n++].data(), size_t(bpp));
    });
    return out;
}

// Coefficients that reach the wrapping corners often: the extremes and the
// values around zero, mixed with plain random bytes.
uint8_t RandomByte(std::mt19937& rng)
{
    static constexpr uint8_t edges[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFF, 0x40, 0xC0};
    const unsigned pick = rng() % 4;
    return pick == 0 ? edges[rng() % std::size(edges)] : uint8_t(rng());
}

struct Case {
    Format f;
    const char* name;
};

class ZywrleModel : public ::testing::TestWithParam<Case> {};

TEST_P(ZywrleModel, RandomTilesMatchInPlaceAndIntoAFramebuffer)
{
    const Format f = GetParam().f;
    const int bpp = BytesPer(f);
    const bool is555 = f == Format::Rgb555;
    std::mt19937 rng(17u + unsigned(f));
    for (int round = 0; round < 600; ++round) {
        // Every width and height 1..64 turns up; full tiles often.
        const int w = round % 5 == 0 ? 64 : 1 + int(rng() % 64);
        const int h = round % 7 == 0 ? 64 : 1 + int(rng() % 64);
        const int level = 1 + round % 3;
        std::vector<uint8_t> tile(size_t(w * h * bpp));
        for (auto& b : tile)
            b = RandomByte(rng);
        const std::vector<uint8_t> want = Model(tile, w, h, f, level);
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " level " << level);

        std::vector<uint8_t> inPlace = tile;
        ZywrleSynthesize(inPlace.data(), w, h, bpp, is555, level);
        ASSERT_EQ(inPlace, want) << "in place";

        // Into a framebuffer with a margin all round: the tile lands at
        // (3, 2), nothing around it changes, and the tile is left as it was.
        const int fbW = w + 9, fbH = h + 5;
        const size_t stride = size_t(fbW * bpp);
        std::vector<uint8_t> fb(stride * size_t(fbH));
        for (auto& b : fb)
            b = uint8_t(rng());
        std::vector<uint8_t> fbWant = fb;
        for (int y = 0; y < h; ++y)
            memcpy(fbWant.data() + size_t(y + 2) * stride + size_t(3 * bpp), want.data() + size_t(y * w * bpp),
                   size_t(w * bpp));
        const std::vector<uint8_t> source = tile;
        ZywrleSynthesize(tile.data(), w, h, bpp, is555, level, fb.data() + 2 * stride + size_t(3 * bpp), stride);
        ASSERT_EQ(fb, fbWant) << "into the framebuffer";
        ASSERT_EQ(tile, source) << "the decoded tile changed";
    }
}

// Servers stop at three levels, but the transform itself goes on while the
// work area has room: up to six in a full tile.
TEST_P(ZywrleModel, DeeperLevelsFollowTheModelToo)
{
    const Format f = GetParam().f;
    const int bpp = BytesPer(f);
    std::mt19937 rng(99u + unsigned(f));
    for (int level = 4; level <= 6; ++level)
        for (auto [w, h] : {std::pair{64, 64}, {63, 64}, {64, 33}, {17, 40}}) {
            std::vector<uint8_t> tile(size_t(w * h * bpp));
            for (auto& b : tile)
                b = RandomByte(rng);
            const std::vector<uint8_t> want = Model(tile, w, h, f, level);
            ZywrleSynthesize(tile.data(), w, h, bpp, f == Format::Rgb555, level);
            EXPECT_EQ(tile, want) << w << "x" << h << " level " << level;
        }
}

INSTANTIATE_TEST_SUITE_P(Formats, ZywrleModel,
                         ::testing::Values(Case{Format::Rgb32, "Rgb32"}, Case{Format::Rgb565, "Rgb565"},
                                           Case{Format::Rgb555, "Rgb555"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Arguments outside what a tile can be: the tile as decoded (copied when
// the target is elsewhere), or nothing written at all for impossible sizes.
TEST(ZywrleArguments, OutOfRangeLeaveTheTileAsDecoded)
{
    struct Row {
        int w, h, bpp, level;
        bool written;   // whether the target receives the tile as decoded
    };
    const Row rows[] = {
        {8, 8, 4, 0, true},       {8, 8, 4, -1, true},   {8, 8, 4, 7, true},     {64, 64, 4, 31, true},
        {64, 64, 2, 1000, true},  {8, 8, 1, 1, true},    {8, 8, 3, 2, true},     {1, 1, 4, 1, true},
        {64, 1, 4, 1, true},      {0, 8, 4, 1, false},   {8, -3, 4, 1, false},   {65, 8, 4, 1, false},
        {8, 1000000, 2, 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h << " bpp " << r.bpp << " level " << r.level);
        const int w = std::max(r.w, 0), h = std::min(std::max(r.h, 0), 64);
        std::vector<uint8_t> tile(size_t(w * h * r.bpp) + 1);
        for (size_t i = 0; i < tile.size(); ++i)
            tile[i] = uint8_t(i * 7 + 1);
        const std::vector<uint8_t> before = tile;
        ZywrleSynthesize(tile.data(), r.w, r.h, r.bpp, false, r.level);
        EXPECT_EQ(tile, before) << "in place";

        const size_t stride = size_t(70 * 4);
        std::vector<uint8_t> fb(stride * 66, 0xEE);
        std::vector<uint8_t> want = fb;
        if (r.written)
            for (int y = 0; y < h; ++y)
                memcpy(want.data() + size_t(y) * stride, tile.data() + size_t(y * w * r.bpp), size_t(w * r.bpp));
        ZywrleSynthesize(tile.data(), r.w, r.h, r.bpp, false, r.level, fb.data(), stride);
        EXPECT_EQ(fb, want) << "into a framebuffer";
    }
}

} // namespace
