/*
 * Collects bytes written by callers in a local buffer of bufSize bytes and deflates them at level
 * 9 straight into the free space of the underlying stream's buffer. makeRoom compresses without a
 * flush whenever an item will not fit. push compresses with a sync flush and then pushes the
 * underlying stream. deflateBuffer keeps any input deflate did not take at the front of the
 * buffer, and offset counts the bytes deflate has taken, so written() covers both.
 */
#include "syncview/rdr/ZlibOutStream.h"

#include <cstdio>
#include <zlib.h>

namespace rdr {

ZlibOutStream::ZlibOutStream(OutStream* os, int bufSize_) : underlying(os), bufSize(bufSize_)
{
    zs = new z_stream;
    zs->zalloc = Z_NULL;
    zs->zfree = Z_NULL;
    zs->opaque = Z_NULL;
    // If init fails, zs is freed here because the destructor never runs for an object whose
    // constructor throws.
    if (deflateInit(zs, 9) != Z_OK) {
        delete zs;
        throw Exception("ZlibOutStream: deflateInit failed");
    }
    start = new uint8_t[size_t(bufSize)];
    ptr = start;
    end = start + bufSize;
}

ZlibOutStream::~ZlibOutStream()
{
    // push can throw, and a destructor must not let it escape, so the error is swallowed and
    // unsent data is dropped.
    try {
        if (underlying)
            push();
    } catch (Exception&) {
    }
    delete[] start;
    deflateEnd(zs);
    delete zs;
}

void ZlibOutStream::deflateBuffer(int flush)
{
    zs->next_in = start;
    zs->avail_in = uInt(ptr - start);
    do {
        // check(1) makes sure there is at least one free byte, so deflate always gets a non-zero
        // avail_out to write into directly.
        underlying->check(1);
        zs->next_out = underlying->getptr();
        zs->avail_out = uInt(underlying->getend() - underlying->getptr());
        // Z_BUF_ERROR only means no progress was possible this round, so it is not treated as a
        // failure.
        int rc = deflate(zs, flush);
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw Exception("ZlibOutStream: deflate failed");
        // Commits the bytes deflate wrote into the underlying buffer.
        underlying->setptr(zs->next_out);
        if (flush == Z_NO_FLUSH && zs->avail_out == 0 && zs->avail_in != 0) {
            fprintf(stderr, "z out buf not full, but in data not consumed\n");
            break;
        }
    } while (zs->avail_in != 0 || (flush != Z_NO_FLUSH && zs->avail_out == 0));

    // Keep whatever deflate did not take at the front of the buffer.
    int left = int(zs->avail_in);
    // Example: with 100 bytes buffered and 30 left unconsumed, offset grows by 70, the 30 bytes
    // move to the front and ptr is set to start + 30.
    offset += (ptr - start) - left;
    if (left > 0)
        memmove(start, zs->next_in, size_t(left));
    ptr = start + left;
}

void ZlibOutStream::push()
{
    if (!underlying)
        throw Exception("ZlibOutStream: no underlying stream");
    deflateBuffer(Z_SYNC_FLUSH);
    underlying->push();
}

int ZlibOutStream::makeRoom(int itemSize, int nItems)
{
    // An item larger than the whole buffer could never fit, however much is deflated.
    if (itemSize > bufSize)
        throw Exception("ZlibOutStream overrun: max itemSize exceeded");
    if (!underlying)
        throw Exception("ZlibOutStream: no underlying stream");
    // Each round frees the space whose input deflate has consumed.
    while (end - ptr < itemSize)
        deflateBuffer(Z_NO_FLUSH);
    // The product is taken in 64 bits. Example: itemSize 4, 10 items and 18 free bytes give 4
    // items.
    if (int64_t(itemSize) * nItems > end - ptr)
        nItems = int((end - ptr) / itemSize);
    return nItems;
}

} // namespace rdr
