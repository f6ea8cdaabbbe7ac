// Replies too large to hold: a server that never stops sending, or that
// announces more than the console accepts, ends the call with the call
// layer's message long before memory runs out.

#include "common/VoltariServices.h"
#include "platform/HttpPost.h"
#include "platform/ScriptedPrompter.h"

#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <atomic>

#include "GTestQtWait.h"
#include "MemoryFigures.h"

namespace {

constexpr qint64 MB = 1 << 20;

// A loopback server that answers every request with a header block and then
// body bytes: a given amount, or (when none is given) up to a bound far past
// any limit. It writes only as fast as the client reads. It runs on a thread
// of its own, so that its writing never holds up the events of the call.
class FloodServer {
public:
    FloodServer(QByteArray header, qint64 bodyBytes, bool chunked)
    {
        pump_ = new Pump(std::move(header), bodyBytes, chunked);
        pump_->moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(pump_, [p = pump_] { p->listen(); }, Qt::BlockingQueuedConnection);
        port_ = pump_->port;
    }
    ~FloodServer()
    {
        pump_->deleteLater();
        thread_.quit();
        thread_.wait();
    }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    qint64 sent() const { return pump_->sent.load(); }
    bool clientGone() const { return pump_->clientGone.load(); }

    static constexpr qint64 Bound = 256 * MB;

private:
    struct Pump : QObject {
        Pump(QByteArray h, qint64 b, bool c) : header(std::move(h)), bodyBytes(b), chunked(c) {}
        void listen()
        {
            server = new QTcpServer(this);
            server->listen(QHostAddress::LocalHost, 0);
            port = server->serverPort();
            connect(server, &QTcpServer::newConnection, this, [this] {
                while (QTcpSocket* s = server->nextPendingConnection()) {
                    socket = s;
                    connect(s, &QTcpSocket::readyRead, this, [this, s] {
                        request += s->readAll();
                        if (!started && request.contains("\r\n\r\n")) {
                            started = true;
                            s->write(header);
                            pump();
                        }
                    });
                    connect(s, &QTcpSocket::bytesWritten, this, [this] { pump(); });
                    connect(s, &QTcpSocket::disconnected, this, [this] { clientGone = true; });
                }
            });
        }
        void pump()
        {
            if (!socket || socket->state() != QAbstractSocket::ConnectedState)
                return;
            const qint64 total = bodyBytes >= 0 ? bodyBytes : Bound;
            // Keep a little queued, never more: the client's reading sets the pace.
            while (socket->bytesToWrite() < 256 * 1024 && sent < total) {
                const qint64 n = std::min<qint64>(64 * 1024, total - sent);
                QByteArray chunk(n, ' ');
                if (chunked)
                    chunk = QByteArray::number(n, 16) + "\r\n" + chunk + "\r\n";
                socket->write(chunk);
                sent += n;
            }
            if (sent >= total && bodyBytes < 0)
                socket->disconnectFromHost();
        }

        QTcpServer* server = nullptr;
        quint16 port = 0;
        QPointer<QTcpSocket> socket;
        QByteArray header;
        QByteArray request;
        qint64 bodyBytes;
        bool chunked;
        bool started = false;
        std::atomic<bool> clientGone{false};
        std::atomic<qint64> sent{0};
    };

