// The call layer against a local fixture: exact request bodies, the reply
// rules, the closing flag, nesting and the full pool.

#include "ReplyFixture.h"

#include "common/VoltariServices.h"
#include "platform/Error.h"
#include "platform/HttpPost.h"
#include "platform/ScriptedPrompter.h"

#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <thread>

#include "GTestQtWait.h"

namespace {

// Fixture that points a fresh TVoltariServices at the local ReplyFixture and collects its
// status-line and log output into lists, so tests can assert on every channel the call layer
// reports through, together with the prompts the scripted prompter records.
struct CallLayer : ::testing::Test {
    CallLayer()
    {
        svc.setHost(fx.host());
        svc.SetStatusText = [this](const QString& t) { statusTexts << t; };
        svc.WriteLog = [this](const QString& t) { logLines << t; };
    }
    // The closing flag is static on TVoltariServices, so it is cleared here; a test that sets it
    // would otherwise silence failures in every test that runs after it.
    ~CallLayer() override { TVoltariServices::setClosing(false); }

    // Declared first, so it is constructed before svc and destroyed after it; the prompts Call
    // raises are read from it.
    platform::ScriptedPrompter prompter;
    ReplyFixture fx;
    TVoltariServices svc;
    QStringList statusTexts;
    QStringList logLines;
};

// A loopback port with nothing listening on it.
QString deadHost()
{
    // Port 0 lets the system pick a free port. Closing the listener straight away leaves an
    // address that refuses connections, which gives a transfer failure on demand.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

TEST_F(CallLayer, SendsFieldsInOrderPercentEncodedToTheMethodAddress)
{
    // Each value holds characters that must be escaped in a form body: '&', '=', '+', space, '%'
    // and non-ASCII text. Worked example: "p=x=y+z 100%" splits at its first '=', so the name p
    // and that '=' stay and the value becomes x%3Dy%2Bz%20100%25, with space as %20 rather than
    // '+'.
    const auto r = svc.Call(QStringLiteral("login"),
                            {QStringLiteral("u=a&b"), QStringLiteral("p=x=y+z 100%"), QStringLiteral("c=中文"),
                             QStringLiteral("forceLogin=0")});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(fx.requests.size(), 1);
    const auto& req = fx.requests[0];
    // The method name travels in the query string of the fixed path, not in the body.
    EXPECT_EQ(req.requestLine, "POST /vm/vt4.php?method=login HTTP/1.1");
    EXPECT_EQ(req.contentType, "application/x-www-form-urlencoded; charset=UTF-8");
    // Fields are joined with '&' in the order given; each Chinese character is sent as its three
    // UTF-8 bytes.
    EXPECT_EQ(req.body, "u=a%26b&p=x%3Dy%2Bz%20100%25&c=%E4%B8%AD%E6%96%87&forceLogin=0");
}

TEST_F(CallLayer, EmptyFieldListThrowsAndSendsNothing)
{
    try {
        // An empty field list breaks a precondition: Call throws platform::Error instead of
        // returning an empty optional.
        svc.Call(QStringLiteral("listvm"), {});
        FAIL() << "no exception";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.text, QStringLiteral("Please set postValues!"));
    }
    // Spins the event loop briefly, so that a request, had one been sent, would have reached the
    // fixture before the check.
    QTest::qWait(50);
    EXPECT_TRUE(fx.requests.isEmpty());
}

// One row of the reply table: the body and HTTP status the fixture returns, whether a
// session-timeout handler is installed, and what Call should produce.
struct ReplyCase {
    const char* name;
    QByteArray body;
    int status;
    bool withHandler;
    bool result;            // a reply object comes back
    const char* message;    // expected message box text, nullptr for none
    int timeouts;           // session-timeout handler calls
};

class CallLayerReplies : public CallLayer, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CallLayerReplies, DecidesResultAndMessage)
{
    const ReplyCase& c = GetParam();
    int timeouts = 0;
    // The handler must be passed the service itself; the counter lets the timeoutHandled row check
    // that it runs exactly once.
    if (c.withHandler)
        svc.OnSessionTimeout = [&](TVoltariServices* s) { EXPECT_EQ(s, &svc); ++timeouts; };
    fx.reply(QStringLiteral("m"), c.body, c.status);
    const auto r = svc.Call(QStringLiteral("m"), {QStringLiteral("a=1")});
    EXPECT_EQ(r.has_value(), c.result);
    if (c.message) {
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().text, QString::fromUtf8(c.message));
        // Every reply error goes out with the same caption and the error icon.
        EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
        EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Error);
    } else {
        EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
    }
    EXPECT_EQ(timeouts, c.timeouts);
}

