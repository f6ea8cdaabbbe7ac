/*
 * Serves HTTP by placing a libmicrohttpd daemon, which has no listening socket of its own, under
 * an epoll loop that accepts connections itself, refuses them over total or per-address limits,
 * enforces per-phase deadlines and closes sockets gently. Each accepted socket gets a Conn in
 * Impl::conns, and the library's callbacks move it through the Waiting, Head, Body, Handling and
 * Reply phases that sweep() reads to expire slow clients. A complete request is rebuilt as text
 * and run through httplib's routing (process_request) on a RequestStream, normally on a handler
 * thread while the library connection is suspended. The captured reply is parsed into a Reply and
 * queued when the connection resumes. listen_after_bind needs a socket from bindTo, runs the loop
 * until stopServing, then joins the handlers before stopping the daemon.
 */
#include "HttpServer.h"

#include <microhttpd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mgmt {

namespace {

using Clock = std::chrono::steady_clock;

// What is read and dropped of a chunked body past the size limit.
constexpr size_t maxDroppedBytes = 64u << 20;

// Set by a handler on the thread that serves its request.
thread_local bool tlCloseAfterReply = false;

// Gives the reason phrase for the few statuses this layer sends by itself; any other status, 400
// included, falls to "Bad Request".
const char* reasonOf(int status)
{
    switch (status) {
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Bad Request";
    }
}

// Builds a whole HTTP/1.1 reply that is written straight to a socket outside the library (503 at
// accept, 408 on expiry). It always asks to close, and Content-Length counts the added newline:
// "the server is busy" (18 characters) gives Content-Length: 19.
std::string cannedReply(int status, const char* text)
{
    const std::string body = std::string(text) + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status)
           + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// For a family other than IPv4 or IPv6, ip becomes empty and port keeps its old value, so a caller
// that starts port at -1 can see the failure.
void addressOf(const sockaddr* addr, socklen_t, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        port = ntohs(a->sin_port);
    } else if (addr->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// The kernel's tcp_info goes on past the fields the C library declares; the
// count of bytes received follows them.
struct TcpInfoWithCounts {
    tcp_info base;
    uint64_t pacingRate;
    uint64_t maxPacingRate;
    uint64_t bytesAcked;
    // The struct is read only up to here, and bytesReceived demands that getsockopt fill all of
    // it.
    uint64_t bytesReceived;
};
// The extra counters are reached by laying them directly after tcp_info, so the build stops if the
// C library declares a size other than the one this layout assumes.
static_assert(sizeof(tcp_info) == 104, "unexpected tcp_info layout");

// Bytes the client has sent on this connection so far.
uint64_t bytesReceived(int fd)
{
    // Zero-initialised, so that a kernel filling less than the struct is caught by the length
    // check below rather than read.
    TcpInfoWithCounts info{};
    socklen_t len = sizeof(info);
    // A failing call, or a kernel that returns fewer bytes than the struct, gives 0. sweep then
    // sees no new bytes since the connection went idle.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof(info))
        return 0;
    return info.bytesReceived;
}

// Bytes the client sent that the server has not read yet: while there are
// any, a late request is the server's delay, not the client's.
bool unreadBytes(int fd)
{
    int n = 0;
    // FIONREAD reports the bytes queued in the receive buffer; a failing ioctl counts as none,
    // which lets the deadline expire.
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// A decimal length of at most 64 bits, nothing else.
bool parseLength(std::string_view text, uint64_t* out)
{
    // Spaces and tabs around the value are allowed, as in a header value; signs, other whitespace
    // and an empty value are refused.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    // UINT64_MAX has 20 digits, so a longer text cannot fit and is refused before the loop runs.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = uint64_t(c - '0');
        // Checks for overflow before multiplying. At n = 1844674407370955161, digit 5 passes and
        // yields UINT64_MAX, while digit 6 is refused.
        if (n > (UINT64_MAX - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    *out = n;
    return true;
}

// Reads the whole file in binary into out; it fails when the file cannot be opened, or when the
// stream has failed without reaching end of file.
bool readFile(const std::string& path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return bool(in) || in.eof();
}

// One request as the HTTP library's stream: the head rebuilt from what the
// connection layer parsed, the body it collected, and the reply gathered.
class RequestStream final : public httplib::Stream {
public:
    RequestStream(std::string request, std::string ip, int port, std::string localIp, int localPort)
        : in_(std::move(request)), ip_(std::move(ip)), port_(port), localIp_(std::move(localIp)), localPort_(localPort)
    {
    }

    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    // Serves the request text from pos_ onward; once all of it has been read, this returns 0,
    // which the routing takes as the end of input.
    ssize_t read(char* ptr, size_t size) override
    {
        const size_t n = std::min(size, in_.size() - pos_);
        std::memcpy(ptr, in_.data() + pos_, n);
        pos_ += n;
        return ssize_t(n);
    }
    // Every write is taken in full and kept in out_, which route later splits into status, headers
    // and body.
    ssize_t write(const char* ptr, size_t size) override
    {
        out_.append(ptr, size);
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = ip_;
        port = port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = localIp_;
        port = localPort_;
    }
    // No socket is exposed here: the real connection belongs to the connection layer, and this
    // stream only moves text buffers.
    socket_t socket() const override { return INVALID_SOCKET; }

    const std::string& reply() const { return out_; }

private:
    std::string in_;
    size_t pos_ = 0;
    std::string out_;
    std::string ip_;
    int port_;
    std::string localIp_;
    int localPort_;
};

// A routed reply kept on the Conn between route and queueReply; close adds "Connection: close"
// when the reply is queued.
struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool close = false;
};

// What the server keeps of a connection while the connection layer holds it.
struct Conn {
    // Tells sweep which deadline applies: Waiting for a request, Head while the head arrives, Body
    // while the body arrives, Handling while a method runs, and Reply while the reply goes out.
    enum class Phase { Waiting, Head, Body, Handling, Reply };

    int fd = -1;
    std::string address;
    int port = 0;
    std::string localAddress;
    int localPort = 0;

    // Guarded by Impl::mutex.
    Phase phase = Phase::Waiting;
    // Stays true until the first request completes; until then the jittered idleMilliseconds
    // applies instead of the keep-alive time.
    bool first = true;
    int idleMilliseconds = 0;  // before the first request
    // Start of the current phase; each phase change resets it, and sweep measures age from it.
    Clock::time_point since;
    // The kernel's count of received bytes when the connection last went idle; a larger count
    // later means a new request has begun arriving.
    uint64_t receivedAtIdle = 0;
    // Set once, by expire. Later sweeps skip the connection, and onRequest refuses to start a
    // request on it.
    bool expired = false;
    // True once reading has been shut down. onConnection then hands no copy to the gentle close,
    // because nothing more can be read.
    bool readShut = false;
    Clock::time_point expiredAt;

    // Touched only by the thread serving the connection, or by the handler
    // thread while the connection is set aside.
    std::string target;
    // The body collected so far, never more than payload_max_length_ + 1 bytes.
    std::string body;
    uint64_t declaredLength = 0;
    bool hasLength = false;
    bool tooLarge = false;
    // Bytes read and thrown away after the body was found too large; past maxDroppedBytes the
    // connection is dropped.
    size_t dropped = 0;
    // A reply has been queued for this request, so further onRequest calls only return MHD_YES.
    bool answered = false;
    // A job is queued or running for this request. It is set before suspension and cleared when
    // the handler's reply is queued.
    bool handling = false;
    // Set by the handler thread after route fills reply and before it resumes the connection; it
    // is atomic because the connection's thread reads it.
    std::atomic<bool> replyReady{false};
    Reply reply;
};

}  // namespace

// Holds the state behind HttpServer: the daemon, the descriptors of the serving loop, the tracked
// connections and the pool of handler threads.
struct HttpServer::Impl {
    HttpServer& server;
    const bool tls;
    MHD_Daemon* daemon = nullptr;
    int epollFd = -1;
    // An eventfd written by onConnection so that the serving loop collects the sockets queued in
    // closed.
    int wakeFd = -1;
    // Set in listen_after_bind from the file limit and HttpLimits; accept refuses connections
    // beyond it.
    int maxConnections = 0;
    // The most sockets allowed to linger at once; closeGently closes any further socket at once.
    size_t maxLingering = 0;

    std::mutex mutex;
    std::unordered_map<int, std::unique_ptr<Conn>> conns;  // by socket, while the library holds it
    // Counts open connections per peer address. An entry is erased when it reaches zero, so the
    // map holds only addresses that have connections.
    std::unordered_map<std::string, int> perAddress;
    std::vector<int> closed;  // copies of sockets the library closed, to be closed gently

    struct Job {
        MHD_Connection* connection = nullptr;
        Conn* conn = nullptr;
        std::string request;
    };
    std::mutex jobsMutex;
    std::condition_variable jobsReady;
    std::deque<Job> jobs;
    bool jobsDone = false;
    // Starts with the configured count and grows only in dispatchLater, up to maxHandlers.
    std::vector<std::thread> handlers;  // grows under jobsMutex until jobsDone
    // Counts handler threads waiting for a job; dispatchLater starts a new thread only when the
    // queue outgrows this count.
    size_t idleHandlers = 0;
    size_t maxHandlers = 0;

    // A socket being drained until `until`, or until drain has read its cap.
    struct Linger {
        Clock::time_point until;
        size_t drained = 0;
    };
    // Only the serving loop's thread touches this map, so it takes no lock.
    std::unordered_map<int, Linger> lingering;  // the serving loop's own

    Impl(HttpServer& s, bool withTls) : server(s), tls(withTls) {}

    // Finds the Conn for a library connection by its socket. The pointer is used after the lock is
    // released; an entry leaves conns only when the library reports the connection closed or
    // refuses to take it.
    Conn* find(MHD_Connection* c)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info)
            return nullptr;
        std::lock_guard lock(mutex);
        const auto it = conns.find(info->connect_fd);
        return it == conns.end() ? nullptr : it->second.get();
    }

    // ---- callbacks of the connection layer ----

    static void* onUri(void* cls, const char* uri, MHD_Connection* c)
    {
        // Called as soon as the request target is known, before the headers arrive. A kept-alive
        // Conn still carries the previous request's values, so every per-request field is reset
        // here.
        auto* d = static_cast<Impl*>(cls);
        if (Conn* conn = d->find(c)) {
            {
                std::lock_guard lock(d->mutex);
                conn->phase = Conn::Phase::Head;
            }
            conn->target = uri ? uri : "";
            conn->body.clear();
            conn->declaredLength = 0;
            conn->hasLength = false;
            conn->tooLarge = false;
            conn->dropped = 0;
            conn->answered = false;
        }
        // No context is created here; onRequest sets *context on its first call.
        return nullptr;
    }

    // The library calls this several times per request: first with *context null once the head is
    // in, then once per piece of body with *uploadSize > 0, then with no upload once the body is
    // complete, and again after a resume. Returning MHD_NO makes the library drop the connection.
    static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* /*url*/, const char* method,
                                const char* /*version*/, const char* upload, size_t* uploadSize, void** context)
    {
        auto* d = static_cast<Impl*>(cls);
        Conn* conn = d->find(c);
        if (!conn)
            return MHD_NO;
        if (!*context) {
            *context = conn;
            {
                std::lock_guard lock(d->mutex);
                // expire may already have written a 408 to the socket, so no reply is queued on
                // top of it.
                if (conn->expired)
                    return MHD_NO;
                conn->phase = Conn::Phase::Body;
                conn->since = Clock::now();
            }
            std::string why;
            // Bad framing is refused before any body byte is read, and answerPlain marks the
            // request answered.
            if (!d->framingIsSound(c, conn, &why))
                return d->answerPlain(c, conn, 400, why.c_str());
            // A body declared too large is refused before it is read.
            if (conn->hasLength && conn->declaredLength > d->server.payload_max_length_) {
                conn->tooLarge = true;
                return d->dispatch(c, conn, method);
            }
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            // Keeps one byte past the limit so that a body over the limit can be seen. With a
            // limit of 1000, a piece that brings the body to 1001 bytes sets tooLarge, and later
            // pieces are only counted.
            const size_t cap = d->server.payload_max_length_ + 1;
            if (!conn->tooLarge) {
                const size_t take = std::min(*uploadSize, cap - conn->body.size());
                conn->body.append(upload, take);
                if (conn->body.size() >= cap)
                    conn->tooLarge = true;
            }
            // A chunked body has no length to refuse it by, and the library
            // takes no reply while a body comes: the rest is read and
            // dropped, up to a bound, and the refusal follows its end.
            if (conn->tooLarge) {
                conn->dropped += *uploadSize;
                if (conn->dropped > maxDroppedBytes)
                    return MHD_NO;
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        // After a resume, the handler's reply is ready and is queued here, on the connection's own
        // thread.
        if (conn->replyReady) {
            conn->replyReady = false;
            conn->handling = false;
            return d->queueReply(c, conn);
        }
        // Calls that come after an answer, or while a job runs, do nothing.
        if (conn->answered || conn->handling)
            return MHD_YES;
        return d->dispatchLater(c, conn, method);
    }

    // Runs after each request ends, however it ended, and returns the connection to Waiting. The
    // kernel's received count is read before the lock is taken and stored, so that sweep can tell
    // a new request from idleness.
    static void onCompleted(void* cls, MHD_Connection* c, void** /*context*/, MHD_RequestTerminationCode)
    {
        auto* d = static_cast<Impl*>(cls);
        if (Conn* conn = d->find(c)) {
            const uint64_t received = bytesReceived(conn->fd);
            std::lock_guard lock(d->mutex);
            conn->phase = Conn::Phase::Waiting;
            conn->first = false;
            conn->since = Clock::now();
            conn->receivedAtIdle = received;
        }
    }

    // Only the close notice matters. The Conn is dropped and its counts released; unless reading
    // was already shut, a copy of the socket goes to the serving loop through closed, with a wake
    // on wakeFd.
    static void onConnection(void* cls, MHD_Connection* c, void** /*socketContext*/, MHD_ConnectionNotificationCode code)
    {
        if (code != MHD_CONNECTION_NOTIFY_CLOSED)
            return;
        auto* d = static_cast<Impl*>(cls);
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info)
            return;
        std::lock_guard lock(d->mutex);
        const auto it = d->conns.find(info->connect_fd);
        if (it == d->conns.end())
            return;
        const bool shut = it->second->readShut;
        if (--d->perAddress[it->second->address] <= 0)
            d->perAddress.erase(it->second->address);
        d->conns.erase(it);
        // Matches the increment made in accept when the connection was tracked.
        --d->server.active_;
        if (shut)
            return;  // nothing more to read from it
        // The library closes the socket next; a copy keeps it open so that
        // what the client still sends is read rather than answered with a
        // reset that could destroy the reply in flight.
        if (!d->server.stopping_) {
            // F_DUPFD_CLOEXEC makes a second descriptor for the same socket, so the library's
            // close does not end the connection. If it fails, the socket simply closes with the
            // library.
            const int copy = ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
            if (copy >= 0) {
                d->closed.push_back(copy);
                const uint64_t one = 1;
                ssize_t ignored = ::write(d->wakeFd, &one, sizeof(one));
                (void)ignored;
            }
        }
    }

    // ---- requests ----

    // One length or chunks, never both, and lengths that are plain numbers.
    bool framingIsSound(MHD_Connection* c, Conn* conn, std::string* why)
    {
        // Collected over all header lines; a repeated Content-Length is accepted only when every
        // copy carries the same value.
        struct Seen {
            int lengths = 0;
            bool lengthsDiffer = false;
            bool badLength = false;
            uint64_t length = 0;
            int encodings = 0;
            bool chunked = false;
        } seen;
        MHD_get_connection_values(
            c, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
                auto* s = static_cast<Seen*>(cls);
                if (strcasecmp(key, "Content-Length") == 0) {
                    uint64_t n = 0;
                    if (!parseLength(value ? value : "", &n))
                        s->badLength = true;
                    else if (s->lengths > 0 && n != s->length)
                        s->lengthsDiffer = true;
                    s->length = n;
                    ++s->lengths;
                } else if (strcasecmp(key, "Transfer-Encoding") == 0) {
                    ++s->encodings;
                    // Each Transfer-Encoding overwrites this flag, but a second such header is
                    // refused below in any case.
                    s->chunked = value && strcasecmp(value, "chunked") == 0;
                }
                return MHD_YES;
            },
            &seen);
        // The checks run in order. "Content-Length: 5" together with "Transfer-Encoding: chunked"
        // gives the third reason, and "Transfer-Encoding: gzip" alone gives the fourth.
        if (seen.badLength) {
            *why = "the Content-Length is not a length";
        } else if (seen.lengthsDiffer) {
            *why = "two different Content-Length headers";
        } else if (seen.encodings > 0 && seen.lengths > 0) {
            *why = "both Content-Length and Transfer-Encoding";
        } else if (seen.encodings > 1 || (seen.encodings == 1 && !seen.chunked)) {
            *why = "only the chunked transfer coding is accepted";
        } else {
            conn->hasLength = seen.lengths > 0;
            conn->declaredLength = seen.length;
            return true;
        }
        return false;
    }

