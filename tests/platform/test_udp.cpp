/*
 * Tests the UDP helpers on loopback and the wording of system errors. sendUdpDatagram delivers any
 * bytes and throws platform::Error for a bad address (naming it) or for a send the system refuses
 * (in the program's language). UdpExchange sends one request from its own socket and emits
 * datagramReceived for every answer that comes back to it, reading at most 1024 bytes of each.
 * systemErrorText has fixed wording for known errno values and a numbered text for others.
 */
#include "platform/Error.h"
#include "platform/Sockets.h"
#include "platform/SystemError.h"
#include "platform/Udp.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>
#include <cerrno>
#include <gtest/gtest.h>

#include "GTestQtWait.h"

TEST(Udp, DatagramArrivesOnLoopback)
{
    QUdpSocket rx;
    ASSERT_TRUE(rx.bind(QHostAddress::LocalHost, 0));
    // The explicit size keeps every byte; the C-string constructor would stop at the first zero
    // byte.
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
    // Answers go to the address and port the request came from, which is UdpExchange's own socket,
    // so they reach its signal.
    peer.writeDatagram("<boxid>A1</boxid>", q.senderAddress(), q.senderPort());
    peer.writeDatagram(QByteArray(2000, 'x'), q.senderAddress(), q.senderPort());
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 5000);
    EXPECT_EQ(answers[0], QByteArray("<boxid>A1</boxid>"));
    // 2000 bytes were sent, so this shows a longer answer is cut to the read size, not dropped.
    EXPECT_EQ(answers[1].size(), 1024);   // read at most the given size
}

TEST(Udp, SystemErrorIsToldInTheProgramsLanguage)
{
    // Port 0 is refused by the system itself (EINVAL on Linux).
    try {
        platform::sendUdpDatagram("x", "127.0.0.1", 0);
        FAIL() << "no exception";
    } catch (const platform::Error& e) {
        EXPECT_TRUE(e.text.startsWith(QStringLiteral("发送数据包失败: "))) << e.text.toStdString();
        EXPECT_TRUE(e.text.contains(QStringLiteral("参数无效"))) << e.text.toStdString();
        // The system's English wording must not leak into the message.
        EXPECT_FALSE(e.text.contains(QStringLiteral("Invalid argument"))) << e.text.toStdString();
    }
}

TEST(SystemError, KnownNumbersInChineseOthersWithTheSystemsText)
{
    const struct {
        int code;
        const char* piece;
    } cases[] = {{ENETUNREACH, "网络不可达"}, {EACCES, "没有权限"}, {EHOSTUNREACH, "主机不可达"}, {EMSGSIZE, "数据包太大"},
                 {EDOM, "系统错误 33"}};
    for (const auto& c : cases)
        EXPECT_TRUE(platform::systemErrorText(c.code).contains(QString::fromUtf8(c.piece)))
            << c.code << " " << platform::systemErrorText(c.code).toStdString();
}
