// Load on mgmt-server over loopback: many idle connections (reconnecting
// when dropped), slow clients that trickle a request head, and consoles
// that refresh their machine list every 3 s. Reports the consoles' reply
// times, their failures and the server's memory and CPU.
//
//   bench_mgmt_server_load [--server PATH] [--seconds 60] [--idle 10000]
//                          [--slow 100] [--consoles 200] [--libvirt-domains N]
//
// With --libvirt-domains the server's machines are N domains of libvirt's
// test driver (a node file written for the run; every other one running),
// so that the list is answered from the copy kept of a real host.
//
// Every client address is on loopback (127.1.x.y idle, 127.2.x.y slow,
// 127.3.x.y consoles), so that a per-address limit sees many clients.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Returns fractional milliseconds on the steady clock since t; main divides the result by 1000 to
// get the run's wall time in seconds.
double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Run settings with their defaults; main clamps each numeric option to a range while parsing, and
// server starts as mgmt-server in this executable's own folder unless --server replaces it.
struct Options {
    std::string server;
    int seconds = 60;
    int idle = 10000;
    int slow = 100;
    int consoles = 200;
    int libvirtDomains = 0;
};

// The three client roles; each has its own loopback address block in sourceAddress and its own
// branch in the event loop of main's run lambda.
enum class Kind { Idle, Slow, Console };

// One simulated client, held through unique_ptr so its address stays fixed while epoll keeps it as
// data.ptr. fd is -1 while no socket is open; connected turns true only once the nonblocking
// connect reports no error; out and outPos hold the request and how much of it has been sent; in
// collects reply bytes, kept only for consoles.
struct Client {
    Client(Kind k, int i) : kind(k), index(i) {}
    Kind kind;
    int index;
    int fd = -1;
    bool connected = false;
    std::string out;
    size_t outPos = 0;
    std::string in;
    Clock::time_point started;
    Clock::time_point next;  // next byte (slow), next refresh (console), (re)connect (idle, slow)
    // Index of the next byte of the slow head; open resets it to 0, so a reconnected slow client
    // starts the head over.
    size_t slowPos = 0;
    bool busy = false;       // a console's request is under way
};

// Counters of one event loop; each thread has its own, so no locking is needed. failures counts
// every failed console refresh, and refused503, resets, timeouts and connectFailures break part of
// it down; a failure may fall in none of them.
struct Stats {
    std::vector<double> replyMs;
    long failures = 0;
    long refused503 = 0;
    long resets = 0;
    long timeouts = 0;
    long connectFailures = 0;
    long idleReconnects = 0;
    long slowReconnects = 0;
};

std::string sourceAddress(Kind kind, int i)
{
    // 40 idle clients per address; one address per slow client and console.
    char text[32];
    switch (kind) {
    case Kind::Idle: std::snprintf(text, sizeof(text), "127.1.%d.%d", i / 40, i % 40 + 1); break;
    case Kind::Slow: std::snprintf(text, sizeof(text), "127.2.%d.%d", i / 200, i % 200 + 1); break;
    case Kind::Console: std::snprintf(text, sizeof(text), "127.3.%d.%d", i / 200, i % 200 + 1); break;
    }
    return text;
}

