// Tight (7): fill, JPEG and basic compression with copy, palette and
// gradient filters on four zlib streams.

#include "syncview/decoders/Encodings.h"
#include "syncview/decoders/JpegReader.h"
#include "syncview/log/VNCLog.h"

#include <QMutexLocker>
#include <algorithm>

namespace {
// These are values of the control byte's top nibble. Values below kFill select basic compression:
// its low two bits pick the zlib stream and bit 4 says a filter byte follows.
enum { kFill = 8, kJpeg = 9 };
enum { kCopy = 0, kPalette = 1, kGradient = 2 };
// Data shorter than this comes uncompressed.
constexpr size_t kMinToCompress = 12;

// Tight's own pixel: r, g, b bytes for 8-bit-per-colour 32-bit formats,
// else a pixel of the negotiated format.
uint32_t TightPixel(const PixelWriter& pw, const uint8_t* p, int tpix)
{
    return tpix == 3 ? pw.FromRgb(p[0], p[1], p[2]) : pw.Load(p);
}
} // namespace

TightDecoder::TightDecoder() : jpeg(std::make_unique<JpegReader>()) {}
TightDecoder::~TightDecoder() = default;

void TightDecoder::Reset()
{
    for (Inflater& s : streams)
        s.Reset();
}

void TightDecoder::Decode(const RectHeader& r, DecodeContext& ctx)
{
    PixelWriter pw(ctx.fb);
    const int ctl = ctx.in.readU8();
    // Each of the low four control bits resets one stream before this rectangle. For example, ctl
    // 0x15 resets streams 0 and 2, and its nibble 1 means basic compression on stream 1 with no
    // filter byte.
    for (int i = 0; i < 4; ++i) {
        if (ctl & (1 << i))
            streams[i].Reset();
    }
    const int comp = ctl >> 4;
    const bool inside = ctx.fb.Contains(r.x, r.y, r.w, r.h);
    const int tpix = pw.Rgb888() ? 3 : pw.bpp();

    if (comp == kFill) {
        uint8_t px[4];
        // The fill pixel is read even for a rectangle outside the framebuffer, so the input stays
        // in step.
        ctx.in.readBlock(px, tpix);
        if (!inside)
            return;
        {
            QMutexLocker lock(&ctx.fb.bitmapLock);
            PixelWriter::FillRect(ctx.fb, r.x, r.y, r.w, r.h, TightPixel(pw, px, tpix));
        }
        ctx.damage.Damaged(r.x, r.y, r.w, r.h);
        return;
    }
    if (comp == kJpeg) {
        uint32_t len = ReadCompactLength(ctx.in);
        if (!inside) {
            // A JPEG rectangle outside the framebuffer still has its bytes consumed.
            SkipBytes(ctx.in, len);
            return;
        }
        const uint8_t* src = ReadBlockInPlace(ctx.in, len, net);
        const size_t rowBytes = size_t(r.w) * size_t(pw.bpp());
        uint8_t* dst = pixels.Get(rowBytes * size_t(r.h));
        // When the JPEG does not decode, the framebuffer keeps its old pixels and no damage is
        // reported.
        if (!jpeg->Decode(src, len, r.w, r.h, pw, dst, rowBytes))
            return;
        {
            QMutexLocker lock(&ctx.fb.bitmapLock);
            PixelWriter::PutRect(ctx.fb, r.x, r.y, r.w, r.h, dst, rowBytes);
        }
        ctx.damage.Damaged(r.x, r.y, r.w, r.h);
        return;
    }
    if (comp > kJpeg) {
        vnclog.Print(0, "Tight encoding: bad subencoding value received.\n");
        throw rdr::Exception("Tight encoding: bad subencoding value received.");
    }
    DecodeBasic(r, ctx, comp);
}

