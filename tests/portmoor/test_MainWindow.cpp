// The computer list against the reference server: rows, sorting, power
// commands, the status refresh, and what each link opens in each mode.
#include "FailingProgram.h"
#include "PortFixture.h"

#include "common/ZTListView.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "portmoor/PortContext.h"
#include "portmoor/PortUnit.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <functional>
#include <QTest>
#include <QTimer>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// Scrolls the row into view first, because a clicked point is only useful inside the viewport. It
// then clicks the centre of the cell. The ASSERT leaves only this helper, so the calling test
// carries on after a missing row.
void ClickCell(TZTListView* list, int row, int column)
{
    QTreeWidgetItem* item = list->topLevelItem(row);
    ASSERT_TRUE(item);
    list->scrollToItem(item);
    const QRect r = list->visualRect(list->indexFromItemPublic(item, column));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
}

// Returns the text of the file named by the first argument of the most recent recorded start. It
// returns empty when nothing was started or no argument was given, and readAll on a file that
// failed to open gives empty as well.
QString RdpFileText(const platform::RecordingLauncher& l)
{
    if (l.starts.isEmpty() || l.starts.last().args.isEmpty())
        return {};
    QFile f(l.starts.last().args.first());
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

class PortMainWindow : public PortTest {
protected:
    // Starts a direct-mode server with the given computers, trusts its CA, logs in as admin and
    // shows the window. The result is null when the login failed, so callers ASSERT on it.
    std::unique_ptr<TfrmMain> directMain(const QList<BoxComputerSpec>& computers = ThreeComputers())
    {
        startServer(BoxDataSet(false, computers, {}));
        writeIni({QStringLiteral("TrustedCAFile=") + server->caFile()});
        auto w = loggedIn(server->httpsHost(), false);
        if (w)
            w->show();
        return w;
    }
    // Returns the computer_id of every logged request for the method, in the order the server
    // received them.
    QStringList methodOrder(const QString& method) const
    {
        QStringList ids;
        for (const auto& r : server->requestLog(method))
            ids << r.field(QStringLiteral("computer_id"));
        return ids;
    }
};

TEST_F(PortMainWindow, RowsShowNameAddressPowerAndLinksSortedByName)
{
    auto w = directMain();
    ASSERT_TRUE(w);
    EXPECT_EQ(columnTexts(*w, pcols::Name), QStringList({"lab-pc", "office-pc", "server-01"}));
    // lab-pc has no address, so its cell shows the not-set text.
    EXPECT_EQ(columnTexts(*w, pcols::Ip), QStringList({"未设置", "192.168.10.21", "192.168.10.30"}));
    // 2 is "on" too; 0 is "unknown", never "off".
    EXPECT_EQ(columnTexts(*w, pcols::Power), QStringList({"未知", "开", "开"}));
    EXPECT_EQ(columnTexts(*w, pcols::Rdp), QStringList(3, "windows 虚拟桌面"));
    EXPECT_EQ(columnTexts(*w, pcols::Sync), QStringList(3, "同步虚拟桌面"));
    EXPECT_EQ(columnTexts(*w, pcols::Ports), QStringList(3, "端口列表"));
    EXPECT_EQ(w->list()->sortArrowColumn(), 0);
    EXPECT_TRUE(w->list()->sortArrowUp());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Zantro云端口（低速） v") + QStringLiteral("1.0.0.1"));

    // Two clicks on the name header: descending, then ascending.
    QHeaderView* header = w->list()->header();
    // Clicks 5 pixels into the section, at the vertical middle of the header.
    const auto clickHeader = [&](int col) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(col) + 5, header->height() / 2));
    };
    clickHeader(0);
    EXPECT_EQ(columnTexts(*w, 0), QStringList({"server-01", "office-pc", "lab-pc"}));
    clickHeader(0);
    EXPECT_EQ(columnTexts(*w, 0), QStringList({"lab-pc", "office-pc", "server-01"}));
    // Another column keeps the direction flag.
    clickHeader(pcols::Ip);
    // After two clicks the flag is ascending again. Plain text order puts the CJK not-set text
    // after both digit strings.
    EXPECT_EQ(columnTexts(*w, pcols::Ip), QStringList({"192.168.10.21", "192.168.10.30", "未设置"}));
    w->close();
}

