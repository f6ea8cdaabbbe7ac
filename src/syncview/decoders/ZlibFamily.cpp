// Zlib (6) and the formats that share its inflate stream: masked rectangles,
// solid fills, queued small rectangles and the cached rectangle list.

#include "syncview/decoders/Encodings.h"
#include "syncview/log/VNCLog.h"

#include <QMutexLocker>
#include <algorithm>
#include <bit>

namespace {

// Bytes a masked rectangle takes (mask plus pixels), or 0 when the data is
// too short for it: nothing is drawn from a short one.
size_t MaskedSize(uint32_t kind, const uint8_t* data, size_t len, int w, int h, int bpp)
{
    const size_t n = size_t(w) * size_t(h);
    const size_t maskBytes = (n + 7) / 8;
    // The data is too short even for the mask.
    if (len < maskBytes)
        return 0;
    size_t set = 0;
    // Only the low tailBits bits of the last mask byte count; the rest is padding. For example, n
    // = 10 gives 2 mask bytes, tailBits 2, and the last byte is masked with 0x03.
    for (size_t i = 0; i + 1 < maskBytes; ++i)
        set += size_t(std::popcount(data[i]));
    if (maskBytes > 0) {
        unsigned tailBits = unsigned(n - (maskBytes - 1) * 8);
        set += size_t(std::popcount(unsigned(data[maskBytes - 1]) & ((1u << tailBits) - 1)));
    }
    size_t need = maskBytes;
    // Xor needs one pixel per set bit, Mono needs two colour pixels, and the default case needs a
    // background pixel plus one per set bit. For example, a 4x4 default rectangle at 4 bytes per
    // pixel with 5 set bits needs 2 + 4 + 20 = 26 bytes.
    switch (kind) {
    case enc::ZlibXor: need += set * size_t(bpp); break;
    case enc::ZlibMono: need += 2 * size_t(bpp); break;
    default: need += size_t(bpp) + set * size_t(bpp); break;
    }
    return need <= len ? need : 0;
}

// Draws a masked rectangle already checked by MaskedSize. Bit i (least
// significant first) belongs to pixel i in row order.
void DrawMasked(uint32_t kind, const PixelWriter& pw, uint8_t* origin, size_t stride, int w, int h, const uint8_t* data)
{
    const int bpp = pw.bpp();
    const size_t n = size_t(w) * size_t(h);
    const uint8_t* mask = data;
    const uint8_t* p = data + (n + 7) / 8;
    uint32_t first = 0, second = 0;
    // Mono reads its two colours; the default case reads a background pixel and then moves on to
    // the per-pixel data.
    if (kind == enc::ZlibMono) {
        first = pw.Load(p);
        second = pw.Load(p + bpp);
    } else if (kind == enc::ZlibMulti) {
        first = pw.Load(p);
        p += bpp;
    }
    size_t i = 0;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = origin + size_t(y) * stride;
        for (int x = 0; x < w; ++x, ++i) {
            // The mask bit index runs least significant first: pixel 9 is bit 1 of byte 1.
            bool bit = (mask[i >> 3] >> (i & 7)) & 1;
            uint8_t* dst = row + size_t(x) * size_t(bpp);
            switch (kind) {
            case enc::ZlibXor:
                // Pixels with a clear bit keep what the framebuffer already holds.
                if (bit) {
                    memcpy(dst, p, size_t(bpp));
                    p += bpp;
                }
                break;
            case enc::ZlibMono:
                pw.Store(dst, bit ? second : first);
                break;
            default:
                if (bit) {
                    memcpy(dst, p, size_t(bpp));
                    p += bpp;
                } else {
                    pw.Store(dst, first);
                }
            }
        }
    }
}

