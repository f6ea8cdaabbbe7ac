// One libFuzzer target; FUZZ_FAMILY names the decoder family it feeds.
#include "DecoderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzDecoders(FuzzFamily::FUZZ_FAMILY, data, size);
    return 0;
}
