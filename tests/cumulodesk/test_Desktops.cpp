// Opening desktops against a local fixture: the exact program and target of
// each kind, the messages for a missing address or port, hostile replies,
// and cancelling while the waiting dialog is up.

#include "FailingProgram.h"
#include "FakeContext.h"
#include "ReplyFixture.h"

#include "common/CommonUnit.h"
#include "cumulodesk/ConsoleCommands.h"
#include "cumulodesk/DesktopUnit.h"
#include "cumulodesk/VboxProgressUnit.h"
#include "platform/Launcher.h"
#include "platform/Paths.h"
#include "platform/ScriptedPrompter.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Name of the guest property that carries the address. The "only the second adapter" case shows
// that the same name under Net/1 is not accepted, so this first-adapter name is the one the tests
// rely on.
const char* const kIp = "/VirtualBox/GuestInfo/Net/0/V4/IP";

// Wraps any data in the success envelope (error "0" plus a data member) as compact JSON. Every
// canned success reply below is built this way.
QByteArray ok(const QJsonValue& data)
{
    return QJsonDocument(QJsonObject{{"error", "0"}, {"data", data}}).toJson(QJsonDocument::Compact);
}

QByteArray guestProps(const QJsonArray& names, const QJsonArray& values)
{
    return ok(QJsonArray{names, values});
}

// Run-time data with an active console server at the given port. The port is a QJsonValue so the
// cases can pass 0, -1, 1e300, 5001.5 or text.
QByteArray runtime(const QJsonValue& port)
{
    return ok(QJsonObject{{"name", "m"}, {"VRDEServerInfo", QJsonObject{{"active", true}, {"port", port}}}});
}

// Each test gets fresh temporary folders, a scripted prompter, a recording launcher, a reply
// fixture and a fake context. Members are built in declaration order, and ctx is built from
// fx.host(), so fx must stay declared before ctx.
class Desktops : public ::testing::Test {
protected:
    Desktops() : ctx(fx.host())
    {
        // Points the system temp path into tmp, so files created through it land in this test's
        // folder and go away with it.
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        // A program folder with the connection templates and a stand-in viewer.
        for (const char* t : {"zantro-win7.rdp", "zantro-xp.rdp"})
            QFile::copy(QStringLiteral(ZANTRO_SOURCE_DIR "/src/common/rdp/") + QLatin1String(t),
                        bin.path() + QLatin1Char('/') + QLatin1String(t));
        // The viewer is a shell script holding only a shebang line, executable by its owner. The
        // vnc tests expect exactly this path to be launched, and AMissingViewerIsReported deletes
        // it.
        QFile viewer(viewerPath());
        viewer.open(QIODevice::WriteOnly);
        viewer.write("#!/bin/sh\n");
        viewer.close();
        viewer.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The code under test looks in bin for the connection templates and the viewer; the
        // destructor resets this.
        platform::setProgramDir(bin.path());
        // A running machine named win7-01 is what OpenDesktop acts on. AStoppedMachineOpensNothing
        // sets its status to "0".
        ctx.clicked = FakeContext::running(QStringLiteral("win7-01"));
        fx.reply(QStringLiteral("getvmruntimedata"), runtime(5001));
        fx.reply(QStringLiteral("progresscancel"), ok(QJsonObject{{"cancelled", false}}));
    }
    // Clears the program folder so a later test does not look in this test's deleted bin.
    ~Desktops() override { platform::setProgramDir({}); }

    QString viewerPath() const { return bin.path() + QStringLiteral("/syncview"); }
    // The kind is "vnc", "rdp" or "vrdp".
    void open(const QString& kind) { cmds.OpenDesktop(ctx, kind); }
    // The target written into the connection file of the last Remote Desktop start.
    QString rdpTarget() const
    {
        // The connection file is taken to be the first argument of the last start. Empty is
        // returned if nothing started, there were no arguments, or the file cannot be opened.
        if (launcher.starts.isEmpty() || launcher.starts.last().args.isEmpty())
            return {};
        QFile f(launcher.starts.last().args.first());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // mid(15) skips exactly the 15 characters of "full address:s:". trimmed() drops a trailing
        // carriage return if the file uses CRLF line ends.
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("full address:s:"))
                return QString::fromUtf8(line.mid(15)).trimmed();
        return {};
    }
    // Method names in the order the fixture received them, so tests can assert whole request
    // sequences.
    QStringList methods() const
    {
        QStringList out;
        for (const auto& r : fx.requests)
            out << r.method;
        return out;
    }

    QTemporaryDir tmp;
    QTemporaryDir bin;
    platform::ScriptedPrompter prompter;
    platform::RecordingLauncher launcher;
    // Answers requests by method name with canned bodies and records each request's method and
    // body.
    ReplyFixture fx;
    FakeContext ctx;
    ConsoleCommands cmds;
};

