#pragma once
// Protocol integers are big-endian on the wire. Every field the viewer reads
// from a byte buffer or puts into one goes through these helpers; the few
// little-endian fields (logon and plugin exchanges) have their own pair so
// that the exceptions stand out.

#include <cstdint>
#include <cstring>
#include <vector>

namespace rfb {

constexpr uint16_t GetBE16(const uint8_t* p) { return uint16_t((uint32_t(p[0]) << 8) | p[1]); }

constexpr uint32_t GetBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

constexpr uint64_t GetBE64(const uint8_t* p) { return (uint64_t(GetBE32(p)) << 32) | GetBE32(p + 4); }

constexpr void PutBE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

constexpr void PutBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

constexpr void PutBE64(uint8_t* p, uint64_t v)
{
    PutBE32(p, uint32_t(v >> 32));
    PutBE32(p + 4, uint32_t(v));
}

constexpr uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | (uint32_t(p[1]) << 8)); }

constexpr uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

constexpr void PutLE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Builds one message front to back; fields are appended big-endian.
class ByteWriter {
public:
    explicit ByteWriter(size_t reserve = 16) { bytes.reserve(reserve); }
    ByteWriter& U8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    ByteWriter& U16(uint16_t v)
    {
        const size_t at = Grow(2);
        PutBE16(bytes.data() + at, v);
        return *this;
    }
    ByteWriter& U32(uint32_t v)
    {
        const size_t at = Grow(4);
        PutBE32(bytes.data() + at, v);
        return *this;
    }
    ByteWriter& Zeros(size_t n)
    {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    ByteWriter& Bytes(const void* data, size_t n)
    {
        if (n) {
            const size_t at = Grow(n);
            memcpy(bytes.data() + at, data, n);
        }
        return *this;
    }
    std::vector<uint8_t> Take() { return std::move(bytes); }

private:
    size_t Grow(size_t n)
    {
        const size_t at = bytes.size();
        bytes.resize(at + n);
        return at;
    }
    std::vector<uint8_t> bytes;
};

} // namespace rfb
