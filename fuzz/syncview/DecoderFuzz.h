#pragma once
// Feeds arbitrary bytes to the rectangle decoders: the first bytes choose a
// pixel format and a framebuffer size, then rectangle headers and payloads
// follow until the data runs out. Shared by the fuzz targets and by the
// test that replays the committed corpus.

#include <cstddef>
#include <cstdint>
#include <string>

enum class FuzzFamily { Rre, Hextile, Zlib, Tight, Zrle, Luma, Cursor };

// Every family with its directory name under fuzz/corpus.
struct FuzzFamilyName {
    FuzzFamily family;
    const char* name;
};
extern const FuzzFamilyName kFuzzFamilies[7];

// The encodings a family's selector byte chooses among.
uint32_t FuzzEncoding(FuzzFamily family, uint8_t selector);

void FuzzDecoders(FuzzFamily family, const uint8_t* data, size_t size);
