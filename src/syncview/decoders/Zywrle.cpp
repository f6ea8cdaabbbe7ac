// ZYWRLE's inverse wavelet transform of one decoded ZRLE tile.

#include "syncview/decoders/Encodings.h"

#include <algorithm>
#include <cstring>

namespace {

struct Coef {
    int8_t c[3];   // blue, green, red as signed bytes
};

void LoadRgb(const uint8_t* p, int bpp, bool is555, int& r, int& g, int& b)
{
    if (bpp == 4) {
        r = p[2]; g = p[1]; b = p[0];
        return;
    }
    int lo = p[0], hi = p[1];
    if (is555) {
        r = (hi << 1) & 0xF8;
        g = ((hi << 6) | (lo >> 2)) & 0xF8;
        b = (lo << 3) & 0xF8;
    } else {
        r = hi & 0xF8;
        g = ((hi << 5) | (lo >> 3)) & 0xFC;
        b = (lo << 3) & 0xF8;
    }
}

void StoreRgb(uint8_t* p, int bpp, bool is555, int r, int g, int b)
{
    if (bpp == 4) {
        p[2] = uint8_t(r); p[1] = uint8_t(g); p[0] = uint8_t(b);
        return;
    }
    r &= 0xF8;
    b &= 0xF8;
    if (is555) {
        g &= 0xF8;
        p[1] = uint8_t((r >> 1) | (g >> 6));
        p[0] = uint8_t(((g << 2) & 0xE0) | (b >> 3));
    } else {
        g &= 0xFC;
        p[1] = uint8_t(r | (g >> 5));
        p[0] = uint8_t(((g << 3) & 0xE0) | (b >> 3));
    }
}

// The reversible pair step on two signed bytes.
inline void PairStep(int8_t& first, int8_t& second)
{
    int a = first, b = second;
    int8_t a2, b2;
    if ((a ^ b) & 0x80) {
        b2 = int8_t(b + a);
        a2 = ((b2 ^ b) & 0x80) == 0 ? int8_t(a - b2) : int8_t(a);
    } else {
        a2 = int8_t(a - b);
        b2 = ((a2 ^ a) & 0x80) == 0 ? int8_t(b + a2) : int8_t(b);
    }
    first = b2;
    second = a2;
}

inline void PairStep(Coef& first, Coef& second)
{
    for (int c = 0; c < 3; ++c)
        PairStep(first.c[c], second.c[c]);
}

} // namespace

void ZywrleSynthesize(uint8_t* tile, int w, int h, int bpp, bool is555, int level)
{
    if (level <= 0 || (bpp != 2 && bpp != 4) || w <= 0 || h <= 0 || w > 64 || h > 64)
        return;
    const int W = w & ~((1 << level) - 1);
    const int H = h & ~((1 << level) - 1);
    if (W == 0 || H == 0)
        return;

    Coef coef[64 * 64];
    int k = 0;
    for (int l = 0; l < level; ++l) {
        const int s = 2 << l, half = s / 2;
        const int bands = l == level - 1 ? 4 : 3;
        for (int band = 0; band < bands; ++band) {
            const int rr = 3 - band;
            const int x0 = (rr & 1) ? half : 0;
            const int y0 = (rr & 2) ? half : 0;
            for (int j = 0; j < H / s; ++j) {
                for (int i = 0; i < W / s; ++i, ++k) {
                    int r, g, b;
                    LoadRgb(tile + size_t(k) * size_t(bpp), bpp, is555, r, g, b);
                    Coef& e = coef[(y0 + j * s) * W + x0 + i * s];
                    e.c[2] = int8_t(r);
                    e.c[1] = int8_t(g);
                    e.c[0] = int8_t(b);
                }
            }
        }
    }

    // Pixels outside the work area follow the coefficients unchanged.
    uint8_t keep[64 * 64 * 4];
    const int kept = w * h - W * H;
    memcpy(keep, tile + size_t(W * H) * size_t(bpp), size_t(kept) * size_t(bpp));

    for (int l = level - 1; l >= 0; --l) {
        const int d = 1 << l, s = 2 << l;
        for (int x = 0; x < W; x += d)
            for (int p = 0; p < (H >> (l + 1)); ++p)
                PairStep(coef[(p * s) * W + x], coef[(p * s + d) * W + x]);
        for (int y = 0; y < H; y += d)
            for (int p = 0; p < (W >> (l + 1)); ++p)
                PairStep(coef[y * W + p * s], coef[y * W + p * s + d]);
    }

    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const Coef& e = coef[y * W + x];
            int yy = e.c[1] + 128, u = e.c[0] * 2, v = e.c[2] * 2;
            int g = yy - ((u + v) >> 2);
            int b = u + g, r = v + g;
            StoreRgb(tile + size_t(y * w + x) * size_t(bpp), bpp, is555, std::clamp(r, 0, 255), std::clamp(g, 0, 255),
                     std::clamp(b, 0, 255));
        }
    }

    const uint8_t* src = keep;
    auto put = [&](int x, int y) {
        memcpy(tile + size_t(y * w + x) * size_t(bpp), src, size_t(bpp));
        src += bpp;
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
