// Decode micro-benchmarks: each encoding on 1920x1080 frames (text-like and
// photo-like), in megapixels per second, next to the bare library cost on
// the same bytes (inflate alone, JPEG decode alone, LZO alone, memcpy).
// Usage: bench_syncview_decoders [repeats [encoding-name-prefix [text|photo]]]

#include "RectBuilder.h"

#include "syncview/decoders/Encodings.h"
#include "syncview/log/VNCLog.h"
#include "syncview/rdr/MemInStream.h"

#include <ctime>
#include <cstdio>
#include <functional>

using namespace rb;

namespace {

// W and H fix the size of every test frame. Each rate is W*H divided by the seconds taken:
// 1920*1080 = 2.0736 megapixels, so a decode taking 0.01 s prints as 207 Mpix/s.
constexpr int W = 1920, H = 1080;
// This is the number of timed runs for each measurement; only the fastest is kept. main sets it
// from the first argument.
int repeats = 15;
const char* only = nullptr;   // run just the encodings whose name starts with this
const char* onlyContent = nullptr;   // and just this frame

// This damage sink ignores every report, so the timings cover decoding into the framebuffer and
// nothing that damage would trigger.
struct NoDamage : DamageSink {
    void Damaged(int, int, int, int) override {}
};

// CPU time of this thread: on a shared machine wall time mostly measures
// the neighbours.
double ThreadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// BestSeconds runs f `repeats` times and returns the smallest thread CPU time. The start value of
// 1e9 is replaced by the first run, and main never lets `repeats` fall below 1.
double BestSeconds(const std::function<void()>& f)
{
    double best = 1e9;
    for (int i = 0; i < repeats; ++i) {
        double t0 = ThreadSeconds();
        f();
        best = std::min(best, ThreadSeconds() - t0);
    }
    return best;
}

// A Frame holds the rectangle headers in decode order and all their payloads joined in that same
// order, because a decoder reads the payload as one sequential stream.
struct Frame {
    std::vector<RectHeader> rects;
    Bytes payload;
};

// One rectangle covering the frame, or tiles of at most `tile` pixels a side
// (CoRRE's coordinates are one byte).
Frame Build(const Image& img, uint32_t e, int tile, const std::function<Bytes(const Image&)>& encode)
{
    Frame f;
    // Tiles go row by row, left to right, matching the order of the payloads. A tile of 1<<16 is
    // wider than the frame, so it gives one rectangle. A tile of 255 gives 8 columns by 5 rows,
    // which is 40 rectangles.
    for (int y = 0; y < img.h; y += tile)
        for (int x = 0; x < img.w; x += tile) {
            // Edge tiles are clipped to the image. With a tile of 255, the last column starts at x
            // = 1785 and is 135 wide, and the last row starts at y = 1020 and is 60 high.
            int w = std::min(tile, img.w - x), h = std::min(tile, img.h - y);
            RectHeader r;
            r.x = x; r.y = y; r.w = w; r.h = h; r.encoding = e;
            f.rects.push_back(r);
            Bytes b = encode(img.crop(x, y, w, h));
            f.payload.insert(f.payload.end(), b.begin(), b.end());
        }
    return f;
}

// Each run decodes every rectangle of the frame into the same framebuffer from a fresh stream over
// the payload. The ZYWRLE level reaches the decoder through the context.
double DecodeSeconds(Decoder& d, Framebuffer& fb, const Frame& f, int zywrleLevel = 1)
{
    NoDamage damage;
    return BestSeconds([&] {
        // Each run replays the same bytes from their start, so state the decoder kept from the
        // previous run must not carry over into this one.
        d.Reset();
        rdr::MemInStream in(f.payload.data(), int(f.payload.size()));
        DecodeContext ctx{in, fb, damage};
        ctx.zywrleLevel = zywrleLevel;
        for (const RectHeader& r : f.rects)
            d.Decode(r, ctx);
    });
}

// This is the floor for the zlib-based encodings. A fresh z_stream inflates the whole compressed
// buffer in one call, so setting the stream up and ending it are counted in each run.
double InflateSeconds(const Bytes& compressed, size_t outLen)
{
    // The output gets outLen plus 1024 bytes of room.
    std::vector<uint8_t> out(outLen + 1024);
    return BestSeconds([&] {
        z_stream zs{};
        inflateInit(&zs);
        zs.next_in = const_cast<Bytef*>(compressed.data());
        zs.avail_in = uInt(compressed.size());
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        inflate(&zs, Z_SYNC_FLUSH);
        inflateEnd(&zs);
    });
}

// This is the floor for the JPEG cases. libjpeg decodes the full image one scanline at a time into
// a buffer W pixels wide with comps bytes per pixel, using the integer slow DCT.
double JpegSeconds(const Bytes& jpg, J_COLOR_SPACE space, int comps)
{
    std::vector<uint8_t> out(size_t(W) * H * size_t(comps));
    return BestSeconds([&] {
        jpeg_decompress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_decompress(&c);
        jpeg_mem_src(&c, jpg.data(), jpg.size());
        jpeg_read_header(&c, TRUE);
        c.out_color_space = space;
        c.dct_method = JDCT_ISLOW;
        jpeg_start_decompress(&c);
        while (c.output_scanline < c.output_height) {
            JSAMPROW row = out.data() + size_t(c.output_scanline) * size_t(W) * size_t(comps);
            jpeg_read_scanlines(&c, &row, 1);
        }
        jpeg_finish_decompress(&c);
        jpeg_destroy_decompress(&c);
    });
}

// Names match by prefix, so "Zlib" also selects ZlibHex, "Luma" also selects Luma2, and "Tight"
// also selects TightJ30/80/95.
bool Wanted(const char* name)
{
    return !only || strncmp(name, only, strlen(only)) == 0;
}

// The ratio is decode time over floor time, that is, how many times the bare library cost the
// decode takes. A floorSecs of 0 prints the rate alone.
void Report(const char* name, const char* content, double secs, const char* floorName, double floorSecs)
{
    if (!Wanted(name))
        return;
    const double mp = double(W) * H / 1e6;
    if (floorSecs > 0)
        printf("%-10s %-6s %9.0f Mpix/s   %-8s %9.0f Mpix/s   ratio %.2f\n", name, content, mp / secs, floorName,
               mp / floorSecs, secs / floorSecs);
    else
        printf("%-10s %-6s %9.0f Mpix/s\n", name, content, mp / secs);
}

} // namespace

