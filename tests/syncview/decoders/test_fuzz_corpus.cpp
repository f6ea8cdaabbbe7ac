// Replays the committed fuzz corpus (seeds and every crasher found) through
// the decoders, so a fixed crash stays fixed without libFuzzer.

#include "DecoderFuzz.h"

#include "syncview/decoders/Encodings.h"
#include "syncview/rdr/MemInStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryCommittedInputDecodesWithoutFault)
{
    const fs::path root = fs::path(ZANTRO_SOURCE_DIR) / "fuzz" / "corpus";
    int files = 0;
    for (const FuzzFamilyName& f : kFuzzFamilies) {
        const fs::path dir = root / f.name;
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            FuzzDecoders(f.family, data.data(), data.size());
            ++files;
        }
    }
    EXPECT_GT(files, 0);
}

// The seeds cut from recorded ZYWRLE updates are only worth fuzzing from if
// they get through the decoder whole: every rectangle decodes, nested tiles
// included, and the input ends with the last one.
TEST(FuzzCorpus, RecordedWaveletSeedsDecodeCleanly)
{
    const fs::path dir = fs::path(ZANTRO_SOURCE_DIR) / "fuzz" / "corpus" / "zrle";
    int seeds = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("vector-", 0) != 0)
            continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_GT(data.size(), 4u);
        Framebuffer fb;
        rfb::PixelFormat pf;   // the 32-bit format the fuzzer's format 0 is
        ASSERT_EQ(data[0], 0);
        ASSERT_TRUE(fb.Create(1 + data[1] % 96, 1 + data[2] % 96, pf));
        struct : DamageSink {
            void Damaged(int, int, int, int) override {}
        } damage;
        rdr::MemInStream in(data.data() + 4, int(data.size() - 4));
        DecodeContext ctx{in, fb, damage};
        ctx.zywrleLevel = data[3] % 4;
        EXPECT_GE(ctx.zywrleLevel, 1);
        ZrleDecoder zrle;
        int rects = 0;
        while (in.getend() - in.getptr() >= 9) {
            RectHeader r;
            r.x = in.readU16();
            r.y = in.readU16();
            r.w = in.readU16();
            r.h = in.readU16();
            r.encoding = FuzzEncoding(FuzzFamily::Zrle, in.readU8());
            ASSERT_EQ(r.encoding, enc::ZYWRLE);
            ASSERT_NO_THROW(zrle.Decode(r, ctx)) << "rectangle " << rects;
            ++rects;
        }
        EXPECT_EQ(in.getend(), in.getptr());
        EXPECT_GE(rects, 2);
        ++seeds;
    }
    EXPECT_EQ(seeds, 6);
}
