// Replays the committed fuzz corpus (seeds and every crasher found) through
// the decoders, so a fixed crash stays fixed without libFuzzer.

#include "DecoderFuzz.h"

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
