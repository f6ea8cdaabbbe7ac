#pragma once
// The local copy of the server's screen: a plain pixel buffer in the
// negotiated format, rows padded to 4 bytes, guarded by the bitmap lock.

#include "syncview/rfb/rfbproto.h"

#include <QImage>
#include <QMutex>
#include <QRect>

#include <cstdint>
#include <vector>

class Framebuffer {
public:
    // The bitmap lock: decoders hold it while they write, painting while it reads.
    // Readers hold it through a const view.
    mutable QMutex bitmapLock;

    // Largest buffer accepted from a server: each side and the whole size.
    static constexpr int kMaxSide = 16384;
    static constexpr int64_t kMaxBytes = int64_t(1) << 30;   // exclusive
    // True when a buffer of this size and pixel size may be made.
    static bool SizeAllowed(int width, int height, int bytesPerPixel);

    // (Re)creates the buffer; every byte starts as 128. Caller holds the lock.
    // False (and an empty buffer) for a size beyond the bounds, a pixel
    // size other than 1, 2 or 4 bytes, or memory that cannot be had.
    bool Create(int width, int height, const rfb::PixelFormat& pf);

    int width() const { return w; }
    int height() const { return h; }
    int bytesPerPixel() const { return bpp; }
    int stride() const { return rowBytes; }
    const rfb::PixelFormat& format() const { return pf; }
    uint8_t* data() { return bits.data(); }
    const uint8_t* data() const { return bits.data(); }
    uint8_t* pixelAddress(int x, int y) { return bits.data() + size_t(y) * size_t(rowBytes) + size_t(x) * size_t(bpp); }
    const uint8_t* pixelAddress(int x, int y) const
    {
        return bits.data() + size_t(y) * size_t(rowBytes) + size_t(x) * size_t(bpp);
    }
    bool valid() const { return w > 0 && h > 0; }

    // True when the rectangle lies wholly inside the buffer (no overflow).
    bool Contains(int x, int y, int rw, int rh) const;

    // Copies one row of wire pixels (already in the buffer's format) in.
    void PutRow(int x, int y, int count, const uint8_t* pixels);
    void FillRect(int x, int y, int rw, int rh, uint32_t pixel);
    // Overlap-safe copy inside the buffer; false when either side is outside.
    bool CopyRect(int srcX, int srcY, int x, int y, int rw, int rh);

    uint32_t PixelAt(int x, int y) const;
    // Screen colour (0xRRGGBB) of a pixel value in the buffer's format.
    uint32_t ToRgb(uint32_t pixel) const;

    // Converts the given area to a 32-bit image for painting.
    QImage ToImage(const QRect& area) const;

private:
    int w = 0, h = 0, bpp = 4, rowBytes = 0;
    rfb::PixelFormat pf;
    std::vector<uint8_t> bits;
};
