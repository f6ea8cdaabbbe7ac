// mgmt-server under hostile HTTP clients: oversized heads, slow and idle
// connections, bodies that keep coming after a refusal, floods of
// connections from one address, ambiguous framing, and a stop while all of
// that goes on.
#include "HttpServer.h"
#include "MgmtServer.h"
#include "RawClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using testsupport::MgmtServer;
using testsupport::MgmtServerOptions;
using testsupport::RawClient;

namespace {

long rssKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

QByteArray loginRequest(const QByteArray& extraHeaders = {})
{
    const QByteArray body = "u=admin&p=admin&c=1&forceLogin=1";
    return "POST /vm/vt4.php?method=login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders
           + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\n\r\n" + body;
}

QByteArray statusLine(const QByteArray& reply)
{
    return reply.left(reply.indexOf("\r\n"));
}

#define START(server, ...)                                                  \
    MgmtServer server{__VA_ARGS__};                                         \
    ASSERT_TRUE(server.isRunning()) << server.errorText().toStdString()

}  // namespace

// A head that never ends is refused once it passes the bounds, whatever its
// shape, and the server's memory does not follow what the client sends.
TEST(MgmtServerHttp, EndlessRequestHeadsAreRefused)
{
    START(s);
    struct Case {
        const char* name;
        QByteArray start;     // sent once
        QByteArray repeat;    // then sent again and again
        const char* status;
    } cases[] = {
        {"endless header lines", "POST /vm/vt4.php?method=login HTTP/1.1\r\nHost: x\r\n",
         "X-Filler: 0123456789abcdef0123456789abcdef\r\n", "HTTP/1.1 431 "},
        {"tiny header lines", "POST /vm/vt4.php?method=login HTTP/1.1\r\n", "a:b\r\n", "HTTP/1.1 431 "},
        {"one endless header line", "POST /vm/vt4.php?method=login HTTP/1.1\r\nX-Long: ", QByteArray(1000, 'v'),
         "HTTP/1.1 431 "},
        {"endless request line", "POST /vm/vt4.php?method=", QByteArray(1000, 'm'), "HTTP/1.1 414 "},
        {"lines without a carriage return", "POST /vm/vt4.php?method=login HTTP/1.1\r\n", "X-A: b\n",
         "HTTP/1.1 431 "},
    };
    const long before = rssKiB(s.processId());
    ASSERT_GT(before, 0);
    const qsizetype limit = 64 << 20;
    for (const auto& c : cases) {
        RawClient client(s.port());
        ASSERT_TRUE(client.connected()) << c.name;
        QByteArray chunk;
        while (chunk.size() < 64 * 1024)
            chunk += c.repeat;
        QByteArray reply;
        qsizetype sent = 0;
        bool sending = client.send(c.start);
        while (sending && sent < limit && reply.isEmpty()) {
            sending = client.send(chunk);
            sent += chunk.size();
            reply += client.readNow();
        }
        reply += client.readAll(3000);
        EXPECT_TRUE(reply.startsWith(c.status)) << c.name << ": " << statusLine(reply).toStdString();
        EXPECT_LT(sent, limit) << c.name << ": the server read it all";
    }
    const long after = rssKiB(s.processId());
    EXPECT_LT(after - before, 32 * 1024) << "resident memory grew from " << before << " to " << after << " KiB";

    // Within the bounds a head is served as before.
    QByteArray headers;
    for (int i = 0; i < 90; ++i)
        headers += "X-Header-" + QByteArray::number(i) + ": " + QByteArray(300, 'h') + "\r\n";
    RawClient fine(s.port());
    ASSERT_TRUE(fine.send(loginRequest(headers)));
    const QByteArray reply = fine.readAll(5000);
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 ")) << statusLine(reply).toStdString();
    EXPECT_TRUE(reply.contains("\"error\":\"0\""));
}

