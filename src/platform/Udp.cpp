/*
 * Sends one UDP datagram with broadcast allowed and throws Error on any failure, with the reason
 * from systemErrorText. Outside Windows it uses direct socket calls, so the failure is a real
 * errno. It builds an IPv4 or IPv6 address from the parsed QHostAddress and closes the socket
 * before reporting. On Windows a QUdpSocket is used and the code comes from WSAGetLastError.
 */
#include "platform/Udp.h"
#include "platform/Error.h"
#include "platform/SystemError.h"

#include <QHostAddress>
#include <QUdpSocket>

#ifndef Q_OS_WIN
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstring>
#include <unistd.h>
#else
#include <winsock2.h>
#endif

namespace platform {

namespace {

QString sendFailure(const QString& why)
{
    return QStringLiteral("发送数据包失败: ") + why;
}

} // namespace

void sendUdpDatagram(const QByteArray& data, const QString& address, quint16 port)
{
    QHostAddress to;
    if (!to.setAddress(address))
        throw Error(QStringLiteral("Invalid address: ") + address);
#ifndef Q_OS_WIN
    // Own socket calls so that the failure is the system's error number,
    // which is then told in the program's language.
    const bool v6 = to.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw Error(sendFailure(systemErrorText(errno)));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
        s6->sin6_family = AF_INET6;
        // The IPv6 bytes from Qt are already in network order and are copied as they are; only the
        // port needs htons.
        s6->sin6_port = htons(port);
        const Q_IPV6ADDR a = to.toIPv6Address();
        std::memcpy(&s6->sin6_addr, a.c, 16);
        len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        s4->sin_addr.s_addr = htonl(to.toIPv4Address());
        len = sizeof(sockaddr_in);
    }
    const ssize_t n = ::sendto(fd, data.constData(), size_t(data.size()), 0, reinterpret_cast<sockaddr*>(&sa), len);
    // errno is saved before close, which could overwrite it.
    const int err = errno;
    ::close(fd);
    if (n < 0)
        throw Error(sendFailure(systemErrorText(err)));
    // A short send reports both the sent and the expected byte counts.
    if (n != data.size())
        throw Error(sendFailure(QStringLiteral("只发送了 %1 / %2 字节").arg(n).arg(data.size())));
#else
    // Bound to the any-address of the target's family at port 0, so the system picks the local
    // port.
    QUdpSocket sock;
    // Qt switches broadcast on for every UDP socket it creates.
    if (!sock.bind(QHostAddress(to.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::AnyIPv6
                                                                                 : QHostAddress::AnyIPv4), 0))
        throw Error(sendFailure(systemErrorText(::WSAGetLastError())));
    qint64 n = sock.writeDatagram(data, to, port);
    if (n != data.size())
        throw Error(sendFailure(systemErrorText(::WSAGetLastError())));
#endif
}

} // namespace platform
