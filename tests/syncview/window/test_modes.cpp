// The server's idle interval (sleep after a short one, close after a long
// one, input wakes), and the options that change what the window sends or
// shows: "restricted", "delay", "selectedscreen", "directx"; saving the
// connection with its password.

#include "ViewerTestUtil.h"

#include "syncview/window/IdleTimer.h"
#include "syncview/options/vncauth.h"
#include "syncview/window/FrameWindow.h"
#include "platform/IniFile.h"
#include "platform/ScriptedPrompter.h"

#include "ChildProgram.h"
#include "GTestQtWait.h"

#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>
#include <gtest/gtest.h>

#include <atomic>

using namespace rfbbytes;

namespace {

// Builds the client's key message as the byte sequence the idle test expects the viewer to send:
// message type, a down flag of 1 for press and 0 for release, two zero bytes, then the keysym.
QByteArray Key(uint32_t keysym, bool down)
{
    return u8(4) + u8(down ? 1 : 0) + u16(0) + u32(keysym);
}

// The idle tests send state 3, and its value is read as the idle interval in seconds: 1 puts the
// session to sleep, 60 arms a one-minute close, and 0 arms nothing.
QByteArray ServerState(uint32_t state, uint32_t value)
{
    return u8(173) + u8(0) + u8(0) + u8(0) + u32(state) + u32(value);
}

QByteArray EmptyUpdate()
{
    // An update with zero rectangles, so the script can answer a request without changing the
    // picture.
    return updateHeader(0);
}

// Fails the script when the viewer sends anything within the time.
ScriptedServer& ExpectSilence(ScriptedServer& s, int ms, const QString& what)
{
    // The script step reads whatever arrives within the window. Any byte at all fails the script
    // and reports the count under the given label.
    return s.step([ms, what](ScriptedServer::Session& ss) {
        QByteArray extra = ss.readAvailable(ms);
        if (!extra.isEmpty())
            ss.fail(QStringLiteral("%1: sent %2 bytes").arg(what).arg(extra.size()));
    });
}

struct Session {
    ScriptedServer s;
    std::unique_ptr<ClientConnection> c;
    // The server must start before the options are built, because the loopback options need its
    // port. The tweak runs before the connection is constructed, so the session starts with the
    // changed options.
    void Start(const std::function<void(VNCOptions&)>& tweak = {})
    {
        s.start();
        VNCOptions o = LoopbackOptions(s.port());
        if (tweak)
            tweak(o);
        c = std::make_unique<ClientConnection>(nullptr, o);
        c->StartSession();
        c->Frame()->show();
        EXPECT_TRUE(WaitFor([&] { return c->session->IsRunning(); }, 5000));
    }
    ViewWindow* view() { return c->Frame()->View(); }
    void Finish()
    {
        // The 20-second wait has to cover the scripts' pauses and the idle test's sleep. `s.ok()`
        // is checked only once the script has finished.
        ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 20000));
        EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    }
};

} // namespace

// A short idle interval: after it and the grace period one more update is
// asked for, then none; a key wakes the session with a request before the
// key itself.
TEST(Idle, ShortIntervalSleepsAndInputWakes)
{
    Session t;
    // Set by the script only after its second of silence, so the test sends the key only once the
    // viewer is asleep.
    std::atomic<bool> asleep{false};
    ServeHandshake(t.s, 64, 48);
    // The pause is 1000 ms for the one-second interval, plus the grace period, plus 700 ms of
    // slack. The empty update sent after it draws the single request a sleeping session still
    // makes.
    t.s.expect(updateRequest(false, 64, 48), "first request")
        .send(ServerState(3, 1) + EmptyUpdate())
        .expect(updateRequest(true, 64, 48), "request while awake")
        .pause(1000 + IdleTimer::kGraceMs + 700)
        .send(EmptyUpdate())
        .expect(updateRequest(true, 64, 48), "the one request after falling asleep")
        .send(EmptyUpdate());
    // After that request the viewer must stay quiet for a second. Only then does the key go, and
    // it must come in as a fresh update request followed by the press and the release.
    ExpectSilence(t.s, 1000, "asleep")
        .step([&](ScriptedServer::Session&) { asleep = true; })
        .expect(updateRequest(true, 64, 48) + Key(0x61, true) + Key(0x61, false), "woken by the key");
    t.Start();
    ASSERT_TRUE(WaitFor([&] { return asleep.load(); }, 15000)) << t.s.failure().toStdString();
    // `Dormant()` is checked on the client side too, so both sides agree the session slept.
    EXPECT_TRUE(t.c->Idle()->Dormant());
    QTest::keyClick(t.view(), Qt::Key_A);
    // The wake takes effect at once within `keyClick`, before the script has read the request.
    EXPECT_FALSE(t.c->Idle()->Dormant());
    t.Finish();
}

