// The viewer program itself, started with only its target, against servers
// that send too much: its peak resident memory stays under the bound, and
// the user's close (the close box) ends the process in bounded time while
// the server is still sending.

#include "FloodServer.h"
#include "XWindows.h"
#include "support/XvncPeer.h"
#include "MemoryFigures.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdio>

using namespace rfbbytes;
using namespace flood;
using namespace xvncpeer;

namespace {

// 300 MiB, given in KiB to match the /proc figures: 300 * 1024 = 307200.
constexpr long kRssBoundKb = 300 * 1024;
constexpr int kFloodMs = 3000;
// The session's bounded close (1500 ms) plus the program's own exit.
constexpr qint64 kExitMs = 3000;

// Reads one kB field of a process's /proc status file. For "VmHWM:   51234 kB", the name is cut
// off, the rest trimmed and the first word parsed, giving 51234. It returns -1 if the file is
// unreadable or the field is absent.
long StatusKb(qint64 pid, const char* field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(strlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}

class FloodedProgram : public ::testing::TestWithParam<FloodCase> {
protected:
    static void SetUpTestSuite()
    {
        xvfb = new ChildProgram;
        // The same suite-wide Xvfb as the exit-status test, with a larger screen.
        display = StartX(*xvfb, "Xvfb", {"-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    }
    static void TearDownTestSuite()
    {
        Stop(*xvfb);
        delete xvfb;
        xvfb = nullptr;
    }
    static inline ChildProgram* xvfb = nullptr;
    static inline QString display;
};

} // namespace

TEST_P(FloodedProgram, StaysUnderTheMemoryBoundAndEndsOnTheUsersClose)
{
    const FloodCase& fc = GetParam();
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    XDisplay x(display);
    ASSERT_TRUE(x.ok());

    const QByteArray block = fc.block();
    std::atomic<bool> flooding{false};
    std::atomic<qint64> sent{0};
    ScriptedServer s;
    // Unlike the in-process flood test, flooding starts right after SetEncodings without waiting
    // for the first update request. It runs 20 s past the measuring window, so the server is still
    // sending when the close comes.
    s.send("RFB 003.008\n").expect("RFB 003.008\n").send(u8(1) + u8(1)).expect(u8(1)).send(u32(0)).expect(u8(1))
        .send(serverInit(fc.width, fc.height, format32(), "flooding")).read(20, "SetPixelFormat")
        .readSetEncodings("SetEncodings")
        .step([&](ScriptedServer::Session& c) {
            flooding = true;
            Flood(c, block, kFloodMs + 20000, sent);
        });
    s.start();

    QTemporaryDir home;
    ChildProgram viewer;
    ChildProgram::Options vo;
    QProcessEnvironment& env = vo.env = EnvFor(display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("TEMP", home.path());
    vo.workDir = home.path();
    vo.err = ChildProgram::Output::File;
    vo.errFile = home.filePath("viewer.log");
    // The options a user gets: nothing but the target.
    ASSERT_TRUE(viewer.Start(QStringLiteral(ZANTRO_BIN_DIR) + "/syncview", {QStringLiteral("127.0.0.1::%1").arg(s.port())}, vo))
        << viewer.Error().toStdString();
    const qint64 pid = viewer.Pid();

    QElapsedTimer t;
    t.start();
    // flooding is set from the server's thread. The wait also stops early if the viewer has
    // already exited.
    while (!flooding && t.elapsed() < 15000 && viewer.Running())
        QThread::msleep(20);
    ASSERT_TRUE(flooding.load()) << fc.name << ": the handshake did not finish";
    // After 3 s of flood, the viewer's own peak resident size (VmHWM) is read, and it must still
    // be running for the figure to count.
    QThread::msleep(kFloodMs);
    ASSERT_TRUE(viewer.Running()) << fc.name << ": " << FileText(vo.errFile).toStdString();
    const long peakKb = StatusKb(pid, "VmHWM:");
    EXPECT_GT(peakKb, 0);
    // kMemoryFiguresMeaningful decides whether the figure is compared with the bound or only
    // printed.
    if (testsupport::kMemoryFiguresMeaningful) {
        EXPECT_LT(peakKb, kRssBoundKb) << fc.name << ": peak resident memory of the program in KiB";
    }

    // The frame: the program's window that is neither a message nor a prompt.
    xcb_window_t frame = 0;
    // Up to 100 tries at 50 ms, about 5 s, to find the frame. It is known by the desktop name the
    // server announced.
    for (int i = 0; i < 100 && !frame; ++i) {
        for (const XDisplay::Window& w : x.WindowsOf(pid))
            if (w.title == QStringLiteral("flooding"))
                frame = w.id;
        if (!frame)
            QThread::msleep(50);
    }
    ASSERT_NE(frame, 0u) << fc.name << ": no frame window";
    // The clock starts before the chat window is closed, so that close counts toward the exit
    // time.
    QElapsedTimer closing;
    closing.start();
    // A chat window that is up holds the connection open: the user closes it first.
    for (const XDisplay::Window& w : x.WindowsOf(pid))
        if (w.title.startsWith(QStringLiteral(" Chat with")))
            x.Close(w.id);
    x.Close(frame);
    // The process gets 10 s to end. If it has not, it is killed before the assert so that no
    // viewer outlives the test.
    const bool ended = viewer.Wait(10000);
    const qint64 exitMs = closing.elapsed();
    if (!ended)
        viewer.Stop(0);
    ASSERT_TRUE(ended) << fc.name << ": the program did not end on the close";
    // Must stay under kExitMs, the 3 s from the close until the process ended.
    EXPECT_LT(exitMs, kExitMs) << fc.name << ": ms from the close until the program ended";
    EXPECT_TRUE(viewer.ExitedNormally());
    EXPECT_EQ(viewer.ExitCode(), 0) << fc.name << ": a user's close ends with success";
    printf("[ flooded program ] %-24s sent %7.1f MB  peak RSS %4ld MB  exit after close %4lld ms\n", fc.name,
           double(sent.load()) / 1e6, peakKb / 1024, (long long)exitMs);
    RecordProperty("peak_rss_kb", int(peakKb));
    RecordProperty("exit_ms", int(exitMs));
}

INSTANTIATE_TEST_SUITE_P(Cases, FloodedProgram, ::testing::ValuesIn(kFloodCases), FloodCaseName<::testing::TestParamInfo<FloodCase>>);