// Error codes count whether sent as string or number: 0, 1003 and 9001 succeed, 1001 shows a fixed
// text in place of the server's errordesc, and 1002 goes silently to the handler when one exists.
// Numbers beyond any integer range and non-numbers take the generic error path with errordesc. The
// 256-character limit on sessionid and progress is inclusive: 256 passes and 257 fails. A missing
// error field fails with an empty description.
INSTANTIATE_TEST_SUITE_P(
    Codes, CallLayerReplies,
    ::testing::Values(
        ReplyCase{"ok", R"({"error":"0","data":[]})", 200, true, true, nullptr, 0},
        ReplyCase{"numeric0", R"({"error":0})", 200, false, true, nullptr, 0},
        ReplyCase{"loggedElsewhere", R"({"error":"1003","data":{"sip":"1.2.3.4"}})", 200, false, true, nullptr, 0},
        ReplyCase{"passed9001", R"({"error":"9001"})", 200, false, true, nullptr, 0},
        ReplyCase{"otherWithDesc", R"({"error":"7","errordesc":"磁盘已满"})", 200, false, false, "出错: 磁盘已满", 0},
        ReplyCase{"missingError", R"({"data":{}})", 200, false, false, "出错: ", 0},
        ReplyCase{"wrongLogin", R"({"error":"1001","errordesc":"x"})", 200, false, false, "出错: 用户名或密码错误。", 0},
        ReplyCase{"timeoutHandled", R"({"error":"1002","errordesc":"超时"})", 200, true, false, nullptr, 1},
        ReplyCase{"timeoutNoHandler", R"({"error":"1002","errordesc":"超时"})", 200, false, false, "出错: 超时", 0},
        ReplyCase{"emptyBody", "", 200, false, false, "出错: 不能连接服务器 [Empty reply]", 0},
        ReplyCase{"errorBeyondEveryInteger", R"({"error":1e300,"errordesc":"x"})", 200, false, false, "出错: x", 0},
        ReplyCase{"errorBelowEveryInteger", R"({"error":-1e300,"errordesc":"x"})", 200, false, false, "出错: x", 0},
        ReplyCase{"errorNotANumber", R"({"error":[0],"errordesc":"x"})", 200, false, false, "出错: x", 0},
        ReplyCase{"overlongSessionId", QByteArray(R"({"error":"0","data":{"sessionid":")") + QByteArray(257, 'a') + "\"}}",
                  200, false, false, "出错: 不能连接服务器 [Invalid reply: \"sessionid\" longer than 256 characters]", 0},
        ReplyCase{"overlongProgressId", QByteArray(R"({"error":"0","data":{"progress":")") + QByteArray(300, 'p') + "\"}}",
                  200, false, false, "出错: 不能连接服务器 [Invalid reply: \"progress\" longer than 256 characters]", 0},
        ReplyCase{"longestSessionId", QByteArray(R"({"error":"0","data":{"sessionid":")") + QByteArray(256, 'a') + "\"}}",
                  200, false, true, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Replies that cannot be read and failed transfers go to the message box
// before login and to the status line after it.
TEST_F(CallLayer, UnreadableRepliesAndFailuresFollowExceptionShow)
{
    // An HTML body, a JSON array in place of an object, a good body with HTTP 500, a refused
    // connection, and an empty 200 reply.
    struct Case { const char* body; int status; bool deadServer; };
    const Case cases[] = {{"<html>oops</html>", 200, false}, {"[1,2]", 200, false},
                          {R"({"error":"0"})", 500, false}, {"", 200, true}, {"", 200, false}};
    for (const Case& c : cases) {
        // ExceptionShow chooses the channel: true puts the text in the message box inside the
        // connect-failure wrapper, false puts it on the status line after the plain prefix. Either
        // way it is logged once.
        for (const bool show : {true, false}) {
            prompter.clear();
            statusTexts.clear();
            logLines.clear();
            svc.ExceptionShow = show;
            svc.setHost(c.deadServer ? deadHost() : fx.host());
            fx.reply(QStringLiteral("m"), c.body, c.status);
            EXPECT_FALSE(svc.Call(QStringLiteral("m"), {QStringLiteral("a=1")}).has_value());
            ASSERT_EQ(logLines.size(), 1) << c.body;
            EXPECT_TRUE(logLines[0].startsWith(QStringLiteral("TVoltariServices.Exception: ")));
            // The logged text after the prefix is the exact message; both outputs are checked
            // against it, so the log and the user see the same words.
            const QString message = logLines[0].mid(QStringLiteral("TVoltariServices.Exception: ").size());
            EXPECT_FALSE(message.isEmpty());
            if (show) {
                ASSERT_EQ(prompter.prompts.size(), 1);
                EXPECT_EQ(prompter.last().text, QStringLiteral("出错: 不能连接服务器 [") + message + QStringLiteral("]"));
                EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
            } else {
                EXPECT_TRUE(prompter.prompts.isEmpty());
                ASSERT_FALSE(statusTexts.isEmpty());
                EXPECT_EQ(statusTexts.last(), QStringLiteral("出错: ") + message);
            }
        }
    }
}

// A server that hands out a 50 MB session id would have it sent back with
// every request: the reply is refused whole.
TEST_F(CallLayer, AHugeSessionIdIsRefused)
{
    // The sessionid value is 50 MiB of 'x'; the 256-character limit trips on it.
    QByteArray body = R"({"error":"0","data":{"sessionid":")";
    body += QByteArray(50 * 1024 * 1024, 'x');
    body += R"(","user":"admin"}})";
    fx.reply(QStringLiteral("login"), body);
    svc.ExceptionShow = false;
    EXPECT_FALSE(svc.Call(QStringLiteral("login"), {QStringLiteral("u=admin")}).has_value());
    ASSERT_FALSE(statusTexts.isEmpty());
    EXPECT_TRUE(statusTexts.last().contains(QStringLiteral("sessionid"))) << statusTexts.last().toStdString();
    // Because the reply is refused whole, the oversized id is never stored as the session id.
    EXPECT_TRUE(svc.SessionId().isEmpty());
}

