#include "HttpServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mgmt {

namespace {

using Clock = std::chrono::steady_clock;

// Set on the accepting thread when a connection is to be refused at once
// (too many connections, or no thread to serve it).
thread_local bool tlRefuseConnection = false;
// Set by a handler on its connection's thread.
thread_local bool tlCloseAfterReply = false;

const char* reasonOf(int status)
{
    switch (status) {
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Bad Request";
    }
}

std::string cannedReply(int status, const char* text)
{
    const std::string body = std::string(text) + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status)
           + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One thread per connection, as many as there are connections up to the
// limit: a slow client holds only its own thread.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(int limit) : limit_(limit) {}

    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard lock(mutex_);
            if (running_ < limit_) {
                ++running_;
                try {
                    std::thread([this, fn = std::move(fn)]() mutable {
                        {
                            auto task = std::move(fn);
                            task();
                        }
                        std::lock_guard lock(mutex_);
                        if (--running_ == 0)
                            idle_.notify_all();
                    }).detach();
                    return;
                } catch (const std::system_error&) {
                    --running_;
                }
            }
        }
        // No thread for it: the connection is refused right here.
        tlRefuseConnection = true;
        fn();
        tlRefuseConnection = false;
    }

    void shutdown() override
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

private:
    const int limit_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

void addressOf(int sock, bool peer, std::string& ip, int& port)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    const int r = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                       : getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0)
        return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(serv);
    }
}

// A connection as the library's stream, with every read and write bounded
// by a deadline and woken by the server's stop, and the request head bounded
// in size and lines.
class Connection final : public httplib::Stream {
public:
    enum class Wait { Ready, Timeout, Stopped, Failed };

    Connection(int sock, SSL* ssl, int stopFd, const HttpLimits& limits)
        : sock_(sock), ssl_(ssl), stopFd_(stopFd), limits_(limits)
    {
    }

    ~Connection() override
    {
        if (ssl_)
            SSL_free(ssl_);
        ::close(sock_);
    }