TEST_F(Desktops, EachKindStartsItsClientWithTheExactTarget)
{
    // The address is the third property, as a guest may list them.
    fx.reply(QStringLiteral("MachineEnumerateGuestProperties"),
             guestProps({"/VirtualBox/GuestInfo/Net/0/MAC", "/VirtualBox/GuestInfo/Net/Count", kIp},
                        {"0800271A2B3C", "1", "192.168.1.20"}));

    // vnc: the viewer gets the guest address with port 5900 as its only argument, and starts in
    // the current directory.
    open(QStringLiteral("vnc"));
    ASSERT_EQ(launcher.starts.size(), 1) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(launcher.starts[0].program, viewerPath());
    EXPECT_EQ(launcher.starts[0].args, QStringList{"192.168.1.20:5900"});
    EXPECT_EQ(launcher.starts[0].workDir, QDir::currentPath());
    // The run-time data is asked for first, then the guest properties; a reply that stops the
    // first call stops the second (see AFailedRequestOpensNothing).
    EXPECT_EQ(methods(), (QStringList{"getvmruntimedata", "MachineEnumerateGuestProperties"}));
    const auto& props = fx.requests[1];
    EXPECT_EQ(props.body, "sessionid=S1&vm=win7-01&vmsip=10.0.0.2&pattern=%2FVirtualBox%2FGuestInfo%2FNet%2F%2A");
    EXPECT_EQ(fx.requests[0].body, "sessionid=S1&vmsip=10.0.0.2&vmname=win7-01");

    // rdp: the same guest address, with port 3389 written into the connection file for the client
    // named by RdpClientProgram.
    open(QStringLiteral("rdp"));
    ASSERT_EQ(launcher.starts.size(), 2);
    EXPECT_EQ(rdpTarget(), QStringLiteral("192.168.1.20:3389"));
    EXPECT_EQ(launcher.starts[1].program, RdpClientProgram());

    // vrdp: no guest property is needed; the target is the host address with the console port from
    // the run-time data.
    open(QStringLiteral("vrdp"));
    ASSERT_EQ(launcher.starts.size(), 3);
    EXPECT_EQ(rdpTarget(), QStringLiteral("10.0.0.2:5001"));
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
    // After three opens exactly one progress dialog is a child of the window, and it ended
    // Accepted.
    auto* dlg = ctx.window()->findChild<TfmVboxProgress*>();
    ASSERT_TRUE(dlg);   // one dialog, reused
    EXPECT_EQ(ctx.window()->findChildren<TfmVboxProgress*>().size(), 1);
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

TEST_F(Desktops, AConsoleThatSpeaksVncOpensTheViewerAtItsPort)
{
    struct Case {
        QJsonObject info;
        bool viewer;
    } cases[] = {
        {{{"active", true}, {"port", 5907}, {"protocol", "vnc"}}, true},
        {{{"active", true}, {"port", 5907}, {"protocol", "rdp"}}, false},
        {{{"active", true}, {"port", 5907}}, false},
    };
    // Only protocol "vnc" sends the console to the viewer, which gets host::port with a double
    // colon. Protocol "rdp" or no protocol writes host:port into a connection file instead.
    for (const Case& c : cases) {
        fx.reply(QStringLiteral("getvmruntimedata"), ok(QJsonObject{{"name", "m"}, {"VRDEServerInfo", c.info}}));
        const auto before = launcher.starts.size();
        open(QStringLiteral("vrdp"));
        ASSERT_EQ(launcher.starts.size(), before + 1) << prompter.texts().join('|').toStdString();
        if (c.viewer) {
            EXPECT_EQ(launcher.starts.last().program, viewerPath());
            EXPECT_EQ(launcher.starts.last().args, QStringList{"10.0.0.2::5907"});
        } else {
            EXPECT_EQ(launcher.starts.last().program, RdpClientProgram());
            EXPECT_EQ(rdpTarget(), QStringLiteral("10.0.0.2:5907"));
        }
    }
    // vrdp never asks for guest properties: three opens make three run-time requests and nothing
    // else.
    EXPECT_EQ(methods(), (QStringList{"getvmruntimedata", "getvmruntimedata", "getvmruntimedata"}));
}

TEST_F(Desktops, ARemoteDesktopClientThatFailsIsNamedWithItsError)
{
    fx.reply(QStringLiteral("MachineEnumerateGuestProperties"), guestProps({kIp}, {"192.168.1.20"}));
    // The real launcher with a client that exits at once with an error.
    platform::Launcher::install(nullptr);
    const QString client = bin.path() + QStringLiteral("/rdp-client");
    // Writes a program that prints the given text and exits with code 131; the prompt must name
    // the program, that exit code and the printed text.
    ASSERT_TRUE(WriteFailingProgram(client, "ERRCONNECT_CONNECT_FAILED", 131));
    qputenv("ZANTRO_RDP_CLIENT", client.toLocal8Bit());
    // Both kinds that use the Remote Desktop client report its failure in one error prompt.
    for (const char* kind : {"rdp", "vrdp"}) {
        prompter.clear();
        open(QString::fromLatin1(kind));
        ASSERT_EQ(prompter.prompts.size(), 1) << kind;
        EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Error) << kind;
        EXPECT_TRUE(prompter.last().text.contains(QStringLiteral("rdp-client"))) << prompter.last().text.toStdString();
        EXPECT_TRUE(prompter.last().text.contains(QStringLiteral("退出代码 131"))) << prompter.last().text.toStdString();
        EXPECT_TRUE(prompter.last().text.contains(QStringLiteral("ERRCONNECT_CONNECT_FAILED")));
    }
    qunsetenv("ZANTRO_RDP_CLIENT");
    platform::Launcher::install(&launcher);
}

