// Direct connect: remembered computers, typing rules, Remote Desktop to a
// typed computer, Wake-on-LAN to a loopback target.

#include "FailingProgram.h"
#include "FakeContext.h"

#include "cumulodesk/DirectConnectUnit.h"
#include "platform/Launcher.h"
#include "platform/Paths.h"
#include "platform/ScriptedPrompter.h"
#include "platform/TextFile.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>

namespace {

class DirectConnect : public ::testing::Test {
protected:
    DirectConnect() : ctx(QStringLiteral("127.0.0.1:1"))
    {
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        for (const char* t : {"zantro-win7.rdp", "zantro-xp.rdp"})
            QFile::copy(QStringLiteral(ZANTRO_SOURCE_DIR "/src/common/rdp/") + QLatin1String(t),
                        bin.path() + QLatin1Char('/') + QLatin1String(t));
        platform::setProgramDir(bin.path());
    }
    ~DirectConnect() override
    {
        platform::setProgramDir({});
        // Wake tests point ZANTRO_BROADCAST at a local socket; it is cleared so later tests do not
        // inherit it.
        qunsetenv("ZANTRO_BROADCAST");
    }

    QString hostsFile() const { return ctx.appDataDir() + QStringLiteral("/dhost.txt"); }
    void writeHosts(const QStringList& lines) { ASSERT_TRUE(platform::writeLines(hostsFile(), lines)); }
    // Shown so key clicks, visibility checks and focus behave as for a user.
    std::unique_ptr<TfrmDirectConnect> dialog()
    {
        auto d = std::make_unique<TfrmDirectConnect>(ctx);
        d->show();
        return d;
    }
    static QComboBox* host(QDialog& d) { return d.findChild<QComboBox*>(QStringLiteral("cbHost")); }
    static QLineEdit* port(QDialog& d) { return d.findChild<QLineEdit*>(QStringLiteral("edtPort")); }
    static QLineEdit* mac(QDialog& d) { return d.findChild<QLineEdit*>(QStringLiteral("edtMac")); }
    static void click(QDialog& d, const char* name)
    {
        QTest::mouseClick(d.findChild<QPushButton*>(QLatin1String(name)), Qt::LeftButton);
    }
    // Unlike the desktop fixture, the text after the 15-character "full address:s:" prefix is
    // returned untrimmed. value(0) gives an empty path when there are no arguments.
    QString rdpTarget() const
    {
        if (launcher.starts.isEmpty())
            return {};
        for (const QString& line : platform::readLines(launcher.starts.last().args.value(0)))
            if (line.startsWith(QLatin1String("full address:s:")))
                return line.mid(15);
        return {};
    }