TEST_F(CallLayer, GoodPostClearsTheStatusLine)
{
    svc.ExceptionShow = false;
    svc.setHost(deadHost());
    svc.Call(QStringLiteral("m"), {QStringLiteral("a=1")});
    ASSERT_FALSE(statusTexts.isEmpty());
    EXPECT_TRUE(statusTexts.last().startsWith(QStringLiteral("出错: ")));
    svc.setHost(fx.host());
    // Set by hand so the test shows that a successful post resets this counter to 0 as well as
    // blanking the status line.
    svc.error10061Count = 3;
    EXPECT_TRUE(svc.Call(QStringLiteral("m"), {QStringLiteral("a=1")}).has_value());
    EXPECT_EQ(statusTexts.last(), QString());
    EXPECT_EQ(svc.error10061Count, 0);
}

TEST_F(CallLayer, ClosingFlagSilencesEveryFailure)
{
    // With closing set, a failing code, a wrong login and a refused connection raise no prompt, no
    // log line and no status text, while a good reply still returns its object.
    TVoltariServices::setClosing(true);
    fx.reply(QStringLiteral("bad"), R"({"error":"7","errordesc":"x"})");
    fx.reply(QStringLiteral("login"), R"({"error":"1001"})");
    fx.reply(QStringLiteral("ok"), R"({"error":"0"})");
    EXPECT_FALSE(svc.Call(QStringLiteral("bad"), {QStringLiteral("a=1")}).has_value());
    EXPECT_FALSE(svc.Call(QStringLiteral("login"), {QStringLiteral("a=1")}).has_value());
    EXPECT_TRUE(svc.Call(QStringLiteral("ok"), {QStringLiteral("a=1")}).has_value());
    svc.setHost(deadHost());
    EXPECT_FALSE(svc.Call(QStringLiteral("ok"), {QStringLiteral("a=1")}).has_value());
    EXPECT_TRUE(prompter.prompts.isEmpty());
    EXPECT_TRUE(logLines.isEmpty());
    // The good call may have blanked the status line, so an empty last entry is allowed.
    EXPECT_TRUE(statusTexts.isEmpty() || statusTexts.last().isEmpty());
}

