#pragma once
// A scripted VNC server that makes a reverse connection: it connects to the
// listening viewer and plays the server side on that socket.

#include "ScriptedServer.h"

#include <QByteArray>

#include <atomic>
#include <functional>
#include <thread>

class ReversePeer {
public:
    // Connects at once (blocking, loopback); fd stays -1 when that failed.
    explicit ReversePeer(int port);
    ~ReversePeer();

    bool connected() const { return fd >= 0; }
    bool send(const QByteArray& data);
    // Exactly n bytes, empty on timeout or close.
    QByteArray read(int n, int timeoutMs = 10000);
    // True when the viewer closes the socket within the time.
    bool waitClosed(int timeoutMs = 10000);
    // Server side of a 3.8 handshake without authentication, up to the
    // viewer's SetEncodings; false at the first difference.
    bool serveHandshake(uint16_t w, uint16_t h, const QByteArray& name);
    // Runs fn on a thread of its own (joined by the destructor).
    void run(std::function<void(ReversePeer&)> fn);
    std::atomic<bool> ok{false};
    std::atomic<bool> done{false};

    int fd = -1;

private:
    std::thread worker;
};
