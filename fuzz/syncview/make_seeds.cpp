// Writes the seed corpus: well-formed rectangles of every encoding, so the
// fuzzers start from inputs that get past the decompressors.
// Usage: syncview_fuzz_seeds CORPUS_DIR [ZYWRLE_VECTOR_DIR]
// With the recorded ZYWRLE updates at hand, their wavelet tiles (the nested
// form servers send) become ZRLE-family seeds as well.

#include "DecoderFuzz.h"
#include "RectBuilder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace rb;
namespace fs = std::filesystem;

namespace {

// A fuzz input under construction: the four setup bytes that FuzzDecoders reads, followed by
// whatever rect appends. bpp and pf describe the chosen format for encoding payloads.
struct Seed {
    Buf b;
    int bpp;
    rfb::PixelFormat pf;
    // Format index as DecoderFuzz numbers them: 0 = 32-bit, 3 = 16-bit, 5 = 8-bit.
    explicit Seed(int format, int level = 1)
    {
        // Only 0 and 3 are told apart; any other value gets Format8, yet its own number is still
        // written as the format byte.
        pf = format == 0 ? Format32() : format == 3 ? Format16() : Format8();
        bpp = Bpp(pf);
        // 39 and 29 become a 40 x 30 framebuffer once FuzzDecoders adds 1 to each. The level is
        // read modulo 4.
        b.u8(unsigned(format)).u8(39).u8(29).u8(unsigned(level));
    }
    Seed& rect(int x, int y, int w, int h, uint8_t selector, const Bytes& payload)
    {
        // Mirrors the nine header bytes the fuzz loop reads. The payload follows directly with no
        // length of its own, so it must be exactly what the decoder consumes.
        b.u16(unsigned(x)).u16(unsigned(y)).u16(unsigned(w)).u16(unsigned(h)).u8(selector).bytes(payload);
        return *this;
    }
};

void Write(const fs::path& dir, const std::string& name, const Seed& s)
{
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(s.b.b.data()), std::streamsize(s.b.b.size()));
}

// Produces pixel bytes in Tight's packing. For 4-byte formats, each value goes through a 1x1
// framebuffer's ToRgb and is written as the three bytes at bits 16, 8 and 0. Other formats keep
// their bpp-sized encoding.
Bytes Tpix(const Seed& s, const Image& img)
{
    Framebuffer probe;
    probe.Create(1, 1, s.pf);
    Buf d;
    for (uint32_t v : img.px) {
        if (s.bpp == 4) {
            uint32_t c = probe.ToRgb(v);
            d.u8(c >> 16).u8(c >> 8).u8(c);
        } else {
            d.pix(v, s.bpp);
        }
    }
    return d.b;
}

Bytes ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Inflates the whole buffer through one zlib stream in 64 KiB chunks. The loop repeats while
// inflate returns Z_OK and either input remains or the chunk filled up. Stream end or an error
// stops it, and whatever was produced so far is kept.
Bytes Inflate(const uint8_t* data, size_t n)
{
    z_stream zs{};
    inflateInit(&zs);
    Bytes out;
    uint8_t buf[65536];
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = uInt(n);
    int rc;
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_SYNC_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
    inflateEnd(&zs);
    return out;
}

