#pragma once
// The one place that knows pixel formats: how many bytes a pixel takes in the
// framebuffer and on the wire, how its colour components are packed, and how
// rectangles of pixels get into the framebuffer. Pixels are little-endian in
// the buffer and on the wire (the viewer always asks for that); 24-bit
// formats are held and sent as 32-bit pixels.

#include "syncview/decoders/Framebuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

class PixelWriter {
public:
    explicit PixelWriter(const Framebuffer& fb);

    int bpp() const { return bytes; }

    uint32_t Load(const uint8_t* p) const
    {
        switch (bytes) {
        case 1: return p[0];
        case 2: return uint32_t(p[0] | (p[1] << 8));
        default: {
            uint32_t v;
            memcpy(&v, p, 4);
            return v;
        }
        }
    }
    void Store(uint8_t* p, uint32_t v) const
    {
        switch (bytes) {
        case 1: p[0] = uint8_t(v); break;
        case 2: p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); break;
        default: memcpy(p, &v, 4);
        }
    }

    // 8-bit components to a pixel value and back.
    uint32_t FromRgb(unsigned r, unsigned g, unsigned b) const
    {
        return (((r * rMax + 127) / 255) << rShift) | (((g * gMax + 127) / 255) << gShift)
            | (((b * bMax + 127) / 255) << bShift);
    }
    void ToRgb(uint32_t pix, uint8_t& r, uint8_t& g, uint8_t& b) const
    {
        r = Scale(pix >> rShift, rMax);
        g = Scale(pix >> gShift, gMax);
        b = Scale(pix >> bShift, bMax);
    }
    // Components at the format's own precision (for Tight's gradient filter).
    uint32_t Component(uint32_t pix, int c) const { return (pix >> shift[c]) & max[c]; }
    uint16_t ComponentMax(int c) const { return max[c]; }
    uint32_t FromComponents(const uint32_t* v) const
    {
        return (v[0] << shift[0]) | (v[1] << shift[1]) | (v[2] << shift[2]);
    }

    // A row of r,g,b byte triples converted into buffer pixels.
    void RgbRow(uint8_t* dst, const uint8_t* rgb, int count) const;

    // True colour with 8 bits per component in a 32-bit pixel: such formats
    // allow the 3-byte pixels of Tight (r, g, b bytes in that order).
    bool Rgb888() const { return bytes == 4 && depth == 24 && rMax == 255 && gMax == 255 && bMax == 255; }
    // ZRLE's compressed pixel: 3 bytes taken from the low (shift 0) or high
    // (shift 8) bytes of a 32-bit pixel, else the whole pixel.
    int CPixelBytes() const { return cpixelBytes; }
    int CPixelShift() const { return cpixelShift; }

    // Rectangle operations on a pixel buffer (the framebuffer or a scratch
    // buffer); the caller has checked the rectangle.
    void Fill(uint8_t* origin, size_t stride, int w, int h, uint32_t pixel) const;
    void Copy(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, int w, int h) const;

    // Framebuffer forms; the caller holds the bitmap lock and has checked
    // Contains().
    static void FillRect(Framebuffer& fb, int x, int y, int w, int h, uint32_t pixel);
    static void PutRect(Framebuffer& fb, int x, int y, int w, int h, const uint8_t* src, size_t srcStride);

private:
    static uint8_t Scale(uint32_t v, uint32_t m)
    {
        if (m == 0)
            return 0;
        if (m == 255)
            return uint8_t(v);
        return uint8_t(((v & m) * 255 + m / 2) / m);
    }

    int bytes = 4;
    int depth = 24;
    uint32_t rMax = 255, gMax = 255, bMax = 255;
    int rShift = 16, gShift = 8, bShift = 0;
    uint32_t max[3];
    int shift[3];
    int cpixelBytes = 4;
    int cpixelShift = 0;
};
