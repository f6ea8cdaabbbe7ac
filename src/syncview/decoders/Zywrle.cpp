// ZYWRLE's inverse wavelet transform of one decoded ZRLE tile.

#include "syncview/decoders/Encodings.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) && !defined(SYNCVIEW_ZYWRLE_PORTABLE)
#define SYNCVIEW_ZYWRLE_SSE2 1
#include <emmintrin.h>
#endif

namespace {

// The pixels outside the work area (they follow the coefficients in the
// stream) back to their places: right strip, bottom strip, corner.
template <int Bpp>
void PutUnaligned(const uint8_t* src, int w, int h, int W, int H, uint8_t* dst, size_t dstStride)
{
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

#ifdef SYNCVIEW_ZYWRLE_SSE2

// The vector form works on planes: each of the three channels of a run of
// coefficients in its own byte array, so one 16-byte vector holds one channel
// of 16 coefficients and no lane is spent on the unused fourth byte. Every
// level of the inverse transform reads its four bands straight from the
// planes (they sit in the stream as raster blocks) and writes the next finer
// picture; the finest level converts to colour and stores into the target.
using V = __m128i;

inline V Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline void Store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
inline V Bytes(int v) { return _mm_set1_epi8(char(v)); }

// The pair step on 16 bytes at once. With e = -b where the signs differ and
// b where they agree, t = a - e is the changed value of either case, and the
// other value is e when t's sign ends up apart from a's, else a; the two
// cases only differ in which of them goes first.
inline void PairStep(V& first, V& second)
{
    const V a = first, b = second, zero = _mm_setzero_si128();
    const V differ = _mm_cmpgt_epi8(zero, _mm_xor_si128(a, b));
    const V e = _mm_sub_epi8(_mm_xor_si128(b, differ), differ);
    const V t = _mm_sub_epi8(a, e);
    const V flip = _mm_cmpgt_epi8(zero, _mm_xor_si128(t, a));
    const V sel = _mm_sub_epi8(a, _mm_and_si128(t, flip));   // e where flipped: a - t = e
    const V swap = _mm_and_si128(_mm_xor_si128(t, sel), differ);
    first = _mm_xor_si128(sel, swap);
    second = _mm_xor_si128(t, swap);
}

constexpr int kPlane = 64 * 64 + 32;   // room for a full vector past the end
constexpr int kCoarse = 32;            // row stride of the coarser pictures

struct Planes {
    alignas(16) uint8_t c[3][kPlane];
};

// 16 pixels of the stream into the three planes.
template <int Bpp, bool Is555>
inline void Split16(const uint8_t* in, uint8_t* p0, uint8_t* p1, uint8_t* p2)
{
    if constexpr (Bpp == 4) {
        // Four rounds of byte interleaving turn 16 x (c0 c1 c2 x) into planes.
        const V a0 = Load(in), a1 = Load(in + 16), a2 = Load(in + 32), a3 = Load(in + 48);
        const V b0 = _mm_unpacklo_epi8(a0, a2), b1 = _mm_unpackhi_epi8(a0, a2);
        const V b2 = _mm_unpacklo_epi8(a1, a3), b3 = _mm_unpackhi_epi8(a1, a3);
        const V c0 = _mm_unpacklo_epi8(b0, b2), c1 = _mm_unpackhi_epi8(b0, b2);
        const V c2 = _mm_unpacklo_epi8(b1, b3), c3 = _mm_unpackhi_epi8(b1, b3);
        const V d0 = _mm_unpacklo_epi8(c0, c2), d1 = _mm_unpackhi_epi8(c0, c2);
        const V d2 = _mm_unpacklo_epi8(c1, c3), d3 = _mm_unpackhi_epi8(c1, c3);
        Store(p0, _mm_unpacklo_epi8(d0, d2));
        Store(p1, _mm_unpackhi_epi8(d0, d2));
        Store(p2, _mm_unpacklo_epi8(d1, d3));
    } else {
        const V lo = Load(in), hi = Load(in + 16);
        const V m8 = _mm_set1_epi16(0xF8), m6 = _mm_set1_epi16(Is555 ? 0xF8 : 0xFC);
        auto red = [&](V p) { return _mm_and_si128(Is555 ? _mm_srli_epi16(p, 7) : _mm_srli_epi16(p, 8), m8); };
        auto green = [&](V p) { return _mm_and_si128(Is555 ? _mm_srli_epi16(p, 2) : _mm_srli_epi16(p, 3), m6); };
        auto blue = [&](V p) { return _mm_and_si128(_mm_slli_epi16(p, 3), m8); };
        Store(p0, _mm_packus_epi16(blue(lo), blue(hi)));
        Store(p1, _mm_packus_epi16(green(lo), green(hi)));
        Store(p2, _mm_packus_epi16(red(lo), red(hi)));
    }
}

template <int Bpp, bool Is555>
void SplitAll(const uint8_t* in, int n, Planes& pl)
{
    int k = 0;
    for (; k + 16 <= n; k += 16)
        Split16<Bpp, Is555>(in + size_t(k) * Bpp, pl.c[0] + k, pl.c[1] + k, pl.c[2] + k);
    if (k < n) {
        alignas(16) uint8_t last[16 * 4] = {};
        memcpy(last, in + size_t(k) * Bpp, size_t(n - k) * Bpp);
        Split16<Bpp, Is555>(last, pl.c[0] + k, pl.c[1] + k, pl.c[2] + k);
    }
}

// 16 coefficients (blue/u, green/y, red/v planes) to clamped colour bytes.
inline void ToRgb(V c0, V c1, V c2, V& B, V& G, V& R)
{
    const V zero = _mm_setzero_si128(), k80 = Bytes(0x80);
    // 128 + floor((c0 + c2) / 2): the unsigned average rounds up, so the odd
    // half is taken back.
    const V h = _mm_sub_epi8(_mm_avg_epu8(_mm_xor_si128(c0, k80), _mm_xor_si128(c2, k80)),
                             _mm_and_si128(_mm_xor_si128(c0, c2), Bytes(1)));
    const V y = _mm_xor_si128(c1, k80);   // c1 + 128
    const V k128 = _mm_set1_epi16(128);
    const V gl = _mm_add_epi16(_mm_sub_epi16(_mm_unpacklo_epi8(y, zero), _mm_unpacklo_epi8(h, zero)), k128);
    const V gh = _mm_add_epi16(_mm_sub_epi16(_mm_unpackhi_epi8(y, zero), _mm_unpackhi_epi8(h, zero)), k128);
    // Twice the signed byte: the byte in the high half, shifted back by 7.
    auto twiceLo = [&](V c) { return _mm_srai_epi16(_mm_unpacklo_epi8(zero, c), 7); };
    auto twiceHi = [&](V c) { return _mm_srai_epi16(_mm_unpackhi_epi8(zero, c), 7); };
    B = _mm_packus_epi16(_mm_add_epi16(gl, twiceLo(c0)), _mm_add_epi16(gh, twiceHi(c0)));
    R = _mm_packus_epi16(_mm_add_epi16(gl, twiceLo(c2)), _mm_add_epi16(gh, twiceHi(c2)));
    G = _mm_packus_epi16(gl, gh);
}

// One row of the finest level: 32 coefficients as two vectors per plane,
// to colour, into `out`; only the first n pixels are written. For 32-bit
// pixels the fourth byte comes from the decoded pixel at the same place.
template <int Bpp, bool Is555>
inline void PutRow(const V (&row)[3][2], const uint8_t* decoded, uint8_t* out, int n)
{
    // n is even: the work area's width is.
    for (int half = 0; half < 2 && half * 16 < n; ++half) {
        V B, G, R;
        ToRgb(row[0][half], row[1][half], row[2][half], B, G, R);
        const int x0 = half * 16;
        if constexpr (Bpp == 4) {
            const V zero = _mm_setzero_si128(), top = _mm_set1_epi32(int(0xFF000000u));
            const V bgL = _mm_unpacklo_epi8(B, G), bgH = _mm_unpackhi_epi8(B, G);
            const V r0L = _mm_unpacklo_epi8(R, zero), r0H = _mm_unpackhi_epi8(R, zero);
            const V px[4] = {_mm_unpacklo_epi16(bgL, r0L), _mm_unpackhi_epi16(bgL, r0L),
                             _mm_unpacklo_epi16(bgH, r0H), _mm_unpackhi_epi16(bgH, r0H)};
            for (int k = 0; k < 4; ++k) {
                const int x = x0 + 4 * k;
                if (x + 4 <= n) {
                    Store(out + 4 * x, _mm_or_si128(px[k], _mm_and_si128(Load(decoded + 4 * x), top)));
                } else if (x < n) {
                    const V d = _mm_loadl_epi64(reinterpret_cast<const V*>(decoded + 4 * x));
                    _mm_storel_epi64(reinterpret_cast<V*>(out + 4 * x), _mm_or_si128(px[k], _mm_and_si128(d, top)));
                }
            }
        } else {
            V hi, lo;
            const V m1F = Bytes(0x1F), mE0 = Bytes(0xE0);
            lo = _mm_and_si128(_mm_srli_epi16(B, 3), m1F);
            if constexpr (Is555) {
                hi = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(R, 1), Bytes(0x7C)),
                                  _mm_and_si128(_mm_srli_epi16(G, 6), Bytes(0x03)));
                lo = _mm_or_si128(lo, _mm_and_si128(_mm_slli_epi16(G, 2), mE0));
            } else {
                hi = _mm_or_si128(_mm_and_si128(R, Bytes(0xF8)), _mm_and_si128(_mm_srli_epi16(G, 5), Bytes(0x07)));
                lo = _mm_or_si128(lo, _mm_and_si128(_mm_slli_epi16(G, 3), mE0));
            }
            const V px[2] = {_mm_unpacklo_epi8(lo, hi), _mm_unpackhi_epi8(lo, hi)};
            for (int k = 0; k < 2; ++k) {
                const int x = x0 + 8 * k;
                if (x + 8 <= n) {
                    Store(out + 2 * x, px[k]);
                } else if (x < n) {
                    alignas(16) uint8_t part[16];
                    Store(part, px[k]);
                    memcpy(out + 2 * x, part, size_t(n - x) * 2);
                }
            }
        }
    }
}

