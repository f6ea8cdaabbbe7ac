// ZRLE (16) and ZYWRLE (17): 64x64 tiles through one persistent zlib stream.

#include "syncview/decoders/Encodings.h"

#include "syncview/rdr/MemInStream.h"

#include <QMutexLocker>
#include <algorithm>
#include <climits>
#include <optional>

namespace {

constexpr int kTile = 64;
constexpr uint32_t kWholePayload = 16u << 20;

[[noreturn]] void Malformed(const char* what)
{
    throw rdr::Exception(what);
}

// Byte access to the inflated stream through local pointers: the hot loops
// touch the stream object only when its window runs dry.
class TileBytes {
public:
    explicit TileBytes(rdr::InStream& in) : in(in), p(in.getptr()), e(in.getend()) {}
    ~TileBytes() { in.setptr(p); }
    TileBytes(const TileBytes&) = delete;
    TileBytes& operator=(const TileBytes&) = delete;

    uint8_t U8()
    {
        if (p == e)
            Need(1);
        return *p++;
    }
    // At least n bytes (n is small) in the window.
    const uint8_t* Need(int n)
    {
        if (e - p < n) {
            in.setptr(p);
            in.check(n);
            p = in.getptr();
            e = in.getend();
        }
        return p;
    }
    void Skip(int n) { p += n; }
    void Block(void* dst, int n)
    {
        in.setptr(p);
        in.readBlock(dst, n);
        p = in.getptr();
        e = in.getend();
    }

private:
    rdr::InStream& in;
    const uint8_t* p;
    const uint8_t* e;
};

// Compressed pixel of a framebuffer pixel type: 3 bytes from the low or high
// bytes of 32-bit pixels where the format allows it, else whole pixels.
template <typename T>
struct CPixel {
    int bytes, shift;

    T Read(TileBytes& in) const
    {
        const uint8_t* q = in.Need(bytes);
        in.Skip(bytes);
        if constexpr (sizeof(T) == 1) {
            return q[0];
        } else if constexpr (sizeof(T) == 2) {
            return T(q[0] | (q[1] << 8));
        } else {
            if (bytes == 3)
                return (uint32_t(q[0]) | (uint32_t(q[1]) << 8) | (uint32_t(q[2]) << 16)) << shift;
            return uint32_t(q[0]) | (uint32_t(q[1]) << 8) | (uint32_t(q[2]) << 16) | (uint32_t(q[3]) << 24);
        }
    }
};

// Fills count pixels with 16-byte stores where it can: runs of a few pixels
// are the bulk of text-like tiles and the stores go to memory.
template <typename T>
inline void FillPixels(T* out, int count, T pix)
{
    constexpr int kPer = 16 / int(sizeof(T));
    if (count >= kPer) {
        T block[kPer];
        std::fill_n(block, kPer, pix);
        do {
            memcpy(out, block, 16);
            out += kPer;
            count -= kPer;
        } while (count >= kPer);
    }
    for (; count > 0; --count)
        *out++ = pix;
}

// Where a tile's pixels go: rows of tw pixels, stride apart (the tile
// scratch or the framebuffer itself).
template <typename T>
class TileOut {
public:
    TileOut(T* origin, ptrdiff_t stride, int tw) : out(origin), rowEnd(origin + tw), skip(stride - tw), tw(tw) {}

    void Put(T pix)
    {
        *out++ = pix;
        if (out == rowEnd)
            NextRow();
    }
    void Run(T pix, int run)
    {
        // Short runs inside a row, the bulk of text: one burst of stores
        // that may reach past the run (later runs of the same row write
        // over it) instead of a loop whose length the branches cannot guess.
        if (run <= kBurst && rowEnd - out >= kBurst) {
            Burst(pix);
            out += run;
            if (out == rowEnd)
                NextRow();
            return;
        }
        for (;;) {
            const int k = int(std::min<ptrdiff_t>(run, rowEnd - out));
            FillPixels(out, k, pix);
            out += k;
            run -= k;
            if (out == rowEnd)
                NextRow();
            if (run == 0)
                return;
        }
    }

private:
    static constexpr int kPer = 16 / int(sizeof(T));
    static constexpr int kBurst = 4 * kPer;

