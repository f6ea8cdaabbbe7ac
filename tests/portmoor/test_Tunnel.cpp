// StartTunnel against a real sshd with the real tunnel program: forwards to a
// loopback echo server, host keys pinned or trusted on first use, tunnels
// gone when their owner ends, and a dead tunnel replaced by the call layer.
#include "PortFixture.h"

#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TextFile.h"
#include "portmoor/PortContext.h"
#include "portmoor/PortUnit.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include <csignal>

#include "GTestQtWait.h"

namespace {

// Runs the tunnel layer end to end against a live SSH server and the real tunnel program. It
// checks forwarding through a loopback echo server, host keys that are pinned or trusted on first
// use, the end of tunnel processes, and the replacement of a dead tunnel. Process liveness is read
// from /proc, where a zombie counts as ended. Leftover processes are found by the -L value taken
// from the one-line command written to sshcmd.bat. The PortTunnel fixture requires a running SSH
// server and builds the ini lines for it; each test writes them before creating a TPortContext or
// logging in, and tunnels() then starts, counts and ends the tunnel processes.
bool ProcessAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A missing /proc entry means the process is gone and has been reaped.
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // A zombie has ended; only its parent's bookkeeping is left.
    const QByteArray s = stat.readAll();
    return !s.contains(") Z ");
}

class PortTunnel : public PortTest {
protected:
    SshServer ssh;
    EchoServer echo;

    // Every test needs the SSH server, and its error text explains a failed start.
    void SetUp() override { ASSERT_TRUE(ssh.running()) << ssh.error.toStdString(); }

    QStringList sshSettings(bool pinned = true) const
    {
        // More attempts than the default: the handshake is slow on a loaded machine.
        QStringList l{QStringLiteral("SSHPort=%1").arg(ssh.port), QStringLiteral("SSHUser=") + ssh.user,
                      QStringLiteral("SSHKeyFile=") + ssh.ppk, QStringLiteral("SSHTimeoutCounter=20")};
        // A pinned fingerprint is passed to the tunnel program, so no first-use question is asked.
        if (pinned)
            l << QStringLiteral("SSHHostKey=") + ssh.fingerprint;
        return l;
    }
    int start(TPortContext& ctx)
    {
        // The SSH server and the forward target are both on loopback, and the target is the echo
        // server, so bytes sent to the returned local port come back unchanged.
        return ctx.tunnels().StartTunnel(QStringLiteral("127.0.0.1"), QString::number(echo.port()),
                                         QStringLiteral("127.0.0.1"));
    }
};

TEST_F(PortTunnel, LocalPortForwardsToTheEchoServerAndEndsWithItsOwner)
{
    writeIni(sshSettings());
    QList<qint64> pids;
    {
        // The context lives only inside this block. Its end must stop both tunnel processes, which
        // is checked after the block against the saved pids.
        TPortContext ctx(appDir());
        const int a = start(ctx);
        ASSERT_GT(a, 0) << ctx.tunnels().lastError.toStdString();
        EXPECT_EQ(EchoThrough(a, "hello"), QByteArray("hello"));
        // The same target again: the same tunnel, no second process.
        EXPECT_EQ(start(ctx), a);
        EXPECT_EQ(ctx.tunnels().Running(), 1);
        // Another target: another process and another port.
        EchoServer other;
        const int b = ctx.tunnels().StartTunnel(QStringLiteral("127.0.0.1"), QString::number(other.port()),
                                                QStringLiteral("127.0.0.1"));
        ASSERT_GT(b, 0);
        EXPECT_NE(a, b);
        EXPECT_EQ(EchoThrough(b, "second"), QByteArray("second"));
        EXPECT_EQ(ctx.tunnels().Running(), 2);
        pids = ctx.tunnels().ProcessIds();
        ASSERT_EQ(pids.size(), 2);
        for (qint64 pid : pids)
            EXPECT_TRUE(ProcessAlive(pid));
        EXPECT_TRUE(prompter.prompts.isEmpty());
        // What ran is written for the user's information, without "echo y".
        const QStringList bat = platform::readLines(platform::tempDir() + QStringLiteral("sshcmd.bat"));
        ASSERT_EQ(bat.size(), 1);
        // The command line holds the SSH port, the user after -l, -batch, and the pinned key after
        // -hostkey.
        EXPECT_TRUE(bat[0].startsWith(QStringLiteral("ductlink -v -ssh -batch -P %1 -l ").arg(ssh.port)));
        EXPECT_TRUE(bat[0].contains(QStringLiteral("-hostkey ") + ssh.fingerprint));
        EXPECT_FALSE(bat[0].contains(QStringLiteral("echo")));
    }
    // Once the block has ended the context is destroyed, and every process it started must be gone
    // or a zombie.
    for (qint64 pid : pids)
        EXPECT_FALSE(ProcessAlive(pid)) << pid;
}