// A long interval closes the session as the user would; absurd values from
// the server are taken within bounds.
TEST(Idle, LongIntervalClosesTheSessionAndHostileValuesStayBounded)
{
    struct Case {
        const char* name;
        uint32_t seconds;
        bool armed;
        int intervalMs;
        bool withTheHandshake = false;   // before the window has finished its start
    };
    // 0xFFFFFFFF seconds is expected to be clamped to `kMaxSeconds`. A value of 0 must leave the
    // timer stopped.
    const Case cases[] = {
        {"one_minute", 60, true, 60000},
        {"one_minute_with_the_handshake", 60, true, 60000, true},
        {"largest", 0xFFFFFFFFu, true, IdleTimer::kMaxSeconds * 1000},
        {"off", 0, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Session t;
        ServeHandshake(t.s, 64, 48);
        // With the flag set, the state goes out before the first update request, while the window
        // is still starting. Without it, the state comes after that request.
        if (k.withTheHandshake)
            t.s.send(ServerState(3, k.seconds)).expect(updateRequest(false, 64, 48), "first request");
        else
            t.s.expect(updateRequest(false, 64, 48), "first request").send(ServerState(3, k.seconds));
        if (k.armed)
            t.s.expectClosed("closed for idleness");
        else
            ExpectSilence(t.s, 800, "no idle timer");
        // The prompter has no scripted answers, so any dialog shown while the session closes would
        // appear in its prompts list and fail the final check.
        platform::ScriptedPrompter prompter;   // nothing may be asked
        t.Start();
        // The timer is found by its object name on the connection.
        auto* idle = t.c->findChild<QTimer*>(QStringLiteral("tmIdle"));
        ASSERT_NE(idle, nullptr);
        ASSERT_TRUE(WaitFor([&] { return idle->isActive() == k.armed; }, 3000));
        if (k.armed) {
            EXPECT_EQ(idle->interval(), k.intervalMs);
            // Run the interval out now rather than wait for it.
            idle->start(10);
            ASSERT_TRUE(WaitFor([&] { return t.c->ClosedByUser(); }, 3000));
        }
        t.Finish();
        EXPECT_TRUE(prompter.prompts.isEmpty());
    }
}

// "restricted": the window menu holds none of the viewer's commands.
TEST(Options, RestrictedLeavesOnlyCloseInTheWindowMenu)
{
    // The unrestricted run confirms that the command texts exist, so their absence in the
    // restricted run means something.
    for (bool restricted : {false, true}) {
        SCOPED_TRACE(restricted ? "restricted" : "default");
        Session t;
        ServeHandshake(t.s, 64, 48);
        t.s.expect(updateRequest(false, 64, 48), "first request").pause(300);
        t.Start([&](VNCOptions& o) { o.m_restricted = restricted; });
        auto* menu = t.c->Frame()->findChild<QMenu*>(QStringLiteral("mnuSystem"));
        ASSERT_NE(menu, nullptr);
        QStringList texts;
        for (QAction* a : menu->actions())
            if (!a->isSeparator())
                texts << a->text();
        EXPECT_EQ(texts.filter(QStringLiteral("文件传送")).size(), restricted ? 0 : 1);
        EXPECT_EQ(texts.filter(QStringLiteral("Connection Options")).size(), restricted ? 0 : 1);
        if (restricted) {
            // In restricted mode the menu holds exactly this one item. Triggering it must end the
            // session as closed by the user.
            ASSERT_EQ(texts, QStringList{QStringLiteral("关闭连接")});
            menu->actions().first()->trigger();
            EXPECT_TRUE(WaitFor([&] { return t.c->ClosedByUser(); }, 3000));
        }
        t.Finish();
    }
}

// "delay": a painted area shows the desktop colour first, then the picture.
TEST(Options, DelayShowsTheDesktopColourBeforeThePicture)
{
    // The colour expected in the view while the paint delay holds the picture back.
    const QColor desktop = QGuiApplication::palette().color(QPalette::Window);
    for (int delay : {0, 300}) {
        SCOPED_TRACE(delay);
        Session t;
        ServeHandshake(t.s, 8, 8);
        QByteArray red;
        // Sixty-four 32-bit little-endian pixels fill the 8×8 raw rectangle with one colour, which
        // the test then compares to `Qt::red`.
        for (int i = 0; i < 64; ++i)
            red += u32le(0xff0000);
        t.s.expect(updateRequest(false, 8, 8), "first request")
            .send(updateHeader(1) + rectHeader(0, 0, 8, 8, 0) + red)
            .expect(updateRequest(true, 8, 8), "next request")
            .pause(3000);
        t.Start([&](VNCOptions& o) { o.m_delay = delay; });
        // Waits until the session's frame buffer holds the red pixel, so what follows tests only
        // the view's painting.
        ASSERT_TRUE(WaitFor([&] { return t.c->session->Frame().ToImage(QRect(0, 0, 1, 1)).pixelColor(0, 0) == Qt::red; }, 5000));
        // Let the paints of the start settle.
        QTest::qWait(2 * delay + 200);
        const QColor first = t.view()->grab().toImage().pixelColor(2, 2);
        if (delay == 0) {
            EXPECT_EQ(first, QColor(Qt::red));
        } else {
            EXPECT_EQ(first, desktop);
            auto* timer = t.view()->findChild<QTimer*>(QStringLiteral("tmPaintDelay"));
            ASSERT_NE(timer, nullptr);
            EXPECT_TRUE(timer->isActive());
            QColor after;
            // The lambda is connected after the view's own handler for this timer. Qt calls slots
            // in connection order, so the grab runs once the delayed paint has been handled.
            QObject::connect(timer, &QTimer::timeout, t.view(),
                             [&] { after = t.view()->grab().toImage().pixelColor(2, 2); });
            ASSERT_TRUE(WaitFor([&] { return after.isValid(); }, 3000));
            EXPECT_EQ(after, QColor(Qt::red));
        }
        // The server script ends in a three-second pause, so the session is closed here rather
        // than waited out with `Finish()`.
        t.c->CloseSession(CloseReason::ByProgram);
    }
}

// "directx" is kept but shown disabled, with the reason.
TEST(Options, DirectxIsShownDisabledWithItsReason)
{
    for (bool on : {false, true}) {
        VNCOptions o{VNCOptions::NoFile{}};
        // Both values are tried, to show that the disabled box still mirrors the stored setting.
        o.m_Directx = on;
        OptionsDialog d(o, false);
        auto* box = d.findChild<QCheckBox*>(QStringLiteral("ctl1162"));
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->isEnabled());
        EXPECT_EQ(box->isChecked(), on);
        EXPECT_TRUE(box->toolTip().contains(QStringLiteral("only on Windows")));
        // OK keeps the value as it was.
        EXPECT_EQ(d.Options().m_Directx, on);
    }
}

