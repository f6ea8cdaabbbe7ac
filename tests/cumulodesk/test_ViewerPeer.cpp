// "同步虚拟桌面" end to end: the console asks the reference server for the
// guest's address, starts the viewer beside it, and the viewer reaches a
// real VNC server listening on that address, port 5900.

#include "ConsoleFixture.h"

#include "cumulodesk/ComputerList.h"
#include "platform/Launcher.h"
#include "platform/Paths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <sys/types.h>

#include "GTestQtWait.h"
#include "StartingLauncher.h"

namespace {

class ConsoleViewerPeer : public ConsoleTest {
protected:
    void TearDown() override
    {
        if (xvnc.state() != QProcess::NotRunning) {
            xvnc.terminate();
            if (!xvnc.waitForFinished(5000))
                xvnc.kill();
            xvnc.waitForFinished(2000);
        }
    }
    // Xvnc on address:5900 without authentication; false when it did not start.
    bool startXvnc(const QString& address)
    {
        // The display number goes to standard output, which Xvnc closes
        // afterwards; its log stays on standard error.
        xvnc.setProcessChannelMode(QProcess::SeparateChannels);
        xvnc.start(QStringLiteral("Xvnc"), {"-displayfd", "1", "-rfbport", "5900", "-interface", address,
                                            "-SecurityTypes", "None", "-geometry", "640x480", "-depth", "24",
                                            "-nolisten", "tcp", "-desktop", "peer-desktop"});
        if (!xvnc.waitForStarted(5000))
            return false;
        for (int i = 0; i < 100; ++i) {
            QTcpSocket s;
            s.connectToHost(address, 5900);
            if (s.waitForConnected(100)) {
                s.abort();
                return true;
            }
            QTest::qWait(50);
        }
        return false;
    }
    QString xvncLog()
    {
        log += QString::fromLocal8Bit(xvnc.readAllStandardError());
        return log;
    }

    QProcess xvnc;
    QString log;
};

TEST_F(ConsoleViewerPeer, SyncDesktopStartsTheViewerThatReachesTheGuestsVncServer)
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvnc")).isEmpty())
        GTEST_SKIP() << "Xvnc is not installed";
    const QString viewer = platform::siblingProgram(QStringLiteral("syncview.exe"));
    ASSERT_TRUE(QFile::exists(viewer)) << viewer.toStdString();
    const QString address = FreeLoopbackFor(5900);
    ASSERT_FALSE(address.isEmpty());
    ASSERT_TRUE(startXvnc(address)) << xvncLog().toStdString();

    QJsonObject data = QJsonDocument::fromJson(DataSet(FiveMachines())).object();
    QJsonArray machines = data.value("machines").toArray();
    QJsonObject first = machines[0].toObject();   // win7-01, running
    first["guestIp"] = address;
    machines[0] = first;
    data["machines"] = machines;
    startServer(QJsonDocument(data).toJson(QJsonDocument::Compact));

    StartingLauncher launcher;
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    w->setDialogs(nullptr);
    QTreeWidgetItem* row = rowNamed(*w, QStringLiteral("win7-01"));
    ASSERT_TRUE(row);
    clickCell(*w, row, cols::SyncDesktop);

    ASSERT_EQ(launcher.starts.size(), 1) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(launcher.starts[0].program, viewer);
    EXPECT_EQ(launcher.starts[0].args, QStringList{address + QStringLiteral(":5900")});
    ASSERT_EQ(launcher.pids.size(), 1);
    // The server logs the viewer's handshake up to the pixel format it asks
    // for (the readiness probe above got no further than the connection).
    QTRY_VERIFY_WITH_TIMEOUT(xvncLog().contains(QStringLiteral("Client requests security type None")), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(xvncLog().contains(QStringLiteral("Client pixel format")), 15000);
    EXPECT_EQ(::kill(pid_t(launcher.pids[0]), 0), 0);
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
}

} // namespace
