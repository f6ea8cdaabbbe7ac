#pragma once
// A scripted RFB peer on a loopback port: plays byte scripts to the viewer
// and checks what comes back. Each step has a time limit; the first step
// that fails stops the script and records why.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ScriptedServer {
public:
    // What a step may do with the current connection.
    class Session {
    public:
        bool send(const QByteArray& data);
        // Exactly n bytes, or an empty array after a timeout or a close.
        QByteArray read(int n, int timeoutMs = 10000);
        // True when the peer closes within the time.
        bool waitClosed(int timeoutMs = 10000);
        // Bytes that arrive within the time (for "nothing more was sent").
        QByteArray readAvailable(int waitMs);
        void fail(const QString& why);
        ScriptedServer& server;
        int fd = -1;
    };

    ScriptedServer();
    ~ScriptedServer();

    int port() const { return listenPort; }

    // Script building; steps run in order on the server thread.
    ScriptedServer& send(const QByteArray& bytes);
    ScriptedServer& expect(const QByteArray& bytes, const QString& what = {});
    // Stores n received bytes under a name.
    ScriptedServer& read(int n, const QString& name);
    // Reads a SetEncodings message (header and list) under a name.
    ScriptedServer& readSetEncodings(const QString& name);
    ScriptedServer& expectClosed(const QString& what = {});
    ScriptedServer& closeConnection();
    // Waits for the next connection (the first one is waited for implicitly).
    ScriptedServer& acceptNext(int timeoutMs = 20000);
    ScriptedServer& pause(int ms);
    ScriptedServer& step(std::function<void(Session&)> fn);
    // Accepts every further connection and closes it at once, counting them,
    // until the server is destroyed.
    ScriptedServer& refuseLater();

    // Runs the script on its thread.
    void start();
    // True once the script has run to its end (or failed).
    bool finished() const { return done.load(); }
    bool ok() const;
    QString failure() const;
    QByteArray captured(const QString& name) const;
    int accepted() const { return acceptedCount.load(); }

private:
    void run();
    bool acceptOne(int timeoutMs);
    void closeCurrent();

    int listenFd = -1;
    int listenPort = 0;
    int connFd = -1;
    std::vector<std::function<bool(Session&)>> steps;
    std::thread worker;
    std::atomic<bool> done{false};
    std::atomic<bool> stopping{false};
    std::atomic<int> acceptedCount{0};
    bool refuseAfterScript = false;
    mutable std::mutex lock;
    QString failText;
    QMap<QString, QByteArray> store;
};

// Byte builders for the wire format.
namespace rfbbytes {
QByteArray u8(uint8_t v);
QByteArray u16(uint16_t v);
QByteArray u32(uint32_t v);
QByteArray u32le(uint32_t v);
QByteArray u64(uint64_t v);
// The 16-byte pixel format: 32 bpp, depth 24, little-endian, true colour, 255/255/255 at 16/8/0.
QByteArray format32();
QByteArray serverInit(uint16_t w, uint16_t h, const QByteArray& format, const QByteArray& name);
QByteArray rectHeader(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t encoding);
QByteArray updateHeader(uint16_t rects);
QByteArray updateRequest(bool incremental, uint16_t w, uint16_t h);
}