TEST_F(PortMainWindow, HostileComputerElementsAreShownOrSkippedNeverCrash)
{
    // Elements the server may send: wrong types, huge numbers, missing members.
    QList<BoxComputerSpec> odd = {{1, QString(3000, QLatin1Char('n')), QString(), 0, 0, 0, {}},
                                  {2147483647, "max-id", "10.0.0.1", 65535, 65535, -1, {}}};
    auto w = directMain(odd);
    ASSERT_TRUE(w);
    // Both elements become rows; neither is dropped.
    ASSERT_EQ(w->list()->topLevelItemCount(), 2);
    EXPECT_EQ(w->ComputerOf(w->list()->topLevelItem(rowNamed(*w, "max-id")))->id, 2147483647);
    EXPECT_EQ(w->list()->topLevelItem(rowNamed(*w, "max-id"))->text(pcols::Power), QStringLiteral("开"));
    w->close();
}

TEST_F(PortMainWindow, PowerButtonsNeedATickedRowAndAskFirst)
{
    auto w = directMain();
    ASSERT_TRUE(w);
    // With nothing ticked, each button shows the same information hint, and no power request
    // reaches the server.
    for (const char* name : {"btnPowerOn", "btnPowerOff", "btnHardPowerOff", "btnReset"}) {
        prompter.clear();
        QTest::mouseClick(w->findChild<QPushButton*>(name), Qt::LeftButton);
        EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("请先选择机器。")}) << name;
        EXPECT_EQ(prompter.last().caption, QStringLiteral("信息"));
    }
    for (const char* m : {"poweron", "poweroff", "hardpoweroff", "reset"})
        EXPECT_TRUE(server->requestLog(QString::fromLatin1(m)).isEmpty()) << m;

    // Tick all three: on goes from the last row to the first, the others in order.
    for (int i = 0; i < 3; ++i)
        w->list()->topLevelItem(i)->setCheckState(0, Qt::Checked);
    prompter.clear();
    QTest::mouseClick(w->findChild<QPushButton*>("btnPowerOn"), Qt::LeftButton);
    // The rows are sorted as ids 2, 1, 3, so the reverse order for power-on is 3, 1, 2.
    EXPECT_EQ(methodOrder("poweron"), QStringList({"3", "1", "2"}));
    ASSERT_EQ(prompter.prompts.size(), 1);
    // A single success prompt covers all three computers; there is not one per row.
    EXPECT_TRUE(prompter.last().text.startsWith(QStringLiteral("发送开机命令成功。\r\n\r\n注：")));

    prompter.clear();
    // Answering No to the confirmation question leaves that question as the only prompt, and no
    // request is sent.
    prompter.answer(platform::mrNo);
    QTest::mouseClick(w->findChild<QPushButton*>("btnPowerOff"), Qt::LeftButton);
    EXPECT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, QStringLiteral("询问"));
    EXPECT_TRUE(server->requestLog("poweroff").isEmpty());

    const struct { const char* button; const char* method; const char* done; } rows[] = {
        {"btnPowerOff", "poweroff", "发送关机命令成功。"},
        {"btnHardPowerOff", "hardpoweroff", "发送关闭电源（虚拟机）命令成功。"},
        {"btnReset", "reset", "发送断电重启（虚拟机）命令成功。"},
    };
    for (const auto& r : rows) {
        prompter.clear();
        prompter.answer(platform::mrYes);
        QTest::mouseClick(w->findChild<QPushButton*>(r.button), Qt::LeftButton);
        // After a Yes, each of these methods sends all three ticked ids in row order.
        EXPECT_EQ(methodOrder(QString::fromLatin1(r.method)), QStringList({"2", "1", "3"})) << r.method;
        EXPECT_EQ(prompter.last().text, QString::fromUtf8(r.done));
        // The button is enabled again once the commands are done.
        EXPECT_TRUE(w->findChild<QPushButton*>(r.button)->isEnabled());
    }
    w->close();
}

