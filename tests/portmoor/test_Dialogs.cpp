// The port client's dialogs without a server: discovery against a loopback
// responder, the port check window, the tunnel starter without a tunnel
// program, the login dialog's checks and saved logins, the saved-server list.
#include "PortFixture.h"

#include "common/PasswordUnit.h"
#include "platform/Paths.h"
#include "platform/Sockets.h"
#include "portmoor/BoxUnit.h"
#include "portmoor/CheckPortUnit.h"
#include "portmoor/HostUnit.h"
#include "portmoor/PortContext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "GTestQtWait.h"

namespace {

// ---------------------------------------------------------------- discovery

class PortDiscovery : public PortTest {
protected:
    // Answers every request with the queued replies (one reply per request
    // datagram, each from its own source socket if asked).
    QUdpSocket responder;
    // Every datagram the responder received, in arrival order; the tests count these to show that
    // the box sends one discovery request and never repeats it.
    QList<QByteArray> requests;
    // All of these go back to the sender of each request, so they must be set before the TfrmBox
    // is built: its constructor already sends the request, even when the box is never shown.
    QList<QByteArray> replies;

    // This runs after the PortTest constructor, so the prompter and the temporary folders already
    // exist; binding to port 0 lets the system choose a free loopback port, which the tests read
    // back with localPort().
    void SetUp() override
    {
        ASSERT_TRUE(responder.bind(QHostAddress::LocalHost, 0));
        // The loop drains every pending datagram because one readyRead can cover several; replies
        // go to the request's source address and port, which is the box's own socket.
        QObject::connect(&responder, &QUdpSocket::readyRead, [this] {
            while (responder.hasPendingDatagrams()) {
                const QNetworkDatagram d = responder.receiveDatagram();
                requests << d.data();
                for (const QByteArray& r : replies)
                    responder.writeDatagram(r, d.senderAddress(), d.senderPort());
            }
        });
    }
};

TEST_F(PortDiscovery, ListsEachAnsweringBoxOnceAndChoosesAsResolved)
{
    // Four replies to one request: a tagged address with a line break, a tagged word, an untagged
    // text and a tag cut off after 10 bytes. The checks below expect one row keyed by the sender,
    // showing the first ID without its line break.
    replies = {QByteArray("<boxid>10.9.9.9</boxid>\r\n"), QByteArray("<boxid>second</boxid>"),
               QByteArray("no tags at all"), QByteArray("<boxid>cut", 10)};
    TfrmBox box(QStringLiteral("127.0.0.1"), responder.localPort());
    EXPECT_EQ(box.windowTitle(), QStringLiteral("正在搜索当前网络可用服务器，请稍候 ..."));
    QTreeWidget* list = box.findChild<QTreeWidget*>("lvBoxs");
    ASSERT_TRUE(list);
    // This waits for the first row; the fixed 200 ms wait after it gives the later replies time to
    // arrive, so the count of 1 at the second check shows they were not added.
    QTRY_COMPARE(list->topLevelItemCount(), 1);
    QTest::qWait(200);
    ASSERT_EQ(requests.size(), 1);
    // The bytes must match exactly, so a trailing newline or NUL in the request would fail here.
    EXPECT_EQ(requests[0], QByteArray("<discoverybox/>"));   // 15 bytes, no terminator
    EXPECT_EQ(list->topLevelItemCount(), 1);                  // same sender: no second row
    EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("10.9.9.9"));
    // The title switches from the searching text to the list caption once an answer is listed.
    EXPECT_EQ(box.windowTitle(), QStringLiteral("服务器列表"));

    // Nothing selected: a hint, the dialog stays.
    QTest::mouseClick(box.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    // ScriptedPrompter records each message instead of showing it, so exactly one hint was raised
    // and nothing blocked the click.
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().text, QStringLiteral("请选择服务器"));
    EXPECT_EQ(prompter.last().caption, QStringLiteral("提示"));

