// Listen mode against a real VNC server: Xvnc makes the reverse connection
// (its configuration tool's "connect"), the listening viewer shows its screen.

#include "ViewerTestUtil.h"
#include "../support/XvncPeer.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>
#include <gtest/gtest.h>

namespace {

using namespace xvncpeer;

// Starts a real Xvnc server and a separate Xvfb display for the viewer, runs the viewer in listen
// mode on a free port, and has vncconfig on the server side open a reverse connection to it.
// Readiness is read from /proc/net/tcp rather than probed, and the result is judged from
// screenshots of the viewer's display. CountColour tallies pixels whose RGB equals a given colour,
// with alpha masked off on both sides. All three child programs are stopped at the end, viewer
// first.
int CountColour(const QImage& img, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += (img.pixel(x, y) & 0xffffff) == (colour & 0xffffff) ? 1 : 0;
    return n;
}

} // namespace

TEST(ListenIntegration, ReverseConnectionFromRealServerIsShown)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Peer server;
    ASSERT_TRUE(server.Start()) << "Xvnc did not start";
    const QString serverDisplay = server.display;
    ChildProgram xvfb;
    QString viewerDisplay = StartX(xvfb, "Xvfb", {"-screen", "0", "800x600x24", "-nolisten", "tcp"});
    ASSERT_FALSE(viewerDisplay.isEmpty()) << "Xvfb did not start";
    // The server's root window is painted one solid colour so that its screen can be recognised in
    // the viewer's screenshot by counting pixels.
    RunTool("xsetroot", {"-solid", "#336699"}, serverDisplay);

    const int listenPort = FreePort();
    ChildProgram viewer;
    ChildProgram::Options vo;
    QProcessEnvironment& env = vo.env = EnvFor(viewerDisplay);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", dir.path());
    ASSERT_TRUE(viewer.Start(QStringLiteral(ZANTRO_BIN_DIR) + "/syncview",
                             {"/listen", QString::number(listenPort), "/autoacceptincoming", "/nostatus"}, vo))
        << viewer.Error().toStdString();
    // The listener is up once its port is in the listening state (a probe
    // connection would itself become a session).
    bool listening = WaitFor([&] {
        QFile tcp("/proc/net/tcp");
        if (!tcp.open(QIODevice::ReadOnly))
            return false;
        // /proc/net/tcp gives the local port as four upper-case hex digits after a colon: port
        // 5500 becomes ":157C" and port 80 becomes ":0050".
        const QByteArray want = QByteArray(":") + QByteArray::number(listenPort, 16).toUpper().rightJustified(4, '0');
        for (const QByteArray& line : tcp.readAll().split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            // Field 1 is the local address and field 3 the socket state, so only a socket on this
            // port in the listening state counts.
            if (f.size() > 3 && f[1].endsWith(want) && f[3] == "0A")
                return true;
        }
        return false;
    }, 10000, 100);
    ASSERT_TRUE(listening);

    RunTool("vncconfig", {"-display", serverDisplay, "-connect", QStringLiteral("127.0.0.1:%1").arg(listenPort)},
            serverDisplay);
    const QString shot = dir.filePath("viewer.png");
    int seen = 0;
    WaitFor([&] {
        QImage img(Screenshot(viewerDisplay, "root", shot));
        seen = img.isNull() ? 0 : CountColour(img, qRgb(0x33, 0x66, 0x99));
        // More than 320x200 = 64000 of the 800x600 = 480000 pixels must match, so a few stray
        // pixels of that colour cannot pass.
        return seen > 320 * 200;
    }, 20000, 500);
    EXPECT_GT(seen, 320 * 200) << "the server's screen did not appear in the viewer";
    EXPECT_TRUE(viewer.Running());

    viewer.Stop();
    xvfb.Stop();
    server.Stop();
}