int main(int argc, char** argv)
{
    // A non-numeric argument gives atoi 0, which is clamped to 1, so at least one run is always
    // timed.
    if (argc > 1)
        repeats = std::max(1, atoi(argv[1]));
    if (argc > 2)
        only = argv[2];
    if (argc > 3)
        onlyContent = argv[3];
    vnclog.SetMode(0);
    const rfb::PixelFormat pf = Format32();
    Framebuffer fb;
    fb.Create(W, H, pf);
    const int bpp = 4;
    const Image text = TextLike(W, H, pf), photo = PhotoLike(W, H, pf);
    // This is 1920*1080*4 = 8,294,400 bytes: a whole frame of 4-byte pixels.
    const size_t frameBytes = size_t(W) * H * bpp;

    printf("%d x %d, 32-bit pixels, thread CPU time, best of %d\n", W, H, repeats);
    // memcpy of a frame: what Raw costs.
    {
        std::vector<uint8_t> src(frameBytes, 7);
        double s = BestSeconds([&] { memcpy(fb.data(), src.data(), frameBytes); });
        Report("Raw", "any", s, "", 0);
        // Writing every pixel of the frame once: what any decoder pays on
        // top of its library, and most of what highly compressible text
        // costs beyond its (tiny) inflate.
        double w = BestSeconds([&] { memset(fb.data(), 0x5A, frameBytes); });
        Report("FrameWrite", "any", w, "", 0);
    }
    for (auto [content, img] : {std::pair{"text", &text}, std::pair{"photo", &photo}}) {
        // Unlike the encoding filter, the content filter must match exactly, as "text" or "photo".
        if (onlyContent && strcmp(content, onlyContent) != 0)
            continue;
        if (Wanted("RRE")) {
            RreDecoder d(false);
            // A tile of 1<<16 makes the whole frame one RRE rectangle.
            Frame f = Build(*img, enc::RRE, 1 << 16, [&](const Image& i) { return EncodeRre(i, bpp, false); });
            Report("RRE", content, DecodeSeconds(d, fb, f), "", 0);
        }
        if (Wanted("CoRRE")) {
            RreDecoder d(true);
            // A tile of 255 keeps every CoRRE coordinate within one byte.
            Frame f = Build(*img, enc::CoRRE, 255, [&](const Image& i) { return EncodeRre(i, bpp, true); });
            Report("CoRRE", content, DecodeSeconds(d, fb, f), "", 0);
        }
        if (Wanted("Hextile")) {
            HextileDecoder d;
            Frame f = Build(*img, enc::Hextile, 1 << 16, [&](const Image& i) { return EncodeHextile(i, bpp); });
            Report("Hextile", content, DecodeSeconds(d, fb, f), "", 0);
        }
        // Here the payload is built by hand for one full-frame rectangle of 16x16 tiles. 1920
        // splits into 120 tiles, and 1080 into 67 full rows plus a last row 8 high.
        if (Wanted("ZlibHex")) {
            // ZlibHex with every tile zlib-compressed raw: the inflate floor
            // is the same stream inflated in one call.
            Deflater z, floorZ;
            Frame f;
            RectHeader r;
            r.w = W; r.h = H; r.encoding = enc::ZlibHex;
            f.rects.push_back(r);
            Bytes all;
            Buf b;
            for (int ty = 0; ty < H; ty += 16)
                for (int tx = 0; tx < W; tx += 16) {
                    Bytes raw = RawPixels(img->crop(tx, ty, std::min(16, W - tx), std::min(16, H - ty)), bpp);
                    // The one Deflater z carries through all the tiles, so the tile pieces
                    // continue a single deflate stream. That is why `all` can be inflated in one
                    // call as the floor.
                    Bytes c = z(raw);
                    // A raw tile is at most 16*16*4 = 1024 bytes, so its compressed length fits
                    // the 16-bit field.
                    b.u8(0x20).u16(unsigned(c.size())).bytes(c);
                    all.insert(all.end(), c.begin(), c.end());
                }
            f.payload = b.b;
            ZlibHexDecoder d;
            Report("ZlibHex", content, DecodeSeconds(d, fb, f), "inflate", InflateSeconds(all, frameBytes));
        }
        if (Wanted("Zlib")) {
            Deflater z;
            // Zlib is the whole frame deflated as one piece, sent behind a 32-bit length.
            Bytes c = z(RawPixels(*img, bpp));
            Frame f;
            RectHeader r;
            r.w = W; r.h = H; r.encoding = enc::Zlib;
            f.rects.push_back(r);
            f.payload = Buf().u32(uint32_t(c.size())).bytes(c).b;
            ZlibDecoder d;
            Report("Zlib", content, DecodeSeconds(d, fb, f), "inflate", InflateSeconds(c, frameBytes));
        }
        // Luma2 lives in this block because it reuses the RGB bytes and the JPEG. A filter of
        // "Luma2" therefore also times the Tight cases, but Report prints only the Luma2 row.
        if (Wanted("Tight") || Wanted("Luma2")) {
            // Tight basic, copy filter: 3-byte pixels through stream 0, in
            // full-width bands of 32 rows (a server keeps rectangles near
            // 64K pixels, and a compact length cannot pass 4 MiB).
            Bytes rgb = RgbBytes(*img, pf);
            {
                Deflater z;
                Frame f;
                Bytes all;
                Buf b;
                // 1080 rows give 33 bands of 32 rows plus a last band of 24. A full band is
                // 1920*32*3 = 184,320 bytes before deflate.
                for (int y = 0; y < H; y += 32) {
                    RectHeader band;
                    band.y = y; band.w = W; band.h = std::min(32, H - y); band.encoding = enc::Tight;
                    f.rects.push_back(band);
                    Bytes c = z(RgbBytes(img->crop(0, y, W, band.h), pf));
                    b.u8(0x00).compact(uint32_t(c.size())).bytes(c);
                    all.insert(all.end(), c.begin(), c.end());
                }
                f.payload = b.b;
                TightDecoder d;
                // The floor inflates all the band streams, joined, into room the size of the whole
                // RGB frame.
                Report("Tight", content, DecodeSeconds(d, fb, f), "inflate", InflateSeconds(all, rgb.size()));
            }
            RectHeader r;
            r.w = W; r.h = H; r.encoding = enc::Tight;
            // Each quality gets its own full-frame Tight rectangle and a fresh decoder.
            for (int q : {30, 80, 95}) {
                Bytes jpg = Jpeg(rgb.data(), W, H, q);
                Frame jf;
                jf.rects.push_back(r);
                jf.payload = Buf().u8(0x90).compact(uint32_t(jpg.size())).bytes(jpg).b;
                TightDecoder d;
                char name[32];
                snprintf(name, sizeof name, "TightJ%d", q);
                // The floor decodes the same JPEG bytes into 4-byte BGRX pixels, a libjpeg-turbo
                // output colour space.
                Report(name, content, DecodeSeconds(d, fb, jf), "jpeg", JpegSeconds(jpg, JCS_EXT_BGRX, 4));
            }
            // Luma2 carries the same quality-80 JPEG as TightJ80, but behind a 32-bit length. Its
            // floor is therefore the same decode.
            Bytes jpg = Jpeg(rgb.data(), W, H, 80);
            Frame lf;
            RectHeader lr = r;
            lr.encoding = enc::Luma2;
            lf.rects.push_back(lr);
            lf.payload = Buf().u32(uint32_t(jpg.size())).bytes(jpg).b;
            Luma2Decoder d2;
            Report("Luma2", content, DecodeSeconds(d2, fb, lf), "jpeg", JpegSeconds(jpg, JCS_EXT_BGRX, 4));
        }
        if (Wanted("Luma")) {
            // Luma is LZO over raw 32-bit pixels. Its floor decompresses the same bytes into a
            // buffer the size of a frame.
            Bytes raw = RawPixels(*img, bpp);
            Bytes c = Lzo(raw);
            Frame f;
            RectHeader r;
            r.w = W; r.h = H; r.encoding = enc::Luma;
            f.rects.push_back(r);
            f.payload = Buf().u32(uint32_t(c.size())).bytes(c).b;
            LumaDecoder d;
            std::vector<uint8_t> out(frameBytes);
            double floor = BestSeconds([&] {
                // n must be set again each run, because lzo1x_decompress_safe reads it as the
                // output capacity and writes back the decompressed length.
                lzo_uint n = out.size();
                lzo1x_decompress_safe(c.data(), c.size(), out.data(), &n, nullptr);
            });
            Report("Luma", content, DecodeSeconds(d, fb, f), "lzo", floor);
        }
        // ZYWRLE at its three wavelet levels (level 1 is the default; lower
        // JPEG qualities ask for more).
        const struct {
            const char* name;
            uint32_t encoding;
            int level;
        } zrleCases[] = {{"ZRLE", enc::ZRLE, 0}, {"ZYWRLE", enc::ZYWRLE, 1}, {"ZYWRLE-L2", enc::ZYWRLE, 2},
                         {"ZYWRLE-L3", enc::ZYWRLE, 3}};
        // Level 0 is plain ZRLE. Each case's level goes both to the tile builder's choice and to
        // the decoder's context.
        for (const auto& zc : zrleCases) {
            if (!Wanted(zc.name))
                continue;
            // Every ZYWRLE tile as a nested coefficient tile, so each one goes
            // through the synthesis.
            Bytes tiles = ZrleTiles(*img, bpp, 3, [&](int, int) { return zc.level > 0; });
            Deflater z;
            Bytes c = z(tiles);
            Frame f;
            RectHeader r;
            r.w = W; r.h = H; r.encoding = zc.encoding;
            f.rects.push_back(r);
            f.payload = Buf().u32(uint32_t(c.size())).bytes(c).b;
            // One decoder type serves both ZRLE and ZYWRLE. The rectangle's encoding and the
            // context level decide how the tiles are read.
            ZrleDecoder d;
            // The floor inflates the deflated tile stream into room the size of the tile bytes.
            Report(zc.name, content, DecodeSeconds(d, fb, f, zc.level), "inflate", InflateSeconds(c, tiles.size()));
        }
    }
    return 0;
}