    QThread thread_;
    Pump* pump_ = nullptr;
    quint16 port_ = 0;
};

// Resident memory of this process in bytes, -1 when unknown.
qint64 residentBytes()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

struct FloodCase {
    const char* name;
    const char* header;     // after the status line
    qint64 bodyBytes;       // -1: endless
    bool chunked;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class ReplyLimit : public ::testing::TestWithParam<FloodCase> {};

TEST_P(ReplyLimit, IsCutWithTheCallLayersMessage)
{
    const FloodCase& c = GetParam();
    platform::ScriptedPrompter prompter;
    FloodServer server(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") + c.header + "\r\n",
                       c.bodyBytes, c.chunked);
    TVoltariServices svc;   // the limit a user gets
    svc.setHost(server.host());
    const qint64 limit = svc.client(0)->maxReplySize();
    ASSERT_EQ(limit, 64 * MB);

    const qint64 before = residentBytes();
    qint64 peak = before;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, residentBytes()); });
    sampler.start(5);
    const auto r = svc.Call(QStringLiteral("listvm"), {QStringLiteral("sessionid=s")});
    sampler.stop();
    peak = std::max(peak, residentBytes());

    EXPECT_FALSE(r.has_value());
    ASSERT_EQ(prompter.prompts.size(), 1) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(prompter.last().text.toStdString(), "出错: 不能连接服务器 [Reply larger than 67108864 bytes]");
    EXPECT_EQ(prompter.last().caption.toStdString(), "错误");
    // The client hung up: the server could push at most the limit plus what
    // the socket buffers hold before it noticed.
    QTRY_VERIFY_WITH_TIMEOUT(server.clientGone(), 5000);
    EXPECT_LE(server.sent(), limit + 16 * MB);
    // The body was held once at most, never the flood.
    if (before > 0 && testsupport::kMemoryFiguresMeaningful) {
        RecordProperty("peakGrowthMB", int((peak - before) / MB));
        EXPECT_LT(peak - before, 2 * limit) << "peak growth " << (peak - before) / MB << " MB";
    }
    EXPECT_FALSE(svc.clientBusy(0));
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ReplyLimit,
    ::testing::Values(
        FloodCase{"endlessWithoutLength", "Connection: close\r\n", -1, false},
        FloodCase{"endlessChunked", "Transfer-Encoding: chunked\r\n", -1, true},
        // Announced lengths past the limit are refused on the header alone:
        // the server sends a few bytes and then nothing, which would
        // otherwise keep the call waiting.
        FloodCase{"lengthOneBeyond", "Content-Length: 67108865\r\n", 10, false},
        FloodCase{"lengthOfATerabyte", "Content-Length: 1099511627776\r\n", 10, false},
        FloodCase{"lengthOfLargestInteger", "Content-Length: 9223372036854775807\r\n", 10, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply of exactly the limit is still read whole.
TEST(ReplyLimitEdge, AReplyOfExactlyTheLimitIsRead)
{
    platform::ScriptedPrompter prompter;
    const qint64 limit = platform::HttpPost::defaultMaxReplySize();
    const QByteArray head = R"({"error":"0","pad":")";
    const QByteArray tail = R"("})";
    QByteArray body = head + QByteArray(limit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(body.size(), limit);

    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = server.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, &body] {
            s->readAll();
            s->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size())
                     + "\r\nConnection: close\r\n\r\n" + body);
            s->disconnectFromHost();
        });
    });
    TVoltariServices svc;
    svc.setHost(QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    const auto r = svc.Call(QStringLiteral("listvm"), {QStringLiteral("sessionid=s")});
    ASSERT_TRUE(r.has_value()) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(r->value(QStringLiteral("pad")).toString().size(), limit - head.size() - tail.size());
}

// The limit is a setting: ZANTRO_MAX_REPLY_MB megabytes; anything unusable
// keeps the default.
TEST(ReplyLimitSetting, ReadsMegabytesFromTheEnvironment)
{
    const QByteArray saved = qgetenv("ZANTRO_MAX_REPLY_MB");
    const bool wasSet = qEnvironmentVariableIsSet("ZANTRO_MAX_REPLY_MB");
    struct Case { const char* value; qint64 expected; };
    const Case cases[] = {{nullptr, 64 * MB}, {"8", 8 * MB}, {" 200 ", 200 * MB}, {"0", 64 * MB},
                          {"-1", 64 * MB}, {"abc", 64 * MB}, {"0x10", 64 * MB},
                          {"99999999999999999999", 64 * MB}, {"1048577", 64 * MB}};
    for (const Case& c : cases) {
        if (c.value)
            qputenv("ZANTRO_MAX_REPLY_MB", c.value);
        else
            qunsetenv("ZANTRO_MAX_REPLY_MB");
        EXPECT_EQ(platform::HttpPost::defaultMaxReplySize(), c.expected) << (c.value ? c.value : "unset");
        EXPECT_EQ(platform::HttpPost().maxReplySize(), c.expected) << (c.value ? c.value : "unset");
    }
    if (wasSet)
        qputenv("ZANTRO_MAX_REPLY_MB", saved);
    else
        qunsetenv("ZANTRO_MAX_REPLY_MB");
}

} // namespace