// "selectedscreen": the frame opens on the chosen monitor. Needs two
// screens, so it runs again in a child with a two-screen platform.
TEST(Options, SelectedScreenPlacesTheFrame)
{
    // Without the variable set, the test writes a two-screen layout for the offscreen platform:
    // 800×600 at x 0, and 1024×768 at x 800. It then reruns only itself in a child process with
    // that layout.
    if (qEnvironmentVariable("SYNCVIEW_TWO_SCREENS") != QStringLiteral("1")) {
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("screens.json"));
        QFile f(config);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"screens": [
            {"name": "left", "x": 0, "y": 0, "width": 800, "height": 600, "logicalDpi": 96, "dpr": 1},
            {"name": "right", "x": 800, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "dpr": 1}]})");
        f.close();
        testsupport::ChildProgram child;
        testsupport::ChildProgram::Options co;
        QProcessEnvironment& env = co.env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
        env.insert(QStringLiteral("SYNCVIEW_TWO_SCREENS"), QStringLiteral("1"));
        co.out = testsupport::ChildProgram::Output::Pipe;
        co.err = testsupport::ChildProgram::Output::Pipe;
        ASSERT_TRUE(child.Start(QCoreApplication::applicationFilePath(),
                                {QStringLiteral("--gtest_filter=Options.SelectedScreenPlacesTheFrame")}, co))
            << child.Error().toStdString();
        ASSERT_TRUE(child.Wait(60000)) << child.Read().toStdString();
        const QByteArray out = child.Read();
        EXPECT_EQ(child.ExitCode(), 0) << out.toStdString();
        // An exit code of 0 alone would also pass if the filter matched no test. The "PASSED 1
        // test" line shows this test actually ran.
        EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
        return;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2);
    // `m_selectedScreen` counts from 1, so `chosen` maps to `screens[chosen - 1]`.
    for (int chosen : {1, 2}) {
        SCOPED_TRACE(chosen);
        Session t;
        ServeHandshake(t.s, 64, 48);
        t.s.expect(updateRequest(false, 64, 48), "first request").pause(300);
        t.Start([&](VNCOptions& o) { o.m_selectedScreen = chosen; });
        // The frame is sized and placed explicitly before its centre is compared with the chosen
        // screen's geometry.
        t.c->Frame()->SizeWindow();
        const QRect on = screens[chosen - 1]->geometry();
        EXPECT_TRUE(on.contains(t.c->Frame()->geometry().center()))
            << t.c->Frame()->geometry().x() << "," << t.c->Frame()->geometry().y();
        t.Finish();
    }
}

