/*
 * Runs a scripted peer on a loopback TCP port. Builder calls append step closures to a list, and
 * start() launches a worker thread that accepts the first connection and then runs each step in
 * order against a Session that holds the current socket. A step reports a problem through
 * Session::fail, which keeps only the first reason under the server's mutex; the first failing
 * step ends the script and closes the connection. The test thread reads the outcome and named
 * captures through ok(), failure() and captured(), which take the same mutex. The steps vector is
 * read by the worker without that mutex, so the script has to be complete before start().
 */
#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The steady clock keeps deadlines unaffected by changes to the wall clock.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}
}

bool ScriptedServer::Session::send(const QByteArray& data)
{
    int sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE
        // in the test process; the loop covers partial sends.
        ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            fail(QStringLiteral("send failed (%1)").arg(errno));
            return false;
        }
        sent += int(n);
    }
    return true;
}

QByteArray ScriptedServer::Session::read(int n, int timeoutMs)
{
    QByteArray out;
    out.reserve(n);
    // One deadline covers the whole read, not each recv.
    int64_t until = nowMs() + timeoutMs;
    char buf[65536];
    while (out.size() < n) {
        int64_t left = until - nowMs();
        // Bytes already received are dropped on timeout; callers detect this by comparing the
        // size.
        if (left <= 0)
            return {};
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, int(left));
        // A poll timeout or interruption loops back to recheck the deadline.
        if (r <= 0)
            continue;
        // Asks only for the bytes still missing, so the next message stays in the socket for the
        // next step; for n = 4 it asks for 4, not 65536.
        ssize_t got = ::recv(fd, buf, size_t(std::min<qsizetype>(qsizetype(sizeof buf), n - out.size())), 0);
        // Zero means the peer closed.
        if (got <= 0)
            return {};
        out.append(buf, int(got));
    }
    return out;
}

bool ScriptedServer::Session::waitClosed(int timeoutMs)
{
    int64_t until = nowMs() + timeoutMs;
    char buf[4096];
    while (nowMs() < until) {
        pollfd p{fd, POLLIN, 0};
        // Polls in 100 ms slices so the deadline is checked regularly; any data read is discarded.
        if (poll(&p, 1, 100) > 0) {
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0)
                return true;
        }
    }
    return false;
}

QByteArray ScriptedServer::Session::readAvailable(int waitMs)
{
    QByteArray out;
    int64_t until = nowMs() + waitMs;
    char buf[4096];
    while (nowMs() < until) {
        pollfd p{fd, POLLIN, 0};
        // Keeps collecting for the whole window even after data arrives, and stops early only on a
        // close or an error.
        if (poll(&p, 1, 50) > 0) {
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0)
                break;
            out.append(buf, int(got));
        }
    }
    return out;
}

void ScriptedServer::Session::fail(const QString& why)
{
    std::lock_guard<std::mutex> g(server.lock);
    // The first failure wins, so later errors caused by it do not hide the cause.
    if (server.failText.isEmpty())
        server.failText = why;
}

ScriptedServer::ScriptedServer()
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back for port().
    a.sin_port = 0;
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd, 8);
    socklen_t len = sizeof a;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    listenPort = ntohs(a.sin_port);
}

ScriptedServer::~ScriptedServer()
{
    // Tells the accept, step and refuse loops to finish. Session calls do not check this flag, so
    // join can wait for a running step's own timeout.
    stopping = true;
    if (worker.joinable())
        worker.join();
    closeCurrent();
    if (listenFd >= 0)
        ::close(listenFd);
}

void ScriptedServer::closeCurrent()
{
    if (connFd >= 0) {
        ::shutdown(connFd, SHUT_RDWR);
        ::close(connFd);
        connFd = -1;
    }
}

bool ScriptedServer::acceptOne(int timeoutMs)
{
    // Only one connection is kept open; accepting a new one closes the previous one.
    closeCurrent();
    int64_t until = nowMs() + timeoutMs;
    while (!stopping && nowMs() < until) {
        pollfd p{listenFd, POLLIN, 0};
        // Short polls let the destructor's stopping flag end the wait.
        if (poll(&p, 1, 100) > 0) {
            connFd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connFd >= 0) {
                ++acceptedCount;
                return true;
            }
        }
    }
    return false;
}

ScriptedServer& ScriptedServer::step(std::function<void(Session&)> fn)
{
    // Turns a void step into one that reports success as "no failure recorded so far".
    steps.push_back([fn](Session& s) {
        fn(s);
        std::lock_guard<std::mutex> g(s.server.lock);
        return s.server.failText.isEmpty();
    });
    return *this;
}

ScriptedServer& ScriptedServer::send(const QByteArray& bytes)
{
    return step([bytes](Session& s) { s.send(bytes); });
}

ScriptedServer& ScriptedServer::expect(const QByteArray& bytes, const QString& what)
{
    return step([bytes, what](Session& s) {
        // Uses read's 10 s default; on a timeout, got is empty and the comparison fails.
        QByteArray got = s.read(int(bytes.size()));
        if (got != bytes)
            s.fail(QStringLiteral("expected %1 [%2], got [%3]").arg(what, QString::fromLatin1(bytes.toHex(' ')),
                                                                    QString::fromLatin1(got.toHex(' '))));
    });
}

ScriptedServer& ScriptedServer::read(int n, const QString& name)
{
    return step([n, name](Session& s) {
        QByteArray got = s.read(n);
        if (got.size() != n) {
            s.fail(QStringLiteral("no %1 bytes for %2").arg(n).arg(name));
            return;
        }
        std::lock_guard<std::mutex> g(s.server.lock);
        s.server.store[name] = got;
    });
}