    bool handshake()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(limits_.headSeconds);
        for (;;) {
            ERR_clear_error();
            const int r = SSL_accept(ssl_);
            if (r == 1)
                return true;
            const int e = SSL_get_error(ssl_, r);
            short want = 0;
            if (e == SSL_ERROR_WANT_READ)
                want = POLLIN;
            else if (e == SSL_ERROR_WANT_WRITE)
                want = POLLOUT;
            else
                return false;
            if (waitFor(want, deadline) != Wait::Ready)
                return false;
        }
    }

    // Waits for the first byte of the next request.
    Wait waitForRequest(int seconds)
    {
        if (pos_ < len_ || (ssl_ && SSL_pending(ssl_) > 0))
            return Wait::Ready;
        return waitFor(POLLIN, Clock::now() + std::chrono::seconds(seconds));
    }

    void beginRequest()
    {
        const auto now = Clock::now();
        headDeadline_ = now + std::chrono::seconds(limits_.headSeconds);
        requestDeadline_ = now + std::chrono::seconds(limits_.requestSeconds);
        inHead_ = true;
        headBytes_ = 0;
        headLines_ = 0;
        lineLength_ = 0;
        lastWasCr_ = false;
        bodyBytes_ = 0;
        replyStarted_ = false;
    }

    // The connection can carry no further request.
    bool finished() const { return refused_ || readFailed_ || writeFailed_; }

    // Refuses at once with a short reply, when nothing else is there to read.
    void refuseNow(int status, const char* text)
    {
        const std::string reply = cannedReply(status, text);
        ssize_t ignored = ::send(sock_, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }

    // Sends our end's close and reads what the client still sends, so that
    // closing does not reset the connection before the client read the reply
    // (a refused body may still be arriving).
    void lingeringClose()
    {
        if (ssl_ && !writeFailed_) {
            ERR_clear_error();
            SSL_shutdown(ssl_);
        }
        ::shutdown(sock_, SHUT_WR);
        const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.lingerMilliseconds);
        size_t drained = 0;
        char sink[16384];
        while (drained < (64u << 20)) {
            const ssize_t r = ::recv(sock_, sink, sizeof(sink), MSG_DONTWAIT);
            if (r > 0) {
                drained += size_t(r);
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
            if (waitFor(POLLIN, deadline) != Wait::Ready)
                break;
        }
    }

    // httplib::Stream
    bool is_readable() const override { return !finished(); }
    bool is_writable() const override { return !writeFailed_; }

    ssize_t read(char* ptr, size_t size) override
    {
        if (readFailed_ || refused_)
            return -1;
        if (size == 0)
            return 0;
        if (pos_ == len_) {
            const bool head = inHead_;
            const auto deadline = head ? headDeadline_ : requestDeadline_;
            const ssize_t r = io(deadline, [&](short* want) { return recvSome(buffer_, sizeof(buffer_), want); });
            if (r == 0)
                return 0;
            if (r < 0) {
                if (lastWait_ == Wait::Timeout)
                    refuse(408, head ? "the request head did not arrive in time" : "the request did not arrive in time");
                readFailed_ = true;
                return -1;
            }
            pos_ = 0;
            len_ = size_t(r);
        }
        size_t n = std::min(size, len_ - pos_);
        if (inHead_) {
            for (size_t i = 0; i < n; ++i) {
                const char c = buffer_[pos_ + i];
                if (++headBytes_ > limits_.maxHeadBytes) {
                    refuse(headLines_ == 0 ? 414 : 431, headLines_ == 0 ? "the request line is too long"
                                                                        : "the request headers are too large");
                    return -1;
                }
                if (c == '\n') {
                    const bool blank = lineLength_ == 1 && lastWasCr_;
                    if (blank && headLines_ > 0) {
                        inHead_ = false;
                        n = i + 1;
                        break;
                    }
                    lineLength_ = 0;
                    if (++headLines_ > limits_.maxHeaderLines + 1) {
                        refuse(431, "too many request headers");
                        return -1;
                    }
                } else {
                    ++lineLength_;
                }
                lastWasCr_ = c == '\r';
            }
        } else {
            bodyBytes_ += n;
            if (bodyBytes_ > limits_.maxBodyBytes) {
                readFailed_ = true;
                return -1;
            }
        }
        std::memcpy(ptr, buffer_ + pos_, n);
        pos_ += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (refused_)
            return ssize_t(size);  // a refusal has been sent in place of the reply
        if (writeFailed_)
            return -1;
        if (!replyStarted_) {
            replyStarted_ = true;
            replyDeadline_ = Clock::now() + std::chrono::seconds(limits_.replySeconds);
        }
        size_t done = 0;
        while (done < size) {
            const ssize_t r = io(replyDeadline_,
                                 [&](short* want) { return sendSome(ptr + done, size - done, want); });
            if (r <= 0) {
                writeFailed_ = true;
                return -1;
            }
            done += size_t(r);
        }
        return ssize_t(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    // Refuses the request with a reply of our own in place of the library's.
    void refuse(int status, const char* text)
    {
        if (!replyStarted_ && !writeFailed_) {
            const std::string reply = cannedReply(status, text);
            replyStarted_ = true;
            replyDeadline_ = Clock::now() + std::chrono::seconds(limits_.replySeconds);
            size_t done = 0;
            while (done < reply.size()) {
                const ssize_t r = io(replyDeadline_,
                                     [&](short* want) { return sendSome(reply.data() + done, reply.size() - done, want); });
                if (r <= 0) {
                    writeFailed_ = true;
                    break;
                }
                done += size_t(r);
            }
        }
        refused_ = true;
    }

    // >0 bytes, 0 end of stream, -1 would block (want says on what), -2 failure.
    ssize_t recvSome(char* p, size_t n, short* want)
    {
        if (ssl_) {
            ERR_clear_error();
            const int r = SSL_read(ssl_, p, int(std::min<size_t>(n, INT_MAX)));
            if (r > 0)
                return r;
            return tlsResult(r, want, true);
        }
        const ssize_t r = ::recv(sock_, p, n, MSG_DONTWAIT);
        if (r >= 0)
            return r;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            *want = POLLIN;
            return -1;
        }
        return -2;
    }

    ssize_t sendSome(const char* p, size_t n, short* want)
    {
        if (ssl_) {
            ERR_clear_error();
            const int r = SSL_write(ssl_, p, int(std::min<size_t>(n, INT_MAX)));
            if (r > 0)
                return r;
            const ssize_t t = tlsResult(r, want, false);
            return t == 0 ? -2 : t;
        }
        const ssize_t r = ::send(sock_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0)
            return r;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            *want = POLLOUT;
            return -1;
        }
        return -2;
    }

    ssize_t tlsResult(int r, short* want, bool reading)
    {
        switch (SSL_get_error(ssl_, r)) {
        case SSL_ERROR_WANT_READ:
            *want = POLLIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            *want = POLLOUT;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL:
            // Clients often close without the TLS closing message.
            return reading && r == 0 ? 0 : -2;
        default:
            return -2;
        }
    }

    // Runs op until it does not block, waiting in between; -1 on failure,
    // time-out or stop (lastWait_ says which).
    template <typename Op>
    ssize_t io(Clock::time_point deadline, Op op)
    {
        lastWait_ = Wait::Ready;
        for (;;) {
            short want = 0;
            const ssize_t r = op(&want);
            if (r != -1)
                return r < 0 ? -1 : r;
            lastWait_ = waitFor(want, deadline);
            if (lastWait_ != Wait::Ready)
                return -1;
        }
    }

    Wait waitFor(short events, Clock::time_point deadline)
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return Wait::Timeout;
            pollfd fds[2] = {{sock_, events, 0}, {stopFd_, POLLIN, 0}};
            const int r = ::poll(fds, 2, int(std::min<long long>(left, INT_MAX)));
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return Wait::Failed;
            }
            if (fds[1].revents)
                return Wait::Stopped;
            if (fds[0].revents)
                return Wait::Ready;  // including errors: the next call reports them
        }
    }

    const int sock_;
    SSL* const ssl_;
    const int stopFd_;
    const HttpLimits& limits_;

    char buffer_[16384];
    size_t pos_ = 0;
    size_t len_ = 0;

    Clock::time_point headDeadline_{};
    Clock::time_point requestDeadline_{};
    Clock::time_point replyDeadline_{};
    bool inHead_ = true;
    size_t headBytes_ = 0;
    int headLines_ = 0;
    size_t lineLength_ = 0;
    bool lastWasCr_ = false;
    size_t bodyBytes_ = 0;
    bool replyStarted_ = false;
    bool refused_ = false;
    bool readFailed_ = false;
    bool writeFailed_ = false;
    Wait lastWait_ = Wait::Ready;
};

}  // namespace

