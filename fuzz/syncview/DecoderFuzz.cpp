/*
 * Builds a framebuffer from the first four input bytes (format, width, height, ZYWRLE level), then
 * reads the rest as a stream of rectangle headers and payloads, sending each one to a decoder
 * picked by the family's selector byte. All decoders share one DecodeContext that holds the
 * stream, framebuffer, damage sink, soft cursor and cache. Each rectangle is wrapped in cursor
 * BeginRect/EndRect. An rdr::Exception ends the run quietly, while NullDamage traps on any damage
 * outside the framebuffer.
 */
#include "DecoderFuzz.h"

#include "syncview/decoders/Encodings.h"
#include "syncview/decoders/SoftCursor.h"
#include "syncview/log/VNCLog.h"
#include "syncview/rdr/MemInStream.h"

#include <QMutexLocker>
#include <iterator>

const FuzzFamilyName kFuzzFamilies[7] = {
    {FuzzFamily::Rre, "rre"}, {FuzzFamily::Hextile, "hextile"}, {FuzzFamily::Zlib, "zlib"},
    {FuzzFamily::Tight, "tight"}, {FuzzFamily::Zrle, "zrle"}, {FuzzFamily::Luma, "luma"},
    {FuzzFamily::Cursor, "cursor"},
};

namespace {

// Maps any byte to one of ten little-endian true-colour formats by taking it modulo the table
// size. For example, 13 % 10 = 3 selects the 16-bit entry with maxima 31, 63, 31 and shifts 11, 5,
// 0.
rfb::PixelFormat Format(uint8_t i)
{
    struct F { uint8_t bits, depth; uint16_t rm, gm, bm; uint8_t rs, gs, bs; };
    static const F table[] = {
        {32, 24, 255, 255, 255, 16, 8, 0}, {32, 24, 255, 255, 255, 0, 8, 16}, {32, 24, 255, 255, 255, 24, 16, 8},
        {16, 16, 31, 63, 31, 11, 5, 0},    {16, 15, 31, 31, 31, 10, 5, 0},    {8, 8, 7, 7, 3, 0, 3, 6},
        {8, 6, 3, 3, 3, 4, 2, 0},          {8, 3, 1, 1, 1, 2, 1, 0},          {16, 16, 63, 31, 31, 0, 6, 11},
        {32, 30, 1023, 1023, 1023, 20, 10, 0},
    };
    const F& f = table[i % std::size(table)];
    rfb::PixelFormat pf;
    pf.bitsPerPixel = f.bits; pf.depth = f.depth; pf.bigEndian = 0; pf.trueColour = 1;
    pf.redMax = f.rm; pf.greenMax = f.gm; pf.blueMax = f.bm;
    pf.redShift = f.rs; pf.greenShift = f.gs; pf.blueShift = f.bs;
    return pf;
}

class NullDamage : public DamageSink {
public:
    // The sums are widened to int64_t, so a large x + w cannot overflow int and slip past the
    // bounds check.
    void Damaged(int x, int y, int w, int h) override
    {
        // Damage outside the framebuffer would make the window paint garbage.
        if (x < 0 || y < 0 || w < 0 || h < 0 || int64_t(x) + w > fbW || int64_t(y) + h > fbH)
            __builtin_trap();
    }
    // Must be set from the framebuffer before decoding: with the zero defaults, any damage of
    // nonzero size at x >= 0 traps.
    int fbW = 0, fbH = 0;
};

} // namespace

// The selector is reduced modulo the family's list, so every byte maps to a valid encoding. For
// example, Zlib with selector 10 gives 10 % 9 = 1, which is ZlibXor. Tight ignores the selector,
// and the final return 0 is reached only for a value outside the enum.
uint32_t FuzzEncoding(FuzzFamily family, uint8_t s)
{
    static const uint32_t rre[] = {enc::RRE, enc::CoRRE};
    static const uint32_t hextile[] = {enc::Hextile, enc::ZlibHex};
    static const uint32_t zlib[] = {enc::Zlib, enc::ZlibXor, enc::ZlibMono, enc::ZlibMulti, enc::Solid,
                                    enc::CacheList, enc::QueuedZlib, enc::QueuedLuma, enc::CacheSwap};
    static const uint32_t tight[] = {enc::Tight};
    static const uint32_t zrle[] = {enc::ZRLE, enc::ZYWRLE};
    static const uint32_t luma[] = {enc::Luma, enc::Luma2};
    static const uint32_t cursor[] = {enc::XCursor, enc::RichCursor, enc::PointerPos, enc::CacheSwap};
    switch (family) {
    case FuzzFamily::Rre: return rre[s % std::size(rre)];
    case FuzzFamily::Hextile: return hextile[s % std::size(hextile)];
    case FuzzFamily::Zlib: return zlib[s % std::size(zlib)];
    case FuzzFamily::Tight: return tight[0];
    case FuzzFamily::Zrle: return zrle[s % std::size(zrle)];
    case FuzzFamily::Luma: return luma[s % std::size(luma)];
    case FuzzFamily::Cursor: return cursor[s % std::size(cursor)];
    }
    return 0;
}