ScriptedServer& ScriptedServer::readSetEncodings(const QString& name)
{
    return step([name](Session& s) {
        QByteArray head = s.read(4);
        // Type byte 2, one padding byte, then a big-endian count. For example, 02 00 00 03 gives n
        // = 3, so 12 more bytes are read and 16 bytes are stored.
        if (head.size() != 4 || head[0] != 2) {
            s.fail(QStringLiteral("no SetEncodings for %1: [%2]").arg(name, QString::fromLatin1(head.toHex(' '))));
            return;
        }
        int n = (uint8_t(head[2]) << 8) | uint8_t(head[3]);
        QByteArray list = s.read(4 * n);
        if (list.size() != 4 * n) {
            s.fail(QStringLiteral("short SetEncodings for %1").arg(name));
            return;
        }
        std::lock_guard<std::mutex> g(s.server.lock);
        s.server.store[name] = head + list;
    });
}

ScriptedServer& ScriptedServer::expectClosed(const QString& what)
{
    return step([what](Session& s) {
        if (!s.waitClosed())
            s.fail(QStringLiteral("the viewer did not close: %1").arg(what));
    });
}

ScriptedServer& ScriptedServer::closeConnection()
{
    steps.push_back([](Session& s) {
        s.server.closeCurrent();
        // Later steps then hold no descriptor number the system might hand out again.
        s.fd = -1;
        return true;
    });
    return *this;
}

ScriptedServer& ScriptedServer::acceptNext(int timeoutMs)
{
    steps.push_back([timeoutMs](Session& s) {
        // acceptOne closes the current connection before waiting.
        if (!s.server.acceptOne(timeoutMs)) {
            s.fail(QStringLiteral("no further connection"));
            return false;
        }
        s.fd = s.server.connFd;
        return true;
    });
    return *this;
}

ScriptedServer& ScriptedServer::pause(int ms)
{
    // Nothing is read while paused; the viewer's bytes queue in the socket.
    return step([ms](Session&) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
}

ScriptedServer& ScriptedServer::refuseLater()
{
    // Only a flag; run() acts on it after the last step.
    refuseAfterScript = true;
    return *this;
}

void ScriptedServer::start()
{
    // Call this once, after the whole script is built.
    worker = std::thread([this] { run(); });
}

void ScriptedServer::run()
{
    Session s{*this, -1};
    if (!acceptOne(20000)) {
        s.fail(QStringLiteral("the viewer did not connect"));
        // done is set even on failure, so finished() turns true while ok() stays false.
        done = true;
        return;
    }
    s.fd = connFd;
    for (auto& st : steps) {
        if (stopping)
            break;
        if (!st(s)) {
            // A failed script lets go of the viewer instead of leaving it waiting.
            closeCurrent();
            break;
        }
    }
    // Set before the refuse loop, so finished() turns true while that loop runs until destruction.
    done = true;
    if (refuseAfterScript) {
        // Each later connection is counted and closed at once, until the destructor sets stopping.
        while (!stopping) {
            pollfd p{listenFd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++acceptedCount;
                    ::close(fd);
                }
            }
        }
    }
}

bool ScriptedServer::ok() const
{
    std::lock_guard<std::mutex> g(lock);
    // A script that is still running counts as not ok.
    return done && failText.isEmpty();
}

QString ScriptedServer::failure() const
{
    std::lock_guard<std::mutex> g(lock);
    return failText;
}

QByteArray ScriptedServer::captured(const QString& name) const
{
    std::lock_guard<std::mutex> g(lock);
    // An unknown name yields an empty array.
    return store.value(name);
}

namespace rfbbytes {
QByteArray u8(uint8_t v) { return QByteArray(1, char(v)); }
// Big-endian, like the other builders except u32le.
QByteArray u16(uint16_t v) { QByteArray b(2, 0); b[0] = char(v >> 8); b[1] = char(v); return b; }
QByteArray u32(uint32_t v)
{
    QByteArray b(4, 0);
    b[0] = char(v >> 24); b[1] = char(v >> 16); b[2] = char(v >> 8); b[3] = char(v);
    return b;
}
QByteArray u32le(uint32_t v)
{
    QByteArray b(4, 0);
    b[0] = char(v); b[1] = char(v >> 8); b[2] = char(v >> 16); b[3] = char(v >> 24);
    return b;
}
// High 32 bits first.
QByteArray u64(uint64_t v) { return u32(uint32_t(v >> 32)) + u32(uint32_t(v)); }
QByteArray format32()
{
    QByteArray f;
    // 32 bits per pixel, depth 24, big-endian flag 0, true colour 1.
    f += u8(32); f += u8(24); f += u8(0); f += u8(1);
    f += u16(255); f += u16(255); f += u16(255);
    f += u8(16); f += u8(8); f += u8(0);
    // Three padding bytes bring the format to 16 bytes.
    f += QByteArray(3, 0);
    return f;
}
QByteArray serverInit(uint16_t w, uint16_t h, const QByteArray& format, const QByteArray& name)
{
    // Width, height, 16-byte format, then the name's length and its bytes.
    return u16(w) + u16(h) + format + u32(uint32_t(name.size())) + name;
}
QByteArray rectHeader(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t encoding)
{
    return u16(x) + u16(y) + u16(w) + u16(h) + u32(encoding);
}
// Message type 0, one padding byte, then the rectangle count.
QByteArray updateHeader(uint16_t rects) { return u8(0) + u8(0) + u16(rects); }
QByteArray updateRequest(bool incremental, uint16_t w, uint16_t h)
{
    // Message type 3 with the region starting at 0,0.
    return u8(3) + u8(incremental ? 1 : 0) + u16(0) + u16(0) + u16(w) + u16(h);
}
}