HttpServer::HttpServer(HttpLimits limits)
    : limits_(limits)
{
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int maxConnections = limits_.maxConnections;
    new_task_queue = [maxConnections] { return new ConnectionThreads(maxConnections); };
    set_keep_alive_timeout(limits_.keepAliveSeconds);
    set_read_timeout(limits_.headSeconds, 0);
    set_write_timeout(limits_.replySeconds, 0);
    // Only SO_REUSEADDR: the library's SO_REUSEPORT would let a second
    // server share a port that is in use and split the requests between them.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
}

HttpServer::~HttpServer()
{
    if (tls_)
        SSL_CTX_free(tls_);
    if (stopFd_ >= 0)
        ::close(stopFd_);
}

bool HttpServer::useTls(const std::string& certFile, const std::string& keyFile, std::string* error)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *error = "no TLS context";
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(ctx) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof(text));
        *error = text;
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return false;
    }
    if (tls_)
        SSL_CTX_free(tls_);
    tls_ = ctx;
    return true;
}

int HttpServer::bindTo(const std::string& host, int port)
{
    const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    // The library listens with a backlog of 5: a burst of clients would
    // wait for the retransmission of their connection request.
    if (bound > 0)
        ::listen(svr_sock_, SOMAXCONN);
    return bound;
}

void HttpServer::stopServing()
{
    stopping_ = true;
    const uint64_t one = 1;
    ssize_t ignored = ::write(stopFd_, &one, sizeof(one));
    (void)ignored;
    // Not the library's stop(): it does nothing until the listening thread
    // has begun, and that thread would then listen for ever.
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
}

void HttpServer::closeAfterReply()
{
    tlCloseAfterReply = true;
}

bool HttpServer::process_and_close_socket(socket_t sock)
{
    struct Count {
        std::atomic<int>& n;
        explicit Count(std::atomic<int>& c) : n(c) { ++n; }
        ~Count() { --n; }
    } count(active_);

    const int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    const int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));

    SSL* ssl = nullptr;
    if (tls_ && !tlRefuseConnection) {
        ssl = SSL_new(tls_);
        if (ssl)
            SSL_set_fd(ssl, sock);
    }
    Connection connection(sock, ssl, stopFd_, limits_);
    if (tlRefuseConnection || (tls_ && !ssl)) {
        if (!tls_)
            connection.refuseNow(503, "the server is busy");
        return false;
    }
    if (ssl && !connection.handshake())
        return false;

    size_t requestsLeft = keep_alive_max_count_ ? keep_alive_max_count_ : 1;
    bool first = true;
    while (requestsLeft > 0 && !stopping_) {
        const int wait = first ? limits_.headSeconds : limits_.keepAliveSeconds;
        if (connection.waitForRequest(wait) != Connection::Wait::Ready)
            break;
        connection.beginRequest();
        tlCloseAfterReply = false;
        bool closedByClient = false;
        const bool ok = process_request(connection, requestsLeft == 1, closedByClient, [](httplib::Request&) {});
        if (!ok || closedByClient || tlCloseAfterReply || connection.finished())
            break;
        --requestsLeft;
        first = false;
    }
    tlCloseAfterReply = false;
    if (!stopping_)
        connection.lingeringClose();
    return true;
}

}  // namespace mgmt