TEST_F(PortTunnel, AWrongPinnedHostKeyIsRefused)
{
    // Only the wrong fingerprint is pinned. The start is refused, no process is kept, and a single
    // error box reports the mismatch.
    QStringList ini = sshSettings(false);
    ini << QStringLiteral("SSHHostKey=") + ssh.otherFingerprint;
    writeIni(ini);
    TPortContext ctx(appDir());
    EXPECT_EQ(start(ctx), 0);
    EXPECT_EQ(ctx.tunnels().Running(), 0);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
    EXPECT_TRUE(prompter.last().text.contains(QStringLiteral("主机密钥与保存的指纹不一致"))) << prompter.last().text.toStdString();
}

TEST_F(PortTunnel, FirstConnectionAsksAndStoresTheHostKeyThenRefusesAChangedOne)
{
    writeIni(sshSettings(false));
    // Keys learned on first use are stored in the SSHHostKeys section, keyed by host:port.
    const QString known = QStringLiteral("127.0.0.1:%1").arg(ssh.port);
    {
        TPortContext ctx(appDir());
        // The user says No: no tunnel, nothing stored.
        prompter.answer(platform::mrNo);
        EXPECT_EQ(start(ctx), 0);
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().caption, QStringLiteral("询问"));
        EXPECT_EQ(prompter.last().buttons, platform::MsgButtons::YesNo);
        EXPECT_TRUE(prompter.last().text.contains(ssh.fingerprint)) << prompter.last().text.toStdString();
        EXPECT_TRUE(iniValue(known, QStringLiteral("SSHHostKeys")).isEmpty());
        EXPECT_EQ(ctx.tunnels().Running(), 0);

        // Yes: the tunnel comes up and the key is kept.
        prompter.answer(platform::mrYes);
        const int port = start(ctx);
        ASSERT_GT(port, 0) << ctx.tunnels().lastError.toStdString();
        EXPECT_EQ(EchoThrough(port, "tofu"), QByteArray("tofu"));
        EXPECT_EQ(iniValue(known, QStringLiteral("SSHHostKeys")), ssh.fingerprint);

        // Known now: no question.
        prompter.clear();
        EXPECT_GT(start(ctx), 0);
        EXPECT_TRUE(prompter.prompts.isEmpty());
    }
    // The server's key is not the one kept: refused with a message.
    platform::IniFile(appDir() + QStringLiteral("/zantro.ini"))
        .writeString(QStringLiteral("SSHHostKeys"), known, ssh.otherFingerprint);
    // A new context reads the stored key after it has been replaced by the other fingerprint. The
    // start is refused, and the error text names that stored key.
    TPortContext ctx(appDir());
    prompter.clear();
    EXPECT_EQ(start(ctx), 0);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
    EXPECT_TRUE(prompter.last().text.contains(ssh.otherFingerprint));
}

