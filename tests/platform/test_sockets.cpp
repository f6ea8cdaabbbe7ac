/*
 * Checks the loopback TCP helpers against a QTcpServer on a system-chosen port, both while it
 * listens and after it closes. Port 0 must never connect.
 */
#include "platform/Sockets.h"

#include <QTcpServer>
#include <gtest/gtest.h>

TEST(Sockets, ConnectTestAndFreePortOnLoopback)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const quint16 port = server.serverPort();
    EXPECT_TRUE(platform::tcpCanConnect("127.0.0.1", port, 5000));
    EXPECT_FALSE(platform::isLocalPortFree(port));
    server.close();
    EXPECT_FALSE(platform::tcpCanConnect("127.0.0.1", port, 5000));
    EXPECT_TRUE(platform::isLocalPortFree(port));
    EXPECT_FALSE(platform::tcpCanConnect("127.0.0.1", 0, 5000));
}
