#include "syncview/decoders/PixelWriter.h"

#include <algorithm>

PixelWriter::PixelWriter(const Framebuffer& fb)
{
    const rfb::PixelFormat& pf = fb.format();
    bytes = fb.bytesPerPixel();
    if (bytes != 1 && bytes != 2)
        bytes = 4;
    depth = pf.depth;
    rMax = pf.redMax; gMax = pf.greenMax; bMax = pf.blueMax;
    // A shift past the pixel would be undefined arithmetic; such formats
    // draw garbage colours rather than crash.
    rShift = pf.redShift & 31; gShift = pf.greenShift & 31; bShift = pf.blueShift & 31;
    max[0] = rMax; max[1] = gMax; max[2] = bMax;
    shift[0] = rShift; shift[1] = gShift; shift[2] = bShift;

    if (bytes == 4 && pf.trueColour && pf.depth <= 24) {
        uint32_t mask = (rMax << rShift) | (gMax << gShift) | (bMax << bShift);
        bool fitsLow = (mask & 0xFF000000u) == 0;
        bool fitsHigh = (mask & 0x000000FFu) == 0;
        if (fitsLow) {
            cpixelBytes = 3; cpixelShift = 0;
        } else if (fitsHigh) {
            cpixelBytes = 3; cpixelShift = 8;
        }
    }
}

// Count pixels of r,g,b bytes into 32-bit pixels with red in the high
// (0x00RRGGBB) or low (0x00BBGGRR) byte; advances both pointers. Reads one
// byte past the last pixel.
template <bool RedHigh>
static void WordLoadRow(uint8_t*& dst, const uint8_t*& rgb, int count)
{
    for (int i = 0; i < count; ++i, rgb += 3, dst += 4) {
        uint32_t v;
        memcpy(&v, rgb, 4);
        v = RedHigh ? __builtin_bswap32(v) >> 8 : v & 0x00FFFFFFu;
        memcpy(dst, &v, 4);
    }
}

void PixelWriter::RgbRow(uint8_t* dst, const uint8_t* rgb, int count) const
{
    if (count <= 0)
        return;
    if (bytes == 4 && rMax == 255 && gMax == 255 && bMax == 255) {
        // The two usual layouts take one word load per pixel; the load reads
        // one byte past the pixel, so the last pixel goes the slow way.
        const int whole = count - 1;
        if (rShift == 16 && gShift == 8 && bShift == 0) {
            WordLoadRow<true>(dst, rgb, whole);
            count -= whole;
        } else if (rShift == 0 && gShift == 8 && bShift == 16) {
            WordLoadRow<false>(dst, rgb, whole);
            count -= whole;
        }
        for (int i = 0; i < count; ++i, rgb += 3, dst += 4) {
            uint32_t v = (uint32_t(rgb[0]) << rShift) | (uint32_t(rgb[1]) << gShift) | (uint32_t(rgb[2]) << bShift);
            memcpy(dst, &v, 4);
        }
        return;
    }
    for (int i = 0; i < count; ++i, rgb += 3, dst += bytes)
        Store(dst, FromRgb(rgb[0], rgb[1], rgb[2]));
}

template <typename T>
static void FillT(uint8_t* origin, size_t stride, int w, int h, T v)
{
    for (int j = 0; j < h; ++j) {
        T* row = reinterpret_cast<T*>(origin + size_t(j) * stride);
        std::fill_n(row, w, v);
    }
}

void PixelWriter::Fill(uint8_t* origin, size_t stride, int w, int h, uint32_t pixel) const
{
    if (w <= 0 || h <= 0)
        return;
    // Rows and pixel offsets are multiples of the pixel size and buffers come
    // from the allocator, so the typed stores are aligned.
    switch (bytes) {
    case 1: FillT<uint8_t>(origin, stride, w, h, uint8_t(pixel)); break;
    case 2: FillT<uint16_t>(origin, stride, w, h, uint16_t(pixel)); break;
    default: FillT<uint32_t>(origin, stride, w, h, pixel);
    }
}

void PixelWriter::Copy(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, int w, int h) const
{
    if (w <= 0 || h <= 0)
        return;
    size_t n = size_t(w) * size_t(bytes);
    if (n == dstStride && n == srcStride) {
        memcpy(dst, src, n * size_t(h));
        return;
    }
    for (int j = 0; j < h; ++j)
        memcpy(dst + size_t(j) * dstStride, src + size_t(j) * srcStride, n);
}

void PixelWriter::FillRect(Framebuffer& fb, int x, int y, int w, int h, uint32_t pixel)
{
    PixelWriter pw(fb);
    pw.Fill(fb.pixelAddress(x, y), size_t(fb.stride()), w, h, pixel);
}

void PixelWriter::PutRect(Framebuffer& fb, int x, int y, int w, int h, const uint8_t* src, size_t srcStride)
{
    PixelWriter pw(fb);
    pw.Copy(fb.pixelAddress(x, y), size_t(fb.stride()), src, srcStride, w, h);
}
