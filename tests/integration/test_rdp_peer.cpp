// Remote Desktop to the demo's server: the connection file written from the
// shipped template and the client started as the programs start it reach
// xrdp (started by the demo's own script, with the demo's certificates); the
// client's window appears and the server logs the connection up to its login
// screen. Runs as root only, as xrdp does.

#include "common/CommonUnit.h"
#include "platform/Error.h"
#include "platform/Launcher.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include "GTestQtWait.h"
#include "StartingLauncher.h"

namespace {

const QString kScripts = QStringLiteral(ZANTRO_SOURCE_DIR "/scripts/demo/");

quint16 FreePortOn(const QString& address)
{
    QTcpServer probe;
    return probe.listen(QHostAddress(address), 0) ? probe.serverPort() : 0;
}

QString RunTool(const QString& program, const QStringList& args, const QString& display = {})
{
    QProcess p;
    if (!display.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        p.setProcessEnvironment(env);
    }
    p.start(program, args);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(2000);
        return {};
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

struct Target {
    const char* name;
    bool guest;   // the guest's address on 3389 ("Windows 虚拟桌面"), else a console port on 127.0.0.1
};

void PrintTo(const Target& t, std::ostream* os)
{
    *os << t.name;
}

class RdpDemoPeer : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "xrdp runs as root only; run the integration tests as root to include this one";
        for (const char* tool : {"xrdp", "xfreerdp", "Xvfb", "xdotool", "openssl"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()
                && !QFile::exists(QStringLiteral("/usr/sbin/") + QLatin1String(tool)))
                GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
        }
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override
    {
        if (xrdpPid > 0)
            ::kill(pid_t(xrdpPid), SIGTERM);
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            if (!xvfb.waitForFinished(5000))
                xvfb.kill();
            xvfb.waitForFinished(2000);
        }
        qunsetenv("SSL_CERT_FILE");
    }
    // Xvfb on a display of its own; the display (":N"), empty when it failed.
    QString startXvfb()
    {
        xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        if (!xvfb.waitForStarted(5000))
            return {};
        for (int i = 0; i < 100 && !xvfb.canReadLine(); ++i)
            xvfb.waitForReadyRead(100);
        return xvfb.canReadLine() ? QStringLiteral(":") + QString::fromLatin1(xvfb.readLine()).trimmed() : QString();
    }
    QString serverLog() const
    {
        QFile f(dir.filePath(QStringLiteral("rdp/xrdp.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }

    QTemporaryDir dir;
    QProcess xvfb;
    qint64 xrdpPid = 0;
};

TEST_P(RdpDemoPeer, ClientWindowShowsAndServerLogsTheConnection)
{
    const Target t = GetParam();
    const QString address = t.guest ? FreeLoopbackFor(3389) : QStringLiteral("127.0.0.1");
    ASSERT_FALSE(address.isEmpty());
    const quint16 port = t.guest ? 3389 : FreePortOn(address);
    ASSERT_NE(port, 0);
    const QString target = address + QLatin1Char(':') + QString::number(port);

    // The demo's certificates and server, made by its own scripts.
    const QString tls = dir.filePath(QStringLiteral("tls"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("bash"), {kScripts + "make-certs.sh", tls, address}), 0);
    QProcess server;
    server.start(QStringLiteral("bash"), {kScripts + "rdp-server.sh", dir.filePath(QStringLiteral("rdp")),
                                         tls + "/server.crt", tls + "/server.key", QStringLiteral("Zantro demo"), target});
    ASSERT_TRUE(server.waitForFinished(15000));
    xrdpPid = QString::fromLatin1(server.readAllStandardOutput()).trimmed().toLongLong();
    ASSERT_EQ(server.exitCode(), 0) << server.readAllStandardError().toStdString() << serverLog().toStdString();
    ASSERT_GT(xrdpPid, 0);

    const QString display = startXvfb();
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    // The client checks the server's certificate against the default store
    // with the demo's CA added, as in the demo.
    qputenv("DISPLAY", display.toLocal8Bit());
    qputenv("SSL_CERT_FILE", (tls + "/ca.crt").toLocal8Bit());

    StartingLauncher launcher;
    try {
        RDP(target);
    } catch (const platform::Error& e) {
        FAIL() << e.text.toStdString();
    }
    ASSERT_EQ(launcher.pids.size(), 1);

    // The client names its window after the host (and a port other than 3389).
    const QString title = QStringLiteral("FreeRDP: ") + (port == 3389 ? address : target);
    QString window;
    const QStringList search{"search", "--onlyvisible", "--name", "^" + title + "$"};
    QTRY_VERIFY2_WITH_TIMEOUT(!(window = RunTool(QStringLiteral("xdotool"), search, display)).isEmpty(),
                              serverLog().toStdString(), 20000);
    EXPECT_EQ(RunTool(QStringLiteral("xdotool"), {"getwindowpid", window.section('\n', 0, 0)}, display),
              QString::number(launcher.pids[0]));

    // Connected over TLS and on to the login screen (its keyboard map loaded).
    QTRY_VERIFY2_WITH_TIMEOUT(serverLog().contains(QStringLiteral("connection received from")),
                              serverLog().toStdString(), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(serverLog().contains(QStringLiteral("TLS connection established")),
                              serverLog().toStdString(), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(serverLog().contains(QStringLiteral("Loading keymap file")), serverLog().toStdString(),
                              10000);
    EXPECT_EQ(::kill(pid_t(launcher.pids[0]), 0), 0) << "the client ended";
}

INSTANTIATE_TEST_SUITE_P(Targets, RdpDemoPeer,
                         ::testing::Values(Target{"GuestAddress", true}, Target{"ConsolePort", false}),
                         [](const ::testing::TestParamInfo<Target>& i) { return std::string(i.param.name); });

} // namespace
