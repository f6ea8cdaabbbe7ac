// Listen mode: several reverse connections at once, hostile ones beside
// them, the accept prompt and its switches, listen mode off, a port taken.

#include "DialogDriver.h"
#include "ReversePeer.h"
#include "ViewerTestUtil.h"

#include "syncview/window/SyncviewApp.h"
#include "syncview/listen/Daemon.h"
#include "syncview/session_dialog/SessionDialog.h"
#include "syncview/window/FrameWindow.h"
#include "syncview/window/OptionsDialog.h"
#include "platform/Paths.h"
#include "platform/ScriptedPrompter.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QLabel>
#include <QMenu>
#include <QTcpServer>
#include <QWidget>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace rfbbytes;

namespace {

int FreePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

VNCOptions ListenOptions(bool autoAccept)
{
    VNCOptions o = LoopbackOptions(-1);
    o.m_listening = true;
    o.m_fAutoAcceptIncoming = autoAccept;
    return o;
}

// The peer stays connected after the handshake until the test ends.
void ServeAndHold(ReversePeer& p, uint16_t w, uint16_t h, const QByteArray& name)
{
    p.ok = p.serveHandshake(w, h, name) && p.read(10).size() == 10;
    p.waitClosed(30000);
}

struct Listening {
    platform::ScriptedPrompter prompter;
    int port = 0;
    SyncviewApp32 app;
    std::unique_ptr<Daemon> daemon;
    explicit Listening(bool autoAccept) : app(ListenOptions(autoAccept))
    {
        Daemon::accepting = true;
        // A port found free may be taken by a test running beside this one
        // before the listener binds it: another is tried then.
        for (int tries = 0; !daemon; ++tries) {
            port = FreePort();
            try {
                daemon = std::make_unique<Daemon>(&app, port, true);
            } catch (...) {
                if (tries == 4)
                    throw;
            }
        }
    }
    ~Listening() { daemon.reset(); }
};

TEST(Listen, TwoReverseConnectionsAtOnceBesideGarbageAndEarlyClose)
{
    Listening l(true);
    ReversePeer a(l.port), b(l.port);
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    a.run([](ReversePeer& p) { ServeAndHold(p, 320, 200, "first server"); });
    b.run([](ReversePeer& p) { ServeAndHold(p, 640, 480, "second server"); });
    ASSERT_TRUE(WaitFor([&] { return l.app.ConnectionCount() == 2 && a.ok && b.ok; }, 15000))
        << l.app.ConnectionCount() << " " << a.ok << " " << b.ok << " " << l.prompter.texts().join("|").toStdString();
    QStringList names;
    for (int i = 0; i < 2; ++i) {
        ClientConnection* cc = l.app.Connection(i);
        ASSERT_TRUE(WaitFor([&] { return cc->session->IsRunning(); }, 5000));
        names << cc->session->Info().desktopName;
        ASSERT_NE(cc->Frame(), nullptr);
        // Shown once the GUI thread has taken the handshake's end.
        EXPECT_TRUE(WaitFor([&] { return cc->Frame()->isVisible(); }, 5000));
        EXPECT_TRUE(cc->FromListener());
    }
    names.sort();
    EXPECT_EQ(names, QStringList({"first server", "second server"}));

    // Garbage instead of a version, and one that closes at once: both end
    // on their own; the two sessions and the listener carry on.
    {
        ReversePeer g(l.port);
        ASSERT_TRUE(g.connected());
        g.send(QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") + QByteArray(4096, '\xff'));
        EXPECT_TRUE(g.waitClosed(10000));
    }
    {
        ReversePeer c(l.port);
        ASSERT_TRUE(c.connected());
    }
    QTest::qWait(300);
    ASSERT_TRUE(WaitFor([&] { return l.app.ConnectionCount() == 2; }, 10000));
    EXPECT_TRUE(l.app.Connection(0)->session->IsRunning());
    EXPECT_TRUE(l.app.Connection(1)->session->IsRunning());
    EXPECT_FALSE(l.app.m_quitRequested);

    ReversePeer d(l.port);
    d.run([](ReversePeer& p) { ServeAndHold(p, 100, 100, "third server"); });
    EXPECT_TRUE(WaitFor([&] { return l.app.ConnectionCount() == 3 && d.ok; }, 15000));
}

TEST(Listen, StalledHandshakeTimesOutWhileOthersConnect)
{
    Listening l(true);
    l.app.m_options.m_socketKeepAliveTimeout = 2000;   // a short handshake limit for the test
    ReversePeer stall(l.port);
    ASSERT_TRUE(stall.connected());
    stall.send("RFB 003.008\n");                        // then silence
    QTest::qWait(200);
    ReversePeer good(l.port);
    good.run([](ReversePeer& p) { ServeAndHold(p, 200, 100, "good"); });
    EXPECT_TRUE(WaitFor([&] { return bool(good.ok); }, 10000));
    EXPECT_TRUE(stall.waitClosed(10000));
    EXPECT_TRUE(WaitFor([&] { return l.app.ConnectionCount() == 1; }, 10000));
}

// Nothing waits on the GUI thread for a peer: with the user's defaults (the
// accept prompt, the status window, the full handshake time-out) a peer
// that stalls in its handshake holds up neither a good connection accepted
// before it nor one accepted after it, and the listener keeps accepting.
TEST(Listen, StalledHandshakeHoldsUpNoOtherWindow)
{
    platform::ScriptedPrompter prompter;
    for (int i = 0; i < 8; ++i)
        prompter.answer(platform::mrYes);
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_listening = true;
    ASSERT_FALSE(o.m_fAutoAcceptIncoming);
    ASSERT_FALSE(o.m_NoStatus);
    const int port = FreePort();
    SyncviewApp32 app(o);
    Daemon::accepting = true;
    Daemon daemon(&app, port, true);

    auto frameOf = [&](const char* name) -> FrameWindow* {
        for (int i = 0; i < app.ConnectionCount(); ++i) {
            ClientConnection* cc = app.Connection(i);
            if (cc && cc->Frame() && cc->Frame()->isVisible() && cc->session->Info().desktopName == QLatin1String(name))
                return cc->Frame();
        }
        return nullptr;
    };
    // Still connected and waiting: nothing to read, no end of stream.
    auto waiting = [](ReversePeer& p) {
        pollfd pfd{p.fd, POLLIN, 0};
        return ::poll(&pfd, 1, 0) == 0;
    };

    // The first good server connects, then holds its handshake back until
    // the stalling one is in.
    std::atomic<bool> go{false};
    ReversePeer first(port);
    ASSERT_TRUE(first.connected());
    first.run([&](ReversePeer& p) {
        for (int i = 0; i < 1500 && !go; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ServeAndHold(p, 320, 200, "first");
    });
    ASSERT_TRUE(WaitFor([&] { return app.ConnectionCount() == 1; }, 5000));

    ReversePeer stall(port);
    ASSERT_TRUE(stall.connected());
    ASSERT_TRUE(stall.send("RFB 003.008\n"));
    ASSERT_TRUE(WaitFor([&] { return app.ConnectionCount() == 2; }, 5000));
    go = true;
    EXPECT_EQ(stall.read(12, 5000), QByteArray("RFB 003.008\n"));   // the viewer's version, then it waits

    EXPECT_TRUE(WaitFor([&] { return frameOf("first") != nullptr; }, 10000)) << "first window held up";
    EXPECT_TRUE(waiting(stall));

    // Accepted after the stall: its window comes at once too.
    ReversePeer second(port);
    second.run([](ReversePeer& p) { ServeAndHold(p, 200, 100, "second"); });
    EXPECT_TRUE(WaitFor([&] { return frameOf("second") != nullptr; }, 10000)) << "second window held up";
    EXPECT_TRUE(waiting(stall));

    // Garbage and an immediate close end on their own, quietly.
    {
        ReversePeer g(port);
        ASSERT_TRUE(g.connected());
        g.send(QByteArray(64, '\xff'));
        EXPECT_TRUE(g.waitClosed(10000));
    }
    { ReversePeer gone(port); }
    EXPECT_TRUE(WaitFor([&] { return app.ConnectionCount() == 3; }, 10000)) << app.ConnectionCount();
    EXPECT_TRUE(waiting(stall));
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(second.ok);
    // Every connection was offered to the user; no failure became a prompt.
    for (const auto& p : prompter.prompts)
        EXPECT_EQ(p.caption, QStringLiteral("Accept Incoming Connection")) << p.text.toStdString();
    EXPECT_FALSE(app.m_quitRequested);
}

// A reverse connection's window names its peer as the target (address and
// port of the server that connected), not an unset port.
TEST(Listen, WindowShowsThePeerAddress)
{
    Listening l(true);
    ReversePeer a(l.port);
    ASSERT_TRUE(a.connected());
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ASSERT_EQ(getsockname(a.fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
    const QString peer = QStringLiteral("127.0.0.1:%1").arg(ntohs(self.sin_port));
    a.run([](ReversePeer& p) { ServeAndHold(p, 320, 200, "peer"); });
    ASSERT_TRUE(WaitFor([&] {
        return l.app.ConnectionCount() == 1 && l.app.Connection(0)->Frame() && l.app.Connection(0)->Frame()->isVisible();
    }, 10000));
    ClientConnection* cc = l.app.Connection(0);
    auto* combo = cc->Frame()->findChild<QComboBox*>(QStringLiteral("cbRecent"));
    ASSERT_TRUE(combo);
    EXPECT_EQ(combo->itemText(0), peer);
    EXPECT_EQ(cc->Options().m_port, int(ntohs(self.sin_port)));
    // Connection information names the same host and port.
    l.prompter.clear();
    cc->Frame()->Command(cmd::ConnInfo);
    ASSERT_EQ(l.prompter.prompts.size(), 1);
    EXPECT_TRUE(l.prompter.last().text.contains(QStringLiteral("Host: 127.0.0.1  Port: %1").arg(ntohs(self.sin_port))))
        << l.prompter.last().text.toStdString();
}

TEST(Listen, AcceptPromptUnlessAutoAccept)
{
    struct Case { const char* name; bool autoAccept; int answer; bool handed; int prompts; };
    const Case cases[] = {
        {"user accepts", false, platform::mrYes, true, 1},
        {"user refuses", false, platform::mrNo, false, 1},
        {"autoacceptincoming", true, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listening l(c.autoAccept);
        int handed = -1;
        l.daemon->m_handOver = [&](int fd) { handed = fd; };
        if (c.answer)
            l.prompter.answer(c.answer);
        ReversePeer p(l.port);
        ASSERT_TRUE(p.connected());
        if (c.handed) {
            ASSERT_TRUE(WaitFor([&] { return handed >= 0; }, 5000));
            ::close(handed);
        } else {
            EXPECT_TRUE(p.waitClosed(5000));
            EXPECT_EQ(handed, -1);
        }
        ASSERT_EQ(l.prompter.prompts.size(), c.prompts);
        if (c.prompts) {
            EXPECT_EQ(l.prompter.last().caption, QStringLiteral("Accept Incoming Connection"));
            EXPECT_TRUE(l.prompter.last().text.contains(QStringLiteral("127.0.0.1")));
        }
    }
}

TEST(Listen, ToggledOffClosesAtOnceAndMenuShowsIt)
{
    Listening l(true);
    int handed = -1;
    l.daemon->m_handOver = [&](int fd) { handed = fd; };
    QMenu* menu = l.daemon->Menu();
    QStringList texts;
    for (QAction* a : menu->actions())
        texts << a->text();
    EXPECT_EQ(texts, QStringList({"New connection", "Default connection options...", "",
                                  "Toggle Listen Mode (On/Off)", "Close TrayIcon"}));
    EXPECT_EQ(menu->defaultAction()->objectName(), QStringLiteral("50006"));
    QWidget* w = l.daemon->Window();
    ASSERT_NE(w, nullptr);
    auto* label = w->findChild<QLabel*>(QStringLiteral("lblListening"));
    EXPECT_EQ(label->text(), QStringLiteral("Lumaview Viewer listening - Port:%1").arg(l.port));
    auto* where = w->findChild<QLabel*>(QStringLiteral("lblInterface"));
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(where->text(), QStringLiteral("Listening on all interfaces (0.0.0.0), port %1").arg(l.port));

    menu->findChild<QAction*>(QStringLiteral("50024"))->trigger();
    EXPECT_FALSE(Daemon::accepting);
    EXPECT_TRUE(label->text().contains(QStringLiteral("not accepting")));
    {
        ReversePeer p(l.port);
        EXPECT_TRUE(p.waitClosed(5000));
    }
    EXPECT_EQ(handed, -1);
    menu->findChild<QAction*>(QStringLiteral("50024"))->trigger();
    EXPECT_TRUE(Daemon::accepting);
    ReversePeer p(l.port);
    EXPECT_TRUE(WaitFor([&] { return handed >= 0; }, 5000));
    if (handed >= 0)
        ::close(handed);

    QSignalSpy closing(l.daemon.get(), &Daemon::CloseRequested);
    menu->findChild<QAction*>(QStringLiteral("50023"))->trigger();
    EXPECT_EQ(closing.count(), 1);
}

TEST(Listen, PortAlreadyTakenIsRefused)
{
    Listening l(true);
    try {
        Daemon second(&l.app, l.port, true);
        FAIL() << "a second listener on the same port started";
    } catch (WarningException& e) {
        EXPECT_STREQ(e.what(), "Error binding Daemon socket");
    }
    // The first one still listens.
    int handed = -1;
    l.daemon->m_handOver = [&](int fd) { handed = fd; };
    ReversePeer p(l.port);
    EXPECT_TRUE(WaitFor([&] { return handed >= 0; }, 5000));
    if (handed >= 0)
        ::close(handed);
}

// Asked for port 0 the listener takes a free one and names that one; the
// menu's default options open the options dialog on the application's
// record, which later connections start from.
TEST(Listen, FreePortIsNamedAndDefaultOptionsEditTheApplicationsRecord)
{
    platform::ScriptedPrompter prompter;
    SyncviewApp32 app(ListenOptions(true));
    Daemon d(&app, 0, true);
    EXPECT_GT(d.Port(), 0);
    EXPECT_EQ(d.ToolTip(), QStringLiteral("Lumaview Viewer listening - Port:%1").arg(d.Port()));
    EXPECT_EQ(d.Window()->findChild<QLabel*>(QStringLiteral("lblListening"))->text(), d.ToolTip());

    ASSERT_FALSE(app.m_options.m_ViewOnly);
    QAction* defaults = d.Menu()->findChild<QAction*>(QStringLiteral("1012"));
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->isEnabled());
    bool seen = false;
    testsupport::WhenShown<OptionsDialog>([&](OptionsDialog& od) {
        seen = true;
        od.findChild<QCheckBox*>(QStringLiteral("ctl1005"))->setChecked(true);
        od.accept();
    }, {}, 5000);
    defaults->trigger();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(app.m_options.m_ViewOnly);
}

// "New connection" from the listener's menu: the session dialog asks, then
// the connection runs beside the listener; one that fails is shown to the
// user (who asked for it) and ends alone.
TEST(Listen, NewConnectionFromTheMenuRunsBesideTheListener)
{
    QTemporaryDir progDir;
    QFile(progDir.filePath(QStringLiteral("options.vnc"))).open(QIODevice::WriteOnly);   // keeps the recent list here
    platform::setProgramDir(progDir.path());
    Listening l(true);
    ScriptedServer s;
    ServeHandshake(s, 120, 80, "asked for");
    s.expect(updateRequest(false, 120, 80), "full request");
    s.start();
    const int closedPort = FreePort();

    struct Case { const char* name; int port; bool connects; };
    for (const Case& c : {Case{"server", s.port(), true}, Case{"nothing listens", closedPort, false}}) {
        SCOPED_TRACE(c.name);
        l.prompter.clear();
        const int before = l.app.ConnectionCount();
        bool asked = false;
        testsupport::WhenShown<SessionDialog>([&](SessionDialog& d) {
            asked = true;
            d.findChild<QComboBox*>(QStringLiteral("1000"))->setEditText(QStringLiteral("127.0.0.1::%1").arg(c.port));
            d.findChild<QPushButton*>(QStringLiteral("IDOK"))->click();
        }, {}, 5000);
        l.daemon->Menu()->findChild<QAction*>(QStringLiteral("50006"))->trigger();
        EXPECT_TRUE(asked);
        if (c.connects) {
            ASSERT_TRUE(WaitFor([&] {
                ClientConnection* cc = l.app.Connection(before);
                return cc && cc->Frame() && cc->Frame()->isVisible();
            }, 10000));
            EXPECT_EQ(l.app.Connection(before)->session->Info().desktopName, QStringLiteral("asked for"));
            EXPECT_TRUE(l.prompter.prompts.isEmpty());
        } else {
            ASSERT_TRUE(WaitFor([&] { return !l.prompter.prompts.isEmpty(); }, 10000));
            EXPECT_EQ(l.prompter.last().text, QString::fromLatin1(msg::FailedToConnect));
            EXPECT_TRUE(WaitFor([&] { return l.app.ConnectionCount() == before; }, 5000));
        }
    }
    platform::setProgramDir(QString());
    EXPECT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    EXPECT_EQ(l.app.ConnectionCount(), 1);
    EXPECT_FALSE(l.app.m_quitRequested);
}

} // namespace
