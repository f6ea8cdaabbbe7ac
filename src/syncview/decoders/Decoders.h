#pragma once
// Which rectangle encodings this build can decode. Encodings without a
// decoder are never offered to the server, whatever the options say, so a
// server cannot send rectangles the viewer would have to throw away.

#include <array>

#include "syncview/options/VNCOptions.h"

using DecodableSet = std::array<bool, LASTENCODING + 1>;

inline DecodableSet BuiltInDecoders()
{
    DecodableSet s{};
    s[rfbEncodingRaw] = true;
    s[rfbEncodingCopyRect] = true;
    return s;
}
