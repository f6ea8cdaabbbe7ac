// ZlibHex: Hextile tiles that may come zlib-compressed, raw tiles on one
// stream and tile bodies on another.

#include "syncview/decoders/Encodings.h"
#include "syncview/log/VNCLog.h"
#include "syncview/rdr/MemInStream.h"

#include <QMutexLocker>
#include <algorithm>

namespace {
// Flag bits of a tile's first byte. kRaw is tested first, so a tile with both kRaw and a zlib bit
// is read as raw; a byte with none of the three bits carries a plain Hextile body on the main
// stream.
enum { kRaw = 1, kZlibRaw = 0x20, kZlibTile = 0x40 };
// Largest tile body: two pixels, a count and 255 coloured subrectangles.
constexpr int kMaxBody = 4 + 4 + 1 + 255 * (4 + 2);
}

// Resets both inflate streams together: raw tiles and tile bodies each have a stream of their own.
void ZlibHexDecoder::Reset()
{
    rawStream.Reset();
    tileStream.Reset();
}

void ZlibHexDecoder::Decode(const RectHeader& r, DecodeContext& ctx)
{
    PixelWriter pw(ctx.fb);
    const int bpp = pw.bpp();
    // Tiles of a rectangle that lies outside the framebuffer are still read so the stream stays in
    // step, but they are never copied and no damage is reported.
    const bool inside = ctx.fb.Contains(r.x, r.y, r.w, r.h);
    uint8_t tile[16 * 16 * 4];
    uint8_t body[kMaxBody + 64];
    // bg and fg live across the tiles of one rectangle, so a Hextile body that gives no colour
    // keeps the previous tile's colour.
    uint32_t bg = 0, fg = 0;
    for (int ty = 0; ty < r.h; ty += 16) {
        const int th = std::min(16, r.h - ty);
        for (int tx = 0; tx < r.w; tx += 16) {
            const int tw = std::min(16, r.w - tx);
            const int flags = ctx.in.readU8();
            bool ok = true;
            if (flags & kRaw) {
                ctx.in.readBlock(tile, tw * th * bpp);
            } else if (flags & kZlibRaw) {
                uint16_t len = ctx.in.readU16();
                // The inflated size must match the tile exactly: a 16x16 tile at 4 bytes per pixel
                // needs 1024 bytes.
                ok = rawStream.Run(ctx.in, len, tile, size_t(tw * th * bpp));
            } else if (flags & kZlibTile) {
                uint16_t len = ctx.in.readU16();
                ok = tileStream.Run(ctx.in, len, body, sizeof body, false);
                if (ok) {
                    // Only the bytes the stream produced are parsed; a body that is shorter than
                    // its flags need throws and is caught just below.
                    rdr::MemInStream ms(body, int(tileStream.Produced()));
                    try {
                        DecodeHextileBody(ms, flags, pw, tile, tw, th, bg, fg);
                    } catch (const rdr::Exception&) {
                        vnclog.Print(0, "ZlibHex: short compressed tile\n");
                        ok = false;
                    }
                }
            } else {
                DecodeHextileBody(ctx.in, flags, pw, tile, tw, th, bg, fg);
            }
            // A tile that failed to inflate is left as it was.
            if (!inside || !ok)
                continue;
            // The framebuffer lock is held only for the copy of one tile, not for the whole
            // rectangle.
            QMutexLocker lock(&ctx.fb.bitmapLock);
            pw.Copy(ctx.fb.pixelAddress(r.x + tx, r.y + ty), size_t(ctx.fb.stride()), tile, size_t(tw) * size_t(bpp), tw, th);
        }
    }
    // The whole rectangle is reported as damaged, including tiles that failed and kept their old
    // pixels.
    if (inside)
        ctx.damage.Damaged(r.x, r.y, r.w, r.h);
}