// Connections that send nothing, half a head, or a byte now and then do not
// keep other clients waiting, over HTTP and HTTPS, and each of them is ended
// once its request is overdue.
TEST(MgmtServerHttp, SlowAndIdleClientsDoNotStarveOthers)
{
    MgmtServerOptions o;
    o.https = true;
    START(s, o);
    std::vector<std::unique_ptr<RawClient>> idle, halfHead, idleTls;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawClient>(s.port()));
        halfHead.push_back(std::make_unique<RawClient>(s.port()));
        ASSERT_TRUE(halfHead.back()->send("POST /vm/vt4.php?method=login HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        idleTls.push_back(std::make_unique<RawClient>(s.httpsPort()));
    }
    // A client that trickles its head one byte at a time, never idle for long.
    std::atomic<bool> trickleAnswered{false};
    QByteArray trickleReply;
    std::thread trickler([&] {
        RawClient c(s.port());
        const QByteArray head = loginRequest(QByteArray(4000, 'x').replace(0, 4, "X-A:").append("\r\n"));
        for (qsizetype i = 0; i < head.size() && i < 100; ++i) {
            if (!c.send(head.mid(i, 1)))
                break;
            if (c.readable(300)) {
                trickleReply = c.readAll(2000);
                break;
            }
        }
        if (trickleReply.isEmpty())
            trickleReply = c.readAll(5000);
        trickleAnswered = true;
    });

    // Meanwhile every other client is served.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(s.login("admin", "admin").isEmpty()) << "login " << i;
        EXPECT_EQ(s.portCall("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"isproxy", "0"}})
                      .value("error").toString(),
                  "0")
            << "port client login " << i;
    }

    trickler.join();
    EXPECT_TRUE(trickleAnswered);
    EXPECT_TRUE(trickleReply.startsWith("HTTP/1.1 408 ")) << statusLine(trickleReply).toStdString();

    // The half heads are answered 408 and every slow connection is closed.
    for (auto& c : halfHead) {
        const QByteArray reply = c->readAll(20000);
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 408 ")) << statusLine(reply).toStdString();
        EXPECT_TRUE(c->closedByServer());
    }
    for (auto* group : {&idle, &idleTls}) {
        for (auto& c : *group) {
            c->readAll(20000);
            EXPECT_TRUE(c->closedByServer());
        }
    }
    EXPECT_FALSE(s.login("admin", "admin").isEmpty());
}

