// Raw rectangles: rows of pixels in the negotiated format.

#include "syncview/decoders/DecoderTable.h"

#include <algorithm>
#include <vector>

namespace {

class RawDecoder : public Decoder {
public:
    void Decode(const RectHeader& r, DecodeContext& ctx) override
    {
        const int bpp = ctx.bytesPerPixel;
        const int64_t rowBytes = int64_t(r.w) * bpp;
        if (rowBytes == 0 || r.h == 0)
            return;
        Framebuffer& fb = ctx.fb;
        // Rows are read in batches and copied in under the bitmap lock, so
        // that painting is never held up by the network.
        const int rowsPerBatch = int(std::max<int64_t>(1, (256 * 1024) / rowBytes));
        buf.resize(size_t(rowBytes) * size_t(std::min(rowsPerBatch, r.h)));
        bool drew = false;
        for (int row = 0; row < r.h; row += rowsPerBatch) {
            const int n = std::min(rowsPerBatch, r.h - row);
            ctx.in.readBlock(buf.data(), int(rowBytes * n));
            QMutexLocker lock(&fb.bitmapLock);
            // Outside rectangles (or a format that no longer matches) are
            // consumed and not drawn.
            if (!fb.Contains(r.x, r.y, r.w, r.h) || fb.bytesPerPixel() != bpp)
                continue;
            for (int j = 0; j < n; ++j)
                fb.PutRow(r.x, r.y + row + j, r.w, buf.data() + size_t(j) * size_t(rowBytes));
            drew = true;
        }
        if (drew)
            ctx.damage.Damaged(r.x, r.y, r.w, r.h);
        if (buf.size() > (1u << 20))
            std::vector<uint8_t>().swap(buf);
    }

private:
    std::vector<uint8_t> buf;
};

} // namespace

std::unique_ptr<Decoder> MakeRawDecoder()
{
    return std::make_unique<RawDecoder>();
}