TEST_F(Desktops, NoUsableGuestAddressShowsTheMessageAndStartsNothing)
{
    // One message for every unusable reply; the cases cover missing or mistyped members,
    // mismatched lengths, a wrong adapter, and values that would break a command line or a
    // connection file.
    const QString message = QStringLiteral("获取计算机 \"win7-01\" IP 地址失败");
    const struct {
        const char* name;
        QByteArray body;
    } cases[] = {
        {"no data member", QByteArray(R"({"error":"0"})")},
        {"data not an array", ok(QJsonValue("x"))},
        {"names without values", ok(QJsonArray{QJsonArray{kIp}})},
        {"empty arrays", guestProps({}, {})},
        {"only the second adapter", guestProps({"/VirtualBox/GuestInfo/Net/1/V4/IP"}, {"10.1.1.1"})},
        {"values shorter than names", guestProps({"a", kIp}, {"x"})},
        {"value a number", guestProps({kIp}, {42})},
        {"names not an array", ok(QJsonArray{QJsonValue("x"), QJsonArray{"1.2.3.4"}})},
        {"a line break in the value", guestProps({kIp}, {"1.2.3.4\r\nalternate shell:s:x"})},
        {"a value read as an option", guestProps({kIp}, {"-listen"})},
        {"an empty value", guestProps({kIp}, {""})},
        {"an overlong value", guestProps({kIp}, {QString(100000, QLatin1Char('1'))})},
    };
    // vnc and rdp both need the guest address, so each case is run for both kinds.
    for (const char* kind : {"vnc", "rdp"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind) + ": " + c.name);
            prompter.clear();
            fx.reply(QStringLiteral("MachineEnumerateGuestProperties"), c.body);
            open(QLatin1String(kind));
            EXPECT_TRUE(launcher.starts.isEmpty());
            ASSERT_EQ(prompter.prompts.size(), 1);
            EXPECT_EQ(prompter.last().text, message);
            EXPECT_EQ(prompter.last().caption, QStringLiteral("信息 "));
            EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Information);
            // The prompt was shown with an owner window.
            EXPECT_TRUE(prompter.last().hadOwner);
        }
    }
}