// A client that sends its whole oversized body without looking for an
// answer still reads the 413, with a length or in chunks.
TEST(MgmtServerHttp, RefusalIsReadByAClientStillSending)
{
    START(s);
    const qsizetype size = 4 << 20;
    const QByteArray body = "u=" + QByteArray(size, 'a');
    QByteArray chunked;
    for (qsizetype at = 0; at < body.size(); at += 32768) {
        const QByteArray part = body.mid(at, 32768);
        chunked += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray request;
    } cases[] = {
        {"length", "POST /vm/vt4.php?method=login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body},
        {"chunks", "POST /vm/vt4.php?method=login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n" + chunked},
        {"length far beyond what comes", "POST /vm/vt4.php?method=login HTTP/1.1\r\nHost: x\r\n"
                                         "Content-Length: 99999999999\r\n\r\n" + body},
    };
    for (const auto& c : cases) {
        RawClient client(s.port());
        client.send(c.request);  // may be cut short once the server closed
        const QByteArray reply = client.readAll(5000);
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 413 ")) << c.name << ": " << statusLine(reply).toStdString();
        EXPECT_TRUE(reply.contains("\"errordesc\"")) << c.name;
    }
    EXPECT_FALSE(s.login("admin", "admin").isEmpty());
}

// One connection carries several requests, sent one after the other or all
// at once; "Connection: close" ends it after its reply.
TEST(MgmtServerHttp, KeepAliveAndPipelinedRequests)
{
    START(s);
    RawClient client(s.port());
    ASSERT_TRUE(client.send(loginRequest()));
    QByteArray reply;
    for (int i = 0; i < 50 && !reply.contains("\"error\":\"0\""); ++i)
        reply += client.readAll(100);
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 "));
    EXPECT_FALSE(client.closedByServer());

    ASSERT_TRUE(client.send(loginRequest() + loginRequest() + loginRequest("Connection: close\r\n")));
    reply = client.readAll(5000);
    EXPECT_EQ(reply.count("HTTP/1.1 200 "), 3) << reply.toStdString();
    EXPECT_TRUE(client.closedByServer());
}

// One client address that holds many connections gets the busy reply,
// whole and followed by an orderly close, on every connection past its
// share, while clients from other addresses are served; once it lets go it
// is served again.
TEST(MgmtServerHttp, OneAddressCannotHoldTheServer)
{
    START(s);
    const char* crowd = "127.0.0.2";
    const int perAddress = 256;  // the server's default
    const int opened = 300;
    // Each sends the start of a head and goes on sending headers without
    // reading: the refusal must not be overtaken by a reset.
    const QByteArray partHead = "POST /vm/vt4.php?method=login HTTP/1.1\r\nHost: x\r\n"
                                + QByteArray(8000, 'h').replace(0, 4, "X-A:").append("\r\n");
    // All of it is there before the server looks, as from a client faster
    // than the server: held still while the kernel takes the connections.
    std::vector<std::unique_ptr<RawClient>> flood;
    ASSERT_EQ(::kill(pid_t(s.processId()), SIGSTOP), 0);
    for (int i = 0; i < opened; ++i) {
        flood.push_back(std::make_unique<RawClient>(s.port(), crowd));
        EXPECT_TRUE(flood.back()->connected()) << i;
        flood.back()->send(partHead, 100);
    }
    ASSERT_EQ(::kill(pid_t(s.processId()), SIGCONT), 0);
    int refused = 0, whole = 0, reset = 0;
    std::vector<bool> answered(flood.size(), false);
    (void)QTest::qWaitFor([&] {
        for (size_t i = 0; i < flood.size(); ++i) {
            if (!answered[i] && flood[i]->readable(0)) {
                answered[i] = true;
                const QByteArray reply = flood[i]->readAll(2000);
                if (reply.startsWith("HTTP/1.1 503 ")) {
                    ++refused;
                    if (reply.endsWith("the server is busy\n") && flood[i]->closedByServer())
                        ++whole;
                }
                if (flood[i]->resetByServer())
                    ++reset;
            }
        }
        return refused >= opened - perAddress;
    }, 10000);
    EXPECT_EQ(refused, opened - perAddress);
    EXPECT_EQ(whole, refused);
    EXPECT_EQ(reset, 0);

    // Others are served meanwhile, over the library client as over a raw one.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(s.login("admin", "admin").isEmpty()) << "login " << i;
    RawClient other(s.port(), "127.0.0.3");
    ASSERT_TRUE(other.send(loginRequest("Connection: close\r\n")));
    EXPECT_TRUE(other.readAll(5000).startsWith("HTTP/1.1 200 "));

    flood.clear();
    EXPECT_TRUE(QTest::qWaitFor([&] {
        RawClient again(s.port(), crowd);
        return again.send(loginRequest("Connection: close\r\n")) && again.readAll(5000).startsWith("HTTP/1.1 200 ");
    }, 15000));
}

// A request whose framing two parsers could read differently (the shape of
// request smuggling behind a proxy) is refused at once, and its connection
// ends, so what follows it on the connection is never taken as a request.
// Plain framings are still served, the request behind them too.
TEST(MgmtServerHttp, AmbiguousFramingIsRefusedAtOnce)
{
    START(s);
    const QByteArray head = "POST /vm/vt4.php?method=login HTTP/1.1\r\nHost: x\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n";
    const QByteArray body = "u=admin&p=admin&c=1&forceLogin=1";
    ASSERT_EQ(body.size(), 0x20);
    const QByteArray chunked = "20\r\n" + body + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray request;
        const char* status;
    } cases[] = {
        {"two different lengths", head + "Content-Length: 32\r\nContent-Length: 5\r\n\r\n" + body, "400"},
        {"length and chunked", head + "Content-Length: 32\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, "400"},
        {"chunked and length", head + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunked, "400"},
        {"hexadecimal length", head + "Content-Length: 0x10\r\n\r\n" + body, "400"},
        {"negative length", head + "Content-Length: -1\r\n\r\n" + body, "400"},
        {"length as a list", head + "Content-Length: 32, 32\r\n\r\n" + body, "400"},
        {"empty length", head + "Content-Length: \r\n\r\n" + body, "400"},
        {"coding besides chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked, "400"},
        {"two codings", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, "400"},
        {"negative chunk size", head + "Transfer-Encoding: chunked\r\n\r\n-20\r\n" + body + "\r\n0\r\n\r\n", "400"},
        {"hexadecimal prefix on a chunk size",
         head + "Transfer-Encoding: chunked\r\n\r\n0x20\r\n" + body + "\r\n0\r\n\r\n", "400"},
        // Numbers past 64 bits are refused by the connection layer as too large.
        {"length beyond 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n" + body, "413"},
        {"chunk size beyond 64 bits", head + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n" + body, "413"},
        // Sound framings: the request and the one behind it are both served.
        {"one length twice", head + "Content-Length: 32\r\nContent-Length: 32\r\n\r\n" + body, "200"},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked, "200"},
    };
    for (const auto& c : cases) {
        RawClient client(s.port());
        ASSERT_TRUE(client.connected()) << c.name;
        client.send(c.request + loginRequest("Connection: close\r\n"));
        // Silence for this long would mean the server waits for more.
        const QByteArray reply = client.readAll(5000);
        const bool sound = QByteArray(c.status) == "200";
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 " + QByteArray(c.status) + " "))
            << c.name << ": " << statusLine(reply).toStdString();
        EXPECT_EQ(reply.count("HTTP/1.1 200 "), sound ? 2 : 0) << c.name << ": " << reply.toStdString();
        EXPECT_TRUE(client.closedByServer()) << c.name;
        EXPECT_FALSE(client.resetByServer()) << c.name;
    }
    EXPECT_FALSE(s.login("admin", "admin").isEmpty());
}

// SIGTERM ends the server at once, even with slow, idle and half-sent
// requests open; the clients see their connections end.
TEST(MgmtServerHttp, StopsWithinASecondWhateverTheClientsDo)
{
    MgmtServerOptions o;
    o.https = true;
    START(s, o);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<RawClient>(s.port()));
        clients.push_back(std::make_unique<RawClient>(s.httpsPort()));
    }
    auto half = std::make_unique<RawClient>(s.port());
    ASSERT_TRUE(half->send("POST /vm/vt4.php?method=login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nu="));
    EXPECT_FALSE(s.login("admin", "admin").isEmpty());

    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(::kill(pid_t(s.processId()), SIGTERM), 0);
    // A second, with room for a loaded machine.
    EXPECT_EQ(s.waitForExit(2000), 0);
    RecordProperty("stop_ms", int(timer.elapsed()));
    half->readAll(2000);
    EXPECT_TRUE(half->closedByServer());

    // Also at once after it reported its addresses, before any client came.
    for (int i = 0; i < 20; ++i) {
        START(quick);
        ASSERT_EQ(::kill(pid_t(quick.processId()), SIGTERM), 0);
        EXPECT_EQ(quick.waitForExit(2000), 0) << "start " << i;
    }
}