    void Burst(T pix)
    {
        T block[kPer];
        std::fill_n(block, kPer, pix);
        for (int i = 0; i < kBurst; i += kPer)
            memcpy(out + i, block, 16);
    }
    void NextRow()
    {
        out += skip;
        rowEnd = out + tw;
    }
    T* out;
    T* rowEnd;
    ptrdiff_t skip;
    int tw;
};

// Decodes one tile of tw x th pixels, whose sub-encoding byte `mode` has
// been read, into dst (rows stride pixels apart). Nothing is written before
// the tile's data is known to fit: raw tiles are read whole first, runs are
// checked before they are filled.
template <typename T>
void DecodeTile(TileBytes& in, int mode, const CPixel<T>& cpix, T* dst, ptrdiff_t stride, int tw, int th,
                T* palette, ScratchBuffer& scratch)
{
    const int n = tw * th;
    const bool rle = mode & 128;
    const int palSize = mode & 127;
    if (palSize > 16 && !rle)
        Malformed("ZRLE: bad sub-encoding");
    if (rle && palSize == 1)
        Malformed("ZRLE: bad sub-encoding");
    for (int i = 0; i < palSize; ++i)
        palette[i] = cpix.Read(in);

    if (palSize == 1) {
        for (int y = 0; y < th; ++y)
            FillPixels(dst + y * stride, tw, palette[0]);
        return;
    }
    if (!rle && palSize == 0) {
        const int cb = cpix.bytes;
        uint8_t* src = scratch.Get(size_t(n) * size_t(cb));
        in.Block(src, n * cb);
        for (int y = 0; y < th; ++y) {
            T* row = dst + y * stride;
            if (cb == int(sizeof(T))) {
                memcpy(row, src, size_t(tw) * sizeof(T));
                src += size_t(tw) * sizeof(T);
                continue;
            }
            // 3-byte pixels of a 32-bit format.
            for (int x = 0; x < tw; ++x, src += 3)
                row[x] = T((uint32_t(src[0]) | (uint32_t(src[1]) << 8) | (uint32_t(src[2]) << 16)) << cpix.shift);
        }
        return;
    }
    if (!rle) {
        // Packed palette: rows of 1, 2 or 4-bit indices, most significant first.
        const int bits = palSize <= 2 ? 1 : palSize <= 4 ? 2 : 4;
        const int perByte = 8 / bits;
        const unsigned mask = (1u << bits) - 1;
        const int rowBytes = (tw * bits + 7) / 8;
        for (int y = 0; y < th; ++y) {
            const uint8_t* idx = in.Need(rowBytes);
            in.Skip(rowBytes);
            T* out = dst + y * stride;
            int x = 0;
            for (int b = 0; b < rowBytes; ++b) {
                const unsigned byte = idx[b];
                const int count = std::min(perByte, tw - x);
                for (int k = 0; k < count; ++k)
                    out[x + k] = palette[(byte >> (8 - bits * (k + 1))) & mask];
                x += count;
            }
        }
        return;
    }
    auto runLength = [&](int left) {
        int run = 1, b;
        do {
            b = in.U8();
            run += b;
            if (run > left)
                Malformed("ZRLE: run past the end of its tile");
        } while (b == 255);
        return run;
    };
    TileOut<T> out(dst, stride, tw);
    int left = n;
    if (palSize == 0) {
        // Plain RLE: a pixel and its run length.
        while (left > 0) {
            const T pix = cpix.Read(in);
            const int run = runLength(left);
            out.Run(pix, run);
            left -= run;
        }
        return;
    }
    // Palette RLE: an index, with its top bit set followed by a run length.
    while (left > 0) {
        const int idx = in.U8();
        const T pix = palette[idx & 127];
        if (!(idx & 128)) {
            out.Put(pix);
            --left;
            continue;
        }
        const int run = runLength(left);
        out.Run(pix, run);
        left -= run;
    }
}

template <typename T>
void DecodeTiles(ZrleDecoder::TileState& st, const RectHeader& r, DecodeContext& ctx, const PixelWriter& pw,
                 rdr::InStream& zis, int level, bool is555, bool direct)
{
    alignas(16) T tile[kTile * kTile];
    T palette[128] = {};
    const CPixel<T> cpix{pw.CPixelBytes() == 3 ? 3 : int(sizeof(T)), pw.CPixelShift()};
    const bool inside = ctx.fb.Contains(r.x, r.y, r.w, r.h);
    const ptrdiff_t fbStride = ptrdiff_t(ctx.fb.stride()) / ptrdiff_t(sizeof(T));
    TileBytes in(zis);
    for (int ty = 0; ty < r.h; ty += kTile) {
        const int th = std::min(kTile, r.h - ty);
        for (int tx = 0; tx < r.w; tx += kTile) {
            const int tw = std::min(kTile, r.w - tx);
            int mode = in.U8();
            // With wavelets on, sub-encoding 0 introduces a second, complete
            // tile of the same size whose pixels are the coefficients; its own
            // 0 means raw pixels, never a further nesting. Every other tile
            // carries picture pixels as in plain ZRLE.
            const bool wavelet = level > 0 && mode == 0;
            if (wavelet)
                mode = in.U8();
            if (direct && inside && !wavelet) {
                // The inflated bytes are all at hand: no wait on the network
                // while the lock is held.
                QMutexLocker lock(&ctx.fb.bitmapLock);
                T* at = reinterpret_cast<T*>(ctx.fb.pixelAddress(r.x + tx, r.y + ty));
                DecodeTile<T>(in, mode, cpix, at, fbStride, tw, th, palette, st.scratch);
                continue;
            }
            DecodeTile<T>(in, mode, cpix, tile, tw, tw, th, palette, st.scratch);
            if (!inside)
                continue;
            QMutexLocker lock(&ctx.fb.bitmapLock);
            uint8_t* at = ctx.fb.pixelAddress(r.x + tx, r.y + ty);
            const uint8_t* decoded = reinterpret_cast<const uint8_t*>(tile);
            if (wavelet)
                ZywrleSynthesize(decoded, tw, th, int(sizeof(T)), is555, level, at, size_t(ctx.fb.stride()));
            else
                pw.Copy(at, size_t(ctx.fb.stride()), decoded, size_t(tw) * sizeof(T), tw, th);
        }
    }
}

} // namespace