TEST_F(Desktops, NoConsolePortShowsTheMessageAndStartsNothing)
{
    // Every case makes the port unusable: 0, negative, above 65535, too large for an integer, a
    // fraction, text, or the server info member missing or mistyped.
    const QString message = QStringLiteral("计算机：win7-01 的 VRDP 端口没有设置");
    const struct {
        const char* name;
        QByteArray body;
    } cases[] = {
        {"port 0", runtime(0)},
        {"negative port", runtime(-1)},
        {"port beyond 65535", runtime(70000)},
        {"port beyond every integer", runtime(1e300)},
        {"port a fraction", runtime(5001.5)},
        {"port text", runtime(QJsonValue("abc"))},
        {"no server info", ok(QJsonObject{{"name", "m"}})},
        {"server info not an object", ok(QJsonObject{{"VRDEServerInfo", 5001}})},
        {"no data member", QByteArray(R"({"error":"0"})")},
        {"data an array", ok(QJsonArray{1, 2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.clear();
        fx.reply(QStringLiteral("getvmruntimedata"), c.body);
        open(QStringLiteral("vrdp"));
        EXPECT_TRUE(launcher.starts.isEmpty());
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().text, message);
        EXPECT_EQ(prompter.last().caption, QStringLiteral("信息"));
    }
}

TEST_F(Desktops, AFailedRequestOpensNothing)
{
    // The server refuses the run-time data: the call layer says why, and
    // nothing else is asked or started.
    fx.reply(QStringLiteral("getvmruntimedata"), R"({"error":"2","errordesc":"没有这台计算机"})");
    // Error "2" is a refusal. Only the run-time request is made for all three kinds, so no guest
    // property is asked for and nothing starts.
    for (const char* kind : {"vnc", "rdp", "vrdp"}) {
        SCOPED_TRACE(kind);
        fx.requests.clear();
        open(QLatin1String(kind));
        EXPECT_EQ(methods(), QStringList{"getvmruntimedata"});
        EXPECT_TRUE(launcher.starts.isEmpty());
    }
    // A broken reply body and an empty one as well.
    for (const QByteArray& body : {QByteArray("{\"error\":"), QByteArray()}) {
        fx.reply(QStringLiteral("getvmruntimedata"), body);
        open(QStringLiteral("vnc"));
        EXPECT_TRUE(launcher.starts.isEmpty());
    }
}

TEST_F(Desktops, AMissingViewerIsReported)
{
    fx.reply(QStringLiteral("MachineEnumerateGuestProperties"), guestProps({kIp}, {"127.0.0.5"}));
    QFile::remove(viewerPath());
    open(QStringLiteral("vnc"));
    EXPECT_TRUE(launcher.starts.isEmpty());
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Error);
    // The error names the missing viewer's path in native separators.
    EXPECT_TRUE(prompter.last().text.contains(QDir::toNativeSeparators(viewerPath())))
        << prompter.last().text.toStdString();
}

TEST_F(Desktops, CancelBeforeTheFirstTickOpensNothing)
{
    fx.reply(QStringLiteral("MachineEnumerateGuestProperties"), guestProps({kIp}, {"127.0.0.5"}));
    // open() does not return until the dialog closes, so this timer fires while the dialog is up
    // and clicks Cancel.
    QTimer::singleShot(100, [this] {
        auto* dlg = ctx.window()->findChild<TfmVboxProgress*>();
        ASSERT_TRUE(dlg && dlg->isVisible());
        EXPECT_EQ(dlg->windowTitle(), QStringLiteral("正在处理，请稍候 ..."));
        QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
    });
    open(QStringLiteral("vnc"));
    EXPECT_TRUE(launcher.starts.isEmpty());
    // Cancelling before any operation is known sends one progresscancel with an empty progress id.
    ASSERT_EQ(methods(), QStringList{"progresscancel"});
    EXPECT_EQ(fx.requests[0].body, "sessionid=S1&progress=");
    // Waits well past a tick to show the stopped timer sends nothing more.
    QTest::qWait(1200);   // the timer is off: nothing follows
    EXPECT_EQ(methods(), QStringList{"progresscancel"});
}

TEST_F(Desktops, CancelWhileTheServerThinksOpensNothing)
{
    // The run-time reply is held back until release(), so the dialog is still waiting on the
    // server when Cancel is clicked.
    fx.hold(QStringLiteral("getvmruntimedata"), runtime(5001));
    fx.reply(QStringLiteral("MachineEnumerateGuestProperties"), guestProps({kIp}, {"127.0.0.5"}));
    QTimer poll;
    // Polls every 20 ms until a request is held, then cancels and only afterwards lets the late
    // reply through. That reply must not lead to a guest property request.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (fx.heldCount() == 0)
            return;
        poll.stop();
        auto* dlg = ctx.window()->findChild<TfmVboxProgress*>();
        QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
        fx.release();
    });
    poll.start(20);
    open(QStringLiteral("vnc"));
    QTest::qWait(300);
    EXPECT_TRUE(launcher.starts.isEmpty());
    EXPECT_FALSE(methods().contains(QStringLiteral("MachineEnumerateGuestProperties"))) << methods().join(',').toStdString();
    EXPECT_TRUE(methods().contains(QStringLiteral("progresscancel")));
}

TEST_F(Desktops, AStoppedMachineOpensNothing)
{
    // Status "0": nothing is requested and nothing is started.
    ctx.clicked->status = QStringLiteral("0");
    open(QStringLiteral("vnc"));
    EXPECT_TRUE(fx.requests.isEmpty());
    EXPECT_TRUE(launcher.starts.isEmpty());
}

