// RRE and CoRRE: a background and solid subrectangles.

#include "syncview/decoders/Encodings.h"

#include <QMutexLocker>
#include <algorithm>

void RreDecoder::Decode(const RectHeader& r, DecodeContext& ctx)
{
    PixelWriter pw(ctx.fb);
    const int bpp = pw.bpp();
    uint8_t head[8];
    ctx.in.readBlock(head, 4 + bpp);
    uint32_t count = rfb::GetBE32(head);
    uint32_t bg = pw.Load(head + 4);
    const bool inside = ctx.fb.Contains(r.x, r.y, r.w, r.h);
    // The background goes in with the first batch, so a payload cut short
    // there leaves the screen alone.
    bool backgroundDrawn = false;
    if (inside && count == 0) {
        QMutexLocker lock(&ctx.fb.bitmapLock);
        PixelWriter::FillRect(ctx.fb, r.x, r.y, r.w, r.h, bg);
    }

    // Subrectangles come in batches, so a hostile count costs reading, not
    // memory, and the lock is never held while the network is read.
    const int each = bpp + (compact ? 4 : 8);
    const uint32_t batch = 4096;
    uint8_t* buf = subrects.Get(size_t(batch) * size_t(each));
    while (count > 0) {
        uint32_t n = std::min(count, batch);
        ctx.in.readBlock(buf, int(n * uint32_t(each)));
        count -= n;
        if (!inside)
            continue;
        QMutexLocker lock(&ctx.fb.bitmapLock);
        if (!backgroundDrawn) {
            PixelWriter::FillRect(ctx.fb, r.x, r.y, r.w, r.h, bg);
            backgroundDrawn = true;
        }
        const size_t stride = size_t(ctx.fb.stride());
        uint8_t* origin = ctx.fb.pixelAddress(r.x, r.y);
        const uint8_t* p = buf;
        for (uint32_t i = 0; i < n; ++i, p += each) {
            uint32_t pix = pw.Load(p);
            const uint8_t* g = p + bpp;
            int sx, sy, sw, sh;
            if (compact) {
                sx = g[0]; sy = g[1]; sw = g[2]; sh = g[3];
            } else {
                sx = rfb::GetBE16(g); sy = rfb::GetBE16(g + 2); sw = rfb::GetBE16(g + 4); sh = rfb::GetBE16(g + 6);
            }
            // A subrectangle reaching out of its rectangle is not drawn.
            if (sx + sw > r.w || sy + sh > r.h)
                continue;
            pw.Fill(origin + size_t(sy) * stride + size_t(sx) * size_t(bpp), stride, sw, sh, pix);
        }
    }
    if (inside)
        ctx.damage.Damaged(r.x, r.y, r.w, r.h);
}
