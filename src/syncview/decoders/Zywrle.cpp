// ZYWRLE's inverse wavelet transform of one decoded ZRLE tile.

#include "syncview/decoders/Encodings.h"

#include <algorithm>
#include <cstring>

namespace {

// Three signed channels (blue, green, red in bytes 0, 1, 2) in one word, so
// the pair step runs on all three at once.
struct Coef {
    uint32_t v;
    void Set(int r, int g, int b) { v = uint32_t(uint8_t(b)) | (uint32_t(uint8_t(g)) << 8) | (uint32_t(uint8_t(r)) << 16); }
    int8_t c(int i) const { return int8_t(uint8_t(v >> (8 * i))); }
};

template <int Bpp, bool Is555>
inline void LoadRgb(const uint8_t* p, int& r, int& g, int& b)
{
    if constexpr (Bpp == 4) {
        r = p[2]; g = p[1]; b = p[0];
    } else {
        const int lo = p[0], hi = p[1];
        if constexpr (Is555) {
            r = (hi << 1) & 0xF8;
            g = ((hi << 6) | (lo >> 2)) & 0xF8;
            b = (lo << 3) & 0xF8;
        } else {
            r = hi & 0xF8;
            g = ((hi << 5) | (lo >> 3)) & 0xFC;
            b = (lo << 3) & 0xF8;
        }
    }
}

// For 32-bit pixels the fourth byte comes from `keep` (the decoded pixel at
// the same place), as if the three channels were written over it.
template <int Bpp, bool Is555>
inline void StoreRgb(uint8_t* p, const uint8_t* keep, int r, int g, int b)
{
    if constexpr (Bpp == 4) {
        uint32_t v;
        memcpy(&v, keep, 4);
        v = (v & 0xFF000000u) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
        memcpy(p, &v, 4);
    } else {
        r &= 0xF8;
        b &= 0xF8;
        if constexpr (Is555) {
            g &= 0xF8;
            p[1] = uint8_t((r >> 1) | (g >> 6));
            p[0] = uint8_t(((g << 2) & 0xE0) | (b >> 3));
        } else {
            g &= 0xFC;
            p[1] = uint8_t(r | (g >> 5));
            p[0] = uint8_t(((g << 3) & 0xE0) | (b >> 3));
        }
    }
}

// Byte-wise arithmetic within a word (each byte wraps on its own).
constexpr uint32_t kLow7 = 0x7F7F7F7Fu, kHigh = 0x80808080u;
inline uint32_t Add8(uint32_t x, uint32_t y) { return ((x & kLow7) + (y & kLow7)) ^ ((x ^ y) & kHigh); }
inline uint32_t Sub8(uint32_t x, uint32_t y) { return ((x | kHigh) - (y & kLow7)) ^ ((x ^ ~y) & kHigh); }
// 0xFF in every byte whose top bit is set in bits.
inline uint32_t ByteMask(uint32_t bits)
{
    const uint32_t m = bits & kHigh;
    return (m << 1) - (m >> 7);
}
inline uint32_t Pick(uint32_t mask, uint32_t p, uint32_t q) { return q ^ ((p ^ q) & mask); }

// The reversible pair step on each channel (signed bytes a = first,
// b = second): with different signs b' = b + a and a' = a - b' unless that
// flips b's sign; with equal signs a' = a - b and b' = b + a' unless that
// flips a's sign. Then first = b', second = a'. Both cases are computed for
// every byte and one is picked by mask.
inline void PairStep(Coef& first, Coef& second)
{
    const uint32_t a = first.v, b = second.v;
    const uint32_t bd = Add8(b, a);
    const uint32_t ad = Pick(ByteMask(~(bd ^ b)), Sub8(a, bd), a);
    const uint32_t as = Sub8(a, b);
    const uint32_t bs = Pick(ByteMask(~(as ^ a)), Add8(b, as), b);
    const uint32_t differ = ByteMask(a ^ b);
    first.v = Pick(differ, bd, bs);
    second.v = Pick(differ, ad, as);
}

inline int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

template <int Bpp, bool Is555>
void Synthesize(const uint8_t* tile, int w, int h, int level, int W, int H, uint8_t* dst, size_t dstStride)
{
    Coef coef[64 * 64];
    const uint8_t* in = tile;
    for (int l = 0; l < level; ++l) {
        const int s = 2 << l, half = s / 2;
        const int bands = l == level - 1 ? 4 : 3;
        for (int band = 0; band < bands; ++band) {
            const int rr = 3 - band;
            const int x0 = (rr & 1) ? half : 0;
            const int y0 = (rr & 2) ? half : 0;
            for (int j = 0; j < H / s; ++j) {
                Coef* e = coef + (y0 + j * s) * W + x0;
                for (int i = 0; i < W / s; ++i, in += Bpp, e += s) {
                    if constexpr (Bpp == 4) {
                        // Blue, green, red are the pixel's low three bytes
                        // already; the fourth rides along untouched.
                        memcpy(&e->v, in, 4);
                    } else {
                        int r, g, b;
                        LoadRgb<Bpp, Is555>(in, r, g, b);
                        e->Set(r, g, b);
                    }
                }
            }
        }
    }

    // Pixels outside the work area follow the coefficients unchanged.
    uint8_t keep[64 * 64 * 4];
    const int kept = w * h - W * H;
    memcpy(keep, tile + size_t(W * H) * Bpp, size_t(kept) * Bpp);

    for (int l = level - 1; l >= 0; --l) {
        const int d = 1 << l, s = 2 << l;
        for (int p = 0; p < (H >> (l + 1)); ++p) {
            Coef* top = coef + (p * s) * W;
            Coef* bottom = top + d * W;
            for (int x = 0; x < W; x += d)
                PairStep(top[x], bottom[x]);
        }
        for (int y = 0; y < H; y += d) {
            Coef* row = coef + y * W;
            for (int p = 0; p < (W >> (l + 1)); ++p)
                PairStep(row[p * s], row[p * s + d]);
        }
    }

    // Written in place (dst is the tile) or straight into the framebuffer;
    // either way each pixel's decoded form is read before its place is written.
    for (int y = 0; y < H; ++y) {
        const Coef* e = coef + y * W;
        const uint8_t* decoded = tile + size_t(y * w) * Bpp;
        uint8_t* out = dst + size_t(y) * dstStride;
        for (int x = 0; x < W; ++x, ++e, out += Bpp, decoded += Bpp) {
            const int yy = e->c(1) + 128, u = e->c(0) * 2, v = e->c(2) * 2;
            const int g = yy - ((u + v) >> 2);
            StoreRgb<Bpp, Is555>(out, decoded, Clamp255(v + g), Clamp255(g), Clamp255(u + g));
        }
    }

    const uint8_t* src = keep;
    auto put = [&](int x, int y) {
        memcpy(dst + size_t(y) * dstStride + size_t(x) * Bpp, src, Bpp);
        src += Bpp;
    };
    for (int y = 0; y < H; ++y)
        for (int x = W; x < w; ++x)
            put(x, y);
    for (int y = H; y < h; ++y)
        for (int x = 0; x < W; ++x)
            put(x, y);
    for (int y = H; y < h; ++y)
        for (int x = W; x < w; ++x)
            put(x, y);
}

} // namespace

