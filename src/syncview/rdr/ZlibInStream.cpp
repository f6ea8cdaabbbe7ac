#include "syncview/rdr/ZlibInStream.h"

#include <algorithm>
#include <zlib.h>

namespace rdr {

ZlibInStream::ZlibInStream(int bufSize_) : bufSize(bufSize_)
{
    zs = new z_stream;
    zs->zalloc = Z_NULL;
    zs->zfree = Z_NULL;
    zs->opaque = Z_NULL;
    zs->next_in = Z_NULL;
    zs->avail_in = 0;
    if (inflateInit(zs) != Z_OK) {
        delete zs;
        throw Exception("ZlibInStream: inflateInit failed");
    }
    start = new uint8_t[size_t(bufSize)];
    ptr = end = start;
}

ZlibInStream::~ZlibInStream()
{
    delete[] start;
    inflateEnd(zs);
    delete zs;
}

void ZlibInStream::setUnderlying(InStream* is, int compressedLength)
{
    underlying = is;
    bytesIn = std::max(compressedLength, 0);
    ptr = end = start;
}

void ZlibInStream::flushUnderlying()
{
    // The reader may have had all its output before the last compressed
    // bytes (the end of the block, the flush marker) arrived. Those bytes
    // still move the inflate state: skipping them would make the next
    // rectangle inflate from the middle of a block. Inflate them; any
    // output they give is not ours to keep.
    ptr = end = start;
    if (!underlying)
        return;
    try {
        while (bytesIn > 0) {
            decompress();
            ptr = end = start;
        }
    } catch (const Exception&) {
        // A broken or finished stream: keep the connection in step at least.
        ptr = end = start;
        if (bytesIn > 0)
            underlying->discard(bytesIn);
    }
    bytesIn = 0;
}

void ZlibInStream::reset()
{
    ptr = end = start;
    inflateReset(zs);
    underlying = nullptr;
    bytesIn = 0;
}

int ZlibInStream::refill(int itemSize, int nItems)
{
    if (itemSize > bufSize)
        throw Exception("ZlibInStream overrun: max itemSize exceeded");
    if (!underlying)
        throw Exception("ZlibInStream overrun: no underlying stream");

    if (end - ptr != 0)
        memmove(start, ptr, size_t(end - ptr));
    offset += ptr - start;
    end -= ptr - start;
    ptr = start;

    while (end - ptr < itemSize) {
        if (!decompress())
            return 0;
    }
    if (int64_t(itemSize) * nItems > end - ptr)
        nItems = int((end - ptr) / itemSize);
    return nItems;
}

bool ZlibInStream::decompress()
{
    // Without owed bytes no further output can come; a server that promises
    // more pixels than it compressed must not make us spin.
    if (bytesIn <= 0)
        throw Exception("ZlibInStream: compressed data exhausted");

    zs->next_out = start + (end - start);
    zs->avail_out = uInt(start + bufSize - end);

    underlying->check(1);
    int avail = int(underlying->getend() - underlying->getptr());
    if (avail > bytesIn)
        avail = bytesIn;
    zs->next_in = const_cast<Bytef*>(underlying->getptr());
    zs->avail_in = uInt(avail);

    int rc = inflate(zs, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        throw Exception("ZlibInStream: inflate failed");

    // A finished stream takes no more input and gives no more output: a
    // server that asks for more than it sent must not make us spin.
    if (zs->next_in == underlying->getptr() && zs->next_out == start + (end - start))
        throw Exception("ZlibInStream: no progress in compressed data");

    bytesIn -= int(zs->next_in - underlying->getptr());
    end = zs->next_out;
    underlying->setptr(zs->next_in);
    return true;
}

} // namespace rdr