    // The device ID resolves to another address than the row's: the row's address is chosen.
    list->topLevelItem(0)->setSelected(true);
    QTest::mouseClick(box.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    // 1 is QDialog::Accepted; the chosen host is the sender's address, not the announced ID
    // 10.9.9.9.
    EXPECT_EQ(box.result(), 1);
    EXPECT_EQ(box.selectedHost, QStringLiteral("127.0.0.1"));
}

TEST_F(PortDiscovery, ASearchThatHearsNothingGivesUpWithAMessage)
{
    replies = {};   // the responder hears the request and stays silent
    // The static is read when the box is built, so it is set for the constructor only and restored
    // right away, leaving the value that later tests see unchanged.
    const int saved = TfrmBox::SearchTimeoutMs;
    TfrmBox::SearchTimeoutMs = 400;
    TfrmBox box(QStringLiteral("127.0.0.1"), responder.localPort());
    TfrmBox::SearchTimeoutMs = saved;
    QElapsedTimer t;
    t.start();
    // exec runs the modal loop until the search gives up; the dialog ends with 2, which is neither
    // QDialog code, since Rejected is 0 and Accepted is 1.
    EXPECT_EQ(box.exec(), 2);
    // At least 300 ms for a 400 ms search leaves room for timer slack; under 5000 ms catches a
    // search that never gives up.
    EXPECT_GE(t.elapsed(), 300);
    EXPECT_LT(t.elapsed(), 5000);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, QStringLiteral("提示"));
    EXPECT_TRUE(prompter.last().text.contains(QStringLiteral("没有找到可用服务器"))) << prompter.last().text.toStdString();
    // Even across the whole wait only one request went out, so silence does not make the box ask
    // again.
    EXPECT_EQ(requests.size(), 1);
}

