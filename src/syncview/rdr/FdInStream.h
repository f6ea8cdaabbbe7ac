#pragma once
// Input from a connected socket, with an 8 KiB buffer, optional timeout,
// a block callback, link timing and a pending block restored by a plugin.

#include "syncview/rdr/InStream.h"

#include <atomic>
#include <functional>
#include <cstdint>
#include <vector>

namespace rdr {

class FdInStream : public InStream {
public:
    typedef void (*BlockCallback)(void* arg);

    FdInStream(int fd, int timeoutms = 0, int bufSize = 8192);
    ~FdInStream() override;

    int getFd() const { return fd; }
    void setTimeout(int ms) { timeoutms = ms; }
    void setBlockCallback(BlockCallback cb, void* arg) { blockCallback = cb; blockCallbackArg = arg; }

    int64_t pos() override { return offset + (ptr - start); }
    void readBlock(void* data, int length) override;

    // Link timing: time waited in 100 us units and kilobits read while timing.
    void startTiming();
    void stopTiming();
    bool timing() const { return timing_; }
    unsigned timeWaited() const { return timeWaitedIn100us; }
    unsigned timedKbits() const { return timedKbits_; }
    void setTimeWaited(unsigned t) { timeWaitedIn100us = t; }
    void setTimedKbits(unsigned k) { timedKbits_ = k; }

    // Set by the connection when a data-stream plugin transforms the link:
    // then every read goes through the unbuffered path.
    void SetDSMMode(bool active) { pluginActive = active; }
    bool DSMMode() const { return pluginActive; }
    // A block already restored by the plugin; served before the socket.
    void setPendingBlock(const uint8_t* data, int len);
    bool hasPendingBlock() const { return pendingPos < pending.size(); }

    uint64_t bytesReceived() const { return received.load(); }
    // Also counts received bytes into a counter that outlives this stream.
    void setByteCounter(std::atomic<uint64_t>* counter) { byteCounter = counter; }

    // Called before each read from the socket; returns once the socket is
    // readable (or throws). Lets the owner wait on more than the socket
    // (commands, time-outs). Without it the stream blocks on the socket.
    using WaitHook = std::function<void(int fd)>;
    void setWaitHook(WaitHook hook) { waitHook = std::move(hook); }

    // With a data-stream plugin on the link every chunk read from the socket
    // is restored before anything reads it. The hook turns raw bytes into
    // restored ones; false is a plugin failure. Raw bytes already in the
    // buffer when the hook is set are restored at once.
    using RestoreHook = std::function<bool(const uint8_t* raw, int len, std::vector<uint8_t>& restored)>;
    void setRestoreHook(RestoreHook hook);
    bool hasRestoreHook() const { return bool(restoreHook); }

protected:
    int refill(int itemSize, int nItems) override;

private:
    int readWithTimeoutOrCallback(void* buf, int len);

    int fd;
    int timeoutms;
    BlockCallback blockCallback = nullptr;
    void* blockCallbackArg = nullptr;
    bool timing_ = false;
    unsigned timeWaitedIn100us = 5;
    unsigned timedKbits_ = 0;
    int bufSize;
    int64_t offset = 0;
    uint8_t* start;
    bool pluginActive = false;
    std::vector<uint8_t> pending;
    size_t pendingPos = 0;
    std::atomic<uint64_t> received{0};
    RestoreHook restoreHook;
    WaitHook waitHook;
    std::atomic<uint64_t>* byteCounter = nullptr;
    void waitForData();
    std::vector<uint8_t> rawChunk;
};

} // namespace rdr
