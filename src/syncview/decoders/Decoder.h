#pragma once
// One rectangle encoding: reads the rectangle's payload from the stream and
// draws it into the framebuffer. Decoders run on the session's network thread,
// take the framebuffer's bitmap lock only while they write, and report what
// they changed through the damage sink. A malformed payload throws
// (rdr::Exception or a subclass); nothing outside the framebuffer is touched.

#include "syncview/decoders/Framebuffer.h"
#include "syncview/rdr/InStream.h"

#include <cstdint>

struct RectHeader {
    int x = 0, y = 0, w = 0, h = 0;
    uint32_t encoding = 0;
};

class DamageSink {
public:
    virtual ~DamageSink() = default;
    virtual void Damaged(int x, int y, int w, int h) = 0;
};

// Everything a decoder may use for one rectangle. Fields are added here as
// encodings need them; the session fills the struct.
class CursorSink;
class CacheBitmap;

struct DecodeContext {
    rdr::InStream& in;
    Framebuffer& fb;
    DamageSink& damage;
    // The pixel format the server sends in (what the viewer asked for) and
    // its size on the wire.
    rfb::PixelFormat format{};
    int bytesPerPixel = 4;
    // Receives cursor shapes and pointer positions; null drops them.
    CursorSink* cursor = nullptr;
    // The cache option's second buffer; null when the option is off.
    CacheBitmap* cache = nullptr;
    // Wavelet levels of ZYWRLE rectangles (ZywrleLevel() of the options).
    int zywrleLevel = 1;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    virtual void Decode(const RectHeader& rect, DecodeContext& ctx) = 0;
    // A new connection (or reconnect) starts: drop compression streams and
    // caches that belonged to the old one.
    virtual void Reset() {}
};
