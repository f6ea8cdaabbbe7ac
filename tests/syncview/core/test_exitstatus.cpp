// The viewer program's exit status against scripted servers: every
// connection that ends in an error exits with 1 after its message, a
// connection the user ends (or the server ends cleanly) with 0. The real
// program runs on its own X display; its windows are found by process and
// closed the way a window manager's close box does it.

#include "ScriptedServer.h"
#include "XWindows.h"
#include "support/XvncPeer.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

using namespace rfbbytes;
using namespace xvncpeer;

namespace {

// Window titles the poll loop matches: the information box by exact title, the password prompt by
// prefix.
const QString kInfoCaption = QStringLiteral("同步桌面信息");
const QString kPasswordCaption = QStringLiteral("同步桌面账户验证");

QByteArray Version38()
{
    return "RFB 003.008\n";
}

// Version 3.8, no authentication, ClientInit, ServerInit (4 x 2) and the
// viewer's format and encodings; the first full request.
void Handshake(ScriptedServer& s)
{
    s.send(Version38()).expect(Version38()).send(u8(1) + u8(1)).expect(u8(1)).send(u32(0)).expect(u8(1))
        .send(serverInit(4, 2, format32(), "scripted")).read(20, "SetPixelFormat").readSetEncodings("SetEncodings")
        .expect(updateRequest(false, 4, 2), "first request");
}

// What the test does in the user's place while the viewer runs.
enum class User { Nothing, ClosesTheWindow, CancelsThePassword };

struct ExitCase {
    const char* name;
    // A null script leaves the port from FreePort with nothing listening on it, so the connect
    // itself fails.
    std::function<void(ScriptedServer&, std::atomic<bool>& running)> script;   // null: nobody listens
    QStringList args;
    User user;
    // The exit status the viewer process must end with. The message flag separates errors that
    // show a box from those that only log, as the unknown message type case does.
    int code;
    bool message;            // an information box is shown
    const char* logged;      // in the viewer's log, or nullptr
};

// The step runs only once the script has got this far, that is after the handshake and the first
// request. This lets the window-closing case wait until the session is really up.
void Running(ScriptedServer& s, std::atomic<bool>& running)
{
    s.step([&running](ScriptedServer::Session&) { running = true; });
}

const ExitCase kCases[] = {
    {"nobody listens", nullptr, {}, User::Nothing, 1, true, "Failed to connect to server !"},
    {"server closes before its version",
     [](ScriptedServer& s, std::atomic<bool>&) { s.closeConnection(); }, {}, User::Nothing, 1, true, nullptr},
    {"garbled version",
     [](ScriptedServer& s, std::atomic<bool>&) { s.send("RFB 003,008\n").expectClosed(); }, {}, User::Nothing, 1, true,
     "Invalid protocol !"},
    {"server refuses with a reason",
     [](ScriptedServer& s, std::atomic<bool>&) {
         // Zero security types means a refusal. The 32-bit length 12 is the byte count of the
         // reason that follows, and the test expects that reason in the log.
         s.send(Version38()).expect(Version38()).send(u8(0) + u32(12) + "too many men").expectClosed();
     },
     {}, User::Nothing, 1, true, "too many men"},
    {"no security type in common",
     [](ScriptedServer& s, std::atomic<bool>&) {
         // The single offered type is one the viewer must reject, so it closes without picking
         // any.
         s.send(Version38()).expect(Version38()).send(u8(1) + u8(99)).expectClosed();
     },
     {}, User::Nothing, 1, true, "No supported authentication methods!"},
    {"wrong password",
     [](ScriptedServer& s, std::atomic<bool>&) {
         // Type 2 sends a 16-byte challenge and reads the 16-byte response. SecurityResult 1 is a
         // failure, and in 3.8 it carries a length-prefixed reason.
         s.send(Version38()).expect(Version38()).send(u8(1) + u8(2)).expect(u8(2)).send(QByteArray(16, 'k'))
             .read(16, "response").send(u32(1) + u32(12) + "bad password").expectClosed();
     },
     {"/password", "wrong"}, User::Nothing, 1, true, "bad password"},
    {"silent after the version",
     [](ScriptedServer& s, std::atomic<bool>&) { s.send(Version38()).expect(Version38()).pause(14000); }, {},
     User::Nothing, 1, true, nullptr},
    {"screen too large",
     [](ScriptedServer& s, std::atomic<bool>&) {
         // ServerInit announces 65535 x 65535. The viewer must refuse that size itself rather than
         // try to allocate for it.
         s.send(Version38()).expect(Version38()).send(u8(1) + u8(1)).expect(u8(1)).send(u32(0)).expect(u8(1))
             .send(serverInit(65535, 65535, format32(), "huge")).expectClosed();
     },
     {}, User::Nothing, 1, true, "screen size is too large"},
    {"user cancels the password prompt",
     [](ScriptedServer& s, std::atomic<bool>&) {
         // The server only sends the challenge and waits. The prompt appears, and the user's
         // cancel must end the program with 0 and no box.
         s.send(Version38()).expect(Version38()).send(u8(1) + u8(2)).expect(u8(2)).send(QByteArray(16, 'k'))
             .expectClosed();
     },
     {}, User::CancelsThePassword, 0, false, nullptr},
    {"decoder error in the session",
     [](ScriptedServer& s, std::atomic<bool>& running) {
         Handshake(s);
         Running(s, running);
         // A Tight rectangle with a compression type that does not exist.
         s.send(updateHeader(1) + rectHeader(0, 0, 4, 2, 7) + u8(0xA0) + QByteArray(8, '\0')).expectClosed();
     },
     {"/reconnectcounter", "0"}, User::Nothing, 1, true, "rdr::Exception (1)"},
    {"unknown message in the session",
     [](ScriptedServer& s, std::atomic<bool>& running) {
         Handshake(s);
         Running(s, running);
         // 0x77 is not a message type the viewer knows. It exits with 1 but shows no information
         // box.
         s.send(u8(0x77)).expectClosed();
     },
     {"/reconnectcounter", "0"}, User::Nothing, 1, false, "Unknown message type"},
    {"server ends the session",
     [](ScriptedServer& s, std::atomic<bool>& running) {
         Handshake(s);
         Running(s, running);
         // A clean close by the server after the handshake counts as success: exit 0 and no box.
         s.closeConnection();
     },
     {"/reconnectcounter", "0"}, User::Nothing, 0, false, nullptr},
    {"user closes the window",
     [](ScriptedServer& s, std::atomic<bool>& running) {
         Handshake(s);
         Running(s, running);
         // The server waits for the viewer to close its side after the user closes the frame.
         s.expectClosed();
     },
     {}, User::ClosesTheWindow, 0, false, nullptr},
};

// One Xvfb serves every case of the suite. It is started once, and an empty display name
// afterwards means it did not start.
class ExitStatus : public ::testing::TestWithParam<ExitCase> {
protected:
    static void SetUpTestSuite()
    {
        xvfb = new ChildProgram;
        display = StartX(*xvfb, "Xvfb", {"-screen", "0", "800x600x24", "-nolisten", "tcp"});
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

TEST_P(ExitStatus, IsNonZeroExactlyWhenTheConnectionEndedInAnError)
{
    const ExitCase& ec = GetParam();
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    XDisplay x(display);
    ASSERT_TRUE(x.ok());

    std::atomic<bool> running{false};
    std::unique_ptr<ScriptedServer> server;
    // This is replaced by the scripted server's port whenever a script exists, and the server must
    // be started before its port is read.
    int port = FreePort();
    if (ec.script) {
        server = std::make_unique<ScriptedServer>();
        ec.script(*server, running);
        server->start();
        port = server->port();
    }

    // Each case gets an empty home, config and data directory that go away with the test. stderr
    // is written to viewer.log so the expected text can be searched for afterwards.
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
    ASSERT_TRUE(viewer.Start(QStringLiteral(ZANTRO_BIN_DIR) + "/syncview",
                             QStringList{QStringLiteral("127.0.0.1::%1").arg(port), "/nostatus"} + ec.args, vo))
        << viewer.Error().toStdString();

    bool messageShown = false, closed = false, cancelled = false;
    QStringList seen;
    QElapsedTimer t;
    t.start();
    // The 40 s cap covers the 14 s silent-server case. Each pass lists the viewer's windows and
    // plays the user, and Wait(100) both paces the loop and notices the exit.
    while (viewer.Running() && t.elapsed() < 40000) {
        for (const XDisplay::Window& w : x.WindowsOf(viewer.Pid())) {
            if (!seen.contains(w.title))
                seen << w.title;
            // Every information box is closed each time it is seen, just as a user who has read it
            // would do.
            if (w.title == kInfoCaption) {
                // Read, then closed by the user.
                messageShown = true;
                x.Close(w.id);
            } else if (w.title.startsWith(kPasswordCaption) && ec.user == User::CancelsThePassword && !cancelled) {
                cancelled = true;
                x.Close(w.id);
            } else if (ec.user == User::ClosesTheWindow && running && !closed && w.title == QStringLiteral("scripted")) {
                closed = true;
                x.Close(w.id);
            }
        }
        viewer.Wait(100);
    }
    const QString log = FileText(vo.errFile);
    // If the viewer is still alive after 40 s, it is killed and the test fails with the window
    // titles seen and the log.
    if (viewer.Running()) {
        viewer.Stop(0);
        FAIL() << ec.name << ": the viewer did not end; windows seen: " << seen.join(", ").toStdString()
               << "\nlog:\n" << log.toStdString();
    }
    EXPECT_TRUE(viewer.ExitedNormally()) << ec.name;
    EXPECT_EQ(viewer.ExitCode(), ec.code) << ec.name << "\nlog:\n" << log.toStdString();
    EXPECT_EQ(messageShown, ec.message) << ec.name << ": windows seen: " << seen.join(", ").toStdString();
    if (ec.logged)
        EXPECT_TRUE(log.contains(QString::fromUtf8(ec.logged))) << ec.name << "\nlog:\n" << log.toStdString();
    if (ec.user == User::ClosesTheWindow)
        EXPECT_TRUE(closed) << ec.name << ": the frame never showed";
    if (ec.user == User::CancelsThePassword)
        EXPECT_TRUE(cancelled) << ec.name << ": no password prompt";
    // The server's own expectations are checked only if its script finished. In the nobody-listens
    // case there is no server at all.
    if (server && server->finished())
        EXPECT_TRUE(server->ok()) << ec.name << ": " << server->failure().toStdString();
}

// Test names may hold only letters, digits and underscores, so "server closes before its version"
// becomes server_closes_before_its_version.
INSTANTIATE_TEST_SUITE_P(Cases, ExitStatus, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(uint8_t(ch)))
            ch = '_';
    return n;
});
