// CopyRect rectangles: an area moved inside the framebuffer.

#include "syncview/decoders/DecoderTable.h"

namespace {

class CopyRectDecoder : public Decoder {
public:
    void Decode(const RectHeader& r, DecodeContext& ctx) override
    {
        uint8_t src[4];
        ctx.in.readBlock(src, 4);
        const int srcX = rfb::GetBE16(src);
        const int srcY = rfb::GetBE16(src + 2);
        bool copied;
        {
            QMutexLocker lock(&ctx.fb.bitmapLock);
            // A source or destination outside the buffer is ignored.
            copied = ctx.fb.CopyRect(srcX, srcY, r.x, r.y, r.w, r.h);
        }
        if (copied)
            ctx.damage.Damaged(r.x, r.y, r.w, r.h);
    }
};

} // namespace

std::unique_ptr<Decoder> MakeCopyRectDecoder()
{
    return std::make_unique<CopyRectDecoder>();
}
