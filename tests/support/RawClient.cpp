/*
 * Implements a loopback TCP client on plain POSIX sockets. The constructor opens and connects the
 * socket, optionally binding it to a chosen source address first. Any failure leaves fd_ at -1, so
 * later calls do nothing or report failure. Sending is non-blocking, with poll waiting between
 * partial writes. Reading records whether the server closed or reset the connection, and once
 * closed, readAll returns nothing more. rawConsoleCall combines these into one POST and parses the
 * JSON body of the reply.
 */
#include "RawClient.h"

#include <QJsonDocument>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

RawClient::RawClient(int port, const char* sourceAddress)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && sourceAddress) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // A bad source address or a failed bind closes the socket, so the connect below is skipped
        // and connected() reports false.
        if (::inet_pton(AF_INET, sourceAddress, &from.sin_addr) != 1
            || ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawClient::send(const QByteArray& data, int waitMs)
{
    qsizetype at = 0;
    while (fd_ >= 0 && at < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE
        // ending the test program; MSG_DONTWAIT lets poll bound the wait.
        const ssize_t n = ::send(fd_, data.constData() + at, size_t(data.size() - at), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            // waitMs applies to each stall, not to the whole send: a peer that keeps taking a
            // little at a time never times out.
            if (::poll(&p, 1, waitMs) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return fd_ >= 0;
}

bool RawClient::readable(int waitMs) const
{
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, waitMs) > 0;
}

QByteArray RawClient::readAll(int waitMs)
{
    QByteArray out;
    while (!closedByServer_ && readable(waitMs)) {
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
            // recv returning 0 is an orderly close; only ECONNRESET counts as a reset, while other
            // errors just mark the connection closed.
            reset_ = n < 0 && errno == ECONNRESET;
            closedByServer_ = true;
            break;
        }
        out.append(buf, n);
    }
    return out;
}

QByteArray RawClient::readNow()
{
    return readable(0) ? readSome() : QByteArray();
}

QByteArray RawClient::readSome()
{
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0)
        closedByServer_ = true;
    if (n < 0 && errno == ECONNRESET)
        reset_ = closedByServer_ = true;
    return n > 0 ? QByteArray(buf, n) : QByteArray();
}

QJsonObject rawConsoleCall(int port, const QByteArray& method, const QByteArray& formBody, int waitMs)
{
    RawClient c(port);
    if (!c.send("POST /vm/vt4.php?method=" + method + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                + QByteArray::number(formBody.size()) + "\r\n\r\n" + formBody))
        return {};
    // The request asks for Connection: close, so the server's close ends this read rather than the
    // waitMs silence.
    const QByteArray reply = c.readAll(waitMs);
    const qsizetype body = reply.indexOf("\r\n\r\n");
    if (!reply.startsWith("HTTP/1.1 200 ") || body < 0)
        return {};
    return QJsonDocument::fromJson(reply.mid(body + 4)).object();
}

}  // namespace testsupport
