#include "platform/Error.h"
#include "platform/Udp.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>

TEST(Udp, DatagramArrivesOnLoopback)
{
    QUdpSocket rx;
    ASSERT_TRUE(rx.bind(QHostAddress::LocalHost, 0));
    const QByteArray payload("\x00\x01zantro\xff", 9);
    platform::sendUdpDatagram(payload, "127.0.0.1", rx.localPort());
    QTRY_VERIFY_WITH_TIMEOUT(rx.hasPendingDatagrams(), 5000);
    EXPECT_EQ(rx.receiveDatagram().data(), payload);
}

TEST(Udp, BadAddressRaisesWithText)
{
    try {
        platform::sendUdpDatagram("x", "not-an-address", 9);
        FAIL() << "no exception";
    } catch (const platform::Error& e) {
        EXPECT_TRUE(e.text.contains("not-an-address"));
    }
}
