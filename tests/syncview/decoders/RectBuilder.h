/*
 * Builds the payload bytes a server would send for a rectangle in each encoding, from a picture
 * held as pixel values of one rfb::PixelFormat. The Format helpers give the formats and Image
 * holds the pixels. The encoders walk the picture by rows or by tiles and write through Buf, whose
 * integers go out big-endian but whose pixels go out little-endian. A Deflater keeps one zlib
 * stream across calls, so its outputs must reach a decoder in the order they were made; Lzo and
 * Jpeg wrap their libraries one call at a time. TextLike and PhotoLike make the same pictures on
 * every run from fixed seeds.
 */
#pragma once
// Byte builders for rectangle payloads, standing in for a server: small
// encoders of every encoding the decoders read. Used by the byte-level
// tests, the decode benchmarks and the fuzz seed generator.

#include "syncview/decoders/Encodings.h"
#include "syncview/decoders/Framebuffer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <lzo/lzo1x.h>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>
#include <zlib.h>

namespace rb {

using Bytes = std::vector<uint8_t>;

inline rfb::PixelFormat Format32()
{
    return rfb::PixelFormat{};   // 32 bpp, depth 24, r16 g8 b0
}
// Red in the low byte: the other common 32-bit layout.
inline rfb::PixelFormat Format32Bgr()
{
    // Same as Format32 except for the shifts, so red sits in bits 0–7 and blue in bits 16–23.
    rfb::PixelFormat pf;
    pf.redShift = 0; pf.greenShift = 8; pf.blueShift = 16;
    return pf;
}
// 5-6-5, with red in the top five bits of a 16-bit pixel.
inline rfb::PixelFormat Format16()
{
    rfb::PixelFormat pf;
    pf.bitsPerPixel = 16; pf.depth = 16;
    pf.redMax = 31; pf.greenMax = 63; pf.blueMax = 31;
    pf.redShift = 11; pf.greenShift = 5; pf.blueShift = 0;
    return pf;
}
// 5-5-5: green is narrowed to five bits and red moved down to bit 10, which leaves the top bit
// unused.
inline rfb::PixelFormat Format555()
{
    rfb::PixelFormat pf = Format16();
    pf.depth = 15; pf.greenMax = 31; pf.redShift = 10;
    return pf;
}
// The 256-colour mode of the options (3-3-2 true colour).
inline rfb::PixelFormat Format8()
{
    // Red takes bits 0–2, green bits 3–5 and blue bits 6–7.
    rfb::PixelFormat pf;
    pf.bitsPerPixel = 8; pf.depth = 8;
    pf.redMax = 7; pf.greenMax = 7; pf.blueMax = 3;
    pf.redShift = 0; pf.greenShift = 3; pf.blueShift = 6;
    return pf;
}
// Gives bytes per pixel; any bit count other than 8 or 16 counts as 4 bytes.
inline int Bpp(const rfb::PixelFormat& pf) { return pf.bitsPerPixel == 8 ? 1 : pf.bitsPerPixel == 16 ? 2 : 4; }

// Appends to b. u16 and u32 write the high byte first, so u32(0x01020304) gives 01 02 03 04, while
// pix writes the low byte first.
class Buf {
public:
    Buf& u8(unsigned v) { b.push_back(uint8_t(v)); return *this; }
    Buf& u16(unsigned v) { u8(v >> 8); return u8(v); }
    Buf& u32(uint32_t v) { u16(v >> 16); return u16(v & 0xFFFF); }
    // A pixel little-endian in bpp bytes.
    Buf& pix(uint32_t v, int bpp)
    {
        for (int i = 0; i < bpp; ++i)
            u8((v >> (8 * i)) & 0xFF);
        return *this;
    }
    Buf& bytes(const Bytes& d) { b.insert(b.end(), d.begin(), d.end()); return *this; }
    Buf& bytes(const uint8_t* d, size_t n) { b.insert(b.end(), d, d + n); return *this; }
    // Tight's compact length.
    Buf& compact(uint32_t n)
    {
        // Seven bits per byte, low bits first, with the top bit set when another byte follows: 200
        // gives C8 01. The third byte takes n >> 14 whole, cut to eight bits by u8, so only
        // lengths below 2^22 come out exact.
        u8((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
        if (n > 0x7F) {
            u8(((n >> 7) & 0x7F) | (n > 0x3FFF ? 0x80 : 0));
            if (n > 0x3FFF)
                u8(n >> 14);
        }
        return *this;
    }
    Bytes b;
};

// A persistent deflate stream, flushed per rectangle as servers do.
class Deflater {
public:
    explicit Deflater(int level = 6)
    {
        // Zeroing the stream leaves zalloc, zfree and opaque null, so zlib uses its default
        // allocator.
        zs = z_stream{};
        deflateInit(&zs, level);
    }
    ~Deflater() { deflateEnd(&zs); }
    // Not copyable: a copy would share zlib's internal state and end it twice.
    Deflater(const Deflater&) = delete;
    Bytes operator()(const Bytes& in) { return Compress(in.data(), in.size()); }
    Bytes Compress(const uint8_t* in, size_t n)
    {
        Bytes out(deflateBound(&zs, uLong(n)) + 64);
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = uInt(n);
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        while (true) {
            // Z_SYNC_FLUSH ends each call's output on a byte boundary, so a decoder can consume
            // the whole rectangle while the dictionary carries over to the next call.
            deflate(&zs, Z_SYNC_FLUSH);
            // If the output space ran out, deflate may have more to write. The loop then doubles
            // the buffer, resumes after the bytes already written and calls deflate again.
            if (zs.avail_out > 0)
                break;
            size_t used = out.size();
            out.resize(out.size() * 2);
            zs.next_out = out.data() + used;
            zs.avail_out = uInt(out.size() - used);
        }
        out.resize(size_t(zs.next_out - out.data()));
        return out;
    }

private:
    z_stream zs;
};

inline Bytes Lzo(const Bytes& in)
{
    // lzo_init runs once per process, on the first call.
    static bool ready = lzo_init() == LZO_E_OK;
    (void)ready;
    std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
    // Allows in + in/16 + 64 + 3 bytes of output, LZO1X's worst-case growth. outLen carries the
    // capacity in and the compressed length out.
    Bytes out(in.size() + in.size() / 16 + 64 + 3);
    lzo_uint outLen = out.size();
    lzo1x_1_compress(in.data(), in.size(), out.data(), &outLen, work.data());
    out.resize(outLen);
    return out;
}

// rgb: w*h*3 bytes (r, g, b).
inline Bytes Jpeg(const uint8_t* rgb, int w, int h, int quality)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long memLen = 0;
    // The library allocates mem for the output. The bytes are copied into out, and mem is then
    // released with free.
    jpeg_mem_dest(&c, &mem, &memLen);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    // TRUE keeps the quantisation tables to baseline values.
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // Rows are fed one at a time from the packed RGB input, w * 3 bytes apart.
        JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t(c.next_scanline) * size_t(w) * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(mem, mem + memLen);
    free(mem);
    jpeg_destroy_compress(&c);
    return out;
}

// A picture as pixel values of one format, row-major.
struct Image {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    Image() = default;
    Image(int w, int h, uint32_t fill = 0) : w(w), h(h), px(size_t(w) * size_t(h), fill) {}
    uint32_t& at(int x, int y) { return px[size_t(y) * size_t(w) + size_t(x)]; }
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
    // Callers keep the rectangle inside the image, because at() checks no ranges.
    void fill(int x, int y, int fw, int fh, uint32_t v)
    {
        for (int j = y; j < y + fh; ++j)
            for (int i = x; i < x + fw; ++i)
                at(i, j) = v;
    }
    // Copies the cw×ch window whose top-left corner is (x, y); the window must lie inside the
    // source.
    Image crop(int x, int y, int cw, int ch) const
    {
        Image c(cw, ch);
        for (int j = 0; j < ch; ++j)
            for (int i = 0; i < cw; ++i)
                c.at(i, j) = at(x + i, y + j);
        return c;
    }
};

// Writes row-major pixels, each little-endian in bpp bytes, as Raw and raw tiles carry them.
inline Bytes RawPixels(const Image& img, int bpp)
{
    Buf b;
    for (uint32_t v : img.px)
        b.pix(v, bpp);
    return b.b;
}

// Red, green, blue bytes of each pixel (for the JPEG and Tight encoders).
inline Bytes RgbBytes(const Image& img, const rfb::PixelFormat& pf)
{
    // A 1×1 framebuffer in pf serves only for ToRgb. Its result is read as red in bits 16–23,
    // green in 8–15 and blue in 0–7.
    Framebuffer probe;
    probe.Create(1, 1, pf);
    Bytes out;
    out.reserve(img.px.size() * 3);
    for (uint32_t v : img.px) {
        uint32_t c = probe.ToRgb(v);
        out.push_back(uint8_t(c >> 16));
        out.push_back(uint8_t(c >> 8));
        out.push_back(uint8_t(c));
    }
    return out;
}

// Returns the most frequent pixel value. On a tie, the value that reached the top count first
// wins, since only a strictly larger count replaces it: A B B A gives B. An empty image gives 0.
inline uint32_t Dominant(const Image& img)
{
    std::map<uint32_t, int> n;
    uint32_t best = img.px.empty() ? 0 : img.px[0];
    int bestN = 0;
    for (uint32_t v : img.px) {
        int c = ++n[v];
        if (c > bestN) {
            bestN = c;
            best = v;
        }
    }
    return best;
}

// RRE or CoRRE: the dominant colour as background, runs of equal pixels of
// each row as subrectangles.
inline Bytes EncodeRre(const Image& img, int bpp, bool compact)
{
    // Each subrectangle is one row tall and covers a run of equal pixels that differ from the
    // background: colour first, then x, y, width and height. compact writes these as single bytes,
    // so the image must fit 255×255; otherwise they are 16-bit. The row [bg, R, R, bg] at y 4
    // gives R, 1, 4, 2, 1.
    uint32_t bg = Dominant(img);
    Buf subs;
    uint32_t count = 0;
    for (int y = 0; y < img.h; ++y) {
        for (int x = 0; x < img.w;) {
            uint32_t v = img.at(x, y);
            int e = x + 1;
            while (e < img.w && img.at(e, y) == v)
                ++e;
            if (v != bg) {
                subs.pix(v, bpp);
                if (compact)
                    subs.u8(x).u8(y).u8(e - x).u8(1);
                else
                    subs.u16(x).u16(y).u16(e - x).u16(1);
                ++count;
            }
            x = e;
        }
    }
    Buf b;
    // The header is the 32-bit subrectangle count followed by the background pixel.
    b.u32(count).pix(bg, bpp).bytes(subs.b);
    return b.b;
}

// Hextile: solid tiles as a background, two-colour tiles as foreground runs,
// few-colour tiles as coloured runs, the rest raw.
inline Bytes EncodeHextile(const Image& img, int bpp)
{
    Buf b;
    bool haveBg = false;
    uint32_t lastBg = 0;
    for (int ty = 0; ty < img.h; ty += 16) {
        for (int tx = 0; tx < img.w; tx += 16) {
            // Tiles are 16×16, narrower or shorter at the right and bottom edges.
            int tw = std::min(16, img.w - tx), th = std::min(16, img.h - ty);
            Image t = img.crop(tx, ty, tw, th);
            uint32_t bg = Dominant(t);
            std::vector<std::array<int, 4>> runs;
            std::vector<uint32_t> colours;
            for (int y = 0; y < th; ++y)
                for (int x = 0; x < tw;) {
                    uint32_t v = t.at(x, y);
                    int e = x + 1;
                    while (e < tw && t.at(e, y) == v)
                        ++e;
                    if (v != bg) {
                        runs.push_back({x, y, e - x, 1});
                        colours.push_back(v);
                    }
                    x = e;
                }
            bool mono = true;
            for (uint32_t c : colours)
                mono = mono && c == colours[0];
            size_t coloured = runs.size() * size_t(bpp + 2);
            // A byte cannot count more than 255 runs, and runs that cost more than raw pixels are
            // not used. Such tiles go out raw (flag 1).
            if (runs.size() > 255 || coloured > size_t(tw * th * bpp)) {
                b.u8(1).bytes(RawPixels(t, bpp));
                // After a raw tile, the next tile always states its background again.
                haveBg = false;
                continue;
            }
            int flags = 0;
            Buf body;
            // Flag 2 sends a background only when it differs from the previous tile's, so an
            // unchanged background carries over.
            if (!haveBg || bg != lastBg) {
                flags |= 2;
                body.pix(bg, bpp);
            }
            // Flag 8 marks subrectangles. With one colour they share a foreground pixel (flag 4);
            // otherwise each carries its own colour (flag 16).
            if (!runs.empty()) {
                flags |= 8;
                if (mono) {
                    flags |= 4;
                    body.pix(colours[0], bpp);
                } else {
                    flags |= 16;
                }
                body.u8(unsigned(runs.size()));
                for (size_t i = 0; i < runs.size(); ++i) {
                    if (!mono)
                        body.pix(colours[i], bpp);
                    // The nibbles of the first byte hold x and y, those of the second w-1 and h-1:
                    // a 3-wide run at (5, 2) gives 52 20.
                    body.u8((runs[i][0] << 4) | runs[i][1]).u8(((runs[i][2] - 1) << 4) | (runs[i][3] - 1));
                }
            }
            b.u8(flags).bytes(body.b);
            haveBg = true;
            lastBg = bg;
        }
    }
    return b.b;
}

// ZRLE tiles before compression: solid, palette RLE for few colours, raw
// otherwise. cbytes is the compressed pixel size (3 for 32-bit 8-8-8).
// Tiles for which `nested` says so (tile origin given) go out as ZYWRLE
// sends wavelet coefficients: a sub-encoding 0, then the tile itself.
inline Bytes ZrleTiles(const Image& img, int bpp, int cbytes, const std::function<bool(int, int)>& nested = {})
{
    Buf b;
    // With cbytes 3, each pixel is written as its low three bytes; otherwise as a full bpp-byte
    // pixel.
    auto cpix = [&](uint32_t v) { b.pix(v, cbytes == 3 ? 3 : bpp); };
    for (int ty = 0; ty < img.h; ty += 64) {
        for (int tx = 0; tx < img.w; tx += 64) {
            // Tiles are 64×64, smaller at the right and bottom edges.
            int tw = std::min(64, img.w - tx), th = std::min(64, img.h - ty);
            Image t = img.crop(tx, ty, tw, th);
            // A 0 byte goes ahead of the tile when nested accepts its origin.
            if (nested && nested(tx, ty))
                b.u8(0);
            std::map<uint32_t, int> pal;
            // The palette stops growing at 128 entries, enough to tell that a tile has more than
            // 127 colours. Indexes follow the order of first appearance.
            for (uint32_t v : t.px)
                if (pal.size() <= 127)
                    pal.emplace(v, int(pal.size()));
            // Sub-encoding 1 is a solid tile, 128 + n is a palette of n colours with runs, and 0
            // is raw pixels.
            if (pal.size() == 1) {
                b.u8(1);
                cpix(t.px[0]);
            } else if (pal.size() <= 127) {
                b.u8(128 + unsigned(pal.size()));
                std::vector<uint32_t> order(pal.size());
                for (auto& [v, i] : pal)
                    order[size_t(i)] = v;
                for (uint32_t v : order)
                    cpix(v);
                // Runs go through the tile in row-major order and may cross the end of a row.
                for (size_t i = 0; i < t.px.size();) {
                    size_t e = i + 1;
                    while (e < t.px.size() && t.px[e] == t.px[i])
                        ++e;
                    int idx = pal[t.px[i]];
                    size_t run = e - i;
                    if (run == 1) {
                        b.u8(idx);
                    } else {
                        b.u8(idx | 128);
                        // The run length minus one goes out as 255s and then the remainder: a run
                        // of 300 writes 255 44, and a run of 256 writes 255 0.
                        size_t left = run - 1;
                        while (left >= 255) {
                            b.u8(255);
                            left -= 255;
                        }
                        b.u8(unsigned(left));
                    }
                    i = e;
                }
            } else {
                b.u8(0);
                for (uint32_t v : t.px)
                    cpix(v);
            }
        }
    }
    return b.b;
}

// Test pictures, in the pixel values of a format.
inline uint32_t PixelOf(const rfb::PixelFormat& pf, unsigned r, unsigned g, unsigned b)
{
    // Scales each 0–255 channel to its maximum with rounding. 128 with a maximum of 31 gives (3968
    // + 127) / 255 = 16, and 255 gives 31.
    return (((r * pf.redMax + 127) / 255) << pf.redShift) | (((g * pf.greenMax + 127) / 255) << pf.greenShift)
        | (((b * pf.blueMax + 127) / 255) << pf.blueShift);
}

// Black glyph-like strokes on white, a coloured title bar: like a terminal
// or a document.
inline Image TextLike(int w, int h, const rfb::PixelFormat& pf)
{
    // The title bar covers the top 24 rows, or the whole image when it is shorter.
    Image img(w, h, PixelOf(pf, 255, 255, 255));
    img.fill(0, 0, w, std::min(h, 24), PixelOf(pf, 40, 80, 160));
    uint32_t ink = PixelOf(pf, 0, 0, 0);
    uint32_t seed = 12345;
    // A fixed-seed linear congruential generator draws the same picture on every run. Text lines
    // start every 18 rows and cells every 8 columns; about one cell in seven stays blank, and each
    // other cell gets four short horizontal strokes.
    for (int line = 32; line + 12 < h; line += 18) {
        for (int x = 8; x + 8 < w; x += 8) {
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) % 7 == 0)
                continue;   // a space
            for (int s = 0; s < 4; ++s) {
                seed = seed * 1103515245u + 12345u;
                // Strokes start within 6 columns and 10 rows of the cell corner and are 1 to 4
                // pixels long. The loop limits keep gy below h, and k stops at the right edge.
                int gx = x + int((seed >> 16) % 6), gy = line + int((seed >> 8) % 10);
                int len = 1 + int((seed >> 4) % 4);
                for (int k = 0; k < len && gx + k < w; ++k)
                    img.at(gx + k, gy) = ink;
            }
        }
    }
    return img;
}

// Smooth gradients with fine noise: like a photograph.
inline Image PhotoLike(int w, int h, const rfb::PixelFormat& pf)
{
    Image img(w, h);
    uint32_t seed = 777;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            // Noise of -4 to +4 goes on every channel. Red rises with x and green with y, while
            // blue runs from 78 to 177 along diagonals that repeat every 97 pixels.
            int n = int((seed >> 16) % 9) - 4;
            // max(1, …) keeps a one-pixel-wide or one-pixel-tall image from dividing by zero.
            int r = std::clamp((x * 255) / std::max(1, w - 1) + n, 0, 255);
            int g = std::clamp((y * 255) / std::max(1, h - 1) + n, 0, 255);
            int b = std::clamp(128 + int(100 * ((x + y) % 97) / 97) - 50 + n, 0, 255);
            img.at(x, y) = PixelOf(pf, unsigned(r), unsigned(g), unsigned(b));
        }
    return img;
}

} // namespace rb