    QTemporaryDir tmp;
    QTemporaryDir bin;
    platform::ScriptedPrompter prompter;
    platform::RecordingLauncher launcher;
    FakeContext ctx;
};

TEST_F(DirectConnect, OpensWithTheLastComputerAndTypingResetsPortAndMac)
{
    writeHosts({"pc-lab=3391#AA:BB:CC:DD:EE:FF", "10.0.0.7=3390#00:1A:2B:3C:4D:5E"});
    ctx.settings().writeString(QStringLiteral("system"), QStringLiteral("lastDirectHost"), QStringLiteral("10.0.0.7"));
    auto d = dialog();
    EXPECT_EQ(d->windowTitle(), QStringLiteral("直接连接"));
    EXPECT_EQ(host(*d)->count(), 2);
    EXPECT_EQ(host(*d)->itemText(0), QStringLiteral("pc-lab"));
    // The remembered last computer is selected and fills the port and MAC from its line.
    EXPECT_EQ(host(*d)->currentText(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(port(*d)->text(), QStringLiteral("3390"));
    EXPECT_EQ(mac(*d)->text(), QStringLiteral("00:1A:2B:3C:4D:5E"));

    // One typed character makes the text match no entry, so the port falls back to 3389 and the
    // MAC is cleared.
    QTest::keyClicks(host(*d)->lineEdit(), QStringLiteral("1"));
    EXPECT_EQ(port(*d)->text(), QStringLiteral("3389"));
    EXPECT_EQ(mac(*d)->text(), QString());

    // Choosing an entry fills from it again.
    host(*d)->setCurrentIndex(0);
    // setCurrentIndex does not emit activated, which Qt sends only on user choice, so the signal
    // is emitted by hand.
    emit host(*d)->activated(0);
    EXPECT_EQ(port(*d)->text(), QStringLiteral("3391"));
    EXPECT_EQ(mac(*d)->text(), QStringLiteral("AA:BB:CC:DD:EE:FF"));
}

TEST_F(DirectConnect, LastComputerMatchesWithoutLetterCaseAndUnknownOnesFillNothing)
{
    // "pc-lab" finds "PC-Lab" without regard to letter case but keeps the remembered spelling; the
    // "old-entry" line with no '=' is passed over.
    writeHosts({"PC-Lab=3391#AA:BB:CC:DD:EE:FF", "old-entry"});
    ctx.settings().writeString(QStringLiteral("system"), QStringLiteral("lastDirectHost"), QStringLiteral("pc-lab"));
    {
        auto d = dialog();
        EXPECT_EQ(host(*d)->currentText(), QStringLiteral("pc-lab"));
        EXPECT_EQ(port(*d)->text(), QStringLiteral("3391"));
    }
    ctx.settings().writeString(QStringLiteral("system"), QStringLiteral("lastDirectHost"), QStringLiteral("elsewhere"));
    auto d = dialog();
    EXPECT_EQ(host(*d)->currentText(), QString());
    // An unknown last computer leaves the field empty with the default port 3389 and no MAC.
    EXPECT_EQ(port(*d)->text(), QStringLiteral("3389"));
    EXPECT_EQ(mac(*d)->text(), QString());
}

TEST_F(DirectConnect, PortTakesDigitsOnlyAndMacTurnsToCapitals)
{
    auto d = dialog();
    port(*d)->clear();
    // Letters, dashes and spaces are dropped: "33a-8 9" becomes "3389".
    QTest::keyClicks(port(*d), QStringLiteral("33a-8 9"));
    EXPECT_EQ(port(*d)->text(), QStringLiteral("3389"));
    QTest::keyClicks(mac(*d), QStringLiteral("0a:bc"));
    EXPECT_EQ(mac(*d)->text(), QStringLiteral("0A:BC"));
}

TEST_F(DirectConnect, ConnectSavesTheComputerOpensRemoteDesktopAndEnds)
{
    writeHosts({"PC-Lab=3391#AA:BB:CC:DD:EE:FF"});
    const struct {
        const char* computer;
        const char* port;
        const char* mac;
        QStringList file;
    } cases[] = {
        // Same letter case: that line's value is replaced (the MAC trimmed).
        {"PC-Lab", "3395", " 11:22:33:44:55:66 ", {"PC-Lab=3395#11:22:33:44:55:66"}},
        // Another case: a second line.
        {"pc-lab", "3389", "", {"PC-Lab=3395#11:22:33:44:55:66", "pc-lab=3389#"}},
        // A new computer: appended.
        {"10.0.0.9", "3390", "00:1A:2B:3C:4D:5E",
         {"PC-Lab=3395#11:22:33:44:55:66", "pc-lab=3389#", "10.0.0.9=3390#00:1A:2B:3C:4D:5E"}},
    };
    // The hosts file and the launcher carry over between cases, so each case expects the file as
    // the earlier ones left it and one more start and ending.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.computer);
        auto d = dialog();
        host(*d)->setEditText(QLatin1String(c.computer));
        port(*d)->setText(QLatin1String(c.port));
        mac(*d)->setText(QLatin1String(c.mac));
        click(*d, "btnRDP");
        ++n;
        EXPECT_EQ(platform::readLines(hostsFile()), c.file);
        EXPECT_EQ(ctx.settings().readString(QStringLiteral("system"), QStringLiteral("lastDirectHost")),
                  QLatin1String(c.computer));
        ASSERT_EQ(launcher.starts.size(), n);
        // The target is the typed computer and port, as entered.
        EXPECT_EQ(rdpTarget(), QLatin1String(c.computer) + QLatin1Char(':') + QLatin1String(c.port));
        // A successful connect ends the program once (ctx.endings) and accepts the dialog.
        EXPECT_EQ(ctx.endings, n);
        EXPECT_EQ(d->result(), QDialog::Accepted);
    }
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
}

TEST_F(DirectConnect, MissingFieldsAreNamedAndNothingHappens)
{
    const struct {
        const char* computer;
        const char* port;
        const char* message;
        const char* focus;
    } cases[] = {
        {"", "3389", "计算机不能为空！", "cbHost"},
        {"10.0.0.7", "", "端口不能为空！", "edtPort"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        prompter.clear();
        auto d = dialog();
        host(*d)->setEditText(QLatin1String(c.computer));
        port(*d)->setText(QLatin1String(c.port));
        click(*d, "btnRDP");
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().text, QString::fromUtf8(c.message));
        EXPECT_EQ(prompter.last().caption, QStringLiteral("信息"));
        EXPECT_TRUE(d->isVisible());
    }
    EXPECT_TRUE(launcher.starts.isEmpty());
    EXPECT_FALSE(QFile::exists(hostsFile()));
    EXPECT_EQ(ctx.endings, 0);
}

TEST_F(DirectConnect, AMissingTemplateIsReportedAndTheProgramGoesOn)
{
    // With both templates gone, the connection file cannot be made: one error prompt, no start,
    // and the program does not end.
    QFile::remove(bin.path() + QStringLiteral("/zantro-xp.rdp"));
    QFile::remove(bin.path() + QStringLiteral("/zantro-win7.rdp"));
    auto d = dialog();
    host(*d)->setEditText(QStringLiteral("10.0.0.7"));
    click(*d, "btnRDP");
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Error);
    EXPECT_TRUE(launcher.starts.isEmpty());
    EXPECT_EQ(ctx.endings, 0);
}

TEST_F(DirectConnect, AClientThatFailsIsNamedWithItsErrorAndTheProgramGoesOn)
{
    // The real launcher: a client that exits at once with an error, and one that is not there.
    platform::Launcher::install(nullptr);
    const QString script = bin.path() + QStringLiteral("/rdp-client");
    ASSERT_TRUE(WriteFailingProgram(script, "connection refused by 10.0.0.7"));
    const struct {
        QString client;
        QString piece;
    } cases[] = {{script, QStringLiteral("connection refused by 10.0.0.7")},
                 {bin.path() + QStringLiteral("/no-client"), QStringLiteral("找不到程序")}};
    for (const auto& c : cases) {
        prompter.clear();
        qputenv("ZANTRO_RDP_CLIENT", c.client.toLocal8Bit());
        auto d = dialog();
        host(*d)->setEditText(QStringLiteral("10.0.0.7"));
        click(*d, "btnRDP");
        ASSERT_EQ(prompter.prompts.size(), 1) << c.client.toStdString();
        EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Error);
        EXPECT_TRUE(prompter.last().text.contains(QFileInfo(c.client).fileName())) << prompter.last().text.toStdString();
        EXPECT_TRUE(prompter.last().text.contains(c.piece)) << prompter.last().text.toStdString();
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(ctx.endings, 0);
    }
    qunsetenv("ZANTRO_RDP_CLIENT");
    platform::Launcher::install(&launcher);
}

