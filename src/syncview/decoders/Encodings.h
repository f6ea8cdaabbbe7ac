#pragma once
// The rectangle decoders beyond Raw and CopyRect, one family per source file.
// Each reads its whole payload (so the connection stays in step even for a
// rectangle it does not draw), checks every length before it writes, draws
// only rectangles that lie wholly inside the framebuffer, and reports what it
// changed.

#include "syncview/decoders/Decoder.h"
#include "syncview/decoders/Inflater.h"
#include "syncview/decoders/PixelWriter.h"
#include "syncview/rfb/EncodingList.h"
#include "syncview/rdr/ZlibInStream.h"

#include <cstdint>
#include <memory>
#include <string>

// Receives what the cursor encodings carry.
class CursorSink {
public:
    virtual ~CursorSink() = default;
    // rgb holds w x h colours 0xRRGGBB; mask has h rows of (w + 7) / 8 bytes,
    // most significant bit first.
    virtual void SetShape(int hotX, int hotY, int w, int h, const uint32_t* rgb, const uint8_t* mask) = 0;
    virtual void MoveTo(int x, int y) = 0;
};

// Wavelet levels for ZYWRLE from the JPEG quality option (the server picks
// its level from the same value).
int ZywrleLevel(bool qualitySent, int quality);

// Text of the status window for the last encoding used; empty for numbers
// that have no label.
std::string EncodingLabel(uint32_t encoding, bool cacheOn);

// Encodings whose rectangles are first copied into the cache bitmap when
// the cache option is on.
bool SavesToCache(uint32_t encoding);

// A second encoding number served by a decoder registered under another one
// (ZRLE and ZYWRLE share a stream, so do the zlib formats). The owner's own
// entry resets it.
class DecoderAlias : public Decoder {
public:
    explicit DecoderAlias(Decoder& target) : target(target) {}
    void Decode(const RectHeader& rect, DecodeContext& ctx) override { target.Decode(rect, ctx); }

private:
    Decoder& target;
};

// RRE (2) and CoRRE (4).
class RreDecoder : public Decoder {
public:
    explicit RreDecoder(bool compact) : compact(compact) {}
    void Decode(const RectHeader& rect, DecodeContext& ctx) override;

private:
    bool compact;
    ScratchBuffer subrects;
};

// One Hextile tile body after its flag byte (background, foreground and
// subrectangles) into a tile buffer of tw x th pixels. bg and fg carry over
// from tile to tile.
void DecodeHextileBody(rdr::InStream& in, int flags, const PixelWriter& pw, uint8_t* tile, int tw, int th,
                       uint32_t& bg, uint32_t& fg);

class HextileDecoder : public Decoder {
public:
    void Decode(const RectHeader& rect, DecodeContext& ctx) override;
};

// ZlibHex (8): Hextile tiles that may come zlib-compressed, on two streams.
class ZlibHexDecoder : public Decoder {
public:
    void Decode(const RectHeader& rect, DecodeContext& ctx) override;
    void Reset() override;

private:
    Inflater rawStream, tileStream;
};

// Zlib (6), the masked forms 0xFFFF0002-0xFFFF0004, solid 0xFFFF0005, the
// queued rectangles 0xFFFF0008/0xFFFF0009 and the cached rectangle list
// 0xFFFF0007: one shared inflate stream.
class ZlibDecoder : public Decoder {
public:
    void Decode(const RectHeader& rect, DecodeContext& ctx) override;
    void Reset() override;

private:
    void DecodePlain(const RectHeader& rect, DecodeContext& ctx);
    void DecodeMasked(const RectHeader& rect, DecodeContext& ctx);
    void DecodeQueued(const RectHeader& rect, DecodeContext& ctx);
    void DecodeCacheList(const RectHeader& rect, DecodeContext& ctx);

    Inflater stream;
    ScratchBuffer out, net;
};

