#include "platform/Udp.h"
#include "platform/Error.h"

#include <QHostAddress>
#include <QUdpSocket>

namespace platform {

void sendUdpDatagram(const QByteArray& data, const QString& address, quint16 port)
{
    QHostAddress to;
    if (!to.setAddress(address))
        throw Error(QStringLiteral("Invalid address: ") + address);
    QUdpSocket sock;
    // Qt switches broadcast on for every UDP socket it creates.
    if (!sock.bind(QHostAddress(to.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::AnyIPv6
                                                                                 : QHostAddress::AnyIPv4), 0))
        throw Error(sock.errorString());
    qint64 n = sock.writeDatagram(data, to, port);
    if (n != data.size())
        throw Error(sock.errorString());
}

} // namespace platform
