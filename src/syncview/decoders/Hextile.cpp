// Hextile: 16x16 tiles, each raw or a background with subrectangles.

#include "syncview/decoders/Encodings.h"

#include <QMutexLocker>
#include <algorithm>

// Decodes one non-raw Hextile tile into the packed tw x th scratch tile. bg and fg are references,
// so a colour set by one tile carries on to later tiles that send none of their own.
void DecodeHextileBody(rdr::InStream& in, int flags, const PixelWriter& pw, uint8_t* tile, int tw, int th,
                       uint32_t& bg, uint32_t& fg)
{
    const int bpp = pw.bpp();
    uint8_t px[4];
    if (flags & 2) {
        in.readBlock(px, bpp);
        bg = pw.Load(px);
    }
    if (flags & 4) {
        in.readBlock(px, bpp);
        fg = pw.Load(px);
    }
    const size_t stride = size_t(tw) * size_t(bpp);
    pw.Fill(tile, stride, tw, th, bg);
    if (!(flags & 8))
        return;
    int n = in.readU8();
    const bool coloured = flags & 16;
    // Each subrectangle is two geometry bytes, preceded by its own pixel when coloured; at 4 bytes
    // per pixel that is 6 bytes, so the largest count of 255 fills buf exactly.
    const int each = coloured ? bpp + 2 : 2;
    uint8_t buf[255 * 6];
    in.readBlock(buf, n * each);
    const uint8_t* p = buf;
    for (int i = 0; i < n; ++i, p += each) {
        uint32_t pix = coloured ? pw.Load(p) : fg;
        const uint8_t* g = coloured ? p + bpp : p;
        // The first byte packs x in its high nibble and y in its low one, the second packs width-1
        // and height-1, so 0x21 there gives an area 3 wide and 2 high.
        int sx = g[0] >> 4, sy = g[0] & 15;
        int sw = (g[1] >> 4) + 1, sh = (g[1] & 15) + 1;
        // Clipped to the tile: edge tiles are smaller than 16x16.
        sw = std::min(sw, tw - sx);
        sh = std::min(sh, th - sy);
        if (sw <= 0 || sh <= 0)
            continue;
        pw.Fill(tile + size_t(sy) * stride + size_t(sx) * size_t(bpp), stride, sw, sh, pix);
    }
}

void HextileDecoder::Decode(const RectHeader& r, DecodeContext& ctx)
{
    PixelWriter pw(ctx.fb);
    const int bpp = pw.bpp();
    // A rectangle outside the buffer is still read tile by tile so the stream stays in step; only
    // the drawing is skipped.
    const bool inside = ctx.fb.Contains(r.x, r.y, r.w, r.h);
    uint8_t tile[16 * 16 * 4];
    uint32_t bg = 0, fg = 0;
    for (int ty = 0; ty < r.h; ty += 16) {
        const int th = std::min(16, r.h - ty);
        for (int tx = 0; tx < r.w; tx += 16) {
            const int tw = std::min(16, r.w - tx);
            int flags = ctx.in.readU8();
            // A raw tile's pixels arrive packed at tw pixels per row, the same layout the copy
            // below expects from the scratch tile.
            if (flags & 1)
                ctx.in.readBlock(tile, tw * th * bpp);
            else
                DecodeHextileBody(ctx.in, flags, pw, tile, tw, th, bg, fg);
            if (!inside)
                continue;
            // The lock is taken once per tile, after that tile's bytes are read, so it is never
            // held while the network is read.
            QMutexLocker lock(&ctx.fb.bitmapLock);
            pw.Copy(ctx.fb.pixelAddress(r.x + tx, r.y + ty), size_t(ctx.fb.stride()), tile, size_t(tw) * size_t(bpp), tw, th);
        }
    }
    if (inside)
        ctx.damage.Damaged(r.x, r.y, r.w, r.h);
}