// The three bands of a level and the coarser picture, row j and 16 columns
// on, to rows 2j and 2j+1 of the finer picture (32 columns per plane).
struct LevelIn {
    const uint8_t* ll[3];
    int llStride;
    const uint8_t* hl[3];   // odd columns, even rows
    const uint8_t* lh[3];   // even columns, odd rows
    const uint8_t* hh[3];   // odd columns, odd rows
    int bandStride;
};

inline void LevelStep(const LevelIn& in, int j, int i, V (&top)[3][2], V (&bottom)[3][2])
{
    const int ll = j * in.llStride + i, band = j * in.bandStride + i;
    for (int c = 0; c < 3; ++c) {
        // Columns: the even rows with the odd rows below them...
        V te = Load(in.ll[c] + ll), be = Load(in.lh[c] + band);
        PairStep(te, be);
        V to = Load(in.hl[c] + band), bo = Load(in.hh[c] + band);
        PairStep(to, bo);
        // ...then rows: even columns with the odd columns right of them.
        PairStep(te, to);
        PairStep(be, bo);
        top[c][0] = _mm_unpacklo_epi8(te, to);
        top[c][1] = _mm_unpackhi_epi8(te, to);
        bottom[c][0] = _mm_unpacklo_epi8(be, bo);
        bottom[c][1] = _mm_unpackhi_epi8(be, bo);
    }
}