// "Save connection info as": "Yes" stores the password the session used,
// scrambled as connection files keep it; "No" stores none.
TEST(ConnectionFile, SaveAsStoresThePasswordOnlyWhenAsked)
{
    for (int answer : {platform::mrYes, platform::mrNo}) {
        SCOPED_TRACE(answer == platform::mrYes ? "yes" : "no");
        Session t;
        // Security type 2 is offered and chosen. A fixed 16-byte challenge of 0x5a lets the test
        // compute the response the password should give.
        t.s.send("RFB 003.008\n")
            .expect("RFB 003.008\n", "version")
            .send(u8(1) + u8(2))
            .expect(u8(2), "VNC authentication")
            .send(QByteArray(16, '\x5a'))
            .read(16, "response")
            .send(u32(0))
            .expect(u8(1), "ClientInit shared")
            .send(serverInit(64, 48, format32(), "scripted"))
            .read(20, "SetPixelFormat")
            .readSetEncodings("SetEncodings")
            .expect(updateRequest(false, 64, 48), "first request")
            .pause(500);
        t.Start([](VNCOptions& o) { o.m_clearPassword = QStringLiteral("s3cret"); });
        // The response proves which password the session used.
        vncauth::Challenge challenge;
        challenge.fill(0x5a);
        // The expected response comes from the same challenge and password, so a match with the
        // captured bytes proves that the session answered with "s3cret".
        const vncauth::Challenge response = vncauth::VncAuthResponse("s3cret", challenge);
        const QByteArray expectedResponse(reinterpret_cast<const char*>(response.data()), int(response.size()));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("saved.vnc"));
        {
            platform::ScriptedPrompter prompter;
            prompter.answerPath(path);
            prompter.answer(answer);
            t.c->Frame()->Command(cmd::SaveAs);
            // Exactly one security warning must be shown, whichever answer is given.
            int asked = 0;
            for (const platform::Prompt& p : prompter.prompts)
                asked += p.caption == QStringLiteral("Security warning");
            EXPECT_EQ(asked, 1);
        }
        t.Finish();
        EXPECT_EQ(t.s.captured(QStringLiteral("response")), expectedResponse);
        platform::IniFile ini(path);
        // The fallback "x" matches neither expected result, so a missing key fails both branches.
        const QString stored = ini.readString(QStringLiteral("connection"), QStringLiteral("password"), QStringLiteral("x"));
        if (answer == platform::mrYes) {
            // The stored password is 16 characters long and differs from the clear text. Loading
            // the file and decrypting the 8-byte block must give "s3cret" back.
            ASSERT_EQ(stored.size(), 16);
            EXPECT_NE(stored, QStringLiteral("s3cret"));
            ConnectionFileData back;
            VNCOptions reader{VNCOptions::NoFile{}};
            ASSERT_EQ(reader.LoadConnectionFile(path, false, back), VNCOptions::LoadDone);
            ASSERT_TRUE(back.hasPassword);
            EXPECT_EQ(vncauth::DecryptPassword(vncauth::Block8(back.encPassword)), QByteArray("s3cret"));
        } else {
            // Answering No leaves the password value empty.
            EXPECT_EQ(stored, QString());
        }
    }
}
