#pragma once
#include <QByteArray>
#include <QString>

namespace platform {

// Sends one UDP datagram to address:port with broadcast enabled.
// Throws platform::Error with the system's text on any failure.
void sendUdpDatagram(const QByteArray& data, const QString& address, quint16 port);

} // namespace platform
