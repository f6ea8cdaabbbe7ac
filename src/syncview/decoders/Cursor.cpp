// Cursor shapes and the pointer position.

#include "syncview/decoders/Encodings.h"
#include "syncview/log/VNCLog.h"

#include <algorithm>

namespace {
// Larger shapes are read and dropped: no real cursor is this big, and a
// hostile size must not make us allocate.
constexpr int kMaxCursor = 512;
// A shape whose data would be larger than this is not skipped but refused:
// reading gigabytes of a made-up size would only stall the session.
constexpr uint64_t kMaxSkippedShapeBytes = 16u << 20;

void Skip(rdr::InStream& in, uint64_t n)
{
    while (n > 0) {
        uint32_t step = uint32_t(std::min<uint64_t>(n, 1u << 30));
        SkipBytes(in, step);
        n -= step;
    }
}
} // namespace

void CursorDecoder::Decode(const RectHeader& r, DecodeContext& ctx)
{
    if (r.encoding == enc::PointerPos) {
        if (ctx.cursor)
            ctx.cursor->MoveTo(r.x, r.y);
        return;
    }
    vnclog.Print(6, "Receiving cursor shape update, cursor %dx%d\n", r.w, r.h);
    PixelWriter pw(ctx.fb);
    const int bpp = pw.bpp();
    const uint64_t w = uint64_t(std::max(r.w, 0)), h = uint64_t(std::max(r.h, 0));
    const uint64_t maskBytes = (w + 7) / 8 * h;
    uint64_t total;
    if (r.encoding == enc::XCursor)
        total = w * h == 0 ? 0 : 6 + 2 * maskBytes;
    else
        total = w * h * uint64_t(bpp) + maskBytes;

    const bool keep = ctx.cursor && w > 0 && h > 0 && w <= kMaxCursor && h <= kMaxCursor && r.x >= 0 && r.y >= 0
        && r.x < ctx.fb.width() && r.y < ctx.fb.height();
    if (total > kMaxSkippedShapeBytes) {
        vnclog.Print(0, "Cursor shape %dx%d refused\n", r.w, r.h);
        throw rdr::Exception("Cursor shape too large");
    }
    if (!keep) {
        Skip(ctx.in, total);
        return;
    }
    uint8_t* buf = data.Get(size_t(total));
    ctx.in.readBlock(buf, int(total));
    const size_t n = size_t(w * h);
    rgb.resize(n);
    const uint8_t* mask;
    if (r.encoding == enc::XCursor) {
        const uint32_t fg = (uint32_t(buf[0]) << 16) | (uint32_t(buf[1]) << 8) | buf[2];
        const uint32_t bg = (uint32_t(buf[3]) << 16) | (uint32_t(buf[4]) << 8) | buf[5];
        const uint8_t* bits = buf + 6;
        mask = bits + maskBytes;
        const size_t rowBytes = size_t((w + 7) / 8);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                rgb[y * w + x] = (bits[y * rowBytes + x / 8] & (0x80 >> (x & 7))) ? fg : bg;
    } else {
        const uint8_t* p = buf;
        for (size_t i = 0; i < n; ++i, p += bpp) {
            uint8_t cr, cg, cb;
            pw.ToRgb(pw.Load(p), cr, cg, cb);
            rgb[i] = (uint32_t(cr) << 16) | (uint32_t(cg) << 8) | cb;
        }
        mask = buf + n * size_t(bpp);
    }
    ctx.cursor->SetShape(r.x, r.y, int(w), int(h), rgb.data(), mask);
}