TEST(GuestAddressText, PlainHostAddresses)
{
    // Accepted: IPv4, host names, and IPv6 with or without brackets. Rejected: empty text, a
    // leading dash, spaces, line breaks, and ';', '/', '"' or '$'.
    for (const char* good : {"192.168.1.20", "127.0.0.5", "guest-01.example", "fe80::1", "[::1]"})
        EXPECT_TRUE(IsPlainHostAddress(QLatin1String(good))) << good;
    for (const char* bad : {"", "-x", "a b", "a\nb", "a;b", "a/b", "a\"b", "$HOST"})
        EXPECT_FALSE(IsPlainHostAddress(QLatin1String(bad))) << bad;
}

} // namespace

namespace {

// The progress dialog's finishing request of a creation, against canned replies.
TEST(VboxProgressFinish, ACreationCompletedEarlyIsFinishedWithItsExtraFields)
{
    platform::ScriptedPrompter prompter;
    ReplyFixture fx;
    FakeContext ctx(fx.host());
    // The operation reports completed at 60 percent, before reaching 100.
    fx.reply(QStringLiteral("progressget"), ok(QJsonObject{{"info", QJsonObject{{"percent", 60}, {"completed", true}}}}));
    fx.reply(QStringLiteral("createvmend"), ok(QJsonObject{}));
    fx.reply(QStringLiteral("progresscancel"), ok(QJsonObject{{"cancelled", false}}));
    ConsoleCommands cmds;
    // The dialog comes from ConsoleCommands; its fields set below make up the request bodies.
    TfmVboxProgress& dlg = cmds.vboxProgress(ctx);
    dlg.opt = QStringLiteral("createvm");
    dlg.progress = QStringLiteral("op-9");
    dlg.vmname = QStringLiteral("new-pc");
    dlg.vmsip = QStringLiteral("10.0.0.2");
    dlg.ExtraParams = QStringList{QStringLiteral("ostype=Windows7"), QStringLiteral("mem=2048")};
    QString caption;
    // Read while exec() runs, since the caption is only set once the dialog is going.
    QTimer::singleShot(100, [&] { caption = dlg.windowTitle(); });
    dlg.Start();
    dlg.exec();
    EXPECT_EQ(caption, QStringLiteral("正在新建: new-pc，请稍候 ..."));
    QStringList methods;
    for (const auto& r : fx.requests)
        methods << r.method;
    // Completed at 60 %: finished, and closing below 100 % also cancels.
    ASSERT_EQ(methods, (QStringList{"progressget", "createvmend", "progresscancel"}));
    EXPECT_EQ(fx.requests[0].body, "sessionid=S1&progress=op-9&vmsip=10.0.0.2");
    EXPECT_EQ(fx.requests[1].body, "sessionid=S1&vmsip=10.0.0.2&vmname=new-pc&ostype=Windows7&mem=2048");
    EXPECT_EQ(fx.requests[2].body, "sessionid=S1&vmsip=10.0.0.2&progress=op-9");
    // The progress id is cleared once the operation is finished.
    EXPECT_TRUE(dlg.progress.isEmpty());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

// A progress that never answers keeps the dialog polling until the user cancels.
TEST(VboxProgressFinish, PollsOnWithoutRepliesUntilCancelled)
{
    platform::ScriptedPrompter prompter;
    ReplyFixture fx;
    FakeContext ctx(fx.host());
    // Every poll gets an empty body; the dialog keeps polling rather than stopping on it.
    fx.reply(QStringLiteral("progressget"), "", 500);
    fx.reply(QStringLiteral("progresscancel"), ok(QJsonObject{{"cancelled", true}}));
    ConsoleCommands cmds;
    TfmVboxProgress& dlg = cmds.vboxProgress(ctx);
    dlg.opt = QStringLiteral("deletevm");
    dlg.progress = QStringLiteral("op-1");
    dlg.vmsip = QStringLiteral("10.0.0.2");
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Cancel is clicked once two requests have arrived, so polling has gone on past an
        // unanswered reply.
        if (fx.requests.size() >= 2) {
            poll.stop();
            QTest::mouseClick(dlg.findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
        }
    });
    poll.start(20);
    dlg.Start();
    EXPECT_EQ(dlg.exec(), QDialog::Rejected);
    // Exactly three requests: two polls, then the cancel, sent with the dialog's host address and
    // progress id.
    ASSERT_EQ(fx.requests.size(), 3);
    EXPECT_EQ(fx.requests[2].method, QStringLiteral("progresscancel"));
    EXPECT_EQ(fx.requests[2].body, "sessionid=S1&vmsip=10.0.0.2&progress=op-1");
}

} // namespace
