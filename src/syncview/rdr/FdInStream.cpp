#include "syncview/rdr/FdInStream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace rdr {

namespace {
// Large reads go straight into the caller's memory.
constexpr int kMinBulkSize = 1024;
}

FdInStream::FdInStream(int fd_, int timeoutms_, int bufSize_)
    : fd(fd_), timeoutms(timeoutms_), bufSize(bufSize_)
{
    start = new uint8_t[size_t(bufSize)];
    ptr = end = start;
}

FdInStream::~FdInStream()
{
    delete[] start;
}

void FdInStream::setPendingBlock(const uint8_t* data, int len)
{
    pending.assign(data, data + std::max(len, 0));
    pendingPos = 0;
}

void FdInStream::setRestoreHook(RestoreHook hook)
{
    restoreHook = std::move(hook);
    if (!restoreHook || end == ptr)
        return;
    // Bytes read ahead before the switch are still in their raw form; they
    // come before any pending block.
    std::vector<uint8_t> restored;
    if (!restoreHook(ptr, int(end - ptr), restored))
        throw Exception("DSMPlugin restore failed");
    offset += ptr - start;
    ptr = end = start;
    restored.insert(restored.end(), pending.begin() + std::ptrdiff_t(pendingPos), pending.end());
    pending.swap(restored);
    pendingPos = 0;
}

void FdInStream::readBlock(void* data, int length)
{
    if (!pluginActive && length < kMinBulkSize) {
        InStream::readBlock(data, length);
        return;
    }
    uint8_t* d = static_cast<uint8_t*>(data);
    int n = int(std::min<int64_t>(end - ptr, length));
    memcpy(d, ptr, size_t(n));
    ptr += n;
    d += n;
    length -= n;
    while (length > 0) {
        n = readWithTimeoutOrCallback(d, length);
        d += n;
        length -= n;
    }
}

int FdInStream::refill(int itemSize, int nItems)
{
    if (itemSize > bufSize)
        throw Exception("FdInStream overrun: max itemSize exceeded");

    if (end - ptr != 0)
        memmove(start, ptr, size_t(end - ptr));
    offset += ptr - start;
    end -= ptr - start;
    ptr = start;

    while (end < start + itemSize) {
        int n = readWithTimeoutOrCallback(start + (end - start), int(start + bufSize - end));
        end += n;
    }
    if (int64_t(itemSize) * nItems > end - ptr)
        nItems = int((end - ptr) / itemSize);
    return nItems;
}

// Returns once the socket has something to read (data, end or error).
void FdInStream::waitForData()
{
    if (waitHook) {
        waitHook(fd);
        return;
    }
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeoutms > 0 ? timeoutms : 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw SystemException("select", errno);
        }
        if (r == 0 && timeoutms > 0)
            throw TimedOut();
        if (r == 0 && blockCallback)
            blockCallback(blockCallbackArg);
        return;
    }
}

int FdInStream::readWithTimeoutOrCallback(void* buf, int len)
{
    auto before = std::chrono::steady_clock::now();
    int n;

    // Read raw chunks and restore them into the pending block, which the code
    // below then serves. A chunk may restore to nothing (an empty block): then
    // the next one is read, in this loop rather than by recursion, so a peer
    // trickling empty blocks cannot exhaust the stack.
    while (restoreHook && pendingPos >= pending.size()) {
        // Whatever has arrived, up to a buffer's worth; the surplus stays pending.
        rawChunk.resize(size_t(std::max(len, bufSize)));
        int raw = 0;
        for (;;) {
            waitForData();
            raw = int(::recv(fd, rawChunk.data(), rawChunk.size(), 0));
            if (raw < 0 && errno == EINTR)
                continue;
            break;
        }
        if (raw < 0)
            throw SystemException("read", errno);
        if (raw == 0)
            throw EndOfStream("read");
        std::vector<uint8_t> restored;
        if (!restoreHook(rawChunk.data(), raw, restored))
            throw Exception("DSMPlugin restore failed");
        pending.swap(restored);
        pendingPos = 0;
    }

    if (pendingPos < pending.size()) {
        n = int(std::min<size_t>(size_t(len), pending.size() - pendingPos));
        memcpy(buf, pending.data() + pendingPos, size_t(n));
        pendingPos += size_t(n);
        if (pendingPos >= pending.size()) {
            pending.clear();
            pendingPos = 0;
        }
    } else {
        waitForData();
        for (;;) {
            n = int(::recv(fd, buf, size_t(len), 0));
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        if (n < 0)
            throw SystemException("read", errno);
        if (n == 0)
            throw EndOfStream("read");
    }
    received += uint64_t(n);
    if (byteCounter)
        *byteCounter += uint64_t(n);

    if (timing_) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
        unsigned t = unsigned(us / 100);
        unsigned k = unsigned(n / 125);
        if (t > k * 1000)
            t = k * 1000;
        if (t < unsigned(n / 500))
            t = unsigned(n / 500);
        timeWaitedIn100us += t;
        timedKbits_ += k;
    }
    return n;
}

void FdInStream::startTiming()
{
    timing_ = true;
}

void FdInStream::stopTiming()
{
    timing_ = false;
    if (timeWaitedIn100us < timedKbits_ / 2)
        timeWaitedIn100us = timedKbits_ / 2;
}

} // namespace rdr
