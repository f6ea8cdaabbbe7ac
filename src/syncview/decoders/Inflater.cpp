/*
 * Drives one zlib inflate stream that lives across calls, so each rectangle continues the
 * dictionary left by the one before. Run takes the compressed byte count and consumes it in chunks
 * taken straight from the input buffer. Start creates the stream the first time, and Feed passes
 * each chunk to zlib, first into the caller's output and then into a throwaway sink. Once failed
 * is set, later input is still consumed but no longer inflated until Reset or a fresh Start. The
 * small helpers at the end read Tight's compact lengths and skip or borrow raw input bytes.
 */
#include "syncview/decoders/Inflater.h"
#include "syncview/log/VNCLog.h"

#include <algorithm>
#include <zlib.h>

Inflater::Inflater() : zs(std::make_unique<z_stream>()) {}

Inflater::~Inflater()
{
    if (live)
        inflateEnd(zs.get());
}

// failed is cleared even when no stream exists, so a failure never outlasts a reset.
bool Inflater::Reset()
{
    failed = false;
    if (!live)
        return true;
    // live is cleared before inflateEnd, so even when ending fails the next Start builds a new
    // stream.
    live = false;
    int rc = inflateEnd(zs.get());
    if (rc != Z_OK) {
        vnclog.Print(0, "zlib inflateEnd() error: %d\n", rc);
        return false;
    }
    return true;
}

bool Inflater::Start()
{
    if (live)
        return true;
    *zs = z_stream{};
    // Zeroing first leaves zalloc, zfree and opaque null, which makes zlib use its default
    // allocator.
    int rc = inflateInit(zs.get());
    if (rc != Z_OK) {
        vnclog.Print(0, "zlib inflateInit error: %d\n", rc);
        lastError = rc;
        return false;
    }
    live = true;
    failed = false;
    return true;
}

void Inflater::Feed(const uint8_t* data, size_t n, uint8_t* out, size_t outLen)
{
    if (failed || !live)
        return;
    zs->next_in = const_cast<Bytef*>(data);
    zs->avail_in = uInt(n);
    while (zs->avail_in > 0) {
        // Once out is full, or was never given, output goes to sink and is dropped, so the stream
        // still advances through all its input.
        bool toSink = out == nullptr || produced >= outLen;
        uint8_t* dst = toSink ? sink : out + produced;
        // Room is capped at 1 GiB so it fits the uInt that avail_out holds.
        size_t room = toSink ? sizeof sink : std::min<size_t>(outLen - produced, 1u << 30);
        zs->next_out = dst;
        zs->avail_out = uInt(room);
        uInt inBefore = zs->avail_in;
        int rc = inflate(zs.get(), Z_SYNC_FLUSH);
        size_t got = room - zs->avail_out;
        if (!toSink)
            produced += got;
        // Z_BUF_ERROR only means no progress could be made this call and is not treated as a
        // failure.
        if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) {
            // A finished stream cannot take more data either: whatever comes
            // now is not ours to decode.
            if (rc != Z_STREAM_END) {
                vnclog.Print(0, "zlib inflate error: %d\n", rc);
                failed = true;
                lastError = rc;
            }
            return;
        }
        // Neither output written nor input taken means no progress is possible; leaving here keeps
        // the loop from spinning.
        if (got == 0 && zs->avail_in == inBefore)
            return;
    }
}

bool Inflater::Run(rdr::InStream& in, uint32_t compressed, uint8_t* out, size_t outLen, bool exact)
{
    produced = 0;
    bool started = Start();
    int64_t left = compressed;
    while (left > 0) {
        // The bytes are consumed even when Start failed, so the whole compressed block is always
        // skipped.
        int n = in.check(1, int(std::min<int64_t>(left, 1 << 20)));
        const uint8_t* p = in.getptr();
        if (started)
            Feed(p, size_t(n), out, outLen);
        in.setptr(p + n);
        left -= n;
    }
    // With exact set, outLen 100 and 80 bytes produced, the result is false even with no zlib
    // error.
    return started && !failed && (out == nullptr || !exact || produced == outLen);
}

uint32_t ReadCompactLength(rdr::InStream& in)
{
    // Bytes 0x90 0x01 give 0x10 | (1 << 7) = 144; a third byte counts all 8 of its bits, from bit
    // 14 up.
    uint32_t b = in.readU8();
    uint32_t len = b & 0x7F;
    if (b & 0x80) {
        b = in.readU8();
        len |= (b & 0x7F) << 7;
        if (b & 0x80)
            len |= uint32_t(in.readU8()) << 14;
    }
    return len;
}

void SkipBytes(rdr::InStream& in, uint32_t n)
{
    while (n > 0) {
        uint32_t step = std::min<uint32_t>(n, 1u << 30);
        in.discard(int(step));
        n -= step;
    }
}

const uint8_t* ReadBlockInPlace(rdr::InStream& in, uint32_t n, ScratchBuffer& spare)
{
    // The fast path returns a pointer into the stream's own buffer and copies nothing.
    if (n > 0 && in.getend() - in.getptr() >= int64_t(n)) {
        const uint8_t* p = in.getptr();
        in.setptr(p + n);
        return p;
    }
    uint8_t* buf = spare.Get(n);
    in.readBlock(buf, int(n));
    return buf;
}
