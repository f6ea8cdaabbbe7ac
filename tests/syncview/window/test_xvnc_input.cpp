// Input and clipboard against a real VNC server (Xvnc, VNC password
// authentication): text typed through the viewer lands in a program on the
// server's display, the server's pointer goes where the viewer moved it, and
// the clipboard goes both ways with the server's selection.

#include "ViewerTestUtil.h"
#include "../support/XvncPeer.h"

#include "syncview/window/FrameWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <gtest/gtest.h>

namespace {

using namespace xvncpeer;

// Fills the options in code rather than from a file, for the loopback address, the given port and
// the same password each test hands to Peer::Start. The status window is turned off, and SV_DEBUG
// turns on verbose logging to the console. The session is started before the frame is shown. The
// returned connection owns both, and callers still poll session->IsRunning() before they send any
// input.
std::unique_ptr<ClientConnection> ConnectViewer(int port)
{
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_host_options = QStringLiteral("127.0.0.1");
    o.m_port = port;
    o.m_clearPassword = QStringLiteral("SECRET");
    o.m_NoStatus = true;
    if (qEnvironmentVariableIsSet("SV_DEBUG")) { o.m_logLevel = 10; o.m_logToConsole = true; }
    auto c = std::make_unique<ClientConnection>(nullptr, o);
    c->StartSession();
    c->Frame()->show();
    return c;
}

// Sends each character straight to the view as a press and release pair, without going through the
// window system. The key code is the character's uppercase Unicode value, which equals Qt's code
// for letters, digits and space. An uppercase letter also carries Shift. For example, 'H' gives
// key 0x48 with Shift and text "H", and 'e' gives key 0x45 with no modifier and text "e". A
// newline becomes Key_Return with text "\r". Each character waits 5 ms on the event loop.
void Type(QWidget* view, const QString& text)
{
    for (QChar ch : text) {
        int key = ch == '\n' ? int(Qt::Key_Return) : ch.toUpper().unicode();
        QString t = ch == '\n' ? QStringLiteral("\r") : QString(ch);
        Qt::KeyboardModifiers mods = ch.isUpper() ? Qt::ShiftModifier : Qt::NoModifier;
        QKeyEvent down(QEvent::KeyPress, key, mods, t);
        QKeyEvent up(QEvent::KeyRelease, key, mods, t);
        QApplication::sendEvent(view, &down);
        QApplication::sendEvent(view, &up);
        QTest::qWait(5);
    }
}

// A move with no button held, which the view should turn into a pointer event to the server. The
// global position is derived from the same view point.
void Move(QWidget* view, QPoint p)
{
    QMouseEvent ev(QEvent::MouseMove, QPointF(p), view->mapToGlobal(QPointF(p)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
    QApplication::sendEvent(view, &ev);
}

// Parses xdotool's "x:N y:M" output. If the tool fails or prints something else, it returns
// (-1,-1), which matches no target position, so the callers' waits time out instead of passing.
QPoint ServerPointer(const QString& display)
{
    QRegularExpressionMatch m = QRegularExpression(QStringLiteral("x:(\\d+) y:(\\d+)"))
                                    .match(RunTool("xdotool", {"getmouselocation"}, display));
    return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
}

} // namespace

TEST(XvncInput, TypedTextReachesAProgramAndThePointerGoesWhereMoved)
{
    Peer peer;
    ASSERT_TRUE(peer.Start("SECRET")) << "Xvnc did not start";
    const QString out = peer.dir.filePath("typed.txt");
    ChildProgram xterm;
    ChildProgram::Options xo;
    xo.env = EnvFor(peer.display);
    // sh receives the output path as $0, so whatever is typed into the terminal is written to that
    // file by cat. The shell creates the file with the redirect before cat reads, which is why the
    // file's existence is taken as the sign that cat is ready.
    ASSERT_TRUE(xterm.Start("xterm", {"-geometry", "30x8+0+0", "-e", "sh", "-c", "cat > \"$0\"", out}, xo))
        << xterm.Error().toStdString();
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(out); }, 10000)) << "xterm did not start cat";

    auto c = ConnectViewer(peer.port);
    ASSERT_TRUE(WaitFor([&] { return c->session->IsRunning(); }, 10000));
    ViewWindow* view = c->Frame()->View();

    // The server's pointer follows the viewer (focus follows the pointer
    // there, so this also gives the xterm the keyboard).
    Move(view, QPoint(40, 30));
    // On failure, the message queries the server again to show where the pointer actually ended
    // up.
    ASSERT_TRUE(WaitFor([&] { return ServerPointer(peer.display) == QPoint(40, 30); }, 10000))
        << "pointer at " << ServerPointer(peer.display).x() << "," << ServerPointer(peer.display).y();

    Type(view, QStringLiteral("Hello Xvnc 42\n"));
    auto fileText = [&] {
        QFile f(out);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    // The terminal hands the line on only at Return, so the file should hold the whole line,
    // newline included, and nothing more.
    EXPECT_TRUE(WaitFor([&] { return fileText() == QStringLiteral("Hello Xvnc 42\n"); }, 10000))
        << "file holds: " << fileText().toStdString();

    // At 50 % a view point maps to twice its coordinates on the server.
    c->Frame()->SetScalePercent(50);
    Move(view, QPoint(61, 38));
    EXPECT_TRUE(WaitFor([&] { return ServerPointer(peer.display) == QPoint(122, 76); }, 10000))
        << "pointer at " << ServerPointer(peer.display).x() << "," << ServerPointer(peer.display).y();

    // The viewer is shut down first and its stop is awaited with the result ignored, then the
    // connection is freed, then xterm is stopped. Peer was declared first, so it is destroyed last
    // and the server outlives its clients.
    c->Frame()->close();
    WaitFor([&] { return !c->session->IsRunning(); }, 5000);
    c.reset();
    xterm.Stop();
}