TEST_F(PortDiscovery, AnAnswerKeepsTheListOpenPastTheSearchTime)
{
    // One answer arrives well before the 300 ms search time; after waiting twice that time the box
    // is still open and no give-up message was raised.
    replies = {QByteArray("<boxid>10.9.9.9</boxid>")};
    const int saved = TfrmBox::SearchTimeoutMs;
    TfrmBox::SearchTimeoutMs = 300;
    TfrmBox box(QStringLiteral("127.0.0.1"), responder.localPort());
    TfrmBox::SearchTimeoutMs = saved;
    box.show();
    QTRY_COMPARE(box.list()->topLevelItemCount(), 1);
    QTest::qWait(600);
    EXPECT_TRUE(box.isVisible());
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

TEST_F(PortDiscovery, DeviceIdThatResolvesToTheSenderIsChosen)
{
    // Here the announced ID is the sender's own address, so the row and the ID agree on 127.0.0.1.
    replies = {QByteArray("<boxid>127.0.0.1</boxid>")};
    TfrmBox box(QStringLiteral("127.0.0.1"), responder.localPort());
    QTreeWidget* list = box.findChild<QTreeWidget*>("lvBoxs");
    QTRY_COMPARE(list->topLevelItemCount(), 1);
    list->topLevelItem(0)->setSelected(true);
    QTest::mouseClick(box.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    EXPECT_EQ(box.selectedHost, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(box.result(), 1);
}

TEST_F(PortDiscovery, LoginDialogTakesTheChosenHostFromTheSettingsTarget)
{
    replies = {QByteArray("<boxid>10.9.9.8</boxid>")};
    // DiscoveryTarget points the login dialog's discovery at the responder's host and port.
    writeIni({QStringLiteral("DiscoveryTarget=127.0.0.1:%1").arg(responder.localPort())});
    TPortContext ctx(appDir());
    TfrmLogin dlg(ctx);
    auto* disc = dlg.findChild<QToolButton*>("btnDiscovery");
    ASSERT_TRUE(disc);
    // The discovery dialog is modal: answer it once it lists the box.
    testsupport::WhenShown<TfrmBox>([](TfrmBox& box) {
        auto* list = box.findChild<QTreeWidget*>("lvBoxs");
        QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 1, 5000);
        list->topLevelItem(0)->setSelected(true);
        QTest::mouseClick(box.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    });
    disc->click();
    // The combo gets the row's sender address, not the announced ID 10.9.9.8.
    EXPECT_EQ(dlg.findChild<QComboBox*>("cbHost")->currentText(), QStringLiteral("127.0.0.1"));
    ASSERT_EQ(requests.size(), 1);
}

// ---------------------------------------------------------------- port check

TEST(PortCheckWindow, ClosesAsSoonAsTheConnectionIsMade)
{
    // Nothing accepts on this listener; the kernel completes the handshake anyway, so the check's
    // connect succeeds.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QStringList captions;
    TfrmCheckPort frm;
    frm.host = QStringLiteral("127.0.0.1");
    frm.port = QString::number(listener.serverPort());
    frm.exec();
    EXPECT_TRUE(frm.portIsOK);
    // The title still shows the starting count 5, so the connection was made before the first
    // countdown tick.
    EXPECT_EQ(frm.windowTitle(), QStringLiteral("端口较验 (5)"));   // done before the first tick
    EXPECT_EQ(frm.findChild<QLabel*>("lblHostPort")->text(), frm.host + QLatin1Char(':') + frm.port);
}

TEST(PortCheckWindow, RefusedOrNonNumericPortFails)
{
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const QString port = QString::number(closed.serverPort());
    closed.close();
    // A port closed just before the check (refused), a service name, zero and an empty text must
    // each make CheckPort return false.
    for (const QString& p : {port, QStringLiteral("http"), QStringLiteral("0"), QString()})
        EXPECT_FALSE(CheckPort(QStringLiteral("127.0.0.1"), p)) << p.toStdString();
}

TEST(PortCheckWindow, CountsDownWhileWaitingAndTheUserMayCloseIt)
{
    // A listener whose accept queue is full: further connection attempts hang.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The raw socket API is used so that listen can be called with a backlog of 0; binding port 0
    // on loopback lets the kernel pick a port, which getsockname reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // With backlog 0 the kernel still queues a few connections; the four fillers below take those
    // places, so later connection attempts get no answer and hang.
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    QList<QTcpSocket*> fillers;
    // Each filler waits at most 300 ms and is never accepted; all stay open until the end, which
    // keeps the queue full during the check.
    for (int i = 0; i < 4; ++i) {
        auto* s = new QTcpSocket;
        s->connectToHost(QHostAddress::LocalHost, quint16(port));
        s->waitForConnected(300);
        fillers << s;
    }
    // A probe that still connects within 500 ms means the queue did not fill on this kernel; the
    // fillers and the socket are released before GTEST_SKIP returns from the test.
    if (platform::tcpCanConnect(QStringLiteral("127.0.0.1"), quint16(port), 500)) {
        qDeleteAll(fillers);
        ::close(fd);
        GTEST_SKIP() << "this kernel accepts beyond the backlog";
    }

    TfrmCheckPort frm;
    frm.host = QStringLiteral("127.0.0.1");
    frm.port = QString::number(port);
    QStringList captions;
    // Polling every 20 ms records each distinct title and rejects the dialog once it shows (3).
    // The expected list 5, 4, 3 shows a countdown by one per tick that stops when the dialog is
    // closed.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (captions.isEmpty() || captions.last() != frm.windowTitle())
            captions << frm.windowTitle();
        if (frm.windowTitle() == QStringLiteral("端口较验 (3)"))
            frm.reject();   // the user closes the window
    });
    watch.start(20);
    frm.exec();
    EXPECT_FALSE(frm.portIsOK);
    EXPECT_EQ(captions, QStringList({QStringLiteral("端口较验 (5)"), QStringLiteral("端口较验 (4)"),
                                     QStringLiteral("端口较验 (3)")}));
    // The fillers and the listener are released only after exec returns, so the connect stays
    // pending for the whole countdown; the last wait lets a late worker result arrive while the
    // test is still alive.
    qDeleteAll(fillers);
    ::close(fd);
    // The worker's late result must not touch the closed window.
    QTest::qWait(100);
}

// ---------------------------------------------------------------- tunnel starter

TEST_F(PortTest, TunnelWithoutTheTunnelProgramSaysSoAndGivesZero)
{
    // An empty folder as program folder, so the tunnel program cannot be found.
    QTemporaryDir emptyBin;
    platform::setProgramDir(emptyBin.path());
    // One timeout count and a host key shaped like an OpenSSH SHA256 fingerprint (43 base64
    // characters), so the settings hold a pinned key when the tunnel is started.
    writeIni({QStringLiteral("SSHTimeoutCounter=1"), QStringLiteral("SSHHostKey=SHA256:") + QString(43, QLatin1Char('A'))});
    {
        TPortContext ctx(appDir());
        // StartTunnel reports failure as 0, counts no running tunnel and keeps a lastError that
        // names the missing program.
        EXPECT_EQ(ctx.tunnels().StartTunnel(QStringLiteral("127.0.0.1"), QStringLiteral("443"), QStringLiteral("127.0.0.1")), 0);
        EXPECT_EQ(ctx.tunnels().Running(), 0);
        EXPECT_TRUE(ctx.tunnels().lastError.contains(QStringLiteral("找不到隧道程序 ductlink")));
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
        EXPECT_TRUE(prompter.last().text.contains(QStringLiteral("找不到隧道程序 ductlink")));
        // Quiet for the call layer's own attempts: the status line tells of those.
        prompter.clear();
        // The added false argument suppresses the error message; the result is still 0.
        EXPECT_EQ(ctx.tunnels().StartTunnel(QStringLiteral("127.0.0.1"), QStringLiteral("443"), QStringLiteral("127.0.0.1"), false), 0);
        EXPECT_TRUE(prompter.prompts.isEmpty());
    }
    platform::setProgramDir(QString());
}

TEST_F(PortTest, TunnelTargetsThatCouldInjectArgumentsStartNothing)
{
    QTemporaryDir bin;
    // A "ductlink" that records that it ran.
    const QString marker = bin.filePath(QStringLiteral("ran"));
    // A shell script named like the tunnel program that only touches the marker file, so any start
    // of it leaves a trace.
    QFile script(bin.filePath(QStringLiteral("ductlink")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(("#!/bin/sh\ntouch '" + marker + "'\n").toUtf8());
    script.close();
    // The owner needs execute permission, or a start would fail before the script runs and the
    // marker check would prove nothing.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    platform::setProgramDir(bin.path());
    writeIni({QStringLiteral("SSHTimeoutCounter=1"), QStringLiteral("SSHHostKey=SHA256:") + QString(43, QLatin1Char('A'))});
    {
        TPortContext ctx(appDir());
        // Each case puts option-like text, an embedded space or argument, port 0 or a shell
        // metacharacter into one of host, port or server; every call must return 0.
        const struct { const char* host; const char* port; const char* server; } cases[] = {
            {"-oProxyCommand=touch x", "443", "127.0.0.1"}, {"127.0.0.1", "443", "-F/etc/x"},
            {"127.0.0.1", "443 -R 1:x:2", "127.0.0.1"},    {"a b", "443", "127.0.0.1"},
            {"127.0.0.1", "0", "127.0.0.1"},                {"127.0.0.1", "443", "x;id"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(ctx.tunnels().StartTunnel(QString::fromUtf8(c.host), QString::fromUtf8(c.port),
                                                QString::fromUtf8(c.server)),
                      0)
                << c.host << " " << c.port << " " << c.server;
    }
    platform::setProgramDir(QString());
    // The marker is checked after the context is gone: no case ran the script at all.
    EXPECT_FALSE(QFile::exists(marker));
}

// ---------------------------------------------------------------- login dialog

TEST_F(PortTest, EmptyFieldsAreReportedInOrderAndTakeTheFocus)
{
    TPortContext ctx(appDir());
    TfrmLogin dlg(ctx);
    dlg.show();
    auto* host = dlg.findChild<QComboBox*>("cbHost");
    auto* user = dlg.findChild<QLineEdit*>("edtUser");
    auto* pass = dlg.findChild<QLineEdit*>("edtPasswd");
    auto* ok = dlg.findChild<QPushButton*>("btnOK");
    // Whitespace-only counts as empty. Each case fills the earlier fields, so only one check
    // fails; the order of the cases follows the order of the checks (server, user, password).
    const struct { QString host, user, pass; const char* message; QWidget* focus; } cases[] = {
        {"  ", "admin", "x", "服务器不能为空！", host},
        {"srv", " ", "x", "用户名不能为空！", user},
        {"srv", "admin", "  ", "密码不能为空！", pass},
    };
    for (const auto& c : cases) {
        prompter.clear();
        host->setEditText(c.host);
        user->setText(c.user);
        pass->setText(c.pass);
        QTest::mouseClick(ok, Qt::LeftButton);
        ASSERT_EQ(prompter.prompts.size(), 1) << c.message;
        EXPECT_EQ(prompter.last().text, QString::fromUtf8(c.message));
        EXPECT_EQ(prompter.last().caption, QStringLiteral("提示"));
        EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Information);
        // The focus may sit on a child of the expected widget, such as the combo's line edit.
        EXPECT_TRUE(dlg.focusWidget() == c.focus || c.focus->isAncestorOf(dlg.focusWidget())) << c.message;
        // After a failed check the button is enabled again with its normal label and the dialog
        // stays open.
        EXPECT_TRUE(ok->isEnabled());
        EXPECT_EQ(ok->text(), QStringLiteral("登  录"));
        EXPECT_TRUE(dlg.isVisible());
    }
}

TEST_F(PortTest, SavedLoginsFillTheFieldsAndBadEntriesLeaveThemEmpty)
{
    writeIni({QStringLiteral("lastHost=good.example")});
    // Lines are name=user:scrambled password. The good entry's password holds both = and :, and it
    // still comes back whole, so each line is split at its first = and then its first :. The other
    // lines are malformed in different ways.
    writeHosts({QStringLiteral("no equals sign at all"), QStringLiteral("good.example=user1:") + ScramblePassword("s3cr=t:x"),
                QStringLiteral("bad.example=admin:12"), QStringLiteral("nouser.example=plainvalue"),
                QStringLiteral("hdr.example=admin:abcabcabc"), QStringLiteral("=:"), QStringLiteral("")});
    TPortContext ctx(appDir());
    // LoadHosts still succeeds when some lines are broken; those lines only fail when they are
    // picked.
    ASSERT_TRUE(ctx.LoadHosts());
    TfrmLogin dlg(ctx);
    auto* host = dlg.findChild<QComboBox*>("cbHost");
    auto* user = dlg.findChild<QLineEdit*>("edtUser");
    auto* pass = dlg.findChild<QLineEdit*>("edtPasswd");
    EXPECT_EQ(host->currentText(), QStringLiteral("good.example"));
    EXPECT_EQ(user->text(), QStringLiteral("user1"));
    EXPECT_EQ(pass->text(), QStringLiteral("s3cr=t:x"));

    const struct { const char* item; const char* user; const char* pass; } picks[] = {
        {"bad.example", "admin", ""},          // digits not in groups of three
        {"nouser.example", "admin", ""},       // no ":": fields stay
        {"hdr.example", "admin", ""},          // header is no number
        {"GOOD.EXAMPLE", "user1", "s3cr=t:x"}, // looking up ignores case
    };
    for (const auto& p : picks) {
        // MatchFixedString in findText ignores case, so GOOD.EXAMPLE finds the lower-case entry.
        const int i = host->findText(QString::fromUtf8(p.item), Qt::MatchFixedString);
        ASSERT_GE(i, 0) << p.item;
        // The password is cleared first, so an empty result shows that the pick did not fill it
        // in.
        pass->clear();
        // Emitting activated directly stands for the user choosing the item.
        emit host->activated(i);
        EXPECT_EQ(user->text(), QString::fromUtf8(p.user)) << p.item;
        EXPECT_EQ(pass->text(), QString::fromUtf8(p.pass)) << p.item;
    }
}

TEST_F(PortTest, LastHostNotInTheListLeavesTheComboEmptyAndUserAdmin)
{
    // The last host is not in the saved list: the combo keeps its one item, its edit text stays
    // empty and the user field falls back to admin.
    writeIni({QStringLiteral("lastHost=gone.example")});
    writeHosts({QStringLiteral("a.example=user1:") + ScramblePassword("x")});
    TPortContext ctx(appDir());
    ctx.LoadHosts();
    TfrmLogin dlg(ctx);
    EXPECT_EQ(dlg.findChild<QComboBox*>("cbHost")->currentText(), QString());
    EXPECT_EQ(dlg.findChild<QComboBox*>("cbHost")->count(), 1);
    EXPECT_EQ(dlg.findChild<QLineEdit*>("edtUser")->text(), QStringLiteral("admin"));
}

TEST_F(PortTest, WithoutTheSaveFlagBothBoxesStartUncheckedInDirectMode)
{
    // With the save flag off, the saved Proxy=1 is ignored: both boxes start unchecked and the
    // services are not in proxy mode.
    writeIni({QStringLiteral("bSaveLoginInfo=0"), QStringLiteral("Proxy=1")});
    TPortContext ctx(appDir());
    TfrmLogin dlg(ctx);
    dlg.show();
    EXPECT_FALSE(dlg.findChild<QCheckBox*>("cbProxy")->isChecked());
    EXPECT_FALSE(dlg.findChild<QCheckBox*>("cbSave")->isChecked());
    EXPECT_FALSE(ctx.services().IsProxy());
    EXPECT_TRUE(dlg.findChild<QToolButton*>("btnDiscovery")->isVisible());
    EXPECT_EQ(dlg.findChild<QLabel*>("lblSrv")->text(), QStringLiteral("服务器："));
}

TEST_F(PortTest, ProxyBoxSwitchesLabelDiscoveryAndTheSaveBoxIsWrittenAtOnce)
{
    // Proxy=1 with the save flag left unset: the dialog opens in proxy mode.
    writeIni({QStringLiteral("Proxy=1")});
    TPortContext ctx(appDir());
    TfrmLogin dlg(ctx);
    dlg.show();
    auto* proxy = dlg.findChild<QCheckBox*>("cbProxy");
    EXPECT_TRUE(proxy->isChecked());
    EXPECT_TRUE(ctx.services().IsProxy());
    EXPECT_FALSE(dlg.findChild<QToolButton*>("btnDiscovery")->isVisible());
    EXPECT_EQ(dlg.findChild<QLabel*>("lblSrv")->text(), QStringLiteral("设备ID："));
    // Unchecking switches the services out of proxy mode at once and brings back the discovery
    // button and the server label.
    proxy->click();
    EXPECT_FALSE(ctx.services().IsProxy());
    EXPECT_TRUE(dlg.findChild<QToolButton*>("btnDiscovery")->isVisible());
    EXPECT_EQ(dlg.findChild<QLabel*>("lblSrv")->text(), QStringLiteral("服务器："));
    // The save box starts checked; one click writes 0 to the settings file at once, before any
    // login.
    dlg.findChild<QCheckBox*>("cbSave")->click();
    EXPECT_EQ(iniValue(QStringLiteral("bSaveLoginInfo")), QStringLiteral("0"));
}

TEST_F(PortTest, HostListDeletesSelectedNamesExactlyAfterYes)
{
    // Two lines share the exact name a.example, and one differs only in case; the passwords 1 to 4
    // tell the lines apart.
    writeHosts({QStringLiteral("a.example=u:") + ScramblePassword("1"), QStringLiteral("A.example=u:") + ScramblePassword("2"),
                QStringLiteral("b.example=u:") + ScramblePassword("3"), QStringLiteral("a.example=u:") + ScramblePassword("4")});
    TPortContext ctx(appDir());
    ctx.LoadHosts();
    TfrmLogin login(ctx);
    TfrmHost frm(ctx);
    EXPECT_EQ(frm.windowTitle(), QStringLiteral("服务器/设备ID 列表"));
    auto* list = frm.findChild<QListWidget*>("lbSrv");
    auto* del = frm.findChild<QPushButton*>("btnDelete");
    ASSERT_EQ(list->count(), 4);
    EXPECT_FALSE(del->isEnabled());
    // The login dialog reloads its list only through this hook, so the combo count checked at the
    // end depends on it.
    frm.OnDeleted = [&] { login.reloadhosts(); };

    // No: nothing changes.
    list->item(0)->setSelected(true);
    EXPECT_TRUE(del->isEnabled());
    // The queued answer is returned by the next question, so this delete is refused.
    prompter.answer(platform::mrNo);
    QTest::mouseClick(del, Qt::LeftButton);
    EXPECT_EQ(readHosts().size(), 4);
    EXPECT_EQ(prompter.last().text, QStringLiteral("你真的删除吗？"));
    EXPECT_EQ(prompter.last().caption, QStringLiteral("询问"));

    // Item 0 is still selected, so items 0 and 2 are deleted together.
    list->item(2)->setSelected(true);
    prompter.answer(platform::mrYes);
    QTest::mouseClick(del, Qt::LeftButton);
    // A confirmed delete closes the list with result 1, QDialog::Accepted.
    EXPECT_EQ(frm.result(), 1);
    // The first "a.example" (exact case) and "b.example" are gone.
    const QStringList left = readHosts();
    ASSERT_EQ(left.size(), 2);
    EXPECT_TRUE(left[0].startsWith(QStringLiteral("A.example=")));
    // The second a.example line, with password 4, survives: only the selected line is removed, not
    // every line of that name, and the differently cased A.example is kept too.
    EXPECT_EQ(UnscramblePassword(left[1].mid(left[1].indexOf(QLatin1Char(':')) + 1)), QStringLiteral("4"));
    EXPECT_EQ(login.findChild<QComboBox*>("cbHost")->count(), 2);
}

} // namespace