TEST_F(PortTunnel, ADeadTunnelIsReplacedAfterThreeRefusedCalls)
{
    // Logs in to box ZT0001 in tunnel mode through the SSH server. This leaves one tunnel, whose
    // port the call layer uses.
    startServer(BoxDataSet(false, ThreeComputers(), {}));
    writeIni(cloudSettings(&ssh));
    auto w = loggedIn(QStringLiteral("ZT0001"), true);
    ASSERT_TRUE(w);
    w->show();
    TPortContext& ctx = w->context();
    const QString firstPort = ctx.port().Port;
    const QList<qint64> pids = ctx.tunnels().ProcessIds();
    ASSERT_EQ(pids.size(), 1);
    ::kill(pid_t(pids[0]), SIGKILL);
    // QTRY_COMPARE runs events until the killed process is noticed as ended.
    QTRY_COMPARE(ctx.tunnels().Running(), 0);

    // Each refresh tick fails with a refusal that is shown in the status panel, and the count
    // rises to 1, 2 and then 3.
    for (int i = 1; i <= 3; ++i) {
        w->tmRefreshTimer();
        EXPECT_TRUE(w->PanelText(w->StatusPanel()).startsWith(QStringLiteral("出错: "))) << i;
        EXPECT_EQ(ctx.services().error10061Count, i);
    }
    EXPECT_TRUE(prompter.prompts.isEmpty());   // after login: the status line, no boxes
    // The fourth tick starts a new tunnel on a new port and sends session_is_timeout once through
    // it. It then clears the status panel and resets the count to 0.
    const int before = server->requestLog(QStringLiteral("session_is_timeout")).size();
    w->tmRefreshTimer();
    EXPECT_NE(ctx.port().Port, firstPort);
    EXPECT_EQ(ctx.tunnels().Running(), 1);
    EXPECT_EQ(server->requestLog(QStringLiteral("session_is_timeout")).size(), before + 1);
    EXPECT_EQ(w->PanelText(w->StatusPanel()), QString());
    EXPECT_EQ(ctx.services().error10061Count, 0);
    w->close();
}

// Processes whose command line holds arg (the tunnel's own "-L" value).
int ProcessesWithArgument(const QByteArray& arg)
{
    int n = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        // Entries of /proc that are not positive numbers are not processes, and dead or zombie
        // processes are skipped. cmdline separates arguments with NUL bytes, so one argument must
        // match exactly.
        if (pid.toLongLong() <= 0 || !ProcessAlive(pid.toLongLong()))
            continue;
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (f.open(QIODevice::ReadOnly) && f.readAll().split('\0').contains(arg))
            ++n;
    }
    return n;
}