// Keypad keys arrive as keypad keysyms and characters beyond Latin-1 as
// themselves: read back from xev on the server's display.
TEST(XvncInput, KeypadKeysAndCharactersBeyondLatin1ArriveAsTheirKeysyms)
{
    Peer peer;
    ASSERT_TRUE(peer.Start("SECRET")) << "Xvnc did not start";
    ChildProgram xev;
    ChildProgram::Options xo;
    xo.env = EnvFor(peer.display);
    // A UTF-8 locale makes xev print the string a key produced as UTF-8, which the final check
    // looks for.
    xo.env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    xo.out = ChildProgram::Output::Pipe;
    // Line-buffered, or its report waits in a pipe buffer.
    ASSERT_TRUE(xev.Start("stdbuf", {"-oL", "xev", "-geometry", "300x200+0+0", "-event", "keyboard"}, xo))
        << xev.Error().toStdString();
    // Holds all output read so far, so a keysym that arrived during an earlier poll still counts.
    QByteArray seen;
    auto read = [&] {
        seen += xev.Read();
        return seen;
    };
    // "Event Tester" is xev's window title. Connecting only after it exists keeps the first keys
    // from being lost.
    ASSERT_TRUE(WaitFor([&] { return RunTool("xdotool", {"search", "--name", "Event Tester"}, peer.display).size() > 0; },
                        10000)) << "xev has no window";

    auto c = ConnectViewer(peer.port);
    ASSERT_TRUE(WaitFor([&] { return c->session->IsRunning(); }, 10000));
    ViewWindow* view = c->Frame()->View();
    // Focus follows the pointer on a display without a window manager.
    Move(view, QPoint(100, 100));
    ASSERT_TRUE(WaitFor([&] { return ServerPointer(peer.display) == QPoint(100, 100); }, 10000));
    QTest::qWait(300);

    struct Row {
        int key;
        Qt::KeyboardModifiers mods;
        QString text;
        const char* xevKeysym;   // as xev prints it
    };
    // The last two rows pair unrelated Qt keys with a character beyond Latin-1 as text, so the
    // keysym has to come from the text and not from the key code. KP_Home is sent with empty text.
    const Row rows[] = {
        {Qt::Key_1, Qt::KeypadModifier, "1", "keysym 0xffb1, KP_1"},
        {Qt::Key_7, Qt::KeypadModifier, "7", "keysym 0xffb7, KP_7"},
        {Qt::Key_Plus, Qt::KeypadModifier, "+", "keysym 0xffab, KP_Add"},
        {Qt::Key_Enter, Qt::KeypadModifier, "\r", "keysym 0xff8d, KP_Enter"},
        {Qt::Key_Home, Qt::KeypadModifier, "", "keysym 0xff95, KP_Home"},
        {Qt::Key_F, Qt::NoModifier, QString(QChar(0x0436)), "keysym 0x6d6, Cyrillic_zhe"},
        {Qt::Key_E, Qt::NoModifier, QString(QChar(0x20AC)), "keysym 0x20ac, EuroSign"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.xevKeysym);
        QKeyEvent down(QEvent::KeyPress, r.key, r.mods, r.text);
        QKeyEvent up(QEvent::KeyRelease, r.key, r.mods, r.text);
        QApplication::sendEvent(view, &down);
        QApplication::sendEvent(view, &up);
        // Each row waits for its own keysym line anywhere in the output so far. A failure shows
        // the last 600 bytes.
        EXPECT_TRUE(WaitFor([&] { return read().contains(r.xevKeysym); }, 10000)) << seen.right(600).toStdString();
    }
    // The character itself, as the server's programs see it.
    EXPECT_TRUE(seen.contains("\"\xd0\xb6\"")) << seen.right(600).toStdString();

    c->Frame()->close();
    WaitFor([&] { return !c->session->IsRunning(); }, 5000);
    c.reset();
    xev.Stop();
}

