#pragma once
// Small socket helpers: connect tests, free-port tests, and a UDP socket that
// sends one datagram and then reports every answer through the event loop.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

class QUdpSocket;

namespace platform {

// One TCP connection attempt; true when it was made (and closed again).
// Blocks the calling thread for at most timeoutMs.
bool tcpCanConnect(const QString& host, quint16 port, int timeoutMs);

// True when a TCP listening socket could be opened on 127.0.0.1 at port
// (it is closed again at once).
bool isLocalPortFree(quint16 port);

// A UDP socket bound to any local port with broadcast allowed. send() sends
// one datagram; each datagram that arrives afterwards is reported by
// datagramReceived (at most maxSize bytes of it). Lives as long as its owner.
class UdpExchange : public QObject {
    Q_OBJECT
public:
    explicit UdpExchange(QObject* parent = nullptr, int maxSize = 1024);

    // False (and error() emitted) when the datagram could not be sent.
    bool send(const QByteArray& data, const QString& address, quint16 port);
    quint16 localPort() const;

signals:
    void datagramReceived(const QByteArray& data, const QHostAddress& sender);
    // code is the socket error number of the platform where known, else -1.
    void error(int code, const QString& text);

private:
    void readPending();

    QUdpSocket* socket_;
    int maxSize_;
};

} // namespace platform
