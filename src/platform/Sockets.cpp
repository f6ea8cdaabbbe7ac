/*
 * Provides blocking network probes and an event-driven UDP exchange. tcpCanConnect makes one
 * connection attempt, waiting up to timeoutMs, then aborts it. isLocalPortFree opens and closes a
 * loopback listener. UdpExchange binds on its first send and reports each arriving datagram and
 * socket error through signals.
 */
#include "platform/Sockets.h"

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

namespace platform {

bool tcpCanConnect(const QString& host, quint16 port, int timeoutMs)
{
    // Port 0 is rejected without any attempt.
    if (port == 0)
        return false;
    QTcpSocket sock;
    sock.connectToHost(host, port);
    const bool ok = sock.waitForConnected(timeoutMs);
    // abort drops the connection at once rather than closing gracefully.
    sock.abort();
    return ok;
}

bool isLocalPortFree(quint16 port)
{
    QTcpServer server;
    const bool ok = server.listen(QHostAddress::LocalHost, port);
    server.close();
    return ok;
}

UdpExchange::UdpExchange(QObject* parent, int maxSize)
    : QObject(parent), socket_(new QUdpSocket(this)), maxSize_(maxSize)
{
    connect(socket_, &QUdpSocket::readyRead, this, &UdpExchange::readPending);
    connect(socket_, &QUdpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        emit error(int(e), socket_->errorString());
    });
}

bool UdpExchange::send(const QByteArray& data, const QString& address, quint16 port)
{
    QHostAddress to;
    if (!to.setAddress(address)) {
        emit error(-1, QStringLiteral("Invalid address: ") + address);
        return false;
    }
    // Binds only once, to a system-chosen IPv4 port, so later sends reuse it and replies keep
    // arriving at localPort().
    if (socket_->state() != QAbstractSocket::BoundState && !socket_->bind(QHostAddress::AnyIPv4, 0))
        return false;   // errorOccurred has reported it
    // Qt allows broadcast on every UDP socket it creates.
    return socket_->writeDatagram(data, to, port) == data.size();
}

quint16 UdpExchange::localPort() const
{
    return socket_->localPort();
}

void UdpExchange::readPending()
{
    while (socket_->hasPendingDatagrams()) {
        // Longer datagrams are cut to maxSize_ bytes.
        QNetworkDatagram d = socket_->receiveDatagram(maxSize_);
        emit datagramReceived(d.data(), d.senderAddress());
    }
}

} // namespace platform
