// The viewer program against a real VNC server (Xvnc on its own display,
// VNC password authentication), shown on its own X display (Xvfb).

#include "ViewerTestUtil.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Starts an X server that picks its own display and reports it on stdout.
QString StartX(QProcess& p, const QString& program, const QStringList& args)
{
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, QStringList{"-displayfd", "1"} + args);
    if (!p.waitForStarted(5000))
        return {};
    for (int i = 0; i < 100; ++i) {
        if (p.canReadLine())
            return QStringLiteral(":") + QString::fromLatin1(p.readLine()).trimmed();
        p.waitForReadyRead(100);
    }
    return {};
}

void Stop(QProcess& p)
{
    if (p.state() != QProcess::NotRunning) {
        p.terminate();
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(2000);
        }
    }
}

QString RunTool(const QString& program, const QStringList& args, const QString& display, int timeoutMs = 10000)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(timeoutMs);
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

QImage Screenshot(const QString& display, const QString& window, const QString& file)
{
    RunTool("import", {"-window", window, file}, display);
    QImage img(file);
    return img.convertToFormat(QImage::Format_RGB32);
}

QImage Pattern(QColor background, QColor box, QColor disc)
{
    QImage img(320, 240, QImage::Format_RGB32);
    img.fill(background);
    QPainter p(&img);
    p.fillRect(20, 20, 130, 80, box);
    p.setBrush(disc);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPoint(240, 160), 40, 40);
    for (int x = 0; x < 320; x += 8)
        p.fillRect(x, 230, 4, 10, QColor(x % 256, 255 - x % 256, 128));
    return img;
}

} // namespace

TEST(XvncIntegration, ViewerShowsFollowsAndEndsWithTheServer)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString passwordFile = dir.filePath("passwd");
    {
        QProcess vncpasswd;
        vncpasswd.start("vncpasswd", {"-f"});
        ASSERT_TRUE(vncpasswd.waitForStarted(5000));
        vncpasswd.write("SECRET\n");
        vncpasswd.closeWriteChannel();
        ASSERT_TRUE(vncpasswd.waitForFinished(5000));
        QFile f(passwordFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(vncpasswd.readAllStandardOutput());
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    const int port = FreePort();
    QProcess xvnc;
    QString serverDisplay = StartX(xvnc, "Xvnc",
        {"-rfbport", QString::number(port), "-interface", "127.0.0.1", "-SecurityTypes", "VncAuth",
         "-PasswordFile", passwordFile, "-geometry", "320x240", "-depth", "24"});
    ASSERT_FALSE(serverDisplay.isEmpty()) << "Xvnc did not start";
    QProcess xvfb;
    QString viewerDisplay = StartX(xvfb, "Xvfb", {"-screen", "0", "800x600x24", "-nolisten", "tcp"});
    ASSERT_FALSE(viewerDisplay.isEmpty()) << "Xvfb did not start";

    // Something to look at on the server.
    const QString first = dir.filePath("first.png");
    ASSERT_TRUE(Pattern(QColor(0x33, 0x66, 0x99), Qt::yellow, Qt::green).save(first));
    RunTool("display", {"-window", "root", first}, serverDisplay);

    QProcess viewer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", viewerDisplay);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", dir.path());
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    viewer.setProcessEnvironment(env);
    viewer.setWorkingDirectory(dir.path());
    viewer.start(QStringLiteral(ZANTRO_BIN_DIR) + "/syncview",
                 {QStringLiteral("127.0.0.1:%1").arg(port), "/password", "SECRET", "/noauto", "/encoding", "raw",
                  "/nostatus", "/notoolbar"});
    ASSERT_TRUE(viewer.waitForStarted(5000));

    // The viewer's frame: the visible window of its process the size of the server screen.
    QString window;
    ASSERT_TRUE(WaitFor([&] {
        const QStringList ids = RunTool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(viewer.processId())},
                                    viewerDisplay).split('\n', Qt::SkipEmptyParts);
        for (const QString& id : ids) {
            QImage shot = Screenshot(viewerDisplay, id, dir.filePath("probe.png"));
            if (shot.size() == QSize(320, 240)) {
                window = id;
                return true;
            }
        }
        return false;
    }, 20000, 250)) << "no viewer window; viewer output: " << viewer.readAllStandardError().toStdString();

    auto sameAsServer = [&](QImage* serverShot) {
        QImage server = Screenshot(serverDisplay, "root", dir.filePath("server.png"));
        QImage shown = Screenshot(viewerDisplay, window, dir.filePath("viewer.png"));
        if (serverShot)
            *serverShot = server;
        return !server.isNull() && server == shown;
    };

    QImage before;
    EXPECT_TRUE(WaitFor([&] { return sameAsServer(&before); }, 15000, 250)) << "the viewer does not show the server's screen";

    // A change on the server is followed.
    const QString second = dir.filePath("second.png");
    ASSERT_TRUE(Pattern(Qt::darkRed, Qt::cyan, Qt::white).save(second));
    RunTool("display", {"-window", "root", second}, serverDisplay);
    QImage after;
    EXPECT_TRUE(WaitFor([&] { return sameAsServer(&after) && after != before; }, 15000, 250))
        << "the viewer did not follow the change";
    EXPECT_EQ(after.pixel(5, 5) & 0xFFFFFF, QColor(Qt::darkRed).rgb() & 0xFFFFFF);

    // The server goes away: the viewer tries to reconnect, then ends by itself.
    Stop(xvnc);
    EXPECT_TRUE(viewer.waitForFinished(60000)) << "the viewer kept running without its server";
    EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(viewer.exitCode(), 0);
    if (viewer.state() != QProcess::NotRunning) {
        viewer.kill();
        viewer.waitForFinished(3000);
    }
    Stop(xvfb);
}
