/*
 * Writes into a byte vector that grows on demand. length and data give what has been written so
 * far, and clear rewinds without freeing.
 */
#pragma once
// Growable memory output.

#include "syncview/rdr/OutStream.h"

#include <algorithm>
#include <vector>

namespace rdr {

class MemOutStream : public OutStream {
public:
    // At least one byte, so the doubling in makeRoom never stays at zero.
    explicit MemOutStream(int initialLen = 1024) : buf(size_t(std::max(initialLen, 1)))
    {
        ptr = buf.data();
        end = buf.data() + buf.size();
    }
    int64_t written() override { return ptr - buf.data(); }
    int length() { return int(ptr - buf.data()); }
    const uint8_t* data() const { return buf.data(); }
    void clear() { ptr = buf.data(); }
    size_t capacity() const { return buf.size(); }

protected:
    // Grows to double the size, or to exactly what is needed if that is more. Example: 1024 bytes
    // with 1000 used and 100 items of 8 bytes needs 1800, so the buffer grows to 2048. The
    // pointers are reset because the vector may have moved.
    int makeRoom(int itemSize, int nItems) override
    {
        size_t used = size_t(ptr - buf.data());
        size_t need = used + size_t(itemSize) * size_t(nItems);
        size_t newSize = std::max(buf.size() * 2, need);
        buf.resize(newSize);
        ptr = buf.data() + used;
        end = buf.data() + buf.size();
        return nItems;
    }

private:
    std::vector<uint8_t> buf;
};

} // namespace rdr