TEST_F(PortMainWindow, StatusRefreshUpdatesOnlyThePowerTexts)
{
    auto w = directMain();
    ASSERT_TRUE(w);
    const int lab = rowNamed(*w, "lab-pc");
    EXPECT_EQ(w->list()->topLevelItem(lab)->text(pcols::Power), QStringLiteral("未知"));
    // Another client powers lab-pc on.
    const QJsonObject login = server->portCall("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"isproxy", "0"}});
    const QString sid = login.value("data").toObject().value("sessionId").toString();
    server->portCall("poweron", {{"session_id", sid}, {"computer_id", "2"}});
    w->tmRefreshTimer();
    EXPECT_EQ(w->list()->topLevelItem(lab)->text(pcols::Power), QStringLiteral("开"));
    // The refresh makes one session check and no second get_computers call, so it updates the
    // texts without reloading the list.
    EXPECT_EQ(server->requestLog("session_is_timeout").size(), 1);
    EXPECT_EQ(server->requestLog("get_computers").size(), 1);
    w->close();
}

TEST_F(PortMainWindow, DirectDesktopsUseTheServerAddressAndTheComputersPorts)
{
    // The echo servers give real listening ports for office-pc's RDP and sync desktops.
    EchoServer rdp;
    EchoServer vnc;
    QList<BoxComputerSpec> cs = ThreeComputers();
    cs[0].rdpport = rdp.port();
    cs[0].vncport = vnc.port();
    cs[2].rdpport = FindFreeLocalPort();   // nothing listens there
    auto w = directMain(cs);
    ASSERT_TRUE(w);
    const int office = rowNamed(*w, "office-pc");

    ClickCell(w->list(), office, pcols::Rdp);
    // If nothing started, the failure message shows the prompts that were raised instead.
    ASSERT_EQ(launcher.starts.size(), 1) << prompter.texts().join(" | ").toStdString();
    EXPECT_EQ(launcher.starts[0].program, QStringLiteral("xfreerdp"));
    const QString rdpText = RdpFileText(launcher);
    EXPECT_TRUE(rdpText.contains(QStringLiteral("127.0.0.1:%1").arg(rdp.port()))) << rdpText.toStdString();
    // The template placeholder must be replaced by the real target.
    EXPECT_FALSE(rdpText.contains(QStringLiteral("$HOST")));
    // The RDP file is written to the temp folder, and its path is the client's first argument.
    EXPECT_EQ(launcher.starts[0].args.value(0), platform::tempDir() + QStringLiteral("zantro.rdp"));

    ClickCell(w->list(), office, pcols::Sync);
    ASSERT_EQ(launcher.starts.size(), 2);
    EXPECT_EQ(launcher.starts[1].program, platform::siblingProgram(QStringLiteral("syncview.exe")));
    EXPECT_EQ(launcher.starts[1].args, QStringList{QStringLiteral("127.0.0.1:%1").arg(vnc.port())});

    // Not set up: a hint, nothing opens.
    prompter.clear();
    ClickCell(w->list(), rowNamed(*w, "lab-pc"), pcols::Rdp);
    ClickCell(w->list(), rowNamed(*w, "lab-pc"), pcols::Sync);
    // The two hints differ only in their final full stop, ASCII in the first and CJK in the
    // second, and both are matched exactly.
    EXPECT_EQ(prompter.texts(), QStringList({QStringLiteral("你还没有为这台机器配置 IP 地址."),
                                             QStringLiteral("你还没有为这台机器配置 IP 地址。")}));
    // Nothing answers: the connection message, nothing opens.
    prompter.clear();
    ClickCell(w->list(), rowNamed(*w, "server-01"), pcols::Rdp);
    // The port is tried before any program is launched. When nothing answers, the message names
    // the address and port, and the start count stays at 2.
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("远程 Windows 虚拟桌面连接失败: 127.0.0.1:%1").arg(cs[2].rdpport)});
    EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
    EXPECT_EQ(launcher.starts.size(), 2);
    // Columns 0 to 2 do nothing.
    for (int c = 0; c <= pcols::Power; ++c)
        ClickCell(w->list(), office, c);
    EXPECT_EQ(launcher.starts.size(), 2);
    w->close();
}

