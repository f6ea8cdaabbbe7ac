#pragma once
// Buffered input: a window [ptr, end) over a buffer that subclasses refill.

#include "syncview/rdr/Exception.h"
#include "syncview/rfb/BigEndian.h"

#include <cstdint>
#include <cstring>

namespace rdr {

class InStream {
public:
    virtual ~InStream() = default;

    // Makes sure at least one item is in the window; returns how many whole
    // items (at most nItems) are available.
    int check(int itemSize, int nItems = 1)
    {
        if (itemSize <= 0 || nItems <= 0)
            return nItems;
        int64_t want = int64_t(itemSize) * nItems;
        if (end - ptr < want) {
            if (end - ptr < itemSize)
                return refill(itemSize, nItems);
            return int((end - ptr) / itemSize);
        }
        return nItems;
    }
    int ensure(int itemSize, int nItems = 1) { return check(itemSize, nItems); }

    uint8_t readU8() { check(1); return *ptr++; }
    uint16_t readU16()
    {
        check(2);
        uint16_t v = rfb::GetBE16(ptr);
        ptr += 2;
        return v;
    }
    uint32_t readU32()
    {
        check(4);
        uint32_t v = rfb::GetBE32(ptr);
        ptr += 4;
        return v;
    }
    int8_t readS8() { return int8_t(readU8()); }
    int16_t readS16() { return int16_t(readU16()); }
    int32_t readS32() { return int32_t(readU32()); }

    uint8_t readByte() { return readU8(); }
    uint16_t readWord16() { return readU16(); }
    uint32_t readWord32() { return readU32(); }

    // Pixels are read in the byte order the viewer asked the server for
    // (little-endian); 24-bit pixels are three bytes.
    uint8_t readPixel8() { return readU8(); }
    uint16_t readPixel16()
    {
        check(2);
        uint16_t v = uint16_t(ptr[0] | (ptr[1] << 8));
        ptr += 2;
        return v;
    }
    uint32_t readPixel24()
    {
        check(3);
        uint32_t v = uint32_t(ptr[0]) | (uint32_t(ptr[1]) << 8) | (uint32_t(ptr[2]) << 16);
        ptr += 3;
        return v;
    }
    uint32_t readPixel32()
    {
        check(4);
        uint32_t v = uint32_t(ptr[0]) | (uint32_t(ptr[1]) << 8) | (uint32_t(ptr[2]) << 16) | (uint32_t(ptr[3]) << 24);
        ptr += 4;
        return v;
    }

    void discard(int bytes)
    {
        while (bytes > 0) {
            int n = check(1, bytes);
            ptr += n;
            bytes -= n;
        }
    }

    // Copies length bytes, refilling whenever the window runs dry.
    virtual void readBlock(void* data, int length)
    {
        uint8_t* d = static_cast<uint8_t*>(data);
        while (length > 0) {
            int n = check(1, length);
            memcpy(d, ptr, size_t(n));
            ptr += n;
            d += n;
            length -= n;
        }
    }

    // Bytes consumed so far.
    virtual int64_t pos() = 0;
    int64_t position() { return pos(); }

    const uint8_t* getptr() const { return ptr; }
    const uint8_t* getend() const { return end; }
    void setptr(const uint8_t* p) { ptr = p; }

protected:
    virtual int refill(int itemSize, int nItems) = 0;

    InStream() = default;
    const uint8_t* ptr = nullptr;
    const uint8_t* end = nullptr;
};

} // namespace rdr
