/*
 * Holds the pixels in the server's format and gives decoders bounds-checked writes and the window
 * an RGB image. Create validates the size, allocates rows padded to four bytes and falls back to
 * an empty buffer on failure. Contains is the bounds test that FillRect and CopyRect rely on, and
 * ToRgb scales each channel from its max to 0-255.
 */
#include "syncview/decoders/Framebuffer.h"

#include <cstring>
#include <new>

bool Framebuffer::SizeAllowed(int width, int height, int bytesPerPixel)
{
    if (width < 0 || height < 0 || width > kMaxSide || height > kMaxSide)
        return false;
    if (bytesPerPixel != 1 && bytesPerPixel != 2 && bytesPerPixel != 4)
        return false;
    // The product is taken in 64 bits so that two sides within kMaxSide cannot overflow int before
    // the comparison.
    return int64_t(width) * height * bytesPerPixel < kMaxBytes;
}

bool Framebuffer::Create(int width, int height, const rfb::PixelFormat& format)
{
    pf = format;
    // Bits round up to whole bytes: 8 gives 1, 16 gives 2, and 24 gives 3, which becomes 4.
    int bytes = (pf.bitsPerPixel + 7) / 8;
    if (bytes == 3)
        bytes = 4;   // 24-bit pixels are held as 32-bit ones
    auto empty = [this] {
        w = h = rowBytes = 0;
        bpp = 4;
        // Swapping with a temporary releases the old allocation, which clear() alone would keep.
        std::vector<uint8_t>().swap(bits);
        return false;
    };
    if (!SizeAllowed(width, height, bytes))
        return empty();
    bpp = bytes;
    w = width;
    h = height;
    // Rows are padded to a multiple of four bytes: 5 pixels of 2 bytes give 10, padded to 12.
    rowBytes = ((w * bpp) + 3) & ~3;
    try {
        bits.assign(size_t(rowBytes) * size_t(h), 128);
    } catch (std::bad_alloc&) {
        return empty();
    }
    return true;
}

bool Framebuffer::Contains(int x, int y, int rw, int rh) const
{
    if (x < 0 || y < 0 || rw < 0 || rh < 0)
        return false;
    // Sums are taken in 64 bits so a large x plus width cannot wrap past the test; a zero width or
    // height inside the buffer passes.
    return int64_t(x) + rw <= w && int64_t(y) + rh <= h;
}

void Framebuffer::PutRow(int x, int y, int count, const uint8_t* pixels)
{
    memcpy(pixelAddress(x, y), pixels, size_t(count) * size_t(bpp));
}

void Framebuffer::FillRect(int x, int y, int rw, int rh, uint32_t pixel)
{
    if (!Contains(x, y, rw, rh))
        return;
    for (int j = 0; j < rh; ++j) {
        uint8_t* p = pixelAddress(x, y + j);
        for (int i = 0; i < rw; ++i, p += bpp) {
            switch (bpp) {
            case 1: p[0] = uint8_t(pixel); break;
            case 2: p[0] = uint8_t(pixel); p[1] = uint8_t(pixel >> 8); break;
            default:
                p[0] = uint8_t(pixel); p[1] = uint8_t(pixel >> 8); p[2] = uint8_t(pixel >> 16); p[3] = uint8_t(pixel >> 24);
            }
        }
    }
}

bool Framebuffer::CopyRect(int srcX, int srcY, int x, int y, int rw, int rh)
{
    if (!Contains(srcX, srcY, rw, rh) || !Contains(x, y, rw, rh))
        return false;
    size_t n = size_t(rw) * size_t(bpp);
    // Source above the destination: copy from the bottom so rows are read
    // before they are overwritten.
    if (srcY < y) {
        for (int j = rh - 1; j >= 0; --j)
            memmove(pixelAddress(x, y + j), pixelAddress(srcX, srcY + j), n);
    } else {
        // When the source is at or below the destination, copying top down reads each row before
        // it is overwritten, and memmove covers overlap within a row.
        for (int j = 0; j < rh; ++j)
            memmove(pixelAddress(x, y + j), pixelAddress(srcX, srcY + j), n);
    }
    return true;
}

uint32_t Framebuffer::PixelAt(int x, int y) const
{
    if (x < 0 || y < 0 || x >= w || y >= h)
        return 0;
    const uint8_t* p = bits.data() + size_t(y) * size_t(rowBytes) + size_t(x) * size_t(bpp);
    switch (bpp) {
    case 1: return p[0];
    case 2: return uint32_t(p[0] | (p[1] << 8));
    default: return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    }
}

// A shift at or beyond the word gives no bits (shifting that far is undefined).
static inline uint32_t shiftedDown(uint32_t pixel, unsigned shift)
{
    return shift < 32 ? pixel >> shift : 0;
}

static inline uint32_t scaleTo255(uint32_t v, uint32_t max)
{
    if (max == 0)
        return 0;
    if (max == 255)
        return v & 255;
    // Rounds to nearest: with max 31, v 16 gives (4080 + 15) / 31 = 132, and v 31 gives 255.
    return ((v & max) * 255 + max / 2) / max;
}

uint32_t Framebuffer::ToRgb(uint32_t pixel) const
{
    uint32_t r = scaleTo255(shiftedDown(pixel, pf.redShift), pf.redMax);
    uint32_t g = scaleTo255(shiftedDown(pixel, pf.greenShift), pf.greenMax);
    uint32_t b = scaleTo255(shiftedDown(pixel, pf.blueShift), pf.blueMax);
    return (r << 16) | (g << 8) | b;
}

QImage Framebuffer::ToImage(const QRect& area) const
{
    QRect r = area.intersected(QRect(0, 0, w, h));
    // An area that misses the buffer still yields a 1x1 image, returned without its pixels
    // written.
    QImage img(r.size().isEmpty() ? QSize(1, 1) : r.size(), QImage::Format_RGB32);
    if (r.isEmpty())
        return img;
    // The 32-bit 8-8-8 format with red at bit 16 is copied byte by byte; other formats go through
    // PixelAt and ToRgb for each pixel.
    bool direct = bpp == 4 && pf.redShift == 16 && pf.greenShift == 8 && pf.blueShift == 0
        && pf.redMax == 255 && pf.greenMax == 255 && pf.blueMax == 255;
    for (int j = 0; j < r.height(); ++j) {
        uint32_t* out = reinterpret_cast<uint32_t*>(img.scanLine(j));
        if (direct) {
            const uint8_t* p = bits.data() + size_t(r.y() + j) * size_t(rowBytes) + size_t(r.x()) * 4;
            for (int i = 0; i < r.width(); ++i, p += 4)
                out[i] = 0xFF000000u | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        } else {
            for (int i = 0; i < r.width(); ++i)
                out[i] = 0xFF000000u | ToRgb(PixelAt(r.x() + i, r.y() + j));
        }
    }
    return img;
}
