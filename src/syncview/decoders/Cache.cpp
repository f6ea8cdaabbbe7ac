// The cache bitmap and the swap rectangle.

#include "syncview/decoders/Encodings.h"

#include <QMutexLocker>
#include <algorithm>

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
    return e == enc::Raw || e == enc::RRE || (e >= enc::CoRRE && e <= enc::ZlibHex) || e == enc::ZRLE
        || e == enc::ZYWRLE || (e >= enc::ZlibXor && e <= enc::Solid);
}

std::string EncodingLabel(uint32_t e, bool cacheOn)
{
    const char* name = nullptr;
    switch (e) {
    case enc::Raw: name = "Raw"; break;
    case enc::RRE: name = "RRE"; break;
    case enc::CoRRE: name = "CoRRE"; break;
    case enc::Hextile: name = "Hextile"; break;
    case enc::Zlib: name = "XORZlib"; break;
    case enc::Tight: name = "Tight"; break;
    case enc::ZlibHex: name = "ZlibHex"; break;
    case enc::Luma: name = "Luma"; break;
    case enc::Luma2: name = "Luma2"; break;
    case enc::ZRLE: name = "ZRLE"; break;
    case enc::ZYWRLE: name = "ZYWRLE"; break;
    default: return {};
    }
    std::string s = name;
    if (cacheOn)
        s += ", Cache";
    return s;
}