TEST_F(CallLayer, ResetClearsSessionAndClosingFlag)
{
    svc.setSessionId(QStringLiteral("s1"));
    svc.setUser(QStringLiteral("admin"));
    svc.setComputerId(7);
    svc.ExceptionShow = false;
    TVoltariServices::setClosing(true);
    // Reset empties host and session id, sets the computer id to -1, ExceptionShow to true and the
    // static closing flag to false, but keeps the user name.
    svc.Reset();
    EXPECT_EQ(svc.Host(), QString());
    EXPECT_EQ(svc.SessionId(), QString());
    EXPECT_EQ(svc.User(), QStringLiteral("admin"));
    EXPECT_EQ(svc.ComputerId(), -1);
    EXPECT_TRUE(svc.ExceptionShow);
    EXPECT_FALSE(TVoltariServices::closing());
}

TEST_F(CallLayer, NestedCallTakesAnotherClientWhileTheFirstWaits)
{
    // hold makes the fixture keep the request unanswered until release is called.
    fx.hold(QStringLiteral("slow"), R"({"error":"0","data":"slow"})");
    fx.reply(QStringLiteral("fast"), R"({"error":"0","data":"fast"})");
    std::optional<QJsonObject> inner;
    bool firstBusyMeanwhile = false;
    int innerClient = -1;
    // The timer fires while the outer Call waits on client 0 inside its own event loop, so the
    // inner Call runs nested on the same thread and has to take client 1.
    QTimer::singleShot(20, [&] {
        // The outer request must be at the server before the inner one is sent.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !fx.requests.isEmpty(); }, 10000));
        firstBusyMeanwhile = svc.clientBusy(0);
        inner = svc.Call(QStringLiteral("fast"), {QStringLiteral("b=2")});
        innerClient = svc.lastClientIndex();
        // The outer request is still waiting; answer it only now.
        QTimer::singleShot(20, [&] { fx.release(); });
    });
    const auto outer = svc.Call(QStringLiteral("slow"), {QStringLiteral("a=1")});
    ASSERT_TRUE(outer.has_value());
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(outer->value("data").toString(), QStringLiteral("slow"));
    EXPECT_EQ(inner->value("data").toString(), QStringLiteral("fast"));
    EXPECT_TRUE(firstBusyMeanwhile);
    EXPECT_EQ(innerClient, 1);
    // answered lists request indices in the order they were answered: the inner request (1) before
    // the outer one (0).
    EXPECT_EQ(fx.answered, (QList<int>{1, 0}));
    EXPECT_FALSE(svc.clientBusy(0));
    EXPECT_FALSE(svc.clientBusy(1));
}

