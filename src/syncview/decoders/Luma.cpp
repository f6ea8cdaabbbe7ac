// Luma (9): raw pixels compressed with LZO1X.

#include "syncview/decoders/Encodings.h"
#include "syncview/log/VNCLog.h"

#include <QMutexLocker>
#include <lzo/lzo1x.h>

bool LzoDecompress(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen, size_t* produced)
{
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready)
        return false;
    lzo_uint got = outLen;
    int rc = lzo1x_decompress_safe(in, lzo_uint(inLen), out, &got, nullptr);
    if (rc != LZO_E_OK && rc != LZO_E_INPUT_NOT_CONSUMED) {
        vnclog.Print(0, "LZO decompression error: %d\n", rc);
        return false;
    }
    if (produced)
        *produced = got;
    return true;
}

void LumaDecoder::Decode(const RectHeader& r, DecodeContext& ctx)
{
    PixelWriter pw(ctx.fb);
    uint32_t len = ctx.in.readU32();
    const size_t rowBytes = size_t(r.w) * size_t(pw.bpp());
    const size_t size = rowBytes * size_t(r.h);
    // A block longer than any LZO1X block for this rectangle can be is not a
    // rectangle we could draw; it is consumed without being held in memory.
    if (!ctx.fb.Contains(r.x, r.y, r.w, r.h) || len > LzoBound(size)) {
        if (ctx.fb.Contains(r.x, r.y, r.w, r.h))
            vnclog.Print(0, "Luma block of %u bytes for %zu bytes of pixels refused\n", len, size);
        SkipBytes(ctx.in, len);
        return;
    }
    const uint8_t* src = ReadBlockInPlace(ctx.in, len, net);
    uint8_t* dst = out.Get(size);
    size_t got = 0;
    if (!LzoDecompress(src, len, dst, size, &got) || got != size) {
        vnclog.Print(0, "Luma block does not hold the rectangle's pixels; not drawn\n");
        return;
    }
    {
        QMutexLocker lock(&ctx.fb.bitmapLock);
        PixelWriter::PutRect(ctx.fb, r.x, r.y, r.w, r.h, dst, rowBytes);
    }
    ctx.damage.Damaged(r.x, r.y, r.w, r.h);
}
