// The cache bitmap and the swap rectangle.

#include "syncview/decoders/Encodings.h"

#include <QMutexLocker>
#include <algorithm>

// Keeps the cache option's second buffer shaped like the framebuffer and exchanges rectangles with
// it. Save and Swap first call Fit, which zero-fills the buffer whenever width, height, bytes per
// pixel or stride change. They then copy or swap row by row at the framebuffer's own offsets, so a
// rectangle sits at the same place in both buffers.
void CacheBitmap::Fit(const Framebuffer& fb)
{
    if (width == fb.width() && height == fb.height() && bpp == fb.bytesPerPixel() && stride == fb.stride())
        return;
    width = fb.width();
    height = fb.height();
    bpp = fb.bytesPerPixel();
    stride = fb.stride();
    bits.assign(size_t(stride) * size_t(height), 0);
}

void CacheBitmap::Save(Framebuffer& fb, int x, int y, int w, int h)
{
    if (!fb.Contains(x, y, w, h))
        return;
    Fit(fb);
    const size_t n = size_t(w) * size_t(bpp);
    for (int j = 0; j < h; ++j)
        memcpy(bits.data() + size_t(y + j) * size_t(stride) + size_t(x) * size_t(bpp), fb.pixelAddress(x, y + j), n);
}

bool CacheBitmap::Swap(Framebuffer& fb, int x, int y, int w, int h)
{
    if (!fb.Contains(x, y, w, h))
        return false;
    Fit(fb);
    const size_t n = size_t(w) * size_t(bpp);
    for (int j = 0; j < h; ++j) {
        uint8_t* c = bits.data() + size_t(y + j) * size_t(stride) + size_t(x) * size_t(bpp);
        std::swap_ranges(c, c + n, fb.pixelAddress(x, y + j));
    }
    return true;
}

void CacheSwapDecoder::Decode(const RectHeader& r, DecodeContext& ctx)
{
    // The two bytes are read before any early return, keeping the stream in step even when nothing
    // is swapped.
    ctx.in.readU16();   // not used
    if (!ctx.cache || !ctx.fb.Contains(r.x, r.y, r.w, r.h))
        return;
    {
        QMutexLocker lock(&ctx.fb.bitmapLock);
        ctx.cache->Swap(ctx.fb, r.x, r.y, r.w, r.h);
    }
    ctx.damage.Damaged(r.x, r.y, r.w, r.h);
}

bool SavesToCache(uint32_t e)
{
    return enc::Has(e, enc::SavesToCache);
}

std::string EncodingLabel(uint32_t e, bool cacheOn)
{
    const enc::Info* i = enc::Find(e);
    // Unknown numbers and entries without a label give an empty string.
    if (!i || !i->label)
        return {};
    std::string s = i->label;
    if (cacheOn)
        s += ", Cache";
    return s;
}
