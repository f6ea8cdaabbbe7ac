#pragma once
// A scripted file-transfer peer on a loopback port: the handshake, then the
// server side of message type 7 over a real folder that stands for drive
// "C:". Hooks let a test replace any answer with hostile bytes.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class FtServer {
public:
    struct Msg {
        uint8_t type = 0, param = 0;
        int32_t size = 0;
        uint32_t length = 0;
        QByteArray data, trailer;
    };

    explicit FtServer(const QString& root);
    ~FtServer();
    int port() const { return m_port; }
    void start();

    // Knobs, set before start.
    int version = 3;
    bool refuseAccess = false;
    bool oldServer = false;            // answers the access query with an abort
    int blockSize = 8192;
    // Closes the connection after this many file bytes of a download.
    int64_t closeAfterBytes = -1;
    // Called for every type-7 message of the viewer before the default
    // handling; true when it answered itself. Set before start; a running
    // server's hook is ended with clearHook().
    std::function<bool(FtServer&, const Msg&)> hook;
    void clearHook();

    // For hooks (server thread).
    void send(const QByteArray& bytes);
    static QByteArray message(uint8_t type, uint8_t param, int32_t size, const QByteArray& data = {},
                              const QByteArray& trailer = {});
    QString localPath(const QString& remote) const;   // "C:\a\b" -> root/a/b
    void closeConnection();

    // Results (any thread).
    std::vector<Msg> received() const;
    int count(uint8_t type, int param = -1, int size = INT32_MIN) const;
    std::atomic<int> rawBlocksSent{0}, skippedBlocksSent{0}, compressedBlocksSent{0};
    std::atomic<int> rawBlocksReceived{0}, skippedBlocksReceived{0};
    std::atomic<int64_t> bytesReceived{0};
    std::atomic<bool> uploadFinished{false}, uploadAborted{false};
    // Screen traffic of the viewer: update requests, key and pointer events.
    std::atomic<int> updateRequests{0}, keyEvents{0}, pointerEvents{0};
    QString failure() const;

private:
    void run();
    bool handshake();
    bool readExact(void* buf, int n, int timeoutMs = 10000);
    bool handleOne();
    void handleFt(const Msg& m);
    void sendListing(const QString& remote);
    void sendFile(const QString& remote, bool compress);
    void fail(const QString& why);

    QString m_root;
    int m_listen = -1, m_fd = -1, m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::vector<Msg> m_received;
    QString m_failure;

    // Download being served.
    std::vector<uint32_t> m_checksums;
    bool m_abortSeen = false;
    // Upload being received.
    int m_upFd = -1;
    QString m_upTemp, m_upFinal;
    int64_t m_upPos = 0;
};
