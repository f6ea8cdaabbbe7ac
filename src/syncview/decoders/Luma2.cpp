// Luma2 (10): the rectangle as one JPEG image.

#include "syncview/decoders/Encodings.h"
#include "syncview/decoders/JpegReader.h"
#include "syncview/log/VNCLog.h"

#include <QMutexLocker>

Luma2Decoder::Luma2Decoder() : jpeg(std::make_unique<JpegReader>()) {}
Luma2Decoder::~Luma2Decoder() = default;

void Luma2Decoder::Decode(const RectHeader& r, DecodeContext& ctx)
{
    PixelWriter pw(ctx.fb);
    uint32_t len = ctx.in.readU32();
    const size_t rowBytes = size_t(r.w) * size_t(pw.bpp());
    // A JPEG image is never far larger than the raw 24-bit pixels it stands
    // for; a longer block is consumed without being held.
    const size_t limit = size_t(r.w) * size_t(r.h) * 6 + 65536;
    if (!ctx.fb.Contains(r.x, r.y, r.w, r.h) || len > limit) {
        SkipBytes(ctx.in, len);
        return;
    }
    const uint8_t* src = ReadBlockInPlace(ctx.in, len, net);
    uint8_t* dst = out.Get(rowBytes * size_t(r.h));
    if (!jpeg->Decode(src, len, r.w, r.h, pw, dst, rowBytes))
        return;
    {
        QMutexLocker lock(&ctx.fb.bitmapLock);
        PixelWriter::PutRect(ctx.fb, r.x, r.y, r.w, r.h, dst, rowBytes);
    }
    ctx.damage.Damaged(r.x, r.y, r.w, r.h);
}