void FuzzDecoders(FuzzFamily family, const uint8_t* data, size_t size)
{
    // Bytes 0 to 3 are read unconditionally below, so shorter inputs are dropped.
    if (size < 4)
        return;
    vnclog.SetMode(0);   // the decoders' messages would drown the run
    Framebuffer fb;
    // Width and height each fall in 1..96; a byte of 39 gives 40 pixels.
    fb.Create(1 + data[1] % 96, 1 + data[2] % 96, Format(data[0]));
    const int level = data[3] % 4;
    NullDamage damage;
    damage.fbW = fb.width();
    damage.fbH = fb.height();
    SoftCursor cursor(fb, damage);
    CacheBitmap cache;
    rdr::MemInStream in(data + 4, int(size - 4));

    // The decoders live for the whole input, so any state they keep is shared by all of its
    // rectangles.
    RreDecoder rre(false), corre(true);
    HextileDecoder hextile;
    ZlibHexDecoder zlibhex;
    ZlibDecoder zlib;
    TightDecoder tight;
    ZrleDecoder zrle;
    LumaDecoder luma;
    Luma2Decoder luma2;
    CursorDecoder cursorDecoder;
    CacheSwapDecoder swap;

    DecodeContext ctx{in, fb, damage};
    ctx.cursor = &cursor;
    ctx.cache = &cache;
    ctx.zywrleLevel = level;
    // Only rdr::Exception is caught here; any other exception, or a trap, leaves FuzzDecoders and
    // is reported by the fuzzer.
    try {
        // Every rectangle takes at least its 9 header bytes: bounded.
        while (in.getend() - in.getptr() >= 9) {
            RectHeader r;
            r.x = in.readU16();
            r.y = in.readU16();
            r.w = in.readU16();
            r.h = in.readU16();
            r.encoding = FuzzEncoding(family, in.readU8());
            Decoder* d = nullptr;
            switch (r.encoding) {
            case enc::RRE: d = &rre; break;
            case enc::CoRRE: d = &corre; break;
            case enc::Hextile: d = &hextile; break;
            case enc::ZlibHex: d = &zlibhex; break;
            case enc::Tight: d = &tight; break;
            case enc::ZRLE:
            case enc::ZYWRLE: d = &zrle; break;
            case enc::Luma: d = &luma; break;
            case enc::Luma2: d = &luma2; break;
            case enc::XCursor:
            case enc::RichCursor:
            case enc::PointerPos: d = &cursorDecoder; break;
            case enc::CacheSwap: d = &swap; break;
            // All remaining encodings from FuzzEncoding's lists reach ZlibDecoder: Zlib, ZlibXor,
            // ZlibMono, ZlibMulti, Solid, CacheList, QueuedZlib and QueuedLuma.
            default: d = &zlib;
            }
            // Encodings numbered below CacheSwap are treated as painting their own rectangle. The
            // rest, CacheSwap included, bracket the whole framebuffer instead.
            const bool area = r.encoding < enc::CacheSwap;
            // The old contents are saved only when the encoding asks for it and the rectangle lies
            // fully inside the framebuffer, under the bitmap lock.
            if (area && SavesToCache(r.encoding) && fb.Contains(r.x, r.y, r.w, r.h)) {
                QMutexLocker lock(&fb.bitmapLock);
                cache.Save(fb, r.x, r.y, r.w, r.h);
            }
            if (area)
                cursor.BeginRect(r.x, r.y, r.w, r.h);
            else
                cursor.BeginRect(0, 0, fb.width(), fb.height());
            // Keeps BeginRect and EndRect paired even when decoding throws; the rethrow then lets
            // the outer catch end the run.
            try {
                d->Decode(r, ctx);
            } catch (...) {
                cursor.EndRect();
                throw;
            }
            cursor.EndRect();
        }
    } catch (const rdr::Exception&) {
        // Malformed input closes the connection: the expected refusal.
    }
}