// The sub-rectangles of a queued block; stops at the first that does not fit.
void DrawQueued(const uint8_t* data, size_t len, uint32_t count, DecodeContext& ctx)
{
    PixelWriter pw(ctx.fb);
    const int bpp = pw.bpp();
    size_t pos = 0;
    for (uint32_t k = 0; k < count; ++k) {
        // Each sub-rectangle starts with a 12-byte header: big-endian 16-bit x, y, w and h, then a
        // 32-bit encoding.
        if (len - pos < 12)
            return;
        const uint8_t* h = data + pos;
        int sx = rfb::GetBE16(h), sy = rfb::GetBE16(h + 2), sw = rfb::GetBE16(h + 4), sh = rfb::GetBE16(h + 6);
        uint32_t e = rfb::GetBE32(h + 8);
        pos += 12;
        const uint8_t* body = data + pos;
        const size_t left = len - pos;
        size_t need;
        switch (e) {
        case enc::Raw: need = size_t(sw) * size_t(sh) * size_t(bpp); break;
        case enc::ZlibXor:
        case enc::ZlibMono:
            // A masked sub-rectangle whose data is short ends the whole block, because the
            // position of the ones after it can no longer be known. ZlibMulti is not in this
            // switch, so it falls through to the drop below.
            need = MaskedSize(e, body, left, sw, sh, bpp);
            if (need == 0)
                return;
            break;
        case enc::Solid: need = size_t(bpp); break;
        default:
            vnclog.Print(0, "Queued rectangle of unknown encoding %u dropped\n", e);
            return;
        }
        if (need > left)
            return;
        // The position moves past the body before the framebuffer check, so a sub-rectangle
        // outside the framebuffer is skipped while the ones after it still line up.
        pos += need;
        if (!ctx.fb.Contains(sx, sy, sw, sh))
            continue;
        {
            QMutexLocker lock(&ctx.fb.bitmapLock);
            uint8_t* origin = ctx.fb.pixelAddress(sx, sy);
            const size_t stride = size_t(ctx.fb.stride());
            if (e == enc::Raw)
                pw.Copy(origin, stride, body, size_t(sw) * size_t(bpp), sw, sh);
            else if (e == enc::Solid)
                pw.Fill(origin, stride, sw, sh, pw.Load(body));
            else
                DrawMasked(e, pw, origin, stride, sw, sh, body);
        }
        ctx.damage.Damaged(sx, sy, sw, sh);
    }
}

} // namespace

void ZlibDecoder::Reset()
{
    stream.Reset();
}

void ZlibDecoder::Decode(const RectHeader& r, DecodeContext& ctx)
{
    switch (r.encoding) {
    case enc::Zlib: DecodePlain(r, ctx); break;
    case enc::ZlibXor:
    case enc::ZlibMono:
    case enc::ZlibMulti: DecodeMasked(r, ctx); break;
    case enc::Solid: {
        PixelWriter pw(ctx.fb);
        uint8_t px[4];
        // The pixel is read before the bounds check so the input stays in step.
        ctx.in.readBlock(px, pw.bpp());
        if (!ctx.fb.Contains(r.x, r.y, r.w, r.h))
            return;
        {
            QMutexLocker lock(&ctx.fb.bitmapLock);
            PixelWriter::FillRect(ctx.fb, r.x, r.y, r.w, r.h, pw.Load(px));
        }
        ctx.damage.Damaged(r.x, r.y, r.w, r.h);
        break;
    }
    case enc::QueuedZlib:
    case enc::QueuedLuma: DecodeQueued(r, ctx); break;
    case enc::CacheList: DecodeCacheList(r, ctx); break;
    default: throw rdr::Exception("zlib family: not one of its encodings");
    }
}

void ZlibDecoder::DecodePlain(const RectHeader& r, DecodeContext& ctx)
{
    PixelWriter pw(ctx.fb);
    uint32_t len = ctx.in.readU32();
    if (!ctx.fb.Contains(r.x, r.y, r.w, r.h)) {
        // Inflating with no output keeps the shared stream in step for the next rectangle of any
        // encoding in this family.
        stream.Run(ctx.in, len, nullptr, 0);
        return;
    }
    const size_t rowBytes = size_t(r.w) * size_t(pw.bpp());
    const size_t size = rowBytes * size_t(r.h);
    uint8_t* buf = out.Get(size);
    if (!stream.Run(ctx.in, len, buf, size))
        return;   // logged by the stream; the rectangle stays as it was
    {
        QMutexLocker lock(&ctx.fb.bitmapLock);
        PixelWriter::PutRect(ctx.fb, r.x, r.y, r.w, r.h, buf, rowBytes);
    }
    ctx.damage.Damaged(r.x, r.y, r.w, r.h);
}