void TightDecoder::DecodeBasic(const RectHeader& r, DecodeContext& ctx, int comp)
{
    PixelWriter pw(ctx.fb);
    const int bpp = pw.bpp();
    const int tpix = pw.Rgb888() ? 3 : bpp;
    Inflater& stream = streams[comp & 3];
    const int filter = (comp & 4) ? int(ctx.in.readU8()) : int(kCopy);

    uint32_t palette[256] = {};
    int colours = 0;
    size_t rowSize;
    switch (filter) {
    case kCopy:
    case kGradient:
        rowSize = size_t(r.w) * size_t(tpix);
        break;
    case kPalette: {
        // The byte holds the colour count minus one, giving 1 to 256 colours. With two colours,
        // rows pack one bit per pixel rounded up to whole bytes, so w 10 takes 2 bytes; otherwise
        // each pixel is one index byte.
        colours = ctx.in.readU8() + 1;
        uint8_t bytes[256 * 4];
        ctx.in.readBlock(bytes, colours * tpix);
        for (int i = 0; i < colours; ++i)
            palette[i] = TightPixel(pw, bytes + i * tpix, tpix);
        rowSize = colours == 2 ? (size_t(r.w) + 7) / 8 : size_t(r.w);
        break;
    }
    default:
        vnclog.Print(0, "Tight encoding: unknown filter code received.\n");
        throw rdr::Exception("Tight encoding: unknown filter code received.");
    }

    const size_t dataSize = rowSize * size_t(r.h);
    const bool inside = ctx.fb.Contains(r.x, r.y, r.w, r.h);
    if (!inside) {
        // Short data is sent raw. Longer data is inflated with no output so that the stream's
        // dictionary stays in step with the server for later rectangles.
        if (dataSize < kMinToCompress)
            SkipBytes(ctx.in, uint32_t(dataSize));
        else
            stream.Run(ctx.in, ReadCompactLength(ctx.in), nullptr, 0);
        return;
    }

    uint8_t* data = raw.Get(dataSize);
    if (dataSize < kMinToCompress) {
        ctx.in.readBlock(data, int(dataSize));
    } else if (!stream.Run(ctx.in, ReadCompactLength(ctx.in), data, dataSize)) {
        vnclog.Print(0, "Tight encoding: compressed data does not hold the rectangle; not drawn\n");
        return;
    }

    // The data is whole and checked: from here nothing can fail, so the
    // pixels go straight into the framebuffer.
    {
        QMutexLocker lock(&ctx.fb.bitmapLock);
        const size_t outRow = size_t(ctx.fb.stride());
        uint8_t* dst = ctx.fb.pixelAddress(r.x, r.y);
        // When Tight pixels are already framebuffer pixels, rows are copied as they are; 3-byte
        // RGB rows are converted pixel by pixel.
        if (filter == kCopy && tpix == bpp) {
            pw.Copy(dst, outRow, data, rowSize, r.w, r.h);
        } else if (filter == kCopy) {
            for (int y = 0; y < r.h; ++y)
                pw.RgbRow(dst + size_t(y) * outRow, data + size_t(y) * rowSize, r.w);
        } else if (filter == kPalette) {
            for (int y = 0; y < r.h; ++y) {
                const uint8_t* src = data + size_t(y) * rowSize;
                uint8_t* out = dst + size_t(y) * outRow;
                if (colours == 2) {
                    for (int x = 0; x < r.w; ++x, out += bpp)
                        pw.Store(out, palette[(src[x >> 3] >> (7 - (x & 7))) & 1]);
                } else {
                    for (int x = 0; x < r.w; ++x, out += bpp)
                        pw.Store(out, palette[src[x]]);
                }
            }
        } else {
            // Gradient: each component is predicted from left + up - up-left,
            // clamped to its range; the data holds the differences.
            uint32_t maxes[3];
            for (int c = 0; c < 3; ++c)
                maxes[c] = tpix == 3 ? 255u : pw.ComponentMax(c);
            // One buffer holds two rows of three components: prev is the row above and cur the row
            // being built. Because prev starts at zero, the first row is predicted from its left
            // neighbour only.
            uint32_t* prev = reinterpret_cast<uint32_t*>(gradientRow.Get(size_t(r.w) * 6 * sizeof(uint32_t)));
            uint32_t* cur = prev + size_t(r.w) * 3;
            std::fill_n(prev, size_t(r.w) * 3, 0u);
            for (int y = 0; y < r.h; ++y) {
                const uint8_t* src = data + size_t(y) * rowSize;
                uint8_t* out = dst + size_t(y) * outRow;
                for (int x = 0; x < r.w; ++x) {
                    uint32_t diff[3];
                    if (tpix == 3) {
                        diff[0] = src[x * 3]; diff[1] = src[x * 3 + 1]; diff[2] = src[x * 3 + 2];
                    } else {
                        uint32_t p = pw.Load(src + size_t(x) * size_t(bpp));
                        for (int c = 0; c < 3; ++c)
                            diff[c] = pw.Component(p, c);
                    }
                    uint32_t v[3];
                    for (int c = 0; c < 3; ++c) {
                        int64_t left = x > 0 ? cur[(x - 1) * 3 + c] : 0;
                        int64_t up = prev[x * 3 + c];
                        int64_t upLeft = x > 0 ? prev[(x - 1) * 3 + c] : 0;
                        int64_t pred = std::clamp<int64_t>(left + up - upLeft, 0, maxes[c]);
                        // For example, with left 200, up 100 and upLeft 50 the prediction is 250
                        // (under the clamp of 255); a difference of 10 gives 260 & 255 = 4.
                        v[c] = uint32_t(pred + diff[c]) & maxes[c];
                        cur[x * 3 + c] = v[c];
                    }
                    pw.Store(out + size_t(x) * size_t(bpp), tpix == 3 ? pw.FromRgb(v[0], v[1], v[2]) : pw.FromComponents(v));
                }
                // The row just built becomes the row above for the next one.
                std::swap(prev, cur);
            }
        }
    }
    ctx.damage.Damaged(r.x, r.y, r.w, r.h);
}