TEST(XvncInput, ClipboardBothWaysWithTheServersSelection)
{
    Peer peer;
    ASSERT_TRUE(peer.Start("SECRET")) << "Xvnc did not start";
    // A known starting value, so the server-to-viewer check below can't pass on text left on the
    // local clipboard.
    QGuiApplication::clipboard()->setText(QStringLiteral("nothing yet"));
    auto c = ConnectViewer(peer.port);
    ASSERT_TRUE(WaitFor([&] { return c->session->IsRunning(); }, 10000));
    QTest::qWait(300);

    // Server -> viewer.
    ChildProgram xclipIn;
    ChildProgram::Options xo;
    xo.env = EnvFor(peer.display);
    xo.input = true;
    ASSERT_TRUE(xclipIn.Start("xclip", {"-i", "-selection", "clipboard"}, xo)) << xclipIn.Error().toStdString();
    xclipIn.Write("from the server\nline two");
    // xclip takes the selection only once its input ends, so closing stdin is what hands the text
    // to the server.
    xclipIn.CloseInput();
    EXPECT_TRUE(WaitFor([] { return QGuiApplication::clipboard()->text() == QStringLiteral("from the server\nline two"); },
                        10000))
        << "local clipboard: " << QGuiApplication::clipboard()->text().toStdString();

    // Viewer -> server.
    QGuiApplication::clipboard()->setText(QStringLiteral("from the viewer \u00E9"));
    // Reads the server's clipboard back through xclip -o on every poll until it matches. The
    // non-ASCII é checks the encoding on the way out.
    EXPECT_TRUE(WaitFor([&] {
        return RunTool("xclip", {"-o", "-selection", "clipboard"}, peer.display) == QStringLiteral("from the viewer \u00E9");
    }, 10000, 200)) << "server clipboard: " << RunTool("xclip", {"-o", "-selection", "clipboard"}, peer.display).toStdString();

    c->Frame()->close();
    WaitFor([&] { return !c->session->IsRunning(); }, 5000);
    c.reset();
    // xclip keeps serving the selection until stopped, so it is stopped only after the viewer is
    // gone.
    xclipIn.Stop();
}