void ZlibDecoder::DecodeMasked(const RectHeader& r, DecodeContext& ctx)
{
    PixelWriter pw(ctx.fb);
    const int bpp = pw.bpp();
    uint32_t len = ctx.in.readU32();
    if (!ctx.fb.Contains(r.x, r.y, r.w, r.h)) {
        stream.Run(ctx.in, len, nullptr, 0);
        return;
    }
    const size_t n = size_t(r.w) * size_t(r.h);
    // The capacity covers the mask plus up to n + 2 pixels, which is at least what any of the
    // three layouts can need. For example, 4x4 at 4 bytes per pixel gives 2 + 18 * 4 = 74 bytes.
    const size_t cap = (n + 7) / 8 + (n + 2) * size_t(bpp);
    uint8_t* buf = out.Get(cap);
    if (!stream.Run(ctx.in, len, buf, cap, false))
        return;
    // Produced gives the bytes actually inflated; MaskedSize checks that they cover the mask and
    // every pixel it calls for.
    if (MaskedSize(r.encoding, buf, stream.Produced(), r.w, r.h, bpp) == 0) {
        vnclog.Print(0, "Masked rectangle shorter than its mask says; not drawn\n");
        return;
    }
    {
        QMutexLocker lock(&ctx.fb.bitmapLock);
        DrawMasked(r.encoding, pw, ctx.fb.pixelAddress(r.x, r.y), size_t(ctx.fb.stride()), r.w, r.h, buf);
    }
    ctx.damage.Damaged(r.x, r.y, r.w, r.h);
}

void ZlibDecoder::DecodeQueued(const RectHeader& r, DecodeContext& ctx)
{
    // The header fields are reused here: x carries the sub-rectangle count, and w and y together
    // give the decompressed size. For example, w 2 and y 100 give 2 * 65535 + 100 = 131170 bytes.
    const uint32_t count = uint32_t(r.x);
    const uint64_t size = uint64_t(uint32_t(r.w)) * 65535u + uint32_t(r.y);
    uint32_t len = ctx.in.readU32();
    // The block holds small rectangles of this framebuffer; a size far past
    // it is refused rather than allocated.
    const uint64_t fbBytes = uint64_t(ctx.fb.stride()) * uint64_t(ctx.fb.height());
    // The limit is twice the framebuffer's bytes or 1 MiB, whichever is larger, plus 12 header
    // bytes per sub-rectangle.
    const uint64_t limit = std::max<uint64_t>(2 * fbBytes, 1u << 20) + uint64_t(count) * 12u;
    if (size > limit) {
        vnclog.Print(0, "Queued block of %llu bytes refused\n", static_cast<unsigned long long>(size));
        // A refused block is still consumed: zlib data goes through the stream to keep its
        // dictionary in step, and LZO data is skipped unread.
        if (r.encoding == enc::QueuedZlib)
            stream.Run(ctx.in, len, nullptr, 0);
        else
            SkipBytes(ctx.in, len);
        return;
    }
    const size_t cap = size_t(size) + 500;
    uint8_t* buf = out.Get(cap);
    size_t produced = 0;
    if (r.encoding == enc::QueuedZlib) {
        if (!stream.Run(ctx.in, len, buf, cap, false))
            return;
        produced = stream.Produced();
    } else {
        // Compressed data longer than any LZO encoding of cap bytes could be is skipped instead of
        // decompressed.
        if (len > LzoBound(cap)) {
            vnclog.Print(0, "Queued LZO block longer than its content allows; dropped\n");
            SkipBytes(ctx.in, len);
            return;
        }
        const uint8_t* src = ReadBlockInPlace(ctx.in, len, net);
        if (!LzoDecompress(src, len, buf, cap, &produced))
            return;
    }
    DrawQueued(buf, produced, count, ctx);
}

void ZlibDecoder::DecodeCacheList(const RectHeader& r, DecodeContext& ctx)
{
    const uint32_t count = uint32_t(r.x);
    uint32_t len = ctx.in.readU32();
    // The capacity is 8 bytes per entry plus about 1% plus 8; for example, count 100 gives 800 + 8
    // + 8 = 816.
    const size_t cap = size_t(count) * 8 + size_t(count) * 8 / 100 + 8;
    uint8_t* buf = out.Get(cap);
    if (!stream.Run(ctx.in, len, buf, cap, false))
        return;
    // Only whole 8-byte entries that were actually inflated are used, and never more than count.
    const size_t entries = std::min<size_t>(count, stream.Produced() / 8);
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* e = buf + i * 8;
        int x = rfb::GetBE16(e), y = rfb::GetBE16(e + 2), w = rfb::GetBE16(e + 4), h = rfb::GetBE16(e + 6);
        // Entries are skipped when there is no cache or the area lies outside the framebuffer;
        // otherwise Swap exchanges the cached area with the framebuffer under the lock.
        if (!ctx.cache || !ctx.fb.Contains(x, y, w, h))
            continue;
        {
            QMutexLocker lock(&ctx.fb.bitmapLock);
            ctx.cache->Swap(ctx.fb, x, y, w, h);
        }
        ctx.damage.Damaged(x, y, w, h);
    }
}