TEST_F(PortTunnel, ATunnelThatCannotBeSetUpIsReportedWithinFiveSecondsAndLeavesNoProcess)
{
    QTcpServer closed;
    // Listening and then closing leaves a loopback port that refuses connections. It serves once
    // as the forward target and once as the SSH port.
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 closedPort = closed.serverPort();
    closed.close();
    const struct {
        const char* name;
        QString sshPort;
        quint16 targetPort;
        QString piece;
    } cases[] = {
        {"target refused by the far side", QString::number(ssh.port), closedPort, QStringLiteral("连接被拒绝")},
        {"SSH server refuses", QString::number(closedPort), quint16(echo.port()), QStringLiteral("拒绝连接")},
    };
    for (const auto& c : cases) {
        QStringList ini = sshSettings();
        // The SSH user and key are kept, but the port is replaced and the attempts are cut to 5.
        ini.removeIf([](const QString& l) { return l.startsWith(QLatin1String("SSHPort=")) || l.startsWith(QLatin1String("SSHTimeoutCounter=")); });
        ini << QStringLiteral("SSHPort=") + c.sshPort << QStringLiteral("SSHTimeoutCounter=5");
        writeIni(ini);
        // The old command file is removed so that the line read below belongs to this start.
        QFile::remove(platform::tempDir() + QStringLiteral("sshcmd.bat"));
        TPortContext ctx(appDir());
        prompter.clear();
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(ctx.tunnels().StartTunnel(QStringLiteral("127.0.0.1"), QString::number(c.targetPort),
                                            QStringLiteral("127.0.0.1")),
                  0)
            << c.name;
        // Each failure must be reported within 5 seconds, in a single error box that names the
        // cause and contains none of the tunnel program's "listening" output.
        EXPECT_LT(t.elapsed(), 5000) << c.name;
        ASSERT_EQ(prompter.prompts.size(), 1) << c.name;
        EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
        EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Error);
        EXPECT_TRUE(prompter.last().text.contains(c.piece)) << c.name << ": " << prompter.last().text.toStdString();
        EXPECT_FALSE(prompter.last().text.contains(QStringLiteral("listening"))) << c.name;
        EXPECT_EQ(ctx.tunnels().Running(), 0) << c.name;
        // Nothing of it runs on: look for the tunnel's own forward argument.
        const QStringList bat = platform::readLines(platform::tempDir() + QStringLiteral("sshcmd.bat"));
        ASSERT_EQ(bat.size(), 1) << c.name;
        // The word after -L is the forward specification. A process still carrying it would be a
        // tunnel that outlived its failed start.
        const QStringList words = bat[0].split(QLatin1Char(' '));
        const int l = words.indexOf(QStringLiteral("-L"));
        ASSERT_GT(l, 0);
        EXPECT_EQ(ProcessesWithArgument(words.value(l + 1).toUtf8()), 0) << c.name;
    }
}

TEST_F(PortTunnel, CopyInTunnelModeUsesOneTunnelPerTarget)
{
    QList<BoxComputerSpec> cs = ThreeComputers();
    // The first computer's port 80 maps to the echo server, so the copied address can be checked
    // by sending bytes through it.
    cs[0].ports = {{"80", QString::number(echo.port())}};
    startServer(BoxDataSet(false, cs, {}));
    writeIni(cloudSettings(&ssh));
    auto w = loggedIn(QStringLiteral("ZT0001"), true);
    ASSERT_TRUE(w);
    TfrmPort frm(w->context());
    frm.AddPort(QStringLiteral("80"), QString::number(echo.port()));
    frm.CurrentItemIndex = 0;
    QStringList copied;
    for (int i = 0; i < 2; ++i) {
        prompter.clear();
        frm.miCopyClick();
        copied << QApplication::clipboard()->text();
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().text, copied.last() + QStringLiteral(" 已拷贝到剪贴板。 "));
        EXPECT_TRUE(copied.last().startsWith(QStringLiteral("127.0.0.1:")));
        EXPECT_EQ(EchoThrough(copied.last().mid(10).toInt(), "copy"), QByteArray("copy"));
    }
    // Both copies give the same address, so the second copy reuses the first tunnel, and the count
    // is two including the login's tunnel.
    EXPECT_EQ(copied[0], copied[1]);
    EXPECT_EQ(w->context().tunnels().Running(), 2);   // the login's and this one
    // "HTTP/HTTPS 访问端口" in tunnel mode: the same tunnel's port on 127.0.0.1.
    frm.miOpenClick();
    ASSERT_EQ(launcher.urls.size(), 1);
    EXPECT_TRUE(launcher.urls[0].toString().startsWith(QStringLiteral("http://") + copied[0])) << launcher.urls[0].toString().toStdString();
    EXPECT_EQ(w->context().tunnels().Running(), 2);
    w->close();
}

