// ZRLE (16) and ZYWRLE (17): 64x64 tiles through one persistent zlib stream.

#include "syncview/decoders/Encodings.h"
#include "syncview/log/VNCLog.h"

#include <QMutexLocker>
#include <algorithm>
#include <climits>

namespace {

constexpr int kTile = 64;

// Compressed pixels: 3 bytes from the low or high bytes of 32-bit pixels
// where the format allows it, else whole pixels.
struct CPixelReader {
    int cbytes, shift, bpp;

    uint32_t Read(rdr::InStream& in) const
    {
        if (cbytes == 3)
            return in.readPixel24() << shift;
        switch (bpp) {
        case 1: return in.readU8();
        case 2: return in.readPixel16();
        default: return in.readPixel32();
        }
    }
};

void FillRun(uint8_t* p, int n, uint32_t pix, int bpp)
{
    switch (bpp) {
    case 1: memset(p, int(pix & 0xFF), size_t(n)); break;
    case 2: std::fill_n(reinterpret_cast<uint16_t*>(p), n, uint16_t(pix)); break;
    default: std::fill_n(reinterpret_cast<uint32_t*>(p), n, pix);
    }
}

void StorePixel(uint8_t* p, uint32_t pix, int bpp)
{
    switch (bpp) {
    case 1: p[0] = uint8_t(pix); break;
    case 2: memcpy(p, &pix, 2); break;
    default: memcpy(p, &pix, 4);
    }
}

[[noreturn]] void Malformed(const char* what)
{
    throw rdr::Exception(what);
}

} // namespace

void ZrleDecoder::Decode(const RectHeader& r, DecodeContext& ctx)
{
    PixelWriter pw(ctx.fb);
    const int bpp = pw.bpp();
    const CPixelReader cpix{pw.CPixelBytes() == 3 ? 3 : bpp, pw.CPixelShift(), bpp};
    const bool inside = ctx.fb.Contains(r.x, r.y, r.w, r.h);
    // 8-bit formats never carry wavelets.
    const int level = r.encoding == enc::ZYWRLE && bpp != 1 ? std::clamp(ctx.zywrleLevel, 0, 3) : 0;
    const bool is555 = bpp == 2 && pw.ComponentMax(1) < 32;

    uint32_t len = ctx.in.readU32();
    if (len > uint32_t(INT_MAX))
        Malformed("ZRLE: compressed length out of range");
    alignas(4) uint8_t tile[kTile * kTile * 4];
    uint32_t palette[128];
    try {
        zis.setUnderlying(&ctx.in, int(len));
        for (int ty = 0; ty < r.h; ty += kTile) {
            const int th = std::min(kTile, r.h - ty);
            for (int tx = 0; tx < r.w; tx += kTile) {
                const int tw = std::min(kTile, r.w - tx);
                const int n = tw * th;
                const int mode = zis.readU8();
                const bool rle = mode & 128;
                const int palSize = mode & 127;
                if (palSize > 16 && !(rle && palSize >= 2))
                    Malformed("ZRLE: bad sub-encoding");
                if (rle && palSize == 1)
                    Malformed("ZRLE: bad sub-encoding");
                std::fill_n(palette, 128, 0u);
                for (int i = 0; i < palSize; ++i)
                    palette[i] = cpix.Read(zis);

                if (palSize == 1) {
                    FillRun(tile, n, palette[0], bpp);
                } else if (!rle && palSize == 0) {
                    if (cpix.cbytes == bpp) {
                        zis.readBlock(tile, n * bpp);
                    } else {
                        uint8_t* src = cpixels.Get(size_t(n) * 3);
                        zis.readBlock(src, n * 3);
                        for (int i = 0; i < n; ++i, src += 3) {
                            uint32_t v = (uint32_t(src[0]) | (uint32_t(src[1]) << 8) | (uint32_t(src[2]) << 16)) << cpix.shift;
                            memcpy(tile + size_t(i) * 4, &v, 4);
                        }
                    }
                } else if (!rle) {
                    const int bits = palSize <= 2 ? 1 : palSize <= 4 ? 2 : 4;
                    const int rowBytes = (tw * bits + 7) / 8;
                    uint8_t row[kTile];
                    uint8_t* out = tile;
                    for (int y = 0; y < th; ++y) {
                        zis.readBlock(row, rowBytes);
                        for (int x = 0; x < tw; ++x, out += bpp) {
                            int bit = x * bits;
                            int idx = (row[bit >> 3] >> (8 - bits - (bit & 7))) & ((1 << bits) - 1);
                            StorePixel(out, palette[idx], bpp);
                        }
                    }
                } else {
                    int i = 0;
                    while (i < n) {
                        uint32_t pix;
                        int run = 1;
                        if (palSize == 0) {
                            pix = cpix.Read(zis);
                        } else {
                            int idx = zis.readU8();
                            pix = palette[idx & 127];
                            if (!(idx & 128)) {
                                StorePixel(tile + size_t(i) * size_t(bpp), pix, bpp);
                                ++i;
                                continue;
                            }
                        }
                        int b;
                        do {
                            b = zis.readU8();
                            run += b;
                            if (run > n - i)
                                Malformed("ZRLE: run past the end of its tile");
                        } while (b == 255);
                        FillRun(tile + size_t(i) * size_t(bpp), run, pix, bpp);
                        i += run;
                    }
                }

                if (level > 0)
                    ZywrleSynthesize(tile, tw, th, bpp, is555, level);
                if (!inside)
                    continue;
                QMutexLocker lock(&ctx.fb.bitmapLock);
                pw.Copy(ctx.fb.pixelAddress(r.x + tx, r.y + ty), size_t(ctx.fb.stride()), tile, size_t(tw) * size_t(bpp), tw, th);
            }
        }
        zis.flushUnderlying();
    } catch (const rdr::Exception& e) {
        fprintf(stderr, "ZRLE decoder exception: %s\n", e.str());
        throw;
    }
    if (inside)
        ctx.damage.Damaged(r.x, r.y, r.w, r.h);
}
