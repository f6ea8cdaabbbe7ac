// The viewer program against a server that dies in the middle of a large
// update: it reconnects as configured, then ends by itself without a crash.
#include "ChildProcess.h"
#include "ScriptedServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace rfbbytes;

namespace {

QString binDir()
{
    const QByteArray env = qgetenv("ZANTRO_BIN_DIR");
    return env.isEmpty() ? QStringLiteral(ZANTRO_BIN_DIR) : QString::fromLocal8Bit(env);
}

constexpr uint16_t kWidth = 1024;
constexpr uint16_t kHeight = 768;

// A 3.8 handshake without authentication, then whatever the viewer sends
// first (format, encodings, the first request) is taken in.
void serveHandshake(ScriptedServer& s)
{
    s.send("RFB 003.008\n")
        .expect("RFB 003.008\n", "version")
        .send(u8(1) + u8(1))
        .expect(u8(1), "security type None")
        .send(u32(0))
        .expect(u8(1), "ClientInit")
        .send(serverInit(kWidth, kHeight, format32(), "dying"))
        .step([](ScriptedServer::Session& c) { c.readAvailable(500); });
}

// The start of a full-screen raw update (3 MiB of pixels), cut off after a
// third, and the server gone.
void dieInLargeUpdate(ScriptedServer& s)
{
    const int pixels = kWidth * kHeight * 4;
    s.send(updateHeader(1) + rectHeader(0, 0, kWidth, kHeight, 0) + QByteArray(pixels / 3, '\x5a'))
        .closeConnection();
}

// Output of a sanitizer build or a crash handler that means the run was not
// clean even though the process ended.
bool looksLikeACrash(const QByteArray& out)
{
    return out.contains("AddressSanitizer") || out.contains("runtime error:") || out.contains("LeakSanitizer")
        || out.contains("terminate called") || out.contains("Segmentation fault");
}

}  // namespace

TEST(ViewerFaults, ServerKilledInALargeUpdateReconnectsThenEnds)
{
    ScriptedServer server;
    serveHandshake(server);
    dieInLargeUpdate(server);
    // The first reconnect finds the server back and it dies again in the
    // same way; after that the port only takes and drops connections.
    server.acceptNext(20000);
    serveHandshake(server);
    dieInLargeUpdate(server);
    server.refuseLater();
    server.start();

    QTemporaryDir home;
    QProcess viewer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    viewer.setProcessEnvironment(env);
    viewer.setWorkingDirectory(home.path());
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    testsupport::endWithTestProgram(viewer);
    const int retries = 2;
    viewer.start(binDir() + "/syncview",
                 {QStringLiteral("127.0.0.1::%1").arg(server.port()), "/nostatus", "/encoding", "raw",
                  "/reconnectcounter", QString::number(retries), "/autoreconnect", "1"});
    ASSERT_TRUE(viewer.waitForStarted(10000));

    // Two connections served, then the configured attempts at 2 s each.
    const bool ended = viewer.waitForFinished(60000);
    const QByteArray out = viewer.readAll();
    if (!ended) {
        viewer.kill();
        viewer.waitForFinished(5000);
    }
    ASSERT_TRUE(ended) << "the viewer did not end by itself:\n" << out.toStdString();
    EXPECT_TRUE(server.ok()) << server.failure().toStdString();
    EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_FALSE(looksLikeACrash(out)) << out.toStdString();
    // A server that went away is not a failure of the session: the viewer
    // ends as after a normal close.
    EXPECT_EQ(viewer.exitCode(), 0) << out.toStdString();
    // The reconnect that found the server, then every configured attempt.
    EXPECT_EQ(server.accepted(), 2 + retries);
}