// Bytes of one ZRLE tile (3-byte pixels) at d[at]; 0 when it does not parse.
size_t TileLength(const Bytes& d, size_t at, int tw, int th)
{
    size_t p = at;
    auto u8 = [&]() -> int { return p < d.size() ? d[p++] : -1; };
    const int mode = u8();
    if (mode < 0)
        return 0;
    // The low seven bits of the mode give the palette size, and the palette's 3-byte entries are
    // skipped first. Packed modes use 1, 2 or 4 bits per index, with each row rounded up to whole
    // bytes. For example, a 64-wide tile with a 5-entry palette takes (64 * 4 + 7) / 8 = 32 bytes
    // per row.
    const int pal = mode & 127, n = tw * th;
    p += size_t(pal) * 3;
    if (mode == 0)
        p += size_t(n) * 3;
    else if (mode <= 16 && mode > 1)
        p += size_t((tw * (pal <= 2 ? 1 : pal <= 4 ? 2 : 4) + 7) / 8) * size_t(th);
    else if (mode >= 128) {
        for (int left = n; left > 0;) {
            int run = 1;
            if (mode == 128) {
                p += 3;
                // A run is 1 plus the sum of its length bytes, continuing while a byte is 255. The
                // bytes 255, 3 give 1 + 255 + 3 = 259.
                for (int b = 255; b == 255; run += b)
                    if ((b = u8()) < 0)
                        return 0;
            } else if (int idx = u8(); idx < 0) {
                return 0;
            } else if (idx & 128) {
                for (int b = 255; b == 255; run += b)
                    if ((b = u8()) < 0)
                        return 0;
            }
            left -= run;
        }
    }
    // Raw, packed and palette skips are not checked as they go, so this final comparison is what
    // rejects a tile that runs past the data.
    return p <= d.size() ? p - at : 0;
}

// Seeds from one recorded update: its first wavelet tile of each size and
// its first plain tile, each as a rectangle of its own on one stream.
void VectorSeeds(const fs::path& rfb, int level, const fs::path& out)
{
    // Files too short to reach the compressed data are skipped. Width and height are read
    // big-endian from the fixed offsets.
    const Bytes f = ReadAll(rfb);
    if (f.size() < 79)
        return;
    const int w = (f[67] << 8) | f[68], h = (f[69] << 8) | f[70];   // the picture rectangle
    const Bytes d = Inflate(f.data() + 79, f.size() - 79);
    Seed s(0, level);
    s.b.b[1] = 63;   // a 64 x 64 framebuffer
    s.b.b[2] = 63;
    Deflater z;
    std::vector<std::pair<int, int>> sizes;
    bool plain = false;
    size_t at = 0;
    for (int ty = 0; ty < h; ty += 64)
        for (int tx = 0; tx < w; tx += 64) {
            const int tw = std::min(64, w - tx), th = std::min(64, h - ty);
            // A tile beginning with a zero byte is treated as nested. That byte counts toward len,
            // and TileLength parses from the byte after it.
            const bool nested = at < d.size() && d[at] == 0;
            const size_t len = (nested ? 1 : 0) + TileLength(d, at + (nested ? 1 : 0), tw, th);
            // A length of 0 or 1 means the tile did not parse, so the whole file is abandoned
            // without writing a seed.
            if (len <= 1)
                return;
            // Keeps the first plain tile and the first nested tile of each distinct size. A 100 x
            // 70 picture has tiles of 64x64, 36x64, 64x6 and 36x6.
            bool wanted = !plain;
            if (nested) {
                wanted = std::find(sizes.begin(), sizes.end(), std::pair(tw, th)) == sizes.end();
                if (wanted)
                    sizes.push_back({tw, th});
            } else {
                plain = true;
            }
            if (wanted) {
                Bytes c = z(Bytes(d.begin() + ptrdiff_t(at), d.begin() + ptrdiff_t(at + len)));
                // Selector 1 becomes ZYWRLE in the Zrle family (1 % 2). Every kept tile is
                // deflated with the same Deflater.
                s.rect(0, 0, tw, th, 1, Buf().u32(uint32_t(c.size())).bytes(c).b);
            }
            at += len;
        }
    Write(out, "vector-" + rfb.stem().string(), s);
}

} // namespace