    // Queues a plain-text refusal with "Connection: close". MUST_COPY lets the local body leave
    // scope before it is sent, and answered keeps later calls from replying again.
    MHD_Result answerPlain(MHD_Connection* c, Conn* conn, int status, const char* text)
    {
        const std::string body = std::string(text) + "\n";
        MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                          MHD_RESPMEM_MUST_COPY);
        if (!r)
            return MHD_NO;
        MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
        MHD_add_response_header(r, "Connection", "close");
        const MHD_Result ok = MHD_queue_response(c, unsigned(status), r);
        MHD_destroy_response(r);
        conn->answered = true;
        return ok;
    }

    // The request as the library's routing reads it: the head rebuilt from
    // what the connection layer parsed, then the body.
    std::string buildRequest(MHD_Connection* c, Conn* conn, const char* method)
    {
        // The version line is always HTTP/1.1, whatever the client sent.
        std::string request = std::string(method) + " " + conn->target + " HTTP/1.1\r\n";
        MHD_get_connection_values(
            c, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
                // Framing and connection handling belong to this layer.
                for (const char* own : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Expect"})
                    if (strcasecmp(key, own) == 0)
                        return MHD_YES;
                // Writes each remaining header unchanged; a null value becomes an empty one.
                static_cast<std::string*>(cls)->append(key).append(": ").append(value ? value : "").append("\r\n");
                return MHD_YES;
            },
            &request);
        // A body declared too large is described by its declared length
        // alone, so that the routing refuses it as it would a read one.
        const uint64_t length = conn->tooLarge && conn->body.size() <= server.payload_max_length_
                                    ? conn->declaredLength
                                    : conn->body.size();
        // A 5 GB body declared and refused at the head leaves body empty, so the declared 5 GB is
        // written with no body after it. A chunked body past the limit holds limit + 1 bytes, so
        // that size goes out with those bytes.
        request += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
        // Only a body that was actually read follows the head; a declared length with no bytes
        // leaves the routing a head alone.
        if (length == conn->body.size())
            request += conn->body;
        // The local address is looked up once per connection and cached on the Conn.
        if (conn->localAddress.empty()) {
            sockaddr_storage local{};
            socklen_t localLen = sizeof(local);
            if (getsockname(conn->fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0)
                addressOf(reinterpret_cast<sockaddr*>(&local), localLen, conn->localAddress, conn->localPort);
        }
        return request;
    }

    // Runs the request through the library's routing and keeps its reply;
    // on any thread.
    void route(Conn* conn, std::string request)
    {
        // The stream lives only for this call. route runs on a handler thread for queued jobs and
        // on the connection's thread for dispatch.
        RequestStream stream(std::move(request), conn->address, conn->port, conn->localAddress, conn->localPort);
        // tlCloseAfterReply is per thread, so a handler that calls closeAfterReply during
        // process_request marks only this reply. It is cleared before and after so that a reused
        // thread starts clean.
        tlCloseAfterReply = false;
        bool closed = false;
        server.process_request(stream, false, closed, [](httplib::Request&) {});
        Reply& out = conn->reply;
        out = Reply{};
        // A too-large request always ends the connection after its reply.
        out.close = tlCloseAfterReply || conn->tooLarge;
        tlCloseAfterReply = false;

        // The reply the library wrote: status line, headers, body.
        const std::string& reply = stream.reply();
        const size_t headEnd = reply.find("\r\n\r\n");
        // The status is read after the first space of the status line, so "HTTP/1.1 404 Not Found"
        // gives 404. A reply that cannot be parsed, or that lacks the blank line, becomes a
        // closing 500.
        if (reply.size() > 12 && reply.compare(0, 5, "HTTP/") == 0)
            out.status = std::atoi(reply.c_str() + reply.find(' ') + 1);
        if (headEnd == std::string::npos || out.status < 100 || out.status > 999) {
            out.status = 500;
            out.body = "internal error\n";
            out.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
            out.close = true;
            return;
        }
        out.body = reply.substr(headEnd + 4);
        // Header lines start after the status line's CRLF and run up to headEnd; lines without a
        // colon are skipped.
        size_t at = reply.find("\r\n") + 2;
        while (at < headEnd) {
            const size_t end = reply.find("\r\n", at);
            const std::string line = reply.substr(at, end - at);
            at = end + 2;
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            const size_t valueAt = line.find_first_not_of(' ', colon + 1);
            std::string key = line.substr(0, colon);
            bool own = false;
            // Framing headers are dropped, because the connection layer writes its own length and
            // connection handling.
            for (const char* k : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive"})
                own = own || strcasecmp(key.c_str(), k) == 0;
            if (!own)
                out.headers.emplace_back(std::move(key), valueAt == std::string::npos ? "" : line.substr(valueAt));
        }
    }

    // Hands the kept Reply to the library, which copies it, so it is cleared right afterwards. The
    // request is marked answered and enters the Reply phase, whose deadline covers the sending.
    MHD_Result queueReply(MHD_Connection* c, Conn* conn)
    {
        Reply& out = conn->reply;
        MHD_Response* r = MHD_create_response_from_buffer(out.body.size(), const_cast<char*>(out.body.data()),
                                                          MHD_RESPMEM_MUST_COPY);
        if (!r)
            return MHD_NO;
        for (const auto& [key, value] : out.headers)
            MHD_add_response_header(r, key.c_str(), value.c_str());
        if (out.close)
            MHD_add_response_header(r, "Connection", "close");
        const MHD_Result ok = MHD_queue_response(c, unsigned(out.status), r);
        MHD_destroy_response(r);
        out = Reply{};
        conn->answered = true;
        {
            std::lock_guard lock(mutex);
            conn->phase = Conn::Phase::Reply;
            conn->since = Clock::now();
        }
        return ok;
    }

    // At once, on the connection's thread: for refusals that touch no state.
    MHD_Result dispatch(MHD_Connection* c, Conn* conn, const char* method)
    {
        // Used only when the declared length is over the limit: the routing refuses by that
        // length, and the reply is queued without suspending the connection.
        route(conn, buildRequest(c, conn, method));
        return queueReply(c, conn);
    }

    // On a handler thread, the connection set aside meanwhile, so that a
    // slow method never holds up the connections that share its thread.
    MHD_Result dispatchLater(MHD_Connection* c, Conn* conn, const char* method)
    {
        // The phase becomes Handling so that sweep stops timing the client. handling is set so
        // that a call arriving before the reply does not queue a second job.
        Job job{c, conn, buildRequest(c, conn, method)};
        {
            std::lock_guard lock(mutex);
            conn->phase = Conn::Phase::Handling;
            conn->since = Clock::now();
        }
        conn->handling = true;
        MHD_suspend_connection(c);
        {
            std::lock_guard lock(jobsMutex);
            jobs.push_back(std::move(job));
            // A thread is added only when queued jobs outnumber idle threads and the cap allows
            // it. With 2 idle threads and a third job queued, one more thread starts.
            if (!jobsDone && idleHandlers < jobs.size() && handlers.size() < maxHandlers)
                handlers.emplace_back([this] { handlerThread(); });
        }
        jobsReady.notify_one();
        return MHD_YES;
    }

    void handlerThread()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(jobsMutex);
                ++idleHandlers;
                jobsReady.wait(lock, [this] { return !jobs.empty() || jobsDone; });
                --idleHandlers;
                // A thread returns only once jobsDone is set and the queue is empty, so jobs
                // queued before stopping are still routed.
                if (jobs.empty())
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            route(job.conn, std::move(job.request));
            // Set before the resume so that the library's next onRequest call finds the reply
            // waiting.
            job.conn->replyReady = true;
            MHD_resume_connection(job.connection);
        }
    }

    // ---- the serving loop: accepting, refusing, deadlines, gentle closes ----

    void watch(int fd)
    {
        epoll_event ev{};
        // Wakes on readable data and on the peer's half-close. Level-triggered, so drain may stop
        // early and run again on the next wake.
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
    }

    // Ends our side and reads what the client still sends for a while.
    void closeGently(int fd, bool sendFin = true)
    {
        // When too many sockets already linger, this one closes at once, keeping descriptors free
        // for connections.
        if (lingering.size() >= maxLingering) {
            ::close(fd);
            return;
        }
        if (sendFin)
            ::shutdown(fd, SHUT_WR);
        // The deadline is enforced by lingerSweep; drain may close the socket earlier.
        lingering[fd] = {Clock::now() + std::chrono::milliseconds(server.limits_.lingerMilliseconds), 0};
        watch(fd);
    }

    void drain(int fd)
    {
        const auto it = lingering.find(fd);
        if (it == lingering.end())
            return;
        char sink[16384];
        for (;;) {
            const ssize_t r = ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
            if (r > 0) {
                it->second.drained += size_t(r);
                // Reading stops after 16 MiB for one socket, which is then closed. End of stream
                // (r == 0) or a hard error also closes it.
                if (it->second.drained < (16u << 20))
                    continue;
            } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                // No more data for now; the socket stays until more arrives or its linger time
                // runs out.
                return;
            }
            break;
        }
        ::close(fd);  // also leaves the epoll set
        lingering.erase(it);
    }

    void accept(int listenFd)
    {
        // Takes at most 256 sockets per wake, so deadlines and closes are not starved; a
        // level-triggered listening socket wakes again if more are waiting.
        for (int i = 0; i < 256; ++i) {
            sockaddr_storage addr{};
            socklen_t len = sizeof(addr);
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors or memory: a short pause before returning keeps the loop from
                // spinning on a backlog it cannot take.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return;
            }
            auto conn = std::make_unique<Conn>();
            conn->fd = fd;
            addressOf(reinterpret_cast<sockaddr*>(&addr), len, conn->address, conn->port);
            // Idle connections are let go at slightly different times, so
            // that clients which came together do not all return together.
            conn->idleMilliseconds = server.limits_.headSeconds * 1000 * (3 + double(fd % 64) / 64) / 4;
            const int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
            conn->since = Clock::now();

            bool busy = false;
            {
                std::lock_guard lock(mutex);
                // The reference creates an entry for a new address; a refusal erases it again
                // while it is still zero.
                int& fromThere = perAddress[conn->address];
                if (int(conns.size()) >= maxConnections || fromThere >= server.limits_.maxConnectionsPerAddress) {
                    busy = true;
                    if (fromThere == 0)
                        perAddress.erase(conn->address);
                } else {
                    ++fromThere;
                    ++server.active_;
                    conns[fd] = std::move(conn);
                }
            }
            if (busy) {
                // The refusal is small enough for the socket's buffer: it
                // goes out whole, and the gentle close keeps it from being
                // overtaken by a reset. Over TLS there is no plain text to
                // send; the connection just ends.
                if (!tls) {
                    const std::string reply = cannedReply(503, "the server is busy");
                    ssize_t ignored = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    (void)ignored;
                }
                closeGently(fd);
                continue;
            }
            // On success the library owns the socket and calls back as requests arrive.
            if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&addr), len) != MHD_YES) {
                // The library closed the socket already.
                std::lock_guard lock(mutex);
                const auto it = conns.find(fd);
                if (it != conns.end()) {
                    if (--perAddress[it->second->address] <= 0)
                        perAddress.erase(it->second->address);
                    conns.erase(it);
                    --server.active_;
                }
            }
        }
    }

    // Marks the connection expired and ends it. When the client is in the middle of a request and
    // plain text can be sent, it gets a 408; otherwise both directions are shut, so the library
    // reads end of stream.
    void expire(Conn& conn, bool refuse, const Clock::time_point now)
    {
        conn.expired = true;
        conn.expiredAt = now;
        if (refuse && !tls) {
            // The connection is between bytes of a request: nothing else
            // writes to it now (onRequest checks expired under the lock).
            const std::string reply = cannedReply(408, "the request did not arrive in time");
            ssize_t ignored = ::send(conn.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            ::shutdown(conn.fd, SHUT_WR);
        } else {
            // Reading end of stream makes the library close it.
            ::shutdown(conn.fd, SHUT_RDWR);
            // onConnection then sees readShut and hands no copy to the gentle close.
            conn.readShut = true;
        }
    }

    // Runs about every 200 ms from the serving loop, under mutex, and applies each phase's
    // deadline. An expired connection gets a second step: once lingerMilliseconds have passed,
    // reading is shut as well.
    void sweep()
    {
        const auto now = Clock::now();
        const HttpLimits& l = server.limits_;
        std::lock_guard lock(mutex);
        for (auto& [fd, p] : conns) {
            Conn& conn = *p;
            if (conn.expired) {
                if (!conn.readShut && now - conn.expiredAt >= std::chrono::milliseconds(l.lingerMilliseconds)) {
                    ::shutdown(fd, SHUT_RD);
                    conn.readShut = true;
                }
                continue;
            }
            const auto age = now - conn.since;
            switch (conn.phase) {
            case Conn::Phase::Waiting: {
                // A first wait uses the jittered time and a later one the keep-alive time; either
                // is checked no later than headSeconds.
                const auto limit = std::chrono::milliseconds(conn.first ? conn.idleMilliseconds
                                                                        : l.keepAliveSeconds * 1000);
                if (age >= std::min<Clock::duration>(limit, std::chrono::seconds(l.headSeconds))) {
                    // Part of a request line came: it is overdue, not idle.
                    const bool started = bytesReceived(fd) > conn.receivedAtIdle;
                    if (started && age >= std::chrono::seconds(l.headSeconds) && !unreadBytes(fd))
                        expire(conn, true, now);
                    else if (!started && age >= limit)
                        expire(conn, false, now);
                }
                break;
            }
            case Conn::Phase::Head:
                if (age >= std::chrono::seconds(l.headSeconds) && !unreadBytes(fd))
                    expire(conn, true, now);
                break;
            case Conn::Phase::Body:
                if (age >= std::chrono::seconds(l.requestSeconds) && !unreadBytes(fd))
                    expire(conn, true, now);
                break;
            case Conn::Phase::Handling:
                break;  // the server's own time, not the client's
            case Conn::Phase::Reply:
                // A reply not fully sent within replySeconds ends without a 408, because a reply
                // is already on the wire.
                if (age >= std::chrono::seconds(l.replySeconds))
                    expire(conn, false, now);
                break;
            }
        }
    }

    // Closes lingering sockets whose time is up, whatever data they still hold.
    void lingerSweep()
    {
        const auto now = Clock::now();
        for (auto it = lingering.begin(); it != lingering.end();) {
            if (now >= it->second.until) {
                ::close(it->first);
                it = lingering.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Raises the soft descriptor limit to the hard limit, once per process; listen_after_bind sizes
// its connection and linger limits from the result.
void HttpServer::raiseOpenFileLimit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
    });
}

HttpServer::HttpServer(HttpLimits limits)
    : limits_(limits)
{
    raiseOpenFileLimit();
    // stopServing writes this eventfd to wake the serving loop.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer()
{
    stopServing();
    if (stopFd_ >= 0)
        ::close(stopFd_);
}

// Keeps the PEM text in memory, because the library takes the certificate and key as buffers.
// listen_after_bind turns TLS on whenever tlsCert_ is non-empty.
bool HttpServer::useTls(const std::string& certFile, const std::string& keyFile, std::string* error)
{
    // Checked here so that a wrong file is reported before the server starts.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *error = "no TLS context";
        return false;
    }
    const bool ok = SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1
                    && SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1
                    && SSL_CTX_check_private_key(ctx) == 1;
    if (!ok) {
        char text[256];
        // Only the first queued OpenSSL error is reported; the rest are cleared.
        ERR_error_string_n(ERR_get_error(), text, sizeof(text));
        *error = text;
        ERR_clear_error();
    }
    SSL_CTX_free(ctx);
    if (!ok)
        return false;
    std::string cert, key;
    if (!readFile(certFile, &cert) || !readFile(keyFile, &key)) {
        *error = "cannot read the certificate or key";
        return false;
    }
    tlsCert_ = std::move(cert);
    tlsKey_ = std::move(key);
    return true;
}

// Returns the port actually bound, so port 0 asks the system for a free port and the caller learns
// which one. It returns -1 on any failure, and a new listening socket replaces any earlier one.
int HttpServer::bindTo(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    // Tries each resolved address until one of them binds and listens.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        // Only SO_REUSEADDR: SO_REUSEPORT would let a second server share a
        // port that is in use and split the requests between them.
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        return -1;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    std::string ip;
    int bound = -1;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        addressOf(reinterpret_cast<sockaddr*>(&addr), len, ip, bound);
    // bound stays -1 when the address family is neither IPv4 nor IPv6.
    if (bound <= 0) {
        ::close(fd);
        return -1;
    }
    if (listenFd_ >= 0)
        ::close(listenFd_);
    listenFd_ = fd;
    return bound;
}

// Blocks the calling thread as the serving loop until stopServing. It returns false without
// serving when no socket is bound, stopping was already asked for, or the daemon cannot start.
bool HttpServer::listen_after_bind()
{
    if (listenFd_ < 0 || stopping_)
        return false;
    impl_ = std::make_unique<Impl>(*this, !tlsCert_.empty());
    Impl& d = *impl_;

    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // An unlimited file limit is taken as 1 << 20.
    const long fileLimit = files.rlim_cur == RLIM_INFINITY ? 1L << 20 : long(files.rlim_cur);
    // Room for the program's own files and for connections closing gently.
    d.maxLingering = size_t(std::clamp(fileLimit / 8, 16L, 4096L));
    const long room = std::max(16L, fileLimit - 256 - long(d.maxLingering));
    d.maxConnections = int(limits_.maxConnections > 0 ? std::min<long>(limits_.maxConnections, room) : room);

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Without a configured count, twice the cores start, but never fewer than 4.
    const unsigned threads = limits_.threads > 0 ? unsigned(limits_.threads) : std::max(4u, 2 * cores);
    // The library's own time-out is the last resort; the loop below ends
    // connections on their deadlines first.
    const unsigned backstop =
        unsigned(std::max({limits_.headSeconds, limits_.requestSeconds, limits_.replySeconds}) + 5);

    // MEMORY_LIMIT bounds each connection's buffer to the allowed head plus 32 KiB.
    std::vector<MHD_OptionItem> options = {
        // Threads for connections only: methods run on the handler threads.
        {MHD_OPTION_THREAD_POOL_SIZE, intptr_t(std::max(2u, cores)), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(d.maxConnections + 16), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(backstop), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(limits_.maxHeadBytes + 32 * 1024), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, intptr_t(&Impl::onUri), &d},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&Impl::onCompleted), &d},
        {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&Impl::onConnection), &d},
    };
    // NO_LISTEN_SOCKET means sockets arrive only through MHD_add_connection from accept.
    // ALLOW_SUSPEND_RESUME is what dispatchLater needs, and ITC lets a resume wake the library's
    // threads.
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME;
    if (d.tls) {
        flags |= MHD_USE_TLS;
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tlsCert_.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tlsKey_.c_str())});
        // Allows only TLS 1.2 and 1.3.
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                           const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    d.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::onRequest, &d, MHD_OPTION_ARRAY, options.data(),
                                MHD_OPTION_END);
    if (!d.daemon)
        return false;

    {
        std::lock_guard lock(d.jobsMutex);
        // Without maxThreads, up to 256 handler threads may run, and never fewer than the initial
        // count.
        d.maxHandlers = std::max<size_t>(threads, limits_.maxThreads > 0 ? size_t(limits_.maxThreads) : 256);
        for (unsigned i = 0; i < threads; ++i)
            d.handlers.emplace_back([&d] { d.handlerThread(); });
    }

    d.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    d.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d.watch(listenFd_);
    d.watch(stopFd_);
    d.watch(d.wakeFd);

    auto nextSweep = Clock::now();
    while (!stopping_) {
        epoll_event events[256];
        // Waits at most 200 ms, so sweeps still run when no socket is active.
        const int n = ::epoll_wait(d.epollFd, events, 256, 200);
        for (int i = 0; i < n && !stopping_; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listenFd_) {
                d.accept(listenFd_);
            } else if (fd == d.wakeFd) {
                uint64_t ignored;
                ssize_t r = ::read(d.wakeFd, &ignored, sizeof(ignored));
                (void)r;
                std::vector<int> closed;
                {
                    std::lock_guard lock(d.mutex);
                    // Swapped out under the lock, so onConnection can keep queueing while these
                    // are handed to the gentle close.
                    closed.swap(d.closed);
                }
                for (const int c : closed)
                    d.closeGently(c);
            } else if (fd != stopFd_) {
                d.drain(fd);
            }
        }
        const auto now = Clock::now();
        if (now >= nextSweep) {
            d.sweep();
            d.lingerSweep();
            nextSweep = now + std::chrono::milliseconds(200);
        }
    }

    // Requests under way are answered (their connections are set aside and
    // must be back before the connection layer stops).
    {
        std::lock_guard lock(d.jobsMutex);
        d.jobsDone = true;
    }
    d.jobsReady.notify_all();
    // Handlers are joined before MHD_stop_daemon, because each one resumes the connection it
    // suspended.
    for (auto& t : d.handlers)
        t.join();
    MHD_stop_daemon(d.daemon);
    d.daemon = nullptr;
    {
        std::lock_guard lock(d.mutex);
        // Copies that arrived after the last wake never lingered and are closed here.
        for (const int c : d.closed)
            ::close(c);
        d.closed.clear();
    }
    for (const auto& [fd, l] : d.lingering)
        ::close(fd);
    d.lingering.clear();
    ::close(d.epollFd);
    ::close(d.wakeFd);
    ::close(listenFd_);
    listenFd_ = -1;
    return true;
}

void HttpServer::stopServing()
{
    // The write wakes epoll_wait, so the loop sees stopping_ without waiting out its 200 ms.
    stopping_ = true;
    const uint64_t one = 1;
    ssize_t ignored = ::write(stopFd_, &one, sizeof(one));
    (void)ignored;
}

void HttpServer::closeAfterReply()
{
    // Takes effect only on the thread running route, during process_request; route reads and
    // clears the flag right after.
    tlCloseAfterReply = true;
}

}  // namespace mgmt