template <int Bpp, bool Is555>
void Synthesize(const uint8_t* tile, int w, int h, int level, int W, int H, uint8_t* dst, size_t dstStride)
{
    // Pixels outside the work area follow the coefficients; in place they
    // may lie where the work area is written, so they are set aside first.
    const int kept = w * h - W * H;
    const uint8_t* keep = tile + size_t(W * H) * Bpp;
    uint8_t keepCopy[64 * 64 * 4];
    if (dst == tile && kept > 0) {
        memcpy(keepCopy, keep, size_t(kept) * Bpp);
        keep = keepCopy;
    }

    Planes pl;
    SplitAll<Bpp, Is555>(tile, W * H, pl);
    alignas(16) uint8_t coarse[2][3][kCoarse * kCoarse];

    // Where each level's bands start in the stream: level 0 first, each level
    // r3, r2, r1, and the last one then r0.
    int off[6] = {};   // a 64-pixel tile has room for six levels at most
    for (int l = 1; l < level; ++l)
        off[l] = off[l - 1] + 3 * (W >> l) * (H >> l);
    auto bands = [&](int l, const uint8_t* const ll[3], int llStride) {
        LevelIn in;
        const int n = (W >> (l + 1)) * (H >> (l + 1));
        for (int c = 0; c < 3; ++c) {
            in.ll[c] = ll ? ll[c] : pl.c[c] + off[l] + 3 * n;
            in.hh[c] = pl.c[c] + off[l];
            in.lh[c] = pl.c[c] + off[l] + n;
            in.hl[c] = pl.c[c] + off[l] + 2 * n;
        }
        in.llStride = ll ? llStride : W >> (l + 1);
        in.bandStride = W >> (l + 1);
        return in;
    };

    const uint8_t* ll[3] = {};
    bool fromBand = true;
    for (int l = level - 1; l >= 1; --l) {
        const LevelIn in = bands(l, fromBand ? nullptr : ll, kCoarse);
        uint8_t (&out)[3][kCoarse * kCoarse] = coarse[l & 1];
        for (int j = 0; j < (H >> (l + 1)); ++j) {
            V top[3][2], bottom[3][2];
            LevelStep(in, j, 0, top, bottom);
            for (int c = 0; c < 3; ++c) {
                uint8_t* o = out[c] + 2 * j * kCoarse;
                Store(o, top[c][0]);
                Store(o + 16, top[c][1]);
                Store(o + kCoarse, bottom[c][0]);
                Store(o + kCoarse + 16, bottom[c][1]);
            }
        }
        for (int c = 0; c < 3; ++c)
            ll[c] = out[c];
        fromBand = false;
    }

    // The finest level, straight to colour. Each pixel's decoded form is read
    // before its place is written, so in place works too.
    const LevelIn in = bands(0, fromBand ? nullptr : ll, kCoarse);
    for (int j = 0; j < H / 2; ++j) {
        for (int i = 0; i < W / 2; i += 16) {
            V top[3][2], bottom[3][2];
            LevelStep(in, j, i, top, bottom);
            const int x = 2 * i, n = std::min(32, W - x);
            for (int r = 0; r < 2; ++r) {
                const int y = 2 * j + r;
                PutRow<Bpp, Is555>(r ? bottom : top, tile + (size_t(y) * w + x) * Bpp,
                                   dst + size_t(y) * dstStride + size_t(x) * Bpp, n);
            }
        }
    }

    PutUnaligned<Bpp>(keep, w, h, W, H, dst, dstStride);
}

#else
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

    PutUnaligned<Bpp>(keep, w, h, W, H, dst, dstStride);
}

#endif

} // namespace

void ZywrleSynthesize(const uint8_t* tile, int w, int h, int bpp, bool is555, int level, uint8_t* dst,
                      size_t dstStride)
{
    if (w <= 0 || h <= 0 || w > 64 || h > 64)
        return;
    // Past six levels no work area fits in a tile.
    const bool fits = level > 0 && level <= 6;
    const int W = fits ? w & ~((1 << level) - 1) : 0;
    const int H = fits ? h & ~((1 << level) - 1) : 0;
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
