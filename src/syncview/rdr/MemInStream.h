#pragma once
// Window over caller memory; reading past its end is an overrun.

#include "syncview/rdr/InStream.h"

namespace rdr {

class MemInStream : public InStream {
public:
    MemInStream(const void* data, int len)
        : start(static_cast<const uint8_t*>(data))
    {
        ptr = start;
        end = start + len;
    }
    int64_t pos() override { return ptr - start; }
    void reposition(int p) { ptr = start + p; }

private:
    int refill(int, int) override { throw EndOfStream("overrun"); }
    const uint8_t* start;
};

} // namespace rdr
