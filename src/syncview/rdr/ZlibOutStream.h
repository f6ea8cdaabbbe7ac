/*
 * Deflates bytes written to it into another OutStream, which must be set before writing or
 * pushing; a sync flush on push lets the peer decode everything sent so far.
 */
#pragma once
// Deflates into an underlying output stream (level 9).

#include "syncview/rdr/OutStream.h"

struct z_stream_s;

namespace rdr {

class ZlibOutStream : public OutStream {
public:
    explicit ZlibOutStream(OutStream* os = nullptr, int bufSize = 16384);
    ~ZlibOutStream() override;

    void setUnderlying(OutStream* os) { underlying = os; }
    int64_t written() override { return offset + (ptr - start); }
    void push() override;

protected:
    int makeRoom(int itemSize, int nItems) override;

private:
    void deflateBuffer(int flush);

    OutStream* underlying;
    int bufSize;
    // Bytes already handed to deflate.
    int64_t offset = 0;
    z_stream_s* zs;
    uint8_t* start;
};

} // namespace rdr