// A method that waits (on a slow host) holds up none of the others: while
// every handler thread is taken, another is started for the next request.
TEST(MgmtServerHttp, WaitingMethodsHoldUpNoOtherRequest)
{
    mgmt::HttpLimits limits;
    limits.threads = 1;
    mgmt::HttpServer server(limits);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    server.Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
        ++waiting;
        released.wait_for(std::chrono::seconds(30));
        res.set_content("slow", "text/plain");
    });
    server.Post("/fast", [](const httplib::Request&, httplib::Response& res) { res.set_content("fast", "text/plain"); });
    const int port = server.bindTo("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    auto request = [](const char* path) {
        return QByteArray("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    };
    auto replyOf = [](RawClient& c) {
        QByteArray got;
        for (int i = 0; i < 100 && !got.contains("\r\n\r\n"); ++i)
            if (c.readable(100))
                got += c.readSome();
        return got;
    };

    RawClient slow1(port), slow2(port), fast(port);
    ASSERT_TRUE(slow1.send(request("/slow")));
    ASSERT_TRUE(slow2.send(request("/slow")));
    for (int i = 0; i < 500 && waiting < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int bothWaiting = waiting;
    ASSERT_TRUE(fast.send(request("/fast")));
    const QByteArray fastReply = replyOf(fast);
    release.set_value();
    EXPECT_EQ(bothWaiting, 2) << "the second waiting method was not started";
    EXPECT_TRUE(fastReply.startsWith("HTTP/1.1 200")) << fastReply.toStdString();
    EXPECT_TRUE(replyOf(slow1).startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(replyOf(slow2).startsWith("HTTP/1.1 200"));
    server.stopServing();
    serving.join();
}
