/*
 * Base for buffered writers. Typed writes check for room in the window [ptr, end), and a
 * subclass's makeRoom supplies more only when not even one item fits. Integers are written
 * big-endian, while pixels are written least significant byte first.
 */
#pragma once
// Buffered output: a window [ptr, end) that subclasses make room in.

#include "syncview/rdr/Exception.h"
#include "syncview/rfb/BigEndian.h"

#include <cstdint>
#include <cstring>

namespace rdr {

class OutStream {
public:
    virtual ~OutStream() = default;

    // Returns how many whole items fit: all nItems when the window holds them, else as many as
    // fit, calling makeRoom only below one. Example: with 10 bytes free, check(4, 5) returns 2.
    int check(int itemSize, int nItems = 1)
    {
        int64_t want = int64_t(itemSize) * nItems;
        if (end - ptr < want) {
            if (end - ptr < itemSize)
                return makeRoom(itemSize, nItems);
            return int((end - ptr) / itemSize);
        }
        return nItems;
    }

    void writeU8(uint8_t v) { check(1); *ptr++ = v; }
    void writeU16(uint16_t v)
    {
        check(2);
        rfb::PutBE16(ptr, v);
        ptr += 2;
    }
    void writeU32(uint32_t v)
    {
        check(4);
        rfb::PutBE32(ptr, v);
        ptr += 4;
    }
    void writeByte(uint8_t v) { writeU8(v); }
    void writeWord16(uint16_t v) { writeU16(v); }
    void writeWord32(uint32_t v) { writeU32(v); }
    void writePixel8(uint8_t v) { writeU8(v); }
    void writePixel16(uint16_t v) { check(2); *ptr++ = uint8_t(v); *ptr++ = uint8_t(v >> 8); }
    void writePixel32(uint32_t v)
    {
        check(4);
        *ptr++ = uint8_t(v); *ptr++ = uint8_t(v >> 8); *ptr++ = uint8_t(v >> 16); *ptr++ = uint8_t(v >> 24);
    }

    // Copies in pieces as large as the window allows, calling check again before each piece.
    virtual void writeBlock(const void* data, int length)
    {
        const uint8_t* s = static_cast<const uint8_t*>(data);
        while (length > 0) {
            int n = check(1, length);
            memcpy(ptr, s, size_t(n));
            ptr += n;
            s += n;
            length -= n;
        }
    }

    virtual int64_t written() = 0;
    virtual void push() {}

    uint8_t* getptr() { return ptr; }
    uint8_t* getend() { return end; }
    void setptr(uint8_t* p) { ptr = p; }

protected:
    virtual int makeRoom(int itemSize, int nItems) = 0;
    OutStream() = default;
    uint8_t* ptr = nullptr;
    uint8_t* end = nullptr;
};

} // namespace rdr