int openConnection(const std::string& from, int port)
{
    // Nonblocking, so connect returns at once with EINPROGRESS and its completion shows up later
    // as EPOLLOUT in the event loop.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(uint16_t(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any failure other than a pending connect closes the socket and returns -1, which open turns
    // into a retry 200 ms later.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0
        || (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One blocking exchange, for the login before the run.
std::string exchange(int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(uint16_t(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // The 10-second receive timeout ends a recv that gets nothing, so a server that never closes
    // cannot hang the login.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0
        && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[65536];
        ssize_t n;
        // Reads until the server closes (the request asks for Connection: close) or recv fails;
        // the reply stays empty if connect or send failed.
        while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
            reply.append(buf, size_t(n));
    }
    ::close(fd);
    return reply;
}

// A complete HTTP/1.1 POST for one method of vt4.php, with a Content-Length that matches the form
// body and Connection: close, so each request uses a fresh connection.
std::string post(const std::string& method, const std::string& body)
{
    return "POST /vm/vt4.php?method=" + method
           + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The whole reply is in: its head and as many bytes as it announced.
bool replyComplete(const std::string& in)
{
    // Until the blank line that ends the head has arrived, nothing counts as complete.
    const size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos)
        return false;
    // A reply whose head has no Content-Length never counts as complete; the console then ends
    // only on close or on the 10 s timeout.
    const size_t at = in.find("Content-Length: ");
    if (at == std::string::npos || at > head)
        return false;
    // 16 is the length of "Content-Length: ". Example: a head ending at offset 100 that announces
    // 50 bytes needs at least 154 bytes in all.
    return in.size() >= head + 4 + std::strtoull(in.c_str() + at + 16, nullptr, 10);
}

// A process's resident memory in KiB, its thread count and its user plus system CPU seconds, read
// from /proc; a field stays 0 when its file cannot be read.
struct ProcessUse {
    long rssKiB = 0;
    long threads = 0;
    double cpuSeconds = 0;
};

ProcessUse processUse(pid_t pid)
{
    ProcessUse u;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/status", int(pid));
    if (FILE* f = std::fopen(path, "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), f)) {
            // VmRSS is given in kB; atol skips the spaces after the label and stops at the unit.
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                u.rssKiB = std::atol(line + 6);
            else if (std::strncmp(line, "Threads:", 8) == 0)
                u.threads = std::atol(line + 8);
        }
        std::fclose(f);
    }
    std::snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    if (FILE* f = std::fopen(path, "r")) {
        char text[1024] = {};
        const size_t n = std::fread(text, 1, sizeof(text) - 1, f);
        std::fclose(f);
        text[n] = 0;
        // Fields after the command name, which ends with the last ')'.
        const char* p = std::strrchr(text, ')');
        unsigned long utime = 0, stime = 0;
        // After ") " come the state and then numbers; the format skips the state and ten numeric
        // fields, so the next two are utime and stime in clock ticks, which sysconf(_SC_CLK_TCK)
        // turns into seconds.
        if (p && std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            u.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    return u;
}

// A test-driver node file with `count` domains and the administrator's
// password file beside it, in a new folder under /tmp; the server's extra
// arguments for them.
std::vector<std::string> libvirtHost(int count, std::string* folder)
{
    // mkdtemp fills in the XXXXXX in place, so dir names the new folder afterwards; any failure
    // returns an empty vector, which main treats as an error.
    char dir[] = "/tmp/bench_mgmt_libvirt_XXXXXX";
    if (!mkdtemp(dir))
        return {};
    *folder = dir;
    const std::string node = *folder + "/node.xml";
    const std::string password = *folder + "/admin-password";
    FILE* f = std::fopen(node.c_str(), "w");
    if (!f)
        return {};
    std::fprintf(f, "<node><cpu><nodes>1</nodes><sockets>1</sockets><cores>32</cores><threads>1</threads>"
                    "<active>32</active><mhz>2000</mhz><model>bench</model></cpu><memory>%lld</memory>\n",
                 262144LL * 1024);
    // Domain i gets the name bench-i padded to five digits, a uuid ending in i padded to twelve
    // digits and VNC port 5900 + i; e.g. i = 7 gives bench-00007 and port 5907, so names, uuids
    // and ports stay distinct.
    for (int i = 0; i < count; ++i)
        std::fprintf(f, "<domain type='test'><name>bench-%05d</name><uuid>6d2f0c1e-0000-4000-8000-%012d</uuid>"
                        "<memory>131072</memory><vcpu>1</vcpu><os><type>hvm</type></os>"
                        "<devices><graphics type='vnc' port='%d'/></devices></domain>\n",
                     i, i, 5900 + i);
    std::fprintf(f, "</node>\n");
    std::fclose(f);
    f = std::fopen(password.c_str(), "w");
    if (!f)
        return {};
    std::fprintf(f, "admin\n");
    std::fclose(f);
    // The login in main uses admin/admin, which matches the password written here.
    return {"--libvirt", "test://" + node, "--admin-password-file", password};
}

pid_t startServer(const std::string& path, const std::vector<std::string>& extra, int* port)
{
    // The pipe carries the child's standard output back, which is how the parent learns the port:
    // the server is started on port 0.
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // Only standard output is redirected; standard error stays shared with this program.
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        std::vector<const char*> args{path.c_str(), "--http", "127.0.0.1:0"};
        for (const auto& a : extra)
            args.push_back(a.c_str());
        args.push_back(nullptr);
        execv(path.c_str(), const_cast<char* const*>(args.data()));
        // Reached only if execv failed; the parent then reads end of file and port stays -1.
        _exit(127);
    }
    close(pipeFds[1]);
    FILE* out = fdopen(pipeFds[0], "r");
    char line[256];
    *port = -1;
    // Reads lines only until the listening line appears; the pipe is not read after that.
    while (out && std::fgets(line, sizeof(line), out)) {
        if (const char* at = std::strstr(line, "listening on http://127.0.0.1:")) {
            *port = std::atoi(at + std::strlen("listening on http://127.0.0.1:"));
            break;
        }
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    {
        // readlink does not add a terminating null, so n gives the length; the path is cut at its
        // last '/' to get this executable's folder.
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string("./x");
        o.server = dir.substr(0, dir.rfind('/')) + "/mgmt-server";
    }
    // Options come in name-value pairs; a lone trailing argument is ignored, and an unknown name
    // ends the program with code 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--server")
            o.server = v;
        else if (a == "--seconds")
            o.seconds = std::clamp(std::atoi(v), 1, 3600);
        else if (a == "--idle")
            o.idle = std::clamp(std::atoi(v), 0, 50000);
        else if (a == "--slow")
            o.slow = std::clamp(std::atoi(v), 0, 10000);
        else if (a == "--consoles")
            o.consoles = std::clamp(std::atoi(v), 1, 10000);
        else if (a == "--libvirt-domains")
            o.libvirtDomains = std::clamp(std::atoi(v), 0, 100000);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // Writing to a socket the server has closed must not kill the process; the sends also pass
    // MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft open-file limit to the hard one. Each client needs a descriptor, with 100 to
    // spare: the defaults need 10000 + 100 + 200 + 100 = 10400.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(o.idle + o.slow + o.consoles + 100)) {
        std::fprintf(stderr, "the open-file limit (%lu) is too small\n", static_cast<unsigned long>(files.rlim_cur));
        return 1;
    }

    int port = -1;
    std::string libvirtFolder;
    std::vector<std::string> extra;
    if (o.libvirtDomains > 0) {
        extra = libvirtHost(o.libvirtDomains, &libvirtFolder);
        if (extra.empty()) {
            std::fprintf(stderr, "cannot write the test driver's node file\n");
            return 1;
        }
    }
    const pid_t server = startServer(o.server, extra, &port);
    if (server <= 0 || port <= 0) {
        std::fprintf(stderr, "%s did not start\n", o.server.c_str());
        return 1;
    }
    // Ends and reaps the server, then deletes the test-driver files and their folder; both exit
    // paths after a successful start call it.
    auto stopServer = [&] {
        kill(server, SIGTERM);
        int status = 0;
        waitpid(server, &status, 0);
        if (!libvirtFolder.empty()) {
            std::remove((libvirtFolder + "/node.xml").c_str());
            std::remove((libvirtFolder + "/admin-password").c_str());
            rmdir(libvirtFolder.c_str());
        }
    };
    // The login uses the blocking exchange before any load starts; the session id is the text from
    // just after the "sessionid":" key (13 characters) up to the next quote.
    const std::string login = exchange(port, post("login", "u=admin&p=admin&c=1&forceLogin=1"));
    const size_t at = login.find("\"sessionid\":\"");
    if (at == std::string::npos) {
        std::fprintf(stderr, "login failed: %s\n", login.c_str());
        stopServer();
        return 1;
    }
    const std::string session = login.substr(at + 13, login.find('"', at + 13) - at - 13);
    // Every console sends this one listvm request, so all consoles share a single session.
    const std::string refresh = post("listvm", "sessionid=" + session + "&user=admin");
    // Slow clients send this head one byte a second and wrap around before its last four bytes,
    // the blank line, so the head never ends.
    const std::string slowHead = "POST /vm/vt4.php?method=listvm HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
                                 + std::string(2000, 's') + "\r\n\r\n";

    // main and both loop threads share measuring, stop and idleHeld; measureStart and measureEnd
    // are written before measuring is set and before the console thread starts.
    std::atomic<bool> measuring{false}, stop{false};
    std::atomic<long> idleHeld{0};
    Clock::time_point measureStart{}, measureEnd{};

    // One event loop per group of clients: the consoles on their own
    // thread, so that the load generators never delay a console's reading.
    auto run = [&](std::vector<std::unique_ptr<Client>>& clients, Stats& stats) {
        // Each call of run has its own epoll instance and helpers; the two threads share only the
        // atomics and settings that are only read.
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        bool started = false;
        // Closes the socket and forgets it but leaves next and busy alone; idleHeld falls only for
        // an idle client that had finished connecting, the same case that raised it.
        auto drop = [&](Client& c) {
            if (c.fd >= 0) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                ::close(c.fd);
            }
            if (c.kind == Kind::Idle && c.connected)
                --idleHeld;
            c.fd = -1;
            c.connected = false;
            c.in.clear();
            c.outPos = 0;
        };
        // Records the start time, which for a console is the base of both its reply time and its
        // 10 s timeout. EPOLLOUT is watched to learn when the connect completes.
        auto open = [&](Client& c) {
            c.fd = openConnection(sourceAddress(c.kind, c.index), port);
            c.started = Clock::now();
            c.slowPos = 0;
            if (c.fd < 0) {
                c.next = Clock::now() + std::chrono::milliseconds(200);
                return false;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
            ev.data.ptr = &c;
            epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
            return true;
        };
        // A console's refresh ended, well or not.
        auto finish = [&](Client& c, bool ok, bool reset) {
            // The reply time runs from open to the complete reply, so it includes connecting.
            if (ok) {
                stats.replyMs.push_back(msSince(c.started));
            } else {
                ++stats.failures;
                // A reply that begins with a 503 status line counts as refused, whether or not the
                // connection was also reset.
                if (c.in.rfind("HTTP/1.1 503", 0) == 0)
                    ++stats.refused503;
                else if (reset)
                    ++stats.resets;
            }
            drop(c);
            c.busy = false;
        };
        // An idle or slow client was dropped: it comes back a little later.
        auto dropped = [&](Client& c) {
            drop(c);
            // Reconnects are counted only once measuring is set, so drops during the ramp-up stay
            // out.
            if (measuring)
                ++(c.kind == Kind::Idle ? stats.idleReconnects : stats.slowReconnects);
            // Waits 100 to 199 ms, depending on the index (client 250 waits 150 ms), so clients do
            // not all reconnect at the same moment.
            c.next = Clock::now() + std::chrono::milliseconds(100 + c.index % 100);
        };
        // Every client is due at once: idle clients open on the first turn, while slow clients and
        // consoles wait for measuring.
        for (auto& c : clients)
            c->next = Clock::now();

        while (!stop) {
            const auto now = Clock::now();
            // When measuring starts, console start times are spread evenly over the first 3 s;
            // with 200 consoles, console 50 starts at 750 ms.
            if (measuring && !started) {
                started = true;
                for (auto& c : clients)
                    if (c->kind == Kind::Console)
                        c->next = now + std::chrono::milliseconds(3000L * c->index / o.consoles);
            }
            for (auto& p : clients) {
                Client& c = *p;
                if (c.kind == Kind::Idle) {
                    if (c.fd < 0 && now >= c.next)
                        open(c);
                } else if (!started) {
                    continue;
                } else if (c.kind == Kind::Slow) {
                    if (c.fd < 0 && now >= c.next) {
                        open(c);
                    } else if (c.fd >= 0 && c.connected && now >= c.next) {
                        // One byte a second, for ever: never idle, never done.
                        const char byte = slowHead[c.slowPos % (slowHead.size() - 4)];
                        // MSG_DONTWAIT: when the send buffer is full, the byte is skipped rather
                        // than blocking, and slowPos moves only when the byte went out.
                        if (::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                            ++c.slowPos;
                        c.next = now + std::chrono::seconds(1);
                    }
                } else if (!c.busy && now >= c.next && now < measureEnd) {
                    c.next += std::chrono::seconds(3);
                    c.busy = true;
                    c.out = refresh;
                    // A failed open counts at once as a failure and a connect failure; the console
                    // then waits for its next slot.
                    if (!open(c)) {
                        c.busy = false;
                        ++stats.failures;
                        ++stats.connectFailures;
                    }
                } else if (c.busy && now - c.started > std::chrono::seconds(10)) {
                    ++stats.timeouts;
                    finish(c, false, false);
                }
            }

            epoll_event events[512];
            // The 5 ms timeout keeps the timer checks above running even when no socket is ready.
            const int n = epoll_wait(ep, events, 512, 5);
            for (int i = 0; i < n; ++i) {
                Client& c = *static_cast<Client*>(events[i].data.ptr);
                // An earlier event in this batch may have dropped the client; fd -1 marks the
                // event as stale.
                if (c.fd < 0)
                    continue;
                // A nonblocking connect's outcome is read from SO_ERROR once the socket turns
                // writable or reports an error.
                if (!c.connected && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                    int err = 0;
                    socklen_t len = sizeof(err);
                    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err != 0) {
                        if (c.kind == Kind::Console) {
                            ++stats.connectFailures;
                            finish(c, false, false);
                        } else {
                            dropped(c);
                        }
                        continue;
                    }
                    c.connected = true;
                    if (c.kind == Kind::Idle)
                        ++idleHeld;
                    epoll_event ev{};
                    // EPOLLOUT stays watched only while there is a request to send; idle and slow
                    // clients have an empty out, and slow bytes go out from the timer loop above.
                    ev.events = EPOLLIN | EPOLLRDHUP | (c.out.empty() ? 0u : unsigned(EPOLLOUT));
                    ev.data.ptr = &c;
                    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
                // Sends as much of the request as fits; once it is all out, EPOLLOUT is dropped so
                // the level-triggered wait does not keep waking for writability.
                if (c.connected && (events[i].events & EPOLLOUT) && c.outPos < c.out.size()) {
                    const ssize_t w =
                        ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w > 0)
                        c.outPos += size_t(w);
                    if (c.outPos == c.out.size()) {
                        epoll_event ev{};
                        ev.events = EPOLLIN | EPOLLRDHUP;
                        ev.data.ptr = &c;
                        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                    }
                }
                if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    char buf[65536];
                    bool closed = false, reset = false;
                    // Drains the socket until it would block; only consoles keep the bytes, since
                    // for the other clients only a close matters.
                    for (;;) {
                        const ssize_t r = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
                        if (r > 0) {
                            if (c.kind == Kind::Console)
                                c.in.append(buf, size_t(r));
                            continue;
                        }
                        // Zero means the server closed; any error other than would-block or EINTR
                        // also counts as closed, and ECONNRESET is noted for the breakdown.
                        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                            closed = true;
                            reset = r < 0 && errno == ECONNRESET;
                        }
                        break;
                    }
                    if (c.kind == Kind::Console) {
                        // Completeness is checked before the close, so a full reply followed by a
                        // close still counts; success needs status 200 and "error":"0" in the
                        // body.
                        if (replyComplete(c.in))
                            finish(c,
                                   c.in.rfind("HTTP/1.1 200", 0) == 0
                                       && c.in.find("\"error\":\"0\"") != std::string::npos,
                                   false);
                        else if (closed)
                            finish(c, false, reset);
                    } else if (closed) {
                        dropped(c);
                    }
                }
            }
        }
        // On stop every open socket is closed, which also lowers idleHeld for idle connections
        // still held.
        for (auto& c : clients)
            drop(*c);
        ::close(ep);
    };

    // Idle and slow clients share one thread and loadStats; consoles run on the other thread with
    // stats.
    std::vector<std::unique_ptr<Client>> load, consoles;
    for (int i = 0; i < o.idle; ++i)
        load.push_back(std::make_unique<Client>(Kind::Idle, i));
    for (int i = 0; i < o.slow; ++i)
        load.push_back(std::make_unique<Client>(Kind::Slow, i));
    for (int i = 0; i < o.consoles; ++i)
        consoles.push_back(std::make_unique<Client>(Kind::Console, i));
    Stats loadStats, stats;
    const auto rampStart = Clock::now();
    std::thread loadThread([&] { run(load, loadStats); });
    // Measuring begins once 98% of the idle connections are held (9800 of 10000) or after 30 s,
    // whichever comes first.
    while (idleHeld < long(o.idle * 0.98) && Clock::now() - rampStart < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    measureStart = Clock::now();
    measureEnd = measureStart + std::chrono::seconds(o.seconds);
    // The CPU reading taken here is the base, so the reported CPU covers only measuring and the
    // closing wait.
    const ProcessUse useAtStart = processUse(server);
    std::printf("holding %ld idle connections after %.1f s; measuring for %d s\n", idleHeld.load(),
                msSince(rampStart) / 1000, o.seconds);
    std::fflush(stdout);
    // Setting this makes the load thread start its slow clients; the console thread starts after
    // it and begins with started true.
    measuring = true;
    std::thread consoleThread([&] { run(consoles, stats); });

    long maxRss = 0, minIdleHeld = -1;
    double idleHeldSum = 0;
    long idleHeldSamples = 0;
    ProcessUse useNow{};
    // Every 250 ms, samples the server's peak RSS and the minimum and mean number of held idle
    // connections.
    while (Clock::now() < measureEnd) {
        useNow = processUse(server);
        maxRss = std::max(maxRss, useNow.rssKiB);
        const long held = idleHeld;
        minIdleHeld = minIdleHeld < 0 ? held : std::min(minIdleHeld, held);
        idleHeldSum += double(held);
        ++idleHeldSamples;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The last refreshes may finish.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    useNow = processUse(server);
    // Wall time includes the 3 s wait, the same span as the CPU difference, so the core percentage
    // compares like with like.
    const double wall = msSince(measureStart) / 1000;
    const double cpu = useNow.cpuSeconds - useAtStart.cpuSeconds;
    stop = true;
    loadThread.join();
    consoleThread.join();
    stopServer();
    // Reconnects were counted on the load thread; they are copied only after both threads have
    // joined.
    stats.idleReconnects = loadStats.idleReconnects;
    stats.slowReconnects = loadStats.slowReconnects;

    auto& ms = stats.replyMs;
    std::sort(ms.begin(), ms.end());
    // Takes the sorted value at index q × size, capped at the last one; e.g. with 200 replies p99
    // is index 198. An empty list gives 0.
    auto pct = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    // Refreshes still under way when the threads stop count as neither replies nor failures.
    const long total = long(ms.size()) + stats.failures;
    std::printf("server: %s\n", o.server.c_str());
    if (o.libvirtDomains > 0)
        std::printf("machines: %d domains of libvirt's test driver\n", o.libvirtDomains);
    std::printf("clients: %d idle, %d slow, %d consoles (listvm every 3 s), %.0f s\n", o.idle, o.slow, o.consoles, wall);
    std::printf("idle connections held: min %ld, mean %.0f; reconnects: idle %ld, slow %ld\n", minIdleHeld,
                idleHeldSamples ? idleHeldSum / double(idleHeldSamples) : 0.0, stats.idleReconnects, stats.slowReconnects);
    std::printf("refreshes: %ld, failed %ld (503 %ld, reset %ld, no reply in 10 s %ld, connect %ld)\n", total,
                stats.failures, stats.refused503, stats.resets, stats.timeouts, stats.connectFailures);
    std::printf("reply time ms: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", pct(0.5), pct(0.9), pct(0.99),
                ms.empty() ? 0.0 : ms.back());
    // RSS is in KiB and shown in MiB; CPU as a share of one core, e.g. 30 s of CPU over 60 s of
    // wall time is 50%.
    std::printf("server: RSS max %ld MiB, threads %ld, CPU %.1f s over %.0f s (%.0f %% of one core)\n", maxRss / 1024,
                useNow.threads, cpu, wall, wall > 0 ? 100 * cpu / wall : 0.0);
    // The exit code is 0 whatever the failure counts; the printed figures carry the result.
    return 0;
}
