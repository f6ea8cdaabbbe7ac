/*
 * Plays the server end of a reverse VNC connection over a loopback TCP socket that it opens to the
 * viewer's listener. The constructor connects once. send, read and waitClosed then work on that
 * socket with poll time-outs, and serveHandshake chains them through a 3.8 handshake. run starts a
 * worker thread; the destructor shuts the socket down before joining it, so a worker blocked in a
 * read wakes first.
 */
#include "ReversePeer.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ReversePeer::ReversePeer(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        fd = s;
    else
        ::close(s);
}

ReversePeer::~ReversePeer()
{
    // Shutdown comes before join so a blocked poll or recv returns, and close comes after join so
    // the worker never touches a closed descriptor.
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (worker.joinable())
        worker.join();
    if (fd >= 0)
        ::close(fd);
}

bool ReversePeer::send(const QByteArray& data)
{
    int off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; the loop
        // covers partial sends.
        ssize_t n = ::send(fd, data.constData() + off, size_t(data.size() - off), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += int(n);
    }
    return true;
}

QByteArray ReversePeer::read(int n, int timeoutMs)
{
    QByteArray out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return {};
        char buf[4096];
        // Never asks for more than is still missing, so bytes of the next message stay in the
        // socket.
        ssize_t got = ::recv(fd, buf, size_t(std::min<int>(n - int(out.size()), int(sizeof buf))), 0);
        if (got <= 0)
            return {};
        out.append(buf, int(got));
    }
    return out;
}

bool ReversePeer::waitClosed(int timeoutMs)
{
    // The count advances by the 20 ms poll only, so the real wait can be longer.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        // The listener runs on the event loop of this thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 20);
        if (r > 0) {
            char buf[256];
            if (::recv(fd, buf, sizeof buf, 0) <= 0)
                return true;
        }
    }
    return false;
}

bool ReversePeer::serveHandshake(uint16_t w, uint16_t h, const QByteArray& name)
{
    using namespace rfbbytes;
    if (!send("RFB 003.008\n") || read(12) != "RFB 003.008\n")
        return false;
    // Offers only security type 1 and requires the viewer to pick it.
    if (!send(u8(1) + u8(1)) || read(1) != u8(1))
        return false;
    if (!send(u32(0)) || read(1).size() != 1)
        return false;
    if (!send(serverInit(w, h, format32(), name)))
        return false;
    if (read(20).size() != 20)
        return false;
    QByteArray hdr = read(4);
    // SetEncodings is type 2, with a big-endian count in bytes 2-3 and then 4 bytes per encoding.
    if (hdr.size() != 4 || hdr[0] != 2)
        return false;
    int count = (uint8_t(hdr[2]) << 8) | uint8_t(hdr[3]);
    return read(count * 4).size() == count * 4;
}

void ReversePeer::run(std::function<void(ReversePeer&)> fn)
{
    worker = std::thread([this, fn] {
        fn(*this);
        done = true;
    });
}