// With every client waiting, one more call waits for a free client instead
// of sharing one that has a request in flight.
TEST_F(CallLayer, FullPoolWaitsForAFreeClient)
{
    // Each nest level starts a held Call that waits in a nested event loop; the zero-delay timer
    // fired from inside that loop opens the next level, so after n levels every pooled client has
    // a request in flight.
    const int n = TVoltariServices::PoolSize;
    fx.hold(QStringLiteral("hold"), R"({"error":"0"})");
    fx.reply(QStringLiteral("extra"), R"({"error":"0","data":"extra"})");
    QList<bool> results(n, false);
    std::optional<QJsonObject> extra;
    int extraClient = -1;
    std::function<void(int)> nest = [&](int k) {
        if (k == n) {
            // Every client is in flight now. Once all their requests have
            // arrived, answer the one of client 0.
            auto* t = new QTimer;
            // Polls until all n held requests have arrived, since they reach the fixture
            // asynchronously, then releases only the one with body k=0, which frees client 0 for
            // the extra call.
            QObject::connect(t, &QTimer::timeout, [&, t] {
                if (fx.heldCount() < n)
                    return;
                for (int i = 0; i < fx.requests.size(); ++i)
                    if (fx.requests[i].body == "k=0")
                        fx.release(i);
                t->stop();
                t->deleteLater();
            });
            t->start(10);
            // No client is free here, so this call waits; it goes ahead only once client 0 is
            // freed, which is why extraClient is 0.
            extra = svc.Call(QStringLiteral("extra"), {QStringLiteral("k=extra")});
            extraClient = svc.lastClientIndex();
            // Releases every remaining held request so the outer levels can return; release
            // returns false once nothing is held.
            while (fx.release()) {}
            return;
        }
        // Scheduled before this level's Call so that it fires inside that Call's wait.
        QTimer::singleShot(0, [&, k] { nest(k + 1); });
        results[k] = svc.Call(QStringLiteral("hold"), {QStringLiteral("k=%1").arg(k)}).has_value();
    };
    nest(0);
    QTRY_VERIFY_WITH_TIMEOUT(extra.has_value(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(results.begin(), results.end(), [](bool b) { return b; }), 20000);
    EXPECT_EQ(extraClient, 0);
    // The extra request reached the server only after the first one was answered.
    int extraIndex = -1;
    for (int i = 0; i < fx.requests.size(); ++i)
        if (fx.requests[i].method == QLatin1String("extra"))
            extraIndex = i;
    // The extra request arrived as number n+1, index n: it was not sent until a client became
    // free.
    ASSERT_EQ(extraIndex, n);
    ASSERT_GE(fx.answered.size(), 2);
    EXPECT_EQ(fx.requests[fx.answered[0]].body, "k=0");
    // Answer order: k=0 first, released by the polling timer, then the extra request.
    EXPECT_EQ(fx.answered[1], n);
}

TEST_F(CallLayer, AbortEndsARequestInFlight)
{
    fx.hold(QStringLiteral("slow"), R"({"error":"0"})");
    svc.ExceptionShow = false;
    // Abort fires while the held request waits; Call returns nothing, every client is free again
    // and, with ExceptionShow off, no message box appears.
    QTimer::singleShot(30, [&] { svc.Abort(); });
    EXPECT_FALSE(svc.Call(QStringLiteral("slow"), {QStringLiteral("a=1")}).has_value());
    for (int i = 0; i < TVoltariServices::PoolSize; ++i)
        EXPECT_FALSE(svc.clientBusy(i));
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

TEST(HttpPostSync, CancelFromAnotherThreadEndsThePost)
{
    ReplyFixture fx;
    fx.hold(QStringLiteral("slow"), "{}");
    platform::HttpPost http;
    QTimer::singleShot(30, [&] {
        // The cancel comes from a separate thread while post waits on this one; the post then
        // returns with ok false and a non-empty error text.
        std::thread t([&] { http.cancelFromAnyThread(); });
        t.join();
    });
    const auto r = http.post(QUrl(QStringLiteral("http://%1/vm/vt4.php?method=slow").arg(fx.host())), "a=1",
                             "application/x-www-form-urlencoded");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.errorText.isEmpty());
    // Once cancelled the object refuses further posts.
    EXPECT_FALSE(http.post(QUrl(QStringLiteral("http://%1/x?method=a").arg(fx.host())), "", "text/plain").ok);
}

} // namespace