TEST_F(DirectConnect, WakeOnLanSendsTheMagicPacketAndSaysSo)
{
    QUdpSocket receiver;
    // Port 0 lets the system pick a free port, which ZANTRO_BROADCAST then passes to the code as
    // the destination.
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    qputenv("ZANTRO_BROADCAST", QByteArray("127.0.0.1:") + QByteArray::number(receiver.localPort()));
    auto d = dialog();
    host(*d)->setEditText(QStringLiteral("pc-lab"));
    mac(*d)->setText(QStringLiteral("00:1A:2B:3C:4D:5E"));
    click(*d, "btnPower");
    ASSERT_TRUE(receiver.waitForReadyRead(3000));
    QByteArray packet(receiver.pendingDatagramSize(), 0);
    receiver.readDatagram(packet.data(), packet.size());
    // A Wake-on-LAN packet is six 0xFF bytes followed by the MAC 16 times: 6 + 16 × 6 = 102. Only
    // the first copy of the MAC is checked.
    ASSERT_EQ(packet.size(), 102);
    EXPECT_EQ(packet.left(6), QByteArray(6, char(0xFF)));
    EXPECT_EQ(packet.mid(6, 6), QByteArray::fromHex("001A2B3C4D5E"));
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, QStringLiteral("信息"));
    EXPECT_EQ(prompter.last().text,
              QStringLiteral("发送开机命令成功: pc-lab\r\n\r\n*** 计算机必须满足以下条件才支持远程开机功能 ***\r\n"
                             "1. BIOS 必须打开 Wake On Lan\r\n2. 网卡电源管理允许网卡唤醒计算机\r\n"));
    // Waking saves nothing.
    EXPECT_FALSE(QFile::exists(hostsFile()));
    // Waking neither saves the computer nor closes the dialog.
    EXPECT_TRUE(d->isVisible());
}

TEST_F(DirectConnect, ABadMacShowsTheErrorAndNoSuccess)
{
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    qputenv("ZANTRO_BROADCAST", QByteArray("127.0.0.1:") + QByteArray::number(receiver.localPort()));
    const struct {
        const char* mac;
        const char* message;
        platform::MsgIcon icon;
    } cases[] = {
        {"00-1A-2B-3C-4D", "MAC Address too short", platform::MsgIcon::Error},
        {"00:1A:2B:3C:4D:5E:6F", "MAC Address too long", platform::MsgIcon::Error},
        {"", "MAC 地址不能为空！", platform::MsgIcon::Information},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac);
        prompter.clear();
        auto d = dialog();
        mac(*d)->setText(QLatin1String(c.mac));
        click(*d, "btnPower");
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().text, QString::fromUtf8(c.message));
        EXPECT_EQ(prompter.last().icon, c.icon);
    }
    // None of the bad MACs sent a datagram.
    EXPECT_FALSE(receiver.waitForReadyRead(200));
    EXPECT_FALSE(QFile::exists(hostsFile()));
}

} // namespace
