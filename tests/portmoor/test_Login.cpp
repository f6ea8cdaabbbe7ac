// Login against the reference server over HTTPS in the three modes: direct,
// cloud port-forward (directory, port service, published port) and cloud
// tunnel (directory, sshd and the real tunnel program); saved logins and the
// re-login after a session time-out.
#include "PortFixture.h"

#include "common/DebugLog.h"
#include "common/PasswordUnit.h"
#include "platform/Paths.h"

#include <QFile>
#include "portmoor/PortContext.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

namespace {

// Builds the login form fields the reference server should record for user "admin" with "c" set to
// "1". The caller passes "0" as the proxy value for a direct login and "-1" for both cloud modes,
// as the tests below expect.
QList<QPair<QString, QString>> LoginFields(const QString& proxy)
{
    // The server's request log masks passwords.
    return {{"u", "admin"}, {"p", "***"}, {"c", "1"}, {"isproxy", proxy}};
}

// Direct mode from start to end. The server's CA file is named in the ini, so the HTTPS handshake
// succeeds, exactly one login request reaches /vt.php, and the main window opens with seven status
// panels.
TEST_F(PortTest, DirectLoginOverHttpsWithTheTrustedCa)
{
    startServer(BoxDataSet(false, ThreeComputers(), {}));
    // Without this TrustedCAFile entry the handshake fails, as the next test shows.
    writeIni({QStringLiteral("TrustedCAFile=") + server->caFile()});
    auto w = loggedIn(server->httpsHost(), false);
    // Stops the test before any dereference if no main window came back.
    ASSERT_TRUE(w);
    const auto logins = server->requestLog(QStringLiteral("login"));
    ASSERT_EQ(logins.size(), 1);
    EXPECT_EQ(logins[0].path, QStringLiteral("/vt.php"));
    EXPECT_EQ(logins[0].fields, LoginFields("0"));
    // A non-empty session id shows that the login answer was read. ExceptionShow must stay false
    // after a successful login.
    EXPECT_FALSE(w->context().services().SessionId().isEmpty());
    EXPECT_FALSE(w->context().services().ExceptionShow);
    // Panels 1, 3 and 5 carry the user name and two values taken from the data set. Seven is the
    // direct-mode count; the port-forward test below expects two more.
    EXPECT_EQ(w->PanelText(1), QStringLiteral("admin"));
    EXPECT_EQ(w->PanelText(3), QStringLiteral("ZT0001"));
    EXPECT_EQ(w->PanelText(5), QStringLiteral("ZT-2000"));
    EXPECT_EQ(w->PanelCount(), 7);
    EXPECT_TRUE(w->findChild<QPushButton*>("btnWeb")->isVisibleTo(w.get()));
    // Only the title prefix is checked here. The main window test checks the full title with its
    // version.
    EXPECT_TRUE(w->windowTitle().startsWith(QStringLiteral("Zantro云端口（低速） v")));
    EXPECT_EQ(endedByName, QStringList{QStringLiteral("ductlink.exe")});   // the sweep at start
    // Saved: settings and the login list.
    EXPECT_EQ(iniValue(QStringLiteral("lastHost")), server->httpsHost());
    EXPECT_EQ(iniValue(QStringLiteral("Proxy")), QStringLiteral("0"));
    EXPECT_EQ(iniValue(QStringLiteral("User")), QStringLiteral("admin"));
    // The password is stored scrambled. Unscrambling it gives back the plain text, and the raw
    // value must differ from the plain text.
    EXPECT_EQ(UnscramblePassword(iniValue(QStringLiteral("Passwd"))), QStringLiteral("admin"));
    EXPECT_NE(iniValue(QStringLiteral("Passwd")), QStringLiteral("admin"));
    // The host list holds one line per saved host in the form "host=user:scrambled". The line is
    // checked only up to the colon.
    const QStringList hosts = readHosts();
    ASSERT_EQ(hosts.size(), 1);
    EXPECT_TRUE(hosts[0].startsWith(server->httpsHost() + QStringLiteral("=admin:")));
}

// With no trusted CA the handshake fails before any request. The server logs no login, one error
// prompt appears, and nothing is added to the host list.
TEST_F(PortTest, UntrustedCertificateIsRefusedWithAMessage)
{
    startServer(BoxDataSet(false, ThreeComputers(), {}));
    // No trusted CA: the system store does not know the test's authority.
    bool started = true;
    auto w = startMain([&](TfrmLogin& dlg) { fillAndLogin(dlg, server->httpsHost(), "admin", "admin", false); },
                       &started);
    EXPECT_FALSE(started);
    EXPECT_TRUE(server->requestLog(QStringLiteral("login")).isEmpty());
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
    // Only the cannot-connect prefix and the word SSL, in any case, are fixed. The rest of the
    // message is left open.
    EXPECT_TRUE(prompter.last().text.startsWith(QStringLiteral("出错: 不能连接服务器 ["))) << prompter.last().text.toStdString();
    EXPECT_TRUE(prompter.last().text.contains(QStringLiteral("SSL"), Qt::CaseInsensitive)) << prompter.last().text.toStdString();
    EXPECT_TRUE(readHosts().isEmpty());
}

TEST_F(PortTest, WrongPasswordKeepsTheDialogAndTheButton)
{
    startServer(BoxDataSet(false, ThreeComputers(), {}));
    writeIni({QStringLiteral("TrustedCAFile=") + server->caFile()});
    bool started = true;
    QString caption;
    bool enabled = false;
    auto w = startMain(
        [&](TfrmLogin& dlg) {
            // The sixth argument false is passed in both tests where the dialog stays open after a
            // failed attempt. The lambda then reads the button and closes the dialog itself with
            // reject.
            fillAndLogin(dlg, server->httpsHost(), "admin", "wrong", false, false);
            // Both values are read while the dialog is still open. The caption must be back to the
            // idle text, which has two spaces, and the button must be enabled again so that the
            // user can retry.
            caption = dlg.findChild<QPushButton*>("btnOK")->text();
            enabled = dlg.findChild<QPushButton*>("btnOK")->isEnabled();
            dlg.reject();
        },
        &started);
    EXPECT_FALSE(started);
    // Exactly one prompt is expected: the wrong-password message, with no connection error
    // alongside it.
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("出错: 用户名或密码错误。")});
    EXPECT_EQ(caption, QStringLiteral("登  录"));
    EXPECT_TRUE(enabled);
    // Rejecting the dialog still returns a window object, but that object reports that it has
    // ended.
    EXPECT_TRUE(w->ended());
}

