#pragma once
// JPEG images of one rectangle, decoded with libjpeg straight into the
// framebuffer's pixel format where the library can produce it.

#include "syncview/decoders/Inflater.h"
#include "syncview/decoders/PixelWriter.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class JpegReader {
public:
    JpegReader();
    ~JpegReader();
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    // Decodes an image that must be exactly w x h into out (rows of
    // outStride bytes in pw's format). False, with out partly written, on
    // any error; the caller then leaves its rectangle as it was.
    bool Decode(const uint8_t* data, size_t len, int w, int h, const PixelWriter& pw, uint8_t* out, size_t outStride);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