void ZrleDecoder::Decode(const RectHeader& r, DecodeContext& ctx)
{
    PixelWriter pw(ctx.fb);
    const int bpp = pw.bpp();
    // 8-bit formats never carry wavelets.
    const int level = r.encoding == enc::ZYWRLE && bpp != 1 ? std::clamp(ctx.zywrleLevel, 0, 3) : 0;
    const bool is555 = bpp == 2 && pw.ComponentMax(1) < 32;

    uint32_t len = ctx.in.readU32();
    if (len > uint32_t(INT_MAX))
        Malformed("ZRLE: compressed length out of range");
    // Up to a size that covers a full-screen picture, the compressed bytes
    // are read whole first: the tiles then inflate without waiting on the
    // network and can be drawn straight into the framebuffer under its lock.
    // Longer payloads stream through the tile scratch.
    std::optional<rdr::MemInStream> whole;
    if (len <= kWholePayload) {
        uint8_t* buf = state.payload.Get(len);
        ctx.in.readBlock(buf, int(len));
        whole.emplace(buf, int(len));
        zis.setUnderlying(&*whole, int(len));
    } else {
        zis.setUnderlying(&ctx.in, int(len));
    }
    const bool direct = whole.has_value();
    switch (bpp) {
    case 1: DecodeTiles<uint8_t>(state, r, ctx, pw, zis, level, is555, direct); break;
    case 2: DecodeTiles<uint16_t>(state, r, ctx, pw, zis, level, is555, direct); break;
    default: DecodeTiles<uint32_t>(state, r, ctx, pw, zis, level, is555, direct);
    }
    zis.flushUnderlying();
    if (ctx.fb.Contains(r.x, r.y, r.w, r.h))
        ctx.damage.Damaged(r.x, r.y, r.w, r.h);
}