TEST_F(PortMainWindow, ClientsAndBrowserThatFailAreNamedWithTheirError)
{
    EchoServer rdp;
    EchoServer vnc;
    QList<BoxComputerSpec> cs = ThreeComputers();
    cs[0].rdpport = rdp.port();
    cs[0].vncport = vnc.port();
    auto w = directMain(cs);
    ASSERT_TRUE(w);
    // A program folder whose viewer, Remote Desktop client and browser all
    // end at once with an error; the real launcher starts them.
    QTemporaryDir bin;
    // The program folder is about to change, so the RDP templates are copied into it beforehand.
    for (const char* t : {"zantro-win7.rdp", "zantro-xp.rdp"})
        QFile::copy(platform::programDir() + QLatin1Char('/') + QLatin1String(t), bin.filePath(QLatin1String(t)));
    // Each failing program is written under the given name and prints the given error text.
    auto script = [&](const QString& name, const QByteArray& say) {
        const QString path = bin.filePath(name);
        EXPECT_TRUE(WriteFailingProgram(path, say));
        return path;
    };
    script(QStringLiteral("syncview"), "viewer broke");
    // The environment variables point the RDP client and the URL opener at the failing scripts.
    qputenv("ZANTRO_RDP_CLIENT", script(QStringLiteral("rdp-client"), "rdp broke").toLocal8Bit());
    qputenv("ZANTRO_URL_OPENER", script(QStringLiteral("opener"), "no browser here").toLocal8Bit());
    platform::setProgramDir(bin.path());
    platform::Launcher::install(nullptr);
    const struct {
        std::function<void()> act;
        QString program;
        QString error;
    } cases[] = {
        {[&] { ClickCell(w->list(), rowNamed(*w, "office-pc"), pcols::Rdp); }, "rdp-client", "rdp broke"},
        {[&] { ClickCell(w->list(), rowNamed(*w, "office-pc"), pcols::Sync); }, "syncview", "viewer broke"},
        {[&] { w->findChild<QPushButton*>("btnWeb")->click(); }, "opener", "no browser here"},
    };
    for (const auto& c : cases) {
        prompter.clear();
        c.act();
        // Each action must raise exactly one error prompt, which names the program and repeats its
        // error output.
        ASSERT_EQ(prompter.prompts.size(), 1) << c.program.toStdString();
        EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Error);
        EXPECT_TRUE(prompter.last().text.contains(c.program)) << prompter.last().text.toStdString();
        EXPECT_TRUE(prompter.last().text.contains(c.error)) << prompter.last().text.toStdString();
    }
    // The recording launcher, the program folder and the environment are put back so later tests
    // are unaffected.
    platform::Launcher::install(&launcher);
    platform::setProgramDir(QString());
    qunsetenv("ZANTRO_RDP_CLIENT");
    qunsetenv("ZANTRO_URL_OPENER");
    w->close();
}

TEST_F(PortMainWindow, RemoteDesktopFileIsRestrictedUnlessFileTransferIsOn)
{
    EchoServer rdp;
    QList<BoxComputerSpec> cs = ThreeComputers();
    cs[0].rdpport = rdp.port();   // id 1: filetransfer "1"
    cs[2].rdpport = rdp.port();   // id 3: filetransfer "0"
    auto w = directMain(cs);
    ASSERT_TRUE(w);
    ClickCell(w->list(), rowNamed(*w, "office-pc"), pcols::Rdp);
    const QString open = RdpFileText(launcher);
    ClickCell(w->list(), rowNamed(*w, "server-01"), pcols::Rdp);
    const QString restricted = RdpFileText(launcher);
    // The shipped templates redirect the clipboard; a file without it is a fault.
    ASSERT_TRUE(open.contains(QStringLiteral("redirectclipboard:i:1"))) << open.toStdString();
    // The restricted file must turn clipboard redirection off and must not share all drives.
    EXPECT_FALSE(restricted.contains(QStringLiteral("redirectclipboard:i:1")));
    EXPECT_TRUE(restricted.contains(QStringLiteral("redirectclipboard:i:0")));
    EXPECT_FALSE(restricted.contains(QStringLiteral("drivestoredirect:s:*")));
    // querycomputerFT is asked once for each desktop click.
    EXPECT_EQ(server->requestLog("querycomputerFT").size(), 2);
    w->close();
}

