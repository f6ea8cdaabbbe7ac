#include "platform/Error.h"
#include "platform/Sockets.h"
#include "platform/Udp.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include "GTestQtWait.h"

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

TEST(UdpExchange, SendsOnceAndReportsEveryAnswer)
{
    QUdpSocket peer;
    ASSERT_TRUE(peer.bind(QHostAddress::LocalHost, 0));
    platform::UdpExchange ex;
    QList<QByteArray> answers;
    QObject::connect(&ex, &platform::UdpExchange::datagramReceived, [&](const QByteArray& d, const QHostAddress& from) {
        EXPECT_TRUE(from.isLoopback());
        answers << d;
    });
    ASSERT_TRUE(ex.send("<discoverybox/>", "127.0.0.1", peer.localPort()));
    QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), 5000);
    const QNetworkDatagram q = peer.receiveDatagram();
    EXPECT_EQ(q.data(), QByteArray("<discoverybox/>"));
    peer.writeDatagram("<boxid>A1</boxid>", q.senderAddress(), q.senderPort());
    peer.writeDatagram(QByteArray(2000, 'x'), q.senderAddress(), q.senderPort());
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 5000);
    EXPECT_EQ(answers[0], QByteArray("<boxid>A1</boxid>"));
    EXPECT_EQ(answers[1].size(), 1024);   // read at most the given size
}