// A tunnel whose SSH server accepts the connection and then says nothing
// waits for its attempts; a close meanwhile (the login dialog, or the main
// window, which ends every tunnel) ends that start at once: the tunnel
// program is killed, nothing is shown, nothing runs on.
TEST_F(PortTunnel, AStartStillUnderWayEndsAtOnceWhenItsWindowCloses)
{
    QTcpServer silent;   // accepts (the kernel does) and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    startServer(BoxDataSet(false, ThreeComputers(), {}));
    // Thirty attempts at one second each would take 30 seconds; the limit below is a third of
    // that, 10000 ms.
    const int attempts = 30;
    QStringList ini = cloudSettings(&ssh);
    ini.removeIf([](const QString& l) { return l.startsWith(QLatin1String("SSHPort=")) || l.startsWith(QLatin1String("SSHTimeoutCounter=")); });
    ini << QStringLiteral("SSHPort=%1").arg(silent.serverPort()) << QStringLiteral("SSHTimeoutCounter=%1").arg(attempts);
    writeIni(ini);

    enum class Close { LoginDialog, AllTunnels };
    const struct {
        const char* name;
        Close close;
    } cases[] = {{"login dialog closed", Close::LoginDialog}, {"every tunnel ended", Close::AllTunnels}};
    for (const auto& c : cases) {
        prompter.clear();
        QFile::remove(platform::tempDir() + QStringLiteral("sshcmd.bat"));
        std::function<void()> closeNow;
        // The tunnel program has reached the server: the start now waits on it.
        const auto conn = QObject::connect(&silent, &QTcpServer::newConnection, [&] {
            if (closeNow)
                closeNow();
            closeNow = nullptr;
        });
        QElapsedTimer t;
        qint64 ms = -1;
        bool started = true;
        int result = -1;
        std::unique_ptr<TfrmMain> w;
        std::unique_ptr<TPortContext> ctx;
        if (c.close == Close::LoginDialog) {
            // Here the close is a reject of the dialog during the login, and startMain reports
            // through started that the main window never opened.
            w = startMain(
                [&](TfrmLogin& dlg) {
                    closeNow = [&dlg] { dlg.reject(); };
                    t.start();
                    fillAndLogin(dlg, "ZT0001", "admin", "admin", true, false);
                    ms = t.elapsed();
                },
                &started);
            EXPECT_FALSE(started) << c.name;
        } else {
            ctx = std::make_unique<TPortContext>(appDir());
            // Here EndAll runs while StartTunnel is still waiting, so the start returns 0 with the
            // cancel text in lastError.
            closeNow = [&] { ctx->tunnels().EndAll(); };
            t.start();
            result = start(*ctx);
            ms = t.elapsed();
            EXPECT_EQ(result, 0) << c.name;
            EXPECT_EQ(ctx->tunnels().lastError, QStringLiteral("隧道的建立已取消。")) << c.name;
        }
        QObject::disconnect(conn);
        EXPECT_FALSE(closeNow) << c.name << ": the tunnel program never reached the server";
        // Far below the start's own time-out of one second per attempt.
        EXPECT_LT(ms, attempts * 1000 / 3) << c.name;
        EXPECT_TRUE(prompter.prompts.isEmpty()) << c.name << ": " << prompter.texts().join(" | ").toStdString();
        // The main window's context or the stand-alone context, whichever this case used, must
        // have no running and no starting tunnel.
        TTunnels& tunnels = w ? w->context().tunnels() : ctx->tunnels();
        EXPECT_EQ(tunnels.Running(), 0) << c.name;
        EXPECT_FALSE(tunnels.Starting()) << c.name;
        const QStringList bat = platform::readLines(platform::tempDir() + QStringLiteral("sshcmd.bat"));
        ASSERT_EQ(bat.size(), 1) << c.name;
        const QStringList words = bat[0].split(QLatin1Char(' '));
        const int l = words.indexOf(QStringLiteral("-L"));
        ASSERT_GT(l, 0);
        EXPECT_EQ(ProcessesWithArgument(words.value(l + 1).toUtf8()), 0) << c.name;
        // Connections left pending on the silent server are deleted so that they do not carry over
        // into the next case.
        while (QTcpSocket* s = silent.nextPendingConnection())
            delete s;
    }
}

} // namespace
