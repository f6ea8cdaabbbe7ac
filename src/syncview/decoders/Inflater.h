#pragma once
// A persistent zlib inflate stream fed straight from the connection input,
// and the reusable buffers the decoders draw from. Nothing here allocates
// once the buffers have reached the size of the largest rectangle seen.

#include "syncview/rdr/InStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct z_stream_s;

// A buffer that only grows; decoders keep one per purpose so that steady
// decoding does no heap work.
class ScratchBuffer {
public:
    uint8_t* Get(size_t n)
    {
        if (buf.size() < n)
            buf.resize(n);
        return buf.data();
    }

private:
    std::vector<uint8_t> buf;
};

class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Drops the stream; the next use starts a fresh one. False when zlib
    // reports an error while ending the old stream.
    bool Reset();

    // Inflates exactly `compressed` bytes read from `in` into out[0, outLen).
    // All compressed bytes are consumed whatever happens, so the connection
    // stays in step; output beyond outLen is thrown away. True when zlib
    // reported no error and exactly outLen bytes came out. With out null the
    // output is only thrown away (a rectangle that is not drawn still keeps
    // the stream's dictionary in step).
    // With exact false, fewer bytes are fine (see Produced()).
    bool Run(rdr::InStream& in, uint32_t compressed, uint8_t* out, size_t outLen, bool exact = true);
    // Bytes produced by the last Run (at most outLen).
    size_t Produced() const { return produced; }
    int LastError() const { return lastError; }

private:
    bool Start();
    // Feeds one chunk; returns false when no progress is possible.
    void Feed(const uint8_t* data, size_t n, uint8_t* out, size_t outLen);

    std::unique_ptr<z_stream_s> zs;
    bool live = false;
    bool failed = false;
    int lastError = 0;
    size_t produced = 0;
    uint8_t sink[4096];
};

// The next n bytes of the input, consumed: straight from the stream's
// buffer when it holds them all, else copied into spare. The pointer is good
// until the stream is read again.
const uint8_t* ReadBlockInPlace(rdr::InStream& in, uint32_t n, ScratchBuffer& spare);

// Consumes n bytes of the input without keeping them.
void SkipBytes(rdr::InStream& in, uint32_t n);

// Tight's compact length: 1 to 3 bytes, 7 bits each, least significant first.
uint32_t ReadCompactLength(rdr::InStream& in);
