#pragma once
// Which rectangle encodings this build can decode. Encodings without a
// decoder are never offered to the server, whatever the options say, so a
// server cannot send rectangles the viewer would have to throw away.

#include <array>

#include "syncview/decoders/DecoderTable.h"
#include "syncview/options/VNCOptions.h"

using DecodableSet = std::array<bool, LASTENCODING + 1>;

inline DecodableSet DecodableIn(const DecoderTable& table)
{
    DecodableSet s{};
    for (int e = 0; e <= LASTENCODING; ++e)
        s[size_t(e)] = table.Has(uint32_t(e));
    return s;
}