TEST_F(PortMainWindow, PortForwardDesktopsUseThePublishedPorts)
{
    EchoServer rdp;
    EchoServer vnc;
    QList<BoxComputerSpec> cs = ThreeComputers();
    // 443 with 0 lets the login reach the reference server. 13389 and 15900 are published to the
    // echo servers.
    startServer(BoxDataSet(true, cs, {{"443", 0}, {"13389", rdp.port()}, {"15900", vnc.port()}}));
    writeIni(cloudSettings());
    auto w = loggedIn(QStringLiteral("ZT0001"), true);
    ASSERT_TRUE(w);
    w->show();
    const int office = rowNamed(*w, "office-pc");
    ClickCell(w->list(), office, pcols::Rdp);
    ASSERT_EQ(launcher.starts.size(), 1) << prompter.texts().join(" | ").toStdString();
    EXPECT_TRUE(RdpFileText(launcher).contains(QStringLiteral("127.0.0.1:%1").arg(rdp.port())));
    ClickCell(w->list(), office, pcols::Sync);
    ASSERT_EQ(launcher.starts.size(), 2);
    EXPECT_EQ(launcher.starts[1].args, QStringList{QStringLiteral("127.0.0.1:%1").arg(vnc.port())});
    // get_ports is asked once for each desktop click.
    EXPECT_EQ(server->requestLog("get_ports").size(), 2);

    // No 3389 in the computer's port list: no Remote Desktop, whatever its rdpport.
    prompter.clear();
    ClickCell(w->list(), rowNamed(*w, "server-01"), pcols::Rdp);
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("你还没有为这台机器配置远程桌面端口: 3389.")});
    ClickCell(w->list(), rowNamed(*w, "server-01"), pcols::Sync);
    EXPECT_EQ(prompter.last().text, QStringLiteral("你还没有为这台机器配置远程同步桌面端口: 5900."));
    EXPECT_EQ(launcher.starts.size(), 2);
    w->close();
}

TEST_F(PortMainWindow, TunnelDesktopsUseTheTunnelsLocalPort)
{
    SshServer ssh;
    ASSERT_TRUE(ssh.running()) << ssh.error.toStdString();
    EchoServer rdp;
    QList<BoxComputerSpec> cs = ThreeComputers();
    // The port list of office-pc maps 3389 to the echo server's port.
    cs[0].ports = {{"3389", QString::number(rdp.port())}};
    startServer(BoxDataSet(false, cs, {}));
    writeIni(cloudSettings(&ssh));
    auto w = loggedIn(QStringLiteral("ZT0001"), true);
    ASSERT_TRUE(w);
    w->show();
    ClickCell(w->list(), rowNamed(*w, "office-pc"), pcols::Rdp);
    ASSERT_EQ(launcher.starts.size(), 1) << prompter.texts().join(" | ").toStdString();
    const QString text = RdpFileText(launcher);
    // The local port is read from the target written in the RDP file.
    const QRegularExpression target(QStringLiteral("127\\.0\\.0\\.1:(\\d+)"));
    const auto m = target.match(text);
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    const int local = m.captured(1).toInt();
    EXPECT_NE(local, rdp.port());
    // The local port differs from the echo port, and data still comes back through it, so the
    // tunnel forwards the traffic.
    EXPECT_EQ(EchoThrough(local, "through the tunnel"), QByteArray("through the tunnel"));
    EXPECT_EQ(w->context().tunnels().Running(), 2);   // the login's and this one
    w->close();
    EXPECT_EQ(w->context().tunnels().Running(), 0);
}

