// Replies of the cloud services and the management server that a broken or
// hostile peer may send: the client refuses or shows them, never crashes;
// a peer that holds its answer never keeps the user from leaving.
#include "PortFixture.h"

#include "portmoor/GetCloudPortUnit.h"
#include "portmoor/PortContext.h"
#include "portmoor/PortUnit.h"
#include "common/ZTListView.h"
#include "platform/HttpPost.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <QWindow>

namespace {

// Each test gets a new HTTPS peer; SetUp points the trusted CA file, the cloud directory and the
// cloud service port at it, so every cloud call of the program lands there.
class PortHostilePeer : public PortTest {
protected:
    FakeHttpsPeer peer;
    void SetUp() override
    {
        ASSERT_TRUE(peer.ok());
        writeIni({QStringLiteral("TrustedCAFile=") + peer.caFile(), QStringLiteral("CloudDirectory=") + peer.host(),
                  QStringLiteral("CloudServicePort=%1").arg(peer.port())});
    }
};

TEST_F(PortHostilePeer, CloudPortServiceReplies)
{
    // For each reply: the port text GetCloudPort must return and the number of error messages it
    // must raise. A bare number, with or without a line break, is taken; empty is quiet; anything
    // else gives one message.
    const struct { const char* name; int status; QByteArray body; const char* port; int messages; } cases[] = {
        {"number", 200, "12345", "12345", 0},
        {"number_and_line_break", 200, "12345\r\n", "12345", 0},
        {"empty", 200, "", "", 0},
        {"sentence", 200, "设备没有开通端口。", "", 1},
        {"negative", 200, "-5", "", 1},
        {"beyond_port_range", 200, "99999999999999999999", "", 1},
        {"zero", 200, "0", "", 1},
        {"huge", 200, QByteArray(5 * 1024 * 1024, 'x'), "", 1},
        {"binary", 200, QByteArray("\0\xff\xfe 1", 5), "", 1},
        {"server_error", 500, "12345", "", 1},
    };
    TPortContext ctx(appDir());
    for (const auto& c : cases) {
        prompter.clear();
        // The lambda captures c by reference; that is sound because the call below is synchronous
        // and finishes within this loop pass.
        peer.reply = [&](const QString&, const QByteArray&) { return qMakePair(c.status, c.body); };
        // The box ID holds a space, & and =; the last request checked below shows them
        // percent-encoded in the form body.
        EXPECT_EQ(GetCloudPort(ctx.cloud(), QStringLiteral("127.0.0.1"), QStringLiteral("ZT 1&x=y"), QStringLiteral("443")),
                  QString::fromLatin1(c.port))
            << c.name;
        EXPECT_EQ(prompter.prompts.size(), c.messages) << c.name;
        if (!prompter.prompts.isEmpty()) {
            EXPECT_EQ(prompter.last().caption, QStringLiteral("错误")) << c.name;
            // Even the 5 MiB reply yields a message of at most 320 characters, so the reply is
            // never echoed whole.
            EXPECT_LE(prompter.last().text.size(), 320) << c.name;
        }
    }
    // The form fields arrive intact: percent-encoded.
    ASSERT_FALSE(peer.requests.isEmpty());
    EXPECT_EQ(peer.requests.last().first, QStringLiteral("/wolservices/wolservices.php"));
    EXPECT_EQ(peer.requests.last().second, QByteArray("method=getport&boxid=ZT%201%26x%3Dy&boxport=443"));
    // After the final clear, the only message comes from the status 500 case; it names the server,
    // not the reply body.
    EXPECT_EQ(prompter.texts().value(0), QStringLiteral("不能连接服务器: 127.0.0.1。"));
}

TEST_F(PortHostilePeer, CloudDirectoryReplies)
{
    // A good reply is four colon-separated fields; blank and empty replies mean the box was not
    // found, and any other shape fails with one fixed message.
    const struct { const char* name; QByteArray body; TBoxLocation::Outcome outcome; const char* message; } cases[] = {
        {"port_forward", "cloud1:x:10.0.0.5:1", TBoxLocation::Found, nullptr},
        {"line_break_after_flag", "cloud1:x:10.0.0.5:1\r\n", TBoxLocation::Found, nullptr},
        {"empty", "", TBoxLocation::NotFound, "云服务器没有找到 ZT1。"},
        {"blank", "  \r\n", TBoxLocation::NotFound, "云服务器没有找到 ZT1。"},
        {"three_fields", "cloud1:x:10.0.0.5", TBoxLocation::Failed, "出错: 不能连接云服务。"},
        {"option_as_server", "-oProxyCommand=id:x:10.0.0.5:0", TBoxLocation::Failed, "出错: 不能连接云服务。"},
        {"space_in_address", "cloud1:x:10.0.0.5 -R1:0", TBoxLocation::Failed, "出错: 不能连接云服务。"},
        {"huge", QByteArray(2 * 1024 * 1024, ':'), TBoxLocation::Failed, "出错: 不能连接云服务。"},
    };
    TPortContext ctx(appDir());
    for (const auto& c : cases) {
        prompter.clear();
        peer.reply = [&](const QString&, const QByteArray&) { return qMakePair(200, c.body); };
        const TBoxLocation loc = QueryBox(ctx.cloud(), QStringLiteral("ZT1"), nullptr);
        EXPECT_EQ(loc.outcome, c.outcome) << c.name;
        if (c.message)
            EXPECT_EQ(prompter.texts(), QStringList{QString::fromUtf8(c.message)}) << c.name;
        else
            EXPECT_TRUE(prompter.prompts.isEmpty()) << c.name;
    }
    // The requests use a different path and method from the port service above.
    EXPECT_EQ(peer.requests.last().first, QStringLiteral("/wol.php"));
    EXPECT_EQ(peer.requests.last().second, QByteArray("method=querybox&boxid=ZT1"));
}

TEST_F(PortHostilePeer, ServerRepliesToTheListAndPortsAreRefusedQuietly)
{
    // A "server" whose login works and whose other replies are broken.
    QByteArray computers;
    QByteArray ports;
    // Replies are chosen by path suffix: the login succeeds, with a numeric session ID and an
    // object as device ID, which the checks below expect to read as "12" and empty.
    peer.reply = [&](const QString& path, const QByteArray&) {
        if (path.endsWith(QLatin1String("method=login")))
            return qMakePair(200, QByteArray(R"({"error":"0","data":{"sessionId":12,"deviceId":{"x":1},"boxType":[]}})"));
        if (path.endsWith(QLatin1String("method=get_ports")))
            return qMakePair(200, ports);
        return qMakePair(200, computers);
    };
    // Only the odd_members case produces rows, so only that case goes on to the port and sync
    // checks.
    const struct { const char* name; QByteArray computers; int rows; } lists[] = {
        {"data_object", R"({"error":"0","data":{"id":1}})", 0},
        {"elements_not_objects", R"({"error":"0","data":[1,"x",null,[]]})", 0},
        {"odd_members", R"({"error":"0","data":[{"id":"7","name":5,"ip":null,"powerstatus":"x"},{"id":1e300}]})", 2},
        {"not_json", "<html>", 0},
        {"error_text_object", R"({"error":"77","data":{"a":1}})", 0},
    };
    for (const auto& l : lists) {
        computers = l.computers;
        prompter.clear();
        auto w = loggedIn(peer.host(), false);
        ASSERT_TRUE(w) << l.name;
        EXPECT_EQ(w->context().services().SessionId(), QStringLiteral("12"));
        EXPECT_EQ(w->context().services().DeviceId(), QString());
        EXPECT_EQ(w->list()->topLevelItemCount(), l.rows) << l.name;
        if (l.rows == 2) {
            // Ports that are not an array: nothing opens.
            ports = R"({"error":"0","data":"x"})";
            prompter.clear();
            // Ports data that is not an array opens no window and raises no message.
            w->OpenCell(0, pcols::Ports);
            EXPECT_TRUE(prompter.prompts.isEmpty());
            // Elements without members: rows with empty texts.
            ports = R"({"error":"0","data":[{},7]})";
            QStringList shown;
            // The port window is modal, so this handler reads its rows and rejects it to let
            // OpenCell return.
            testsupport::WhenShown<TfrmPort>([&](TfrmPort& frm) {
                for (int i = 0; i < frm.list()->topLevelItemCount(); ++i)
                    shown << frm.list()->topLevelItem(i)->text(0) + "|" + frm.list()->topLevelItem(i)->text(1);
                frm.reject();
            });
            w->OpenCell(0, pcols::Ports);
            EXPECT_EQ(shown, QStringList({"|", "|"}));
            // The sync desktop at port 0 fails its check and starts nothing.
            w->OpenCell(0, pcols::Sync);
            EXPECT_TRUE(launcher.starts.isEmpty());
        }
        // Each pass logs in with a new window, so this one is closed first.
        w->close();
    }
}

// A server that holds its answer for half a minute: closing the login dialog
// while the login waits for it ends the request and the program at once.
TEST_F(PortHostilePeer, ClosingTheLoginWhileTheServerIsSlowEndsTheProgramAtOnce)
{
    // Thirty seconds, far above the 1 s bound checked after the close, so a pass shows that the
    // program did not wait for the answer.
    constexpr int kSlowReplyMs = 30000;
    const struct { const char* name; bool proxy; const char* slowPath; } cases[] = {
        {"direct login", false, "/vt.php"},
        {"cloud directory", true, "/wol.php"},
        {"login through the published cloud port", true, "/vt.php"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.clear();
        peer.requests.clear();
        // The directory reply selects published port mode and the port service names the peer's
        // own port, so in proxy mode the login also comes back to this peer; every other path
        // answers with a good login.
        peer.reply = [this](const QString& path, const QByteArray&) {
            if (path.startsWith(QLatin1String("/wol.php")))
                return qMakePair(200, QByteArray("127.0.0.1::127.0.0.1:1"));   // published port mode
            if (path.startsWith(QLatin1String("/wolservices/")))
                return qMakePair(200, QByteArray::number(peer.port()));
            return qMakePair(200, QByteArray(R"({"error":"0","data":{"sessionId":"s1","deviceId":"D1"}})"));
        };
        const QString slowPath = QLatin1String(c.slowPath);
        peer.delay = [slowPath](const QString& path) { return path.startsWith(slowPath) ? kSlowReplyMs : 0; };
        // True once the log holds a request for the slow path, which means that request is being
        // held back.
        auto slowRequestIn = [&] {
            for (const auto& r : peer.requests)
                if (r.first.startsWith(slowPath))
                    return true;
            return false;
        };

        QPointer<TfrmLogin> dialog;
        bool closeSent = false;
        bool buttonBusy = false;
        QElapsedTimer sinceClose;
        QTimer closer;
        // This fires every 10 ms but sends the close only once, and only while the dialog is
        // visible and the slow request is under way; it records whether OK was disabled at that
        // moment.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (closeSent || !dialog || !dialog->isVisible() || !slowRequestIn())
                return;
            buttonBusy = !dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->isEnabled();
            closeSent = true;
            sinceClose.start();
            // The window's close button.
            QCloseEvent e;
            // A QCloseEvent sent to the window handle stands for the title bar's close button.
            QApplication::sendEvent(dialog->windowHandle(), &e);
        });
        closer.start(10);
        bool started = true;
        // The answer logs in without cancelling (last argument false), so the dialog stays open
        // while the login waits and the timer can close it.
        auto w = startMain(
            [&](TfrmLogin& dlg) {
                dialog = &dlg;
                fillAndLogin(dlg, c.proxy ? QStringLiteral("ZT0001") : peer.host(), QStringLiteral("admin"),
                             QStringLiteral("admin"), c.proxy, false);
            },
            &started);
        closer.stop();

        ASSERT_TRUE(closeSent) << prompter.texts().join('|').toStdString();
        EXPECT_TRUE(buttonBusy) << "the close came before the login was under way";
        EXPECT_LT(sinceClose.elapsed(), 1000) << "the program waited for the slow reply";
        EXPECT_FALSE(started);
        EXPECT_TRUE(w->ended());
        EXPECT_FALSE(w->isVisible());
        // Abandoned by the user: no message about a failed request.
        EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
        // No pooled client is still busy and the cloud has no request in flight: the close ended
        // the held request as well.
        for (int i = 0; i < TVoltariServices::PoolSize; ++i)
            EXPECT_FALSE(w->context().services().client(i)->inProgress()) << i;
        EXPECT_EQ(w->context().cloud().inFlight, nullptr);
    }
}

} // namespace