void ZywrleSynthesize(const uint8_t* tile, int w, int h, int bpp, bool is555, int level, uint8_t* dst,
                      size_t dstStride)
{
    if (w <= 0 || h <= 0 || w > 64 || h > 64)
        return;
    const int W = level > 0 ? w & ~((1 << level) - 1) : 0;
    const int H = level > 0 ? h & ~((1 << level) - 1) : 0;
    if (W == 0 || H == 0 || (bpp != 2 && bpp != 4)) {
        // Nothing to transform: the tile as decoded.
        if (dst != tile)
            for (int y = 0; y < h; ++y)
                memcpy(dst + size_t(y) * dstStride, tile + size_t(y * w) * size_t(bpp), size_t(w) * size_t(bpp));
        return;
    }
    if (bpp == 4)
        Synthesize<4, false>(tile, w, h, level, W, H, dst, dstStride);
    else if (is555)
        Synthesize<2, true>(tile, w, h, level, W, H, dst, dstStride);
    else
        Synthesize<2, false>(tile, w, h, level, W, H, dst, dstStride);
}

void ZywrleSynthesize(uint8_t* tile, int w, int h, int bpp, bool is555, int level)
{
    ZywrleSynthesize(tile, w, h, bpp, is555, level, tile, size_t(w) * size_t(std::max(bpp, 0)));
}

int ZywrleLevel(bool qualitySent, int quality)
{
    if (!qualitySent)
        return 1;
    if (quality <= 2)
        return 3;
    if (quality <= 5)
        return 2;
    return 1;
}