// Tight (7): four streams, fill, JPEG and basic compression with filters.
class JpegReader;
class TightDecoder : public Decoder {
public:
    TightDecoder();
    ~TightDecoder() override;
    void Decode(const RectHeader& rect, DecodeContext& ctx) override;
    void Reset() override;

private:
    void DecodeBasic(const RectHeader& rect, DecodeContext& ctx, int comp);
    Inflater streams[4];
    std::unique_ptr<JpegReader> jpeg;
    ScratchBuffer raw, pixels, net, gradientRow;
};

// Luma (9): LZO1X-compressed raw pixels.
class LumaDecoder : public Decoder {
public:
    void Decode(const RectHeader& rect, DecodeContext& ctx) override;

private:
    ScratchBuffer net, out;
};

// LZO1X decompression with its output length checked; false on any error.
bool LzoDecompress(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen, size_t* produced);
// The most a correct LZO1X block for n bytes of output can take.
inline size_t LzoBound(size_t n) { return n + n / 16 + 64 + 3; }

// Luma2 (10): a JPEG image of the rectangle.
class Luma2Decoder : public Decoder {
public:
    Luma2Decoder();
    ~Luma2Decoder() override;
    void Decode(const RectHeader& rect, DecodeContext& ctx) override;

private:
    std::unique_ptr<JpegReader> jpeg;
    ScratchBuffer net, out;
};

// ZRLE (16) and ZYWRLE (17): 64 x 64 tiles read through one zlib stream.
// The stream is shared by ZRLE and ZYWRLE rectangles of one connection, so
// one decoder serves both numbers. With wavelet levels on, a ZYWRLE tile of
// sub-encoding 0 carries a nested tile of coefficients; all other tiles are
// picture pixels as in ZRLE.
class ZrleDecoder : public Decoder {
public:
    void Decode(const RectHeader& rect, DecodeContext& ctx) override;
    void Reset() override { zis.reset(); }

    // Buffers kept from rectangle to rectangle.
    struct TileState {
        ScratchBuffer scratch;   // a raw tile's pixels
        ScratchBuffer payload;   // a rectangle's compressed bytes
    };

private:
    rdr::ZlibInStream zis;
    TileState state;
};

// ZYWRLE's inverse transform of one decoded tile in place (w x h pixels of
// bpp bytes, rows packed). is555 selects the 5-5-5 reading of 16-bit pixels.
void ZywrleSynthesize(uint8_t* tile, int w, int h, int bpp, bool is555, int level);
// The same with the result written to dst (rows dstStride bytes apart, for
// instance the framebuffer) instead; the tile is left as decoded.
void ZywrleSynthesize(const uint8_t* tile, int w, int h, int bpp, bool is555, int level, uint8_t* dst,
                      size_t dstStride);

// Cursor shapes (0xFFFFFF10, 0xFFFFFF11) and pointer position (0xFFFFFF18).
class CursorDecoder : public Decoder {
public:
    void Decode(const RectHeader& rect, DecodeContext& ctx) override;

private:
    ScratchBuffer data;
    std::vector<uint32_t> rgb;
};

// The cache option's second buffer: same size and format as the framebuffer.
class CacheBitmap {
public:
    // Copies the framebuffer's pixels of the rectangle in (before a
    // rectangle of SavesToCache encodings is decoded). Caller holds the lock.
    void Save(Framebuffer& fb, int x, int y, int w, int h);
    // Exchanges the rectangle's pixels with the framebuffer; false when it
    // lies outside. Caller holds the lock.
    bool Swap(Framebuffer& fb, int x, int y, int w, int h);
    // Drops the content (the framebuffer was resized).
    void Clear() { bits.clear(); width = height = 0; }

private:
    void Fit(const Framebuffer& fb);
    std::vector<uint8_t> bits;
    int width = 0, height = 0, bpp = 0, stride = 0;
};

// 0xFFFF0000: exchange a rectangle with the cache bitmap.
class CacheSwapDecoder : public Decoder {
public:
    void Decode(const RectHeader& rect, DecodeContext& ctx) override;
};