int main(int argc, char** argv)
{
    // Any other argument count exits with status 2.
    if (argc != 2 && argc != 3)
        return 2;
    const fs::path root = argv[1];
    if (argc == 3) {
        // Each recorded file is paired with the level written into its seed's fourth byte. All of
        // them go into the zrle directory.
        for (const auto& [name, level] : {std::pair{"zywrle-level1-q6", 1}, {"zywrle-level2-q5", 2},
                                          {"zywrle-level3-q2", 3}, {"zywrle-odd-level1-q6", 1},
                                          {"zywrle-odd-level2-q5", 2}, {"zywrle-odd-level3-q2", 3}})
            VectorSeeds(fs::path(argv[2]) / (std::string(name) + ".rfb"), level, root / "zrle");
    }
    // The formats 0, 3 and 5 give the 32-, 16- and 8-bit seeds, tagged seed-f0, seed-f3 and
    // seed-f5.
    for (int format : {0, 3, 5}) {
        const std::string tag = "seed-f" + std::to_string(format);
        auto text = [&](const Seed& s, int w, int h) { return TextLike(w, h, s.pf); };
        auto photo = [&](const Seed& s, int w, int h) { return PhotoLike(w, h, s.pf); };
        {
            Seed s(format);
            Image t = text(s, 30, 20);
            // Selector 0 is RRE and 1 is CoRRE. The second rectangle at (5, 5) overlaps the first.
            s.rect(0, 0, 30, 20, 0, EncodeRre(t, s.bpp, false)).rect(5, 5, 30, 20, 1, EncodeRre(t, s.bpp, true));
            Write(root / "rre", tag, s);
        }
        {
            Seed s(format);
            Image t = text(s, 35, 20);
            s.rect(2, 2, 35, 20, 0, EncodeHextile(t, s.bpp));
            Deflater z;
            Bytes raw = z(RawPixels(photo(s, 16, 16), s.bpp));
            Buf zh;
            zh.u8(0x20).u16(unsigned(raw.size())).bytes(raw).u8(2).pix(0, s.bpp);
            // Selector 1 is ZlibHex. The 32-pixel width spans two 16-wide tiles, so the payload
            // carries two tile records.
            s.rect(0, 0, 32, 16, 1, zh.b);
            Write(root / "hextile", tag, s);
        }
        {
            Seed s(format);
            Deflater z;
            Image t = text(s, 20, 10);
            Bytes c = z(RawPixels(t, s.bpp));
            s.rect(0, 0, 20, 10, 0, Buf().u32(uint32_t(c.size())).bytes(c).b);
            // Selectors 1 to 3 pick ZlibXor, ZlibMono and ZlibMulti, each sent the same message
            // deflated again.
            for (uint8_t sel : {1, 2, 3}) {
                Buf m;
                m.u8(0x5A).u8(0x01).pix(1, s.bpp).pix(2, s.bpp).pix(3, s.bpp).pix(4, s.bpp).pix(5, s.bpp);
                Bytes mc = z(m.b);
                s.rect(3, 3, 3, 3, sel, Buf().u32(uint32_t(mc.size())).bytes(mc).b);
            }
            // Selector 4 is Solid, carrying a single pixel.
            s.rect(1, 1, 4, 4, 4, Buf().pix(7, s.bpp).b);
            Bytes lc = z(Buf().u16(0).u16(0).u16(2).u16(2).b);
            // Selector 5 is CacheList.
            s.rect(1, 0, 0, 0, 5, Buf().u32(uint32_t(lc.size())).bytes(lc).b);
            Buf q;
            q.u16(1).u16(1).u16(2).u16(1).u32(0).pix(1, s.bpp).pix(2, s.bpp);
            q.u16(4).u16(4).u16(3).u16(3).u32(enc::Solid).pix(3, s.bpp);
            Bytes qc = z(q.b);
            // Selectors 6 and 7 are QueuedZlib and QueuedLuma. Both carry the same queue, and the
            // y field holds its uncompressed size.
            s.rect(2, int(q.b.size()), 0, 0, 6, Buf().u32(uint32_t(qc.size())).bytes(qc).b);
            Bytes ql = Lzo(q.b);
            s.rect(2, int(q.b.size()), 0, 0, 7, Buf().u32(uint32_t(ql.size())).bytes(ql).b);
            // Selector 8 is CacheSwap.
            s.rect(0, 0, 5, 5, 8, Buf().u16(0).b);
            Write(root / "zlib", tag, s);
        }
        {
            Seed s(format);
            // Tight ignores the selector, so every rectangle here is Tight. Each compressed
            // payload uses its own Deflater.
            Deflater z[4];
            Image p = photo(s, 20, 12);
            Bytes data = Tpix(s, p);
            Bytes c = z[0](data);
            s.rect(0, 0, 20, 12, 0, Buf().u8(0x00).compact(uint32_t(c.size())).bytes(c).b);
            // Indices cycle through 0, 1 and 2, matching the three palette entries built below.
            Bytes idx(8 * 8);
            for (size_t i = 0; i < idx.size(); ++i)
                idx[i] = uint8_t(i % 3);
            Bytes ic = z[1](idx);
            Buf pal;
            pal.u8(0x50).u8(1).u8(2).bytes(Tpix(s, Image(3, 1, 5)));
            s.rect(1, 1, 8, 8, 0, pal.compact(uint32_t(ic.size())).bytes(ic).b);
            Bytes gc = z[2](data);
            s.rect(0, 0, 20, 12, 0, Buf().u8(0x62).u8(2).compact(uint32_t(gc.size())).bytes(gc).b);
            s.rect(0, 0, 5, 5, 0, Buf().u8(0x80).bytes(Tpix(s, Image(1, 1, 9))).b);
            Bytes j = Jpeg(RgbBytes(p, s.pf).data(), 20, 12, 70);
            s.rect(3, 3, 20, 12, 0, Buf().u8(0x91).compact(uint32_t(j.size())).bytes(j).b);
            Write(root / "tight", tag, s);
        }
        {
            Seed s(format, 2);
            Deflater z;
            // Asks PixelWriter for the compact pixel size of the seed's format through a 1x1
            // framebuffer. A result of 3 keeps 3-byte pixels; anything else falls back to the full
            // bpp.
            int cb = PixelWriter([&] { static Framebuffer f; f.Create(1, 1, s.pf); return std::cref(f); }().get()).CPixelBytes();
            cb = cb == 3 ? 3 : s.bpp;
            Image t = text(s, 37, 25);
            Bytes c = z(ZrleTiles(t, s.bpp, cb));
            // With level 2, selector 0 is ZRLE and selector 1 (below) is ZYWRLE.
            s.rect(1, 1, 37, 25, 0, Buf().u32(uint32_t(c.size())).bytes(c).b);
            Image p = photo(s, 20, 16);
            Bytes c2 = z(ZrleTiles(p, s.bpp, cb));
            s.rect(2, 2, 20, 16, 1, Buf().u32(uint32_t(c2.size())).bytes(c2).b);
            Write(root / "zrle", tag, s);
        }
        {
            Seed s(format);
            Image t = text(s, 25, 14);
            Bytes c = Lzo(RawPixels(t, s.bpp));
            // Selector 0 is Luma with an Lzo payload; selector 1 is Luma2 with a JPEG payload.
            s.rect(0, 0, 25, 14, 0, Buf().u32(uint32_t(c.size())).bytes(c).b);
            Image p = photo(s, 16, 16);
            Bytes j = Jpeg(RgbBytes(p, s.pf).data(), 16, 16, 80);
            s.rect(4, 4, 16, 16, 1, Buf().u32(uint32_t(j.size())).bytes(j).b);
            Write(root / "luma", tag, s);
        }
        {
            Seed s(format);
            // In the Cursor family, selector 2 is PointerPos, 0 is XCursor, 1 is RichCursor and 3
            // is CacheSwap.
            s.rect(0, 0, 0, 0, 2, {});   // pointer to (0,0)
            s.rect(1, 1, 4, 3, 0, Buf().u8(255).u8(0).u8(0).u8(0).u8(0).u8(255).u8(0xA0).u8(0x50).u8(0xA0).u8(0xF0).u8(0xF0).u8(0x60).b);
            s.rect(10, 8, 0, 0, 2, {});
            Buf rich;
            // A 2 x 3 rich cursor needs six pixels, followed here by three more bytes.
            for (int i = 0; i < 6; ++i)
                rich.pix(uint32_t(i * 40), s.bpp);
            rich.u8(0xC0).u8(0x40).u8(0x80);
            s.rect(0, 1, 2, 3, 1, rich.b);
            s.rect(9, 7, 3, 3, 3, Buf().u16(0).b);
            s.rect(12, 9, 0, 0, 2, {});
            Write(root / "cursor", tag, s);
        }
    }
    return 0;
}
