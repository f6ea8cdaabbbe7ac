// The viewer program against a real VNC server (Xvnc on its own display,
// VNC password authentication), shown on its own X display (Xvfb).

#include "ViewerTestUtil.h"
#include "../support/XvncPeer.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>
#include <gtest/gtest.h>

namespace {

using namespace xvncpeer;

// Draws a 320×240 picture: a 130×80 box at (20,20), a disc of radius 40 at (240,160) and a bottom
// strip of 4-pixel bars whose colour changes with x. An offset or a colour error then breaks the
// exact comparison.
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
    Peer server;
    // This password must match the one the viewer is given with /password below.
    ASSERT_TRUE(server.Start("SECRET")) << "Xvnc did not start";
    const QString serverDisplay = server.display;
    const int port = server.port;
    ChildProgram xvfb;
    // The viewer's display is larger than the 320×240 server picture, so the viewer frame can be
    // told apart by its size.
    QString viewerDisplay = StartX(xvfb, "Xvfb", {"-screen", "0", "800x600x24", "-nolisten", "tcp"});
    ASSERT_FALSE(viewerDisplay.isEmpty()) << "Xvfb did not start";

    // Something to look at on the server.
    const QString first = dir.filePath("first.png");
    ASSERT_TRUE(Pattern(QColor(0x33, 0x66, 0x99), Qt::yellow, Qt::green).save(first));
    RunTool("display", {"-window", "root", first}, serverDisplay);

    ChildProgram viewer;
    ChildProgram::Options vo;
    QProcessEnvironment& env = vo.env = EnvFor(viewerDisplay);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", dir.path());
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    vo.workDir = dir.path();
    vo.err = ChildProgram::Output::File;
    vo.errFile = dir.filePath("viewer.log");
    ASSERT_TRUE(viewer.Start(QStringLiteral(ZANTRO_BIN_DIR) + "/syncview",
                             {QStringLiteral("127.0.0.1:%1").arg(port), "/password", "SECRET", "/noauto", "/encoding",
                              "raw", "/nostatus", "/notoolbar"},
                             vo))
        << viewer.Error().toStdString();

    // The viewer's frame: the visible window of its process the size of the server screen.
    QString window;
    // Among the viewer process's visible windows, the first one whose screenshot is exactly
    // 320×240 is taken as the frame. The search is retried until WaitFor gives up.
    ASSERT_TRUE(WaitFor([&] {
        const QStringList ids = RunTool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(viewer.Pid())},
                                    viewerDisplay).split('\n', Qt::SkipEmptyParts);
        for (const QString& id : ids) {
            QImage shot = Screenshot(viewerDisplay, id, dir.filePath("probe.png"));
            if (shot.size() == QSize(320, 240)) {
                window = id;
                return true;
            }
        }
        return false;
    }, 20000, 250)) << "no viewer window; viewer output: " << FileText(vo.errFile).toStdString();

    // Compares a fresh root screenshot of the server with the viewer frame pixel for pixel. When
    // asked, it also hands the server shot back to the caller.
    auto sameAsServer = [&](QImage* serverShot) {
        QImage server = Screenshot(serverDisplay, "root", dir.filePath("server.png"));
        QImage shown = Screenshot(viewerDisplay, window, dir.filePath("viewer.png"));
        if (serverShot)
            *serverShot = server;
        // A null server shot never counts as a match, even if the viewer shot is null too.
        return !server.isNull() && server == shown;
    };

    QImage before;
    EXPECT_TRUE(WaitFor([&] { return sameAsServer(&before); }, 15000, 250)) << "the viewer does not show the server's screen";

    // A change on the server is followed.
    const QString second = dir.filePath("second.png");
    ASSERT_TRUE(Pattern(Qt::darkRed, Qt::cyan, Qt::white).save(second));
    RunTool("display", {"-window", "root", second}, serverDisplay);
    QImage after;
    // after != before makes the match count only once the server shows the new picture, not while
    // both still show the old one.
    EXPECT_TRUE(WaitFor([&] { return sameAsServer(&after) && after != before; }, 15000, 250))
        << "the viewer did not follow the change";
    // Pixel (5,5) lies outside the box, so it is the dark red background. The mask drops the alpha
    // byte that QImage::pixel includes.
    EXPECT_EQ(after.pixel(5, 5) & 0xFFFFFF, QColor(Qt::darkRed).rgb() & 0xFFFFFF);

    // The server goes away: the viewer tries to reconnect, then ends by itself.
    server.Stop();
    // Once the server is stopped, the viewer must exit by itself, normally and with code 0.
    // Stop(0) and xvfb.Stop() follow either way.
    EXPECT_TRUE(viewer.Wait(60000)) << "the viewer kept running without its server";
    EXPECT_TRUE(viewer.ExitedNormally());
    EXPECT_EQ(viewer.ExitCode(), 0);
    viewer.Stop(0);
    xvfb.Stop();
}