TEST_F(PortMainWindow, PortListOpensAndCopiesTheForwardedPort)
{
    auto w = directMain();
    ASSERT_TRUE(w);
    // No ports: a hint.
    ClickCell(w->list(), rowNamed(*w, "lab-pc"), pcols::Ports);
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("你还没有为这台机器配置端口.")});

    // office-pc: three rows; the dialog is answered while it is shown.
    QStringList rows;
    QString title;
    // The handler is registered before the click that opens the port form, and it runs while the
    // form is shown.
    testsupport::WhenShown<TfrmPort>([&](TfrmPort& frm) {
        title = frm.windowTitle();
        TZTListView* list = frm.list();
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            // Rows in the port list carry no checkbox.
            EXPECT_FALSE(list->topLevelItem(i)->flags() & Qt::ItemIsUserCheckable);
            rows << list->topLevelItem(i)->text(0) + "|" + list->topLevelItem(i)->text(1) + "|" + list->topLevelItem(i)->text(2);
        }
        // "80" -> http; copy gives host:port.
        ClickCell(list, 2, 2);
        // The popup that the click opens is hidden, and its actions are triggered directly.
        frm.findChild<QMenu*>("pmPort")->hide();
        frm.findChild<QAction*>("miOpen")->trigger();
        frm.findChild<QAction*>("miCopy")->trigger();
        frm.findChild<QPushButton*>("btnClose")->click();
    });
    prompter.clear();
    ClickCell(w->list(), rowNamed(*w, "office-pc"), pcols::Ports);
    EXPECT_EQ(title, QStringLiteral("office-pc 端口列表"));
    // Each row reads as port, then forwarded port, then the access text.
    EXPECT_EQ(rows, QStringList({"3389|13389|访问端口", "5900|15900|访问端口", "80|10080|访问端口"}));
    ASSERT_EQ(launcher.urls.size(), 1);
    EXPECT_EQ(launcher.urls[0].toString(), QStringLiteral("http://127.0.0.1:10080"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("127.0.0.1:10080"));
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("127.0.0.1:10080 已拷贝到剪贴板。")});

    // "443" alone means https.
    testsupport::WhenShown<TfrmPort>([&](TfrmPort& frm) {
        // Row 0 of server-01 is its only port, 443, so the URL opens with https.
        ClickCell(frm.list(), 0, 2);
        frm.findChild<QMenu*>("pmPort")->hide();
        frm.findChild<QAction*>("miOpen")->trigger();
        frm.findChild<QPushButton*>("btnClose")->click();
    });
    ClickCell(w->list(), rowNamed(*w, "server-01"), pcols::Ports);
    ASSERT_EQ(launcher.urls.size(), 2);
    EXPECT_EQ(launcher.urls[1].toString(), QStringLiteral("https://127.0.0.1:10443"));
    w->close();
}

TEST_F(PortMainWindow, DevicePageAndColumnWidths)
{
    auto w = directMain();
    ASSERT_TRUE(w);
    QTest::mouseClick(w->findChild<QPushButton*>("btnWeb"), Qt::LeftButton);
    ASSERT_EQ(launcher.urls.size(), 1);
    // The device page is the server's own host, opened over https.
    EXPECT_EQ(launcher.urls[0].toString(), QStringLiteral("https://") + server->httpsHost());
    w->list()->setColumnWidth(1, 77);
    w->SaveColumnWidths();
    // All six widths are saved, each followed by a comma, including the trailing one.
    EXPECT_EQ(iniValue("columnsWidth"), QStringLiteral("120,77,96,144,120,80,"));
    w->resize(900, 600);
    w->close();
    w.reset();
    // The window size is written when the window goes away.
    EXPECT_EQ(iniValue("FormWidth"), QStringLiteral("900"));
    EXPECT_EQ(iniValue("FormHeight"), QStringLiteral("600"));

    // A piece that is no number, negative or absurdly wide sets 100;
    // missing pieces leave the design widths.
    platform::IniFile(appDir() + QStringLiteral("/zantro.ini"))
        .writeString(QStringLiteral("system"), QStringLiteral("columnsWidth"), QStringLiteral("130,abc,90,-5,4000"));
    auto w2 = loggedIn(server->httpsHost(), false);
    ASSERT_TRUE(w2);
    // Traced through the rule: 130 is kept, "abc" gives 100, 90 is kept, -5 gives 100 and 4000
    // gives 100. There is no sixth piece, so column 5 keeps its design width of 80.
    EXPECT_EQ(w2->list()->columnWidth(0), 130);
    EXPECT_EQ(w2->list()->columnWidth(1), 100);
    EXPECT_EQ(w2->list()->columnWidth(2), 90);
    EXPECT_EQ(w2->list()->columnWidth(3), 100);
    EXPECT_EQ(w2->list()->columnWidth(4), 100);
    EXPECT_EQ(w2->list()->columnWidth(5), 80);
    // The width of 900 saved earlier is restored at the next login.
    EXPECT_EQ(w2->width(), 900);
    // Never smaller than the design size.
    w2->resize(300, 200);
    EXPECT_GE(w2->width(), TfrmMain::MinWidth);
    EXPECT_GE(w2->height(), TfrmMain::MinHeight);
    w2->close();
}

} // namespace