TEST_F(PortTest, CloudPortForwardLoginUsesThePublishedPort)
{
    startServer(BoxDataSet(true, ThreeComputers(), {{"443", 0}}));
    writeIni(cloudSettings());
    // The user logs in with a box id instead of a host name, and true selects the cloud setting.
    auto w = loggedIn(QStringLiteral("ZT0001"), true);
    ASSERT_TRUE(w);
    TPortContext& ctx = w->context();
    EXPECT_TRUE(ctx.PortForwardMode());
    EXPECT_EQ(ctx.services().Host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(ctx.port().Port, QString::number(server->httpsPort()));
    EXPECT_EQ(ctx.port().BoxCloudServer, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(ctx.port().BoxCloudIP, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(ctx.services().BoxId(), QStringLiteral("ZT0001"));
    // value(0) returns an empty entry if no login was logged, so the comparison fails and does not
    // crash.
    EXPECT_EQ(server->requestLog(QStringLiteral("login")).value(0).fields, LoginFields("-1"));
    // The two cloud panels come before the status message.
    ASSERT_EQ(w->PanelCount(), 9);
    // With nine panels the status message sits last at index 8, after the cloud label at 6 and its
    // address at 7.
    EXPECT_EQ(w->StatusPanel(), 8);
    EXPECT_EQ(w->PanelText(6), QStringLiteral("云服务器"));
    EXPECT_EQ(w->PanelText(7), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(iniValue(QStringLiteral("Proxy")), QStringLiteral("1"));
    EXPECT_EQ(w->list()->topLevelItemCount(), 3);
}

// Two directory failures are tried. Each ends with its own single message under the error caption,
// and neither reaches the login call.
TEST_F(PortTest, CloudDirectoryFailuresEndTheLoginWithTheirMessage)
{
    startServer(BoxDataSet(true, ThreeComputers(), {{"443", 0}}));
    QTcpServer closed;
    // Listening on port 0 picks a free port. Closing it at once leaves a port where nothing
    // listens, so a connection to it is refused.
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 closedPort = closed.serverPort();
    closed.close();
    // Each case gives the box id to enter, whether the directory can be reached, and the one
    // message expected.
    const struct { const char* name; const char* id; bool reachable; const char* message; } cases[] = {
        {"unknown box", "ZT9999", true, "云服务器没有找到 ZT9999。"},
        {"directory down", "ZT0001", false, "出错: 不能连接云服务。"},
    };
    for (const auto& c : cases) {
        QStringList ini = cloudSettings();
        if (!c.reachable)
            ini.replaceInStrings(server->httpsHost(), QStringLiteral("127.0.0.1:%1").arg(closedPort));
        writeIni(ini);
        // The prompter is shared by all iterations, so it is cleared here and texts() then holds
        // only this case's prompts.
        prompter.clear();
        bool started = true;
        auto w = startMain([&](TfrmLogin& dlg) { fillAndLogin(dlg, c.id, "admin", "admin", true); }, &started);
        EXPECT_FALSE(started) << c.name;
        EXPECT_EQ(prompter.texts(), QStringList{QString::fromUtf8(c.message)}) << c.name;
        EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
    }
    // Checked after the loop, this covers both cases: neither one sent a login.
    EXPECT_TRUE(server->requestLog(QStringLiteral("login")).isEmpty());
}

TEST_F(PortTest, CloudPortServiceRefusalIsShownAndTheLoginFails)
{
    // The box publishes no 443: the service answers with a sentence.
    startServer(BoxDataSet(true, ThreeComputers(), {}));
    writeIni(cloudSettings());
    bool started = true;
    auto w = startMain([&](TfrmLogin& dlg) { fillAndLogin(dlg, "ZT0001", "admin", "admin", true); }, &started);
    EXPECT_FALSE(started);
    // At least two prompts are required. Any prompts after the first two are not constrained.
    ASSERT_GE(prompter.prompts.size(), 2);
    EXPECT_TRUE(prompter.prompts[0].text.contains(QStringLiteral("没有映射到云服务器"))) << prompter.prompts[0].text.toStdString();
    // Then the login itself cannot connect (empty port).
    EXPECT_TRUE(prompter.prompts[1].text.startsWith(QStringLiteral("出错: 不能连接服务器 [")));
}

// Tunnel mode with a real sshd. The box publishes no ports, and cloudSettings(&ssh) points the
// client at the sshd, so the login travels through a local tunnel port.
TEST_F(PortTest, CloudTunnelLoginThroughSshd)
{
    SshServer ssh;
    // The test fails at once with the server's own error text if the sshd did not come up.
    ASSERT_TRUE(ssh.running()) << ssh.error.toStdString();
    startServer(BoxDataSet(false, ThreeComputers(), {}));
    writeIni(cloudSettings(&ssh));
    auto w = loggedIn(QStringLiteral("ZT0001"), true);
    ASSERT_TRUE(w);
    TPortContext& ctx = w->context();
    EXPECT_TRUE(ctx.TunnelMode());
    EXPECT_EQ(ctx.services().Host(), QStringLiteral("127.0.0.1"));
    // The local end must be at least 10000 and differ from the server's port. This shows that the
    // login went through the tunnel and not straight to the server.
    const int local = ctx.port().Port.toInt();
    EXPECT_GE(local, 10000);
    EXPECT_NE(local, server->httpsPort());
    EXPECT_EQ(ctx.tunnels().Running(), 1);
    EXPECT_EQ(server->requestLog(QStringLiteral("login")).value(0).fields, LoginFields("-1"));
    EXPECT_EQ(w->list()->topLevelItemCount(), 3);
    // Seven panels, the same as direct mode: tunnel mode adds no cloud panels.
    EXPECT_EQ(w->PanelCount(), 7);
    // The tunnel processes end with the window.
    const QList<qint64> pids = ctx.tunnels().ProcessIds();
    w->close();
    EXPECT_EQ(ctx.tunnels().Running(), 0);
    for (qint64 pid : pids)
        EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(pid)));
}

TEST_F(PortTest, ACloudTunnelThatCannotBeSetUpIsReportedAtOnceWithItsCause)
{
    // An sshd that is not there, and no tunnel program at all: the login
    // says why at once, sends no login and leaves no tunnel running.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 closedPort = closed.serverPort();
    closed.close();
    // An empty temporary folder, used as the program folder, contains no tunnel program.
    QTemporaryDir emptyBin;
    startServer(BoxDataSet(false, ThreeComputers(), {}));
    const struct {
        const char* name;
        QString programDir;   // empty: the real one
        QString piece;
    } cases[] = {
        {"refused", QString(), QStringLiteral("拒绝连接")},
        {"no tunnel program", emptyBin.path(), QStringLiteral("找不到隧道程序 ductlink")},
    };
    for (const auto& c : cases) {
        prompter.clear();
        // The folder is reset right after startMain, so the empty folder cannot leak into the next
        // case or into later tests.
        platform::setProgramDir(c.programDir);
        QStringList ini = cloudSettings();
        // BoxServicePort points at the reference server and SSHPort at the closed port. Every
        // other cloud setting stays as cloudSettings gives it.
        ini << QStringLiteral("BoxServicePort=%1").arg(server->httpsPort()) << QStringLiteral("SSHPort=%1").arg(closedPort)
            << QStringLiteral("SSHHostKey=SHA256:") + QString(43, QLatin1Char('A'));
        writeIni(ini);
        bool started = true;
        qint64 ms = -1;
        auto w = startMain(
            [&](TfrmLogin& dlg) {
                // Only the login attempt inside the dialog is timed. It must finish in under 5000
                // ms, so the failure is reported without waiting for a long time-out.
                QElapsedTimer t;
                t.start();
                fillAndLogin(dlg, "ZT0001", "admin", "admin", true, false);
                ms = t.elapsed();
                // A failed setup must keep the login dialog on screen.
                EXPECT_TRUE(dlg.isVisible()) << c.name;   // the user may try again
                dlg.reject();
            },
            &started);
        platform::setProgramDir(QString());
        EXPECT_FALSE(started) << c.name;
        EXPECT_LT(ms, 5000) << c.name;
        // The failure message lists every prompt text, joined by " | ".
        ASSERT_EQ(prompter.prompts.size(), 1) << c.name << ": " << prompter.texts().join(" | ").toStdString();
        EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
        EXPECT_TRUE(prompter.last().text.contains(c.piece)) << prompter.last().text.toStdString();
        EXPECT_TRUE(server->requestLog(QStringLiteral("login")).isEmpty()) << c.name;
        // No tunnel may be left running, and no process id may remain recorded.
        EXPECT_EQ(w->context().tunnels().Running(), 0) << c.name;
        EXPECT_TRUE(w->context().tunnels().ProcessIds().isEmpty()) << c.name;
    }
}

TEST_F(PortTest, EscapeLeavesTheLoginOpenOnlyTheCloseButtonCancels)
{
    // The dialog is built straight on a context for the app folder, without any server or main
    // window.
    TPortContext ctx(appDir());
    TfrmLogin dlg(ctx);
    dlg.show();
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QTest::keyClick(dlg.findChild<QLineEdit*>("edtUser"), Qt::Key_Escape);
    EXPECT_TRUE(dlg.isVisible());
    // The result stays at its initial 0.
    EXPECT_EQ(dlg.result(), 0);
    dlg.close();   // the window's close button
    EXPECT_FALSE(dlg.isVisible());
    // 2 is neither QDialog::Rejected (0) nor QDialog::Accepted (1), so a close by the close button
    // can be told apart from both.
    EXPECT_EQ(dlg.result(), 2);
}

// A saved login whose name matches exactly is replaced in place. A name that differs only in case
// is left alone, and a new name is appended.
TEST_F(PortTest, SavedLoginReplacesTheExactNameAndAppendsOtherwise)
{
    startServer(BoxDataSet(false, ThreeComputers(), {}));
    writeIni({QStringLiteral("TrustedCAFile=") + server->caFile()});
    const QString host = server->httpsHost();
    // This is the same port under an upper-case name; matching is case-sensitive.
    const QString upper = QStringLiteral("LOCALHOST:%1").arg(server->httpsPort());
    // The list is seeded with three lines: an unrelated host, the exact host with an old user, and
    // the upper-case variant.
    writeHosts({QStringLiteral("other.example=x:") + ScramblePassword("p"), host + QStringLiteral("=old:") + ScramblePassword("old"),
                upper + QStringLiteral("=keep:") + ScramblePassword("k")});
    auto w = loggedIn(host, false, "user1", "user1");
    ASSERT_TRUE(w);
    QStringList hosts = readHosts();
    // The list still has three lines, so the matching line was replaced, not appended.
    ASSERT_EQ(hosts.size(), 3);
    EXPECT_TRUE(hosts[1].startsWith(host + QStringLiteral("=user1:")));
    // The host itself holds a colon, as in "localhost:N=user1:S". The search therefore starts at
    // host.size() + 1, just past the '=', and finds the colon after user1. Everything after that
    // colon is the scrambled password.
    EXPECT_EQ(UnscramblePassword(hosts[1].mid(hosts[1].indexOf(QLatin1Char(':'), host.size() + 1) + 1)), QStringLiteral("user1"));
    EXPECT_TRUE(hosts[2].startsWith(upper + QStringLiteral("=keep:")));   // other case: untouched
    // Not "admin": no device page button.
    EXPECT_FALSE(w->findChild<QPushButton*>("btnWeb")->isVisibleTo(w.get()));
    // Scrambled passwords are for this user's eyes only, even in a file that was readable before.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
        | QFileDevice::WriteOther | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    for (const char* name : {"/host.txt", "/zantro.ini"}) {
        const QFileDevice::Permissions p = QFile(appDir() + QLatin1String(name)).permissions();
        EXPECT_EQ(p & others, QFileDevice::Permissions()) << name << " " << int(p);
        EXPECT_TRUE(p & QFileDevice::ReadOwner) << name;
    }
    // The first window is destroyed before the second login.
    w.reset();

    // A new name is appended.
    const QString other = QStringLiteral("localhost:%1").arg(server->httpsPort());
    auto w2 = loggedIn(other, false);
    ASSERT_TRUE(w2);
    hosts = readHosts();
    ASSERT_EQ(hosts.size(), 4);
    EXPECT_TRUE(hosts[3].startsWith(other + QStringLiteral("=admin:")));
}

// With bSaveLoginInfo=0 the login succeeds but no host line and no lastHost are written.
TEST_F(PortTest, WithoutTheSaveFlagNothingIsWritten)
{
    startServer(BoxDataSet(false, ThreeComputers(), {}));
    writeIni({QStringLiteral("TrustedCAFile=") + server->caFile(), QStringLiteral("bSaveLoginInfo=0")});
    auto w = loggedIn(server->httpsHost(), false, "user1", "user1");
    ASSERT_TRUE(w);
    EXPECT_TRUE(readHosts().isEmpty());
    EXPECT_TRUE(iniValue(QStringLiteral("lastHost")).isEmpty());
    // With saving turned off, user1 does see the device page button here.
    EXPECT_TRUE(w->findChild<QPushButton*>("btnWeb")->isVisibleTo(w.get()));
}

TEST_F(PortTest, SessionTimeoutLeadsToARelogin)
{
    // The server is started with 1 as its second argument. The 2200 ms wait below is then long
    // enough for the session to time out.
    startServer(BoxDataSet(false, ThreeComputers(), {}), 1);
    // ZTDEBUG=1 turns on the debug log that is read at the end. SetDebugMode(false) turns it off
    // again for later tests.
    writeIni({QStringLiteral("TrustedCAFile=") + server->caFile(), QStringLiteral("ZTDEBUG=1")});
    int dialogs = 0;
    bool timeoutLine = false;
    bool mainHidden = false;
    TfrmMain* main = nullptr;
    bool ok = false;
    auto w = startMain(
        [&](TfrmLogin& dlg) {
            // The lambda runs once for each login dialog; the second run is the re-login.
            ++dialogs;
            if (dialogs == 2) {
                timeoutLine = dlg.findChild<QLabel*>("lblErrorInfo")->isVisibleTo(&dlg);
                // main is still null during the first dialog and is set only after startMain
                // returns. The check therefore only means something during the re-login.
                mainHidden = main && !main->isVisible();
            }
            // Every dialog logs in with the same account, so the re-login succeeds.
            fillAndLogin(dlg, server->httpsHost(), "admin", "admin", false);
        },
        &ok);
    ASSERT_TRUE(ok);
    main = w.get();
    w->show();
    const QString firstSession = w->context().services().SessionId();
    QTest::qWait(2200);
    // Calling the timer's slot directly avoids waiting for the refresh interval.
    w->tmRefreshTimer();   // the status refresh learns of the time-out
    EXPECT_EQ(dialogs, 2);
    EXPECT_TRUE(timeoutLine);
    EXPECT_TRUE(mainHidden);
    EXPECT_TRUE(w->isVisible());
    EXPECT_NE(w->context().services().SessionId(), firstSession);
    EXPECT_FALSE(w->context().services().SessionId().isEmpty());
    EXPECT_EQ(w->list()->topLevelItemCount(), 3);
    // Two get_computers requests, one per login, show that the list was loaded again after the
    // re-login.
    EXPECT_EQ(server->requestLog(QStringLiteral("get_computers")).size(), 2);
    EXPECT_TRUE(w->findChild<QTimer*>("tmRefresh")->isActive());
    w->close();
    // Debug mode: the time-out is in the log, UTF-16LE lines with a time stamp,
    // and no password.
    QFile log(platform::tempDir() + QStringLiteral("zantro-client.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray raw = log.readAll();
    // The bytes are decoded as UTF-16 with half the byte count, so an odd trailing byte is
    // dropped. A '[' must begin the text, and each line ends with "\r\n".
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.constData()), raw.size() / 2);
    EXPECT_TRUE(text.startsWith(QLatin1Char('[')));
    EXPECT_TRUE(text.contains(QStringLiteral("] VoltariServicesSessionTimeout\r\n"))) << text.toStdString();
    // Here "admin" is both the user name and the password, so it must not appear anywhere in the
    // log.
    EXPECT_FALSE(text.contains(QStringLiteral("admin")));
    SetDebugMode(false);
}

TEST_F(PortTest, SessionTimeoutWithTheLoginAbandonedClosesTheWindow)
{
    startServer(BoxDataSet(false, ThreeComputers(), {}), 1);
    writeIni({QStringLiteral("TrustedCAFile=") + server->caFile()});
    int dialogs = 0;
    bool ok = false;
    auto w = startMain(
        [&](TfrmLogin& dlg) {
            // Only the first dialog logs in. The re-login dialog is rejected, which abandons the
            // session.
            if (++dialogs == 1)
                fillAndLogin(dlg, server->httpsHost(), "admin", "admin", false);
            else
                dlg.reject();
        },
        &ok);
    ASSERT_TRUE(ok);
    w->show();
    QTest::qWait(2200);
    // Here a click on the Refresh button, not a direct timer call, runs into the time-out.
    QTest::mouseClick(w->findChild<QPushButton*>("btnRefresh"), Qt::LeftButton);
    EXPECT_EQ(dialogs, 2);
    EXPECT_TRUE(w->ended());
    EXPECT_FALSE(w->isVisible());
}

} // namespace
