#pragma once
// Inflates a given number of compressed bytes from an underlying stream.

#include "syncview/rdr/InStream.h"

struct z_stream_s;

namespace rdr {

class ZlibInStream : public InStream {
public:
    explicit ZlibInStream(int bufSize = 16384);
    ~ZlibInStream() override;

    // Attaches the source before each use; compressedLength bytes belong to us.
    void setUnderlying(InStream* is, int compressedLength);
    void attachSource(InStream* is, int compressedLength) { setUnderlying(is, compressedLength); }
    int bytesOwed() const { return bytesIn; }
    // Consumes what is left of the compressed bytes so the outer stream stays in step.
    void flushUnderlying();
    void reset();
    int64_t pos() override { return offset + (ptr - start); }

protected:
    int refill(int itemSize, int nItems) override;

private:
    bool decompress();

    InStream* underlying = nullptr;
    int bufSize;
    int64_t offset = 0;
    z_stream_s* zs;
    int bytesIn = 0;
    uint8_t* start;
};

} // namespace rdr
