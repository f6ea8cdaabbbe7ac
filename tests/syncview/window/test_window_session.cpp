// The window on a live session, with the options a user gets by default:
// the server's cursor as the view's own pointer, prompts in front of the
// status window, the status window's figures and button, the menu key, and
// the server-side scale at run time.

#include "ViewerTestUtil.h"
#include "GTestQtWait.h"

#include "syncview/window/FrameWindow.h"
#include "syncview/window/ToolbarSet.h"
#include "syncview/window/LocalCursor.h"
#include "syncview/window/MenuKey.h"
#include "syncview/window/StatusWindow.h"
#include "syncview/window/TitleBar.h"
#include "platform/ScriptedPrompter.h"
#include "platform/Launcher.h"
#include "platform/Paths.h"
#include "syncview/session_dialog/MRU.h"

#include <QAction>
#include <QApplication>
#include <QBitmap>
#include <QContextMenuEvent>
#include <QComboBox>
#include <QTemporaryDir>
#include <QToolButton>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolBar>
#include <QWindow>
#include <QTimer>
#include <QtTest>
#include <climits>
#include <gtest/gtest.h>

using namespace rfbbytes;

namespace {

constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

// What a user starts with: nothing changed but the target.
VNCOptions UserDefaults(int port)
{
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_host_options = QStringLiteral("127.0.0.1");
    o.m_port = port;
    return o;
}

QByteArray Fill32(int n, uint32_t rgb)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b += u32le(rgb);
    return b;
}

// A 2x2 rich cursor, hot spot (1,1): red where the mask has 1 0 / 0 1.
QByteArray DiagonalCursor()
{
    return rectHeader(1, 1, 2, 2, 0xFFFFFF11) + Pixels32({kRed, kWhite, kWhite, kRed}) + u8(0x80) + u8(0x40);
}

uint32_t Pixel(ClientConnection& c, int x, int y)
{
    QMutexLocker lock(&c.session->Frame().bitmapLock);
    return c.session->Frame().PixelAt(x, y) & 0xFFFFFF;
}

bool AllPixels(ClientConnection& c, int w, int h, uint32_t rgb)
{
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (Pixel(c, x, y) != rgb)
                return false;
    return true;
}

QByteArray PointerEvent(int mask, int x, int y)
{
    return u8(5) + u8(uint8_t(mask)) + u16(uint16_t(x)) + u16(uint16_t(y));
}

QByteArray KeyEvent(bool down, uint32_t keysym)
{
    return u8(4) + u8(down ? 1 : 0) + u16(0) + u32(keysym);
}

struct Live {
    platform::ScriptedPrompter prompter;   // errors and questions are recorded, not shown
    ScriptedServer s;
    std::unique_ptr<ClientConnection> c;
    explicit Live(const std::function<void(ScriptedServer&)>& script, int w = 8, int h = 8,
                  const std::function<void(VNCOptions&)>& tweak = {})
    {
        ServeHandshake(s, uint16_t(w), uint16_t(h));
        script(s);
        s.start();
        VNCOptions o = UserDefaults(s.port());
        if (tweak)
            tweak(o);
        c = std::make_unique<ClientConnection>(nullptr, o);
        c->StartSession();
        c->Frame()->show();
    }
    bool Running() { return WaitFor([&] { return c->session->IsRunning(); }, 5000); }
    ~Live()
    {
        // A refused server is not reconnected to for the rest of the test.
        if (c)
            c->session->Close();
    }
    FrameWindow* f() { return c->Frame(); }
    bool Done() { return WaitFor([&] { return s.finished(); }, 15000) && s.ok(); }
};

} // namespace

TEST(Pointer, ServerShapeIsTheViewsCursorAndNeverEntersTheFramebuffer)
{
    Live t([](ScriptedServer& s) {
        s.expect(updateRequest(false, 8, 8))
            .send(updateHeader(3) + rectHeader(0, 0, 8, 8, 0) + Fill32(64, kBlue) + DiagonalCursor()
                  + rectHeader(4, 4, 0, 0, 0xFFFFFF18))
            .expect(updateRequest(true, 8, 8), "request after the cursor")
            .expect(PointerEvent(0, 5, 6), "the local move")
            .pause(500);
    });
    ViewWindow* v = t.f()->View();
    ASSERT_TRUE(WaitFor([&] { return v->cursor().shape() == Qt::BitmapCursor && v->cursor().pixmap().width() == 2; }, 10000))
        << t.s.failure().toStdString();
    QImage img = v->cursor().pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(img.pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(qAlpha(img.pixel(1, 0)), 0);   // outside the mask
    EXPECT_EQ(qAlpha(img.pixel(0, 1)), 0);
    EXPECT_EQ(img.pixel(1, 1), 0xFFFF0000u);
    EXPECT_EQ(v->cursor().hotSpot(), QPoint(1, 1));
    // The framebuffer has the server's picture only: no cursor in it.
    EXPECT_TRUE(AllPixels(*t.c, 8, 8, kBlue));

    // A local move: the view's cursor (drawn by the window system at the
    // pointer) is unchanged after one turn of the event loop, the move goes
    // out, and still nothing is drawn into the picture.
    const qint64 key = v->cursor().pixmap().cacheKey();
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 6), v->mapToGlobal(QPointF(5, 6)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(v, &move);
    QCoreApplication::processEvents();
    EXPECT_EQ(v->cursor().shape(), Qt::BitmapCursor);
    EXPECT_EQ(v->cursor().pixmap().cacheKey(), key);
    ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
    EXPECT_TRUE(AllPixels(*t.c, 8, 8, kBlue));
}

TEST(Pointer, CursorChoicesTakeEffectAtOnce)
{
    Live t([](ScriptedServer& s) {
        s.expect(updateRequest(false, 8, 8))
            .send(updateHeader(1) + DiagonalCursor())
            .expect(updateRequest(true, 8, 8))
            .pause(3000);
    });
    ViewWindow* v = t.f()->View();
    ASSERT_TRUE(WaitFor([&] { return v->cursor().shape() == Qt::BitmapCursor && v->cursor().pixmap().width() == 2; }, 10000));
    struct Case {
        const char* name;
        bool ignoreShapes;
        int localCursor;
        int scale;
        Qt::CursorShape shape;
        int width;   // of a bitmap cursor
    };
    const Case cases[] = {
        {"the server's shape at 200 %", false, DOTCURSOR, 200, Qt::BitmapCursor, 4},
        {"remote cursor hidden, dot", true, DOTCURSOR, 100, Qt::BitmapCursor, 5},
        {"remote cursor hidden, none", true, NOCURSOR, 100, Qt::BlankCursor, 0},
        {"remote cursor hidden, normal arrow", true, NORMALCURSOR, 100, Qt::ArrowCursor, 0},
        {"back to the server's shape", false, NORMALCURSOR, 100, Qt::BitmapCursor, 2},
    };
    for (const Case& c : cases) {
        VNCOptions o = t.c->Options();
        o.m_ignoreShapeUpdates = c.ignoreShapes;
        o.m_localCursor = c.localCursor;
        o.m_scaling = c.scale != 100;
        o.m_scale_num = c.scale;
        o.m_scale_den = 100;
        t.f()->ApplyOptions(o);
        EXPECT_EQ(v->cursor().shape(), c.shape) << c.name;
        if (c.shape == Qt::BitmapCursor)
            EXPECT_EQ(v->cursor().pixmap().width(), c.width) << c.name;
    }
}

// Cursor rectangles a server must not send: refused without a crash or a
// huge allocation; what can be skipped is, and the session goes on.
TEST(Pointer, HostileShapesAreRefused)
{
    struct Case {
        const char* name;
        QByteArray rect;
        bool sessionGoesOn;
    };
    const Case cases[] = {
        {"65535 x 65535 rich cursor", rectHeader(0, 0, 65535, 65535, 0xFFFFFF11) + QByteArray(64, '\0'), false},
        {"65535 x 65535 X cursor", rectHeader(0, 0, 65535, 65535, 0xFFFFFF10) + QByteArray(64, '\0'), false},
        {"zero width", rectHeader(0, 0, 0, 16, 0xFFFFFF11), true},
        {"zero height X cursor", rectHeader(0, 0, 16, 0, 0xFFFFFF10), true},
        {"hot spot outside the screen", rectHeader(500, 500, 2, 2, 0xFFFFFF11) + Fill32(4, kRed) + u8(0xC0) + u8(0xC0), true},
        {"pointer position outside the screen", rectHeader(60000, 60000, 0, 0, 0xFFFFFF18), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Live t([&](ScriptedServer& s) {
            s.expect(updateRequest(false, 8, 8))
                .send(updateHeader(2) + c.rect + rectHeader(0, 0, 1, 1, 0) + Pixels32({kWhite}));
            if (c.sessionGoesOn)
                s.expect(updateRequest(true, 8, 8), "request after the update");
            else
                s.expectClosed("the viewer refuses the shape");
        });
        ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
        if (c.sessionGoesOn)
            EXPECT_EQ(Pixel(*t.c, 0, 0), kWhite);
        // No shape was taken: the view keeps the local dot.
        EXPECT_EQ(t.f()->View()->cursor().shape(), Qt::BitmapCursor);
        EXPECT_EQ(t.f()->View()->cursor().pixmap().width(), 5);
    }
}

TEST(Pointer, PositionOutsideTheFramebufferIsClamped)
{
    Live t([](ScriptedServer& s) {
        s.expect(updateRequest(false, 8, 8)).expect(PointerEvent(0, 7, 7), "clamped to the last pixel").pause(300);
    });
    ViewWindow* v = t.f()->View();
    QMouseEvent move(QEvent::MouseMove, QPointF(40, 90), v->mapToGlobal(QPointF(40, 90)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(v, &move);
    ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
}

namespace {
// Shows a real, ownerless dialog for the password (as the connection's
// prompts are) and notes what is in front while it is up.
class InFrontProbe : public platform::ScriptedPrompter {
public:
    bool active = false, overStatus = false, statusShown = false;
    QString statusText;
    std::optional<QString> input(QWidget*, const QString& caption, const QString&, const QString&, bool) override
    {
        QDialog d;
        d.setWindowTitle(caption);
        QTimer::singleShot(300, &d, [this, &d] {
            auto* status = QApplication::topLevelWidgets().isEmpty() ? nullptr : [] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* s = qobject_cast<StatusWindow*>(w))
                        return s;
                return static_cast<StatusWindow*>(nullptr);
            }();
            active = QApplication::activeWindow() == &d;
            statusShown = status && status->isVisible();
            overStatus = status && d.windowHandle() && d.windowHandle()->transientParent() == status->windowHandle();
            statusText = status ? status->StatusText() : QString();
            d.accept();
        });
        d.exec();
        return QStringLiteral("secret");
    }
};
} // namespace

TEST(Prompt, PasswordPromptIsActiveAndOverTheStatusWindow)
{
    InFrontProbe probe;
    ScriptedServer s;
    s.send("RFB 003.008\n")
        .expect("RFB 003.008\n", "version")
        .send(u8(1) + u8(2))
        .expect(u8(2), "security type VNC")
        .send(QByteArray(16, '\x11'))
        .read(16, "response")
        .send(u32(0))
        .expect(u8(1), "ClientInit shared")
        .send(serverInit(8, 8, format32(), "scripted"))
        .read(20, "SetPixelFormat")
        .readSetEncodings("SetEncodings")
        .expect(updateRequest(false, 8, 8))
        .pause(300);
    s.start();
    auto c = std::make_unique<ClientConnection>(nullptr, UserDefaults(s.port()));
    c->StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    EXPECT_TRUE(probe.statusShown);
    EXPECT_TRUE(probe.active);
    EXPECT_TRUE(probe.overStatus);
    EXPECT_EQ(probe.statusText, QStringLiteral("Waiting for the password ..."));
    c->session->Close();
}

TEST(Status, LiveWindowShowsFiguresAndItsButtonLeavesTheSessionOpen)
{
    Live t([](ScriptedServer& s) {
        s.expect(updateRequest(false, 8, 8))
            .pause(1500)
            .send(updateHeader(1) + rectHeader(0, 0, 8, 8, 0) + Fill32(64, kBlue))
            .expect(updateRequest(true, 8, 8), "request after the update")
            .pause(1500)
            .send(updateHeader(1) + rectHeader(0, 0, 8, 8, 0) + Fill32(64, kWhite))
            .expect(updateRequest(true, 8, 8), "the session still runs after the button");
    });
    ASSERT_TRUE(t.Running());
    t.f()->Command(cmd::StatusWindow);
    StatusWindow* status = t.c->Status();
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->isVisible());
    auto* cancel = status->findChild<QPushButton*>(QStringLiteral("btnCancel"));
    auto* close = status->findChild<QPushButton*>(QStringLiteral("btnClose"));
    EXPECT_FALSE(cancel->isVisible());
    ASSERT_TRUE(close->isVisible());
    auto* received = status->findChild<QLabel*>(QStringLiteral("IDC_RECEIVED"));
    auto* sent = status->findChild<QLabel*>(QStringLiteral("IDC_SENT"));
    EXPECT_EQ(received->text(), FormatByteCount(t.c->session->BytesReceived()));
    EXPECT_EQ(sent->text(), FormatByteCount(t.c->session->BytesSent()));
    const QString before = received->text();
    // The first update (256 bytes of pixels) arrives while the window is up.
    QTRY_VERIFY_WITH_TIMEOUT(received->text() != before, 4000);
    EXPECT_EQ(received->text(), FormatByteCount(t.c->session->BytesReceived()));

    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(status->isVisible());
    ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
    EXPECT_TRUE(t.c->session->IsRunning());
    EXPECT_EQ(Pixel(*t.c, 0, 0), kWhite);
}

TEST(MenuKey, OpensTheWindowMenuAndASecondPressGoesToTheServer)
{
    struct Case {
        const char* menuKey;
        bool menu;
    };
    const Case cases[] = {{"F8", true}, {"none", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.menuKey);
        Live t(
            [](ScriptedServer& s) {
                s.expect(updateRequest(false, 8, 8))
                    .expect(KeyEvent(true, 0xFFC5) + KeyEvent(false, 0xFFC5), "F8 itself, once")
                    .pause(300);
            },
            8, 8, [&](VNCOptions& o) { o.m_menuKey = QString::fromLatin1(c.menuKey); });
        ASSERT_TRUE(t.Running());
        ViewWindow* v = t.f()->View();
        t.f()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(t.f()));
        // No click first: keys typed once the window is up reach the view.
        EXPECT_EQ(QApplication::focusWidget(), v);
        QMenu* menu = t.f()->SystemMenu();
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_F8);   // to whatever has the focus
        if (c.menu) {
            QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 2000);
            QStringList texts;
            for (QAction* a : menu->actions())
                texts << a->text();
            EXPECT_TRUE(texts.contains(QStringLiteral("显示工具栏 \tCtrl+Alt+F9"))) << texts.join('|').toStdString();
            QTest::keyClick(menu, Qt::Key_F8);
            QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), 2000);
        } else {
            EXPECT_FALSE(menu->isVisible());
        }
        ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
    }
}

TEST(ServerScale, HalfSizeSendsTheScaleMessageAndTheFrameFollows)
{
    Live t(
        [](ScriptedServer& s) {
            s.expect(updateRequest(false, 64, 48))
                // Nothing for the refused values: the next bytes are the real message.
                .expect(u8(8) + u8(2) + u16(0), "scale message, divisor 2")
                .expect(updateRequest(false, 64, 48), "everything again")
                .send(updateHeader(0))
                .expect(updateRequest(false, 32, 24), "request at the half size")
                .expect(u8(8) + u8(1) + u16(0), "scale message, back to 1")
                .expect(updateRequest(false, 32, 24))
                .send(updateHeader(0))
                .expect(updateRequest(false, 64, 48), "request at the full size");
        },
        64, 48);
    ASSERT_TRUE(t.Running());
    for (int bad : {0, 255, 10, -1})
        t.c->session->PostServerScale(bad);
    t.f()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(t.f()));
    QTest::keyClick(t.f(), Qt::Key_F11, Qt::ControlModifier | Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(t.f()->View()->size(), QSize(32, 24), 10000);
    QTest::keyClick(t.f(), Qt::Key_F11, Qt::ControlModifier);
    QTRY_COMPARE_WITH_TIMEOUT(t.f()->View()->size(), QSize(64, 48), 10000);
    ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
}

TEST(Toolbar, ButtonSetFollowsTheServerAndTheWidth)
{
    Live t([](ScriptedServer& s) { s.expect(updateRequest(false, 640, 400)).pause(2000); }, 640, 400);
    ASSERT_TRUE(t.Running());
    FrameWindow* f = t.f();
    // The scripted server speaks 3.8: no file transfer, so the options
    // button is there and the file-transfer one is not.
    ASSERT_FALSE(t.c->session->Info().fileTransferCapable);
    EXPECT_TRUE(f->ActionFor(cmd::Options)->isVisible());
    EXPECT_FALSE(f->ActionFor(cmd::FileTransfer)->isVisible());
    struct Case {
        int width;
        int icon;
    };
    for (const Case& c : {Case{700, 20}, Case{561, 14}, Case{562, 20}, Case{400, 14}}) {
        f->resize(c.width, 300);
        QTRY_COMPARE_WITH_TIMEOUT(f->width(), c.width, 2000);
        EXPECT_EQ(f->ToolBar()->iconSize(), QSize(c.icon, c.icon)) << c.width;
    }
}

// "Full desktop" sends message 10 with the point (1, 1); points outside the
// 16-bit range are refused and send nothing.
TEST(SelectWindow, FullDesktopSendsMessageTen)
{
    Live t([](ScriptedServer& s) {
        s.expect(updateRequest(false, 8, 8))
            // Nothing for the refused points: the next bytes are the real message.
            .expect(u8(10) + u8(0) + u16(1) + u16(1), "full desktop")
            .expect(u8(10) + u8(0) + u16(0xFFFF) + u16(0), "largest point")
            .pause(300);
    });
    ASSERT_TRUE(t.Running());
    const std::pair<int, int> refused[] = {{-1, 1}, {1, -1}, {0x10000, 1}, {1, 0x10000}, {INT_MIN, INT_MAX}};
    for (const auto& [x, y] : refused)
        t.c->session->PostSelectWindow(x, y);
    t.f()->Command(cmd::FullDesktop);
    t.c->session->PostSelectWindow(0xFFFF, 0);
    ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
}

namespace {

QByteArray ServerState(uint32_t state, uint32_t value)
{
    return u8(173) + u8(0) + u16(0) + u32(state) + u32(value);
}

QImage IconImage(const QIcon& icon)
{
    return icon.pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// The toggle sends message 9 (1 = off, 0 = on); the toolbar shows the state
// the viewer asked for and then whatever the server reports, with crossed
// pictures while the server's input is off.
TEST(RemoteInput, ToggleSendsMessageNineAndTheToolbarShowsTheServersState)
{
    struct Row {
        uint32_t state, value;
        bool off;   // shown after the report
    };
    // Only state 1 is the input state; any value but 0 means on.
    const Row reports[] = {{1, 0, true}, {1, 1, false}, {7, 0, false}, {1, 0, true},
                           {0xFFFFFFFF, 1, true}, {1, 0xFFFFFFFF, false}, {0, 0, false}};
    Live t([&](ScriptedServer& s) {
        s.expect(updateRequest(false, 8, 8))
            .expect(u8(9) + u8(1) + u16(0), "input off")
            .expect(u8(9) + u8(0) + u16(0), "input on");
        for (const Row& r : reports)
            s.send(ServerState(r.state, r.value)).expect(u8(10) + u8(0) + u16(1) + u16(1), "report handled");
        s.pause(300);
    });
    ASSERT_TRUE(t.Running());
    FrameWindow* f = t.f();
    QAction* toggle = f->ActionFor(cmd::RemoteInput);
    ASSERT_NE(toggle, nullptr);
    // A standard server is not offered the button: it would close the connection.
    ASSERT_TRUE(WaitFor([&] { return !toggle->isVisible(); }, 2000));
    // The extended servers (as their version says) are.
    ApplyToolbarSet(f, true);
    EXPECT_TRUE(toggle->isVisible());
    EXPECT_TRUE(toggle->isEnabled());
    const QImage refreshPlain = IconImage(f->ActionFor(cmd::Refresh)->icon());
    auto shownOff = [&] { return f->ToolBar()->property("inputOff").toBool(); };
    EXPECT_FALSE(shownOff());

    // Listening before the toggles: the server reports as soon as the
    // second toggle reaches it, from the network thread.
    QSignalSpy reported(t.c->session.get(), &RfbSession::InfoChanged);
    toggle->trigger();
    EXPECT_TRUE(shownOff());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_NE(IconImage(f->ActionFor(cmd::Refresh)->icon()), refreshPlain);
    toggle->trigger();
    EXPECT_FALSE(shownOff());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(IconImage(f->ActionFor(cmd::Refresh)->icon()), refreshPlain);

    for (const Row& r : reports) {
        const int before = reported.count();
        ASSERT_TRUE(WaitFor([&] { return reported.count() > before; }, 5000)) << r.state << " " << r.value;
        EXPECT_EQ(shownOff(), r.off) << r.state << " " << r.value;
        EXPECT_EQ(toggle->isChecked(), r.off) << r.state << " " << r.value;
        EXPECT_EQ(IconImage(f->ActionFor(cmd::Refresh)->icon()) != refreshPlain, r.off);
        f->Command(cmd::FullDesktop);
    }
    ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
}

// A view-only user cannot switch the server's input: nothing goes out and
// the button is disabled.
TEST(RemoteInput, NotOfferedInViewOnly)
{
    Live t(
        [](ScriptedServer& s) {
            s.expect(updateRequest(false, 8, 8))
                .expect(u8(10) + u8(0) + u16(1) + u16(1), "next message is the full desktop")
                .pause(300);
        },
        8, 8, [](VNCOptions& o) { o.m_ViewOnly = true; });
    ASSERT_TRUE(t.Running());
    EXPECT_FALSE(t.f()->ActionFor(cmd::RemoteInput)->isEnabled());
    for (int id : {int(cmd::RemoteInput), int(cmd::DisableInput), int(cmd::EnableInput)})
        t.f()->Command(id);
    EXPECT_FALSE(t.f()->ToolBar()->property("inputOff").toBool());
    t.f()->Command(cmd::FullDesktop);
    ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
}

// Single window: the next left press or release picks the point (in
// framebuffer coordinates, clamped to it) and is not sent as pointer input;
// moves still are, and "full desktop" waits until the pick is done.
TEST(SelectWindow, NextLeftClickPicksTheWindowUnderIt)
{
    Live t([](ScriptedServer& s) {
        s.expect(updateRequest(false, 8, 8))
            .expect(u8(10) + u8(0) + u16(5) + u16(6), "picked by the press")
            .expect(PointerEvent(0, 5, 6), "its release is ordinary input")
            .expect(PointerEvent(0, 2, 3), "a move while selecting")
            .expect(u8(10) + u8(0) + u16(7) + u16(7), "picked by a release outside, clamped")
            .expect(u8(10) + u8(0) + u16(1) + u16(1), "full desktop once selection is over")
            .pause(300);
    });
    ASSERT_TRUE(t.Running());
    FrameWindow* f = t.f();
    ViewWindow* v = f->View();
    auto mouse = [&](QEvent::Type type, QPoint p, Qt::MouseButton b, Qt::MouseButtons held) {
        QMouseEvent e(type, QPointF(p), v->mapToGlobal(QPointF(p)), b, held, Qt::NoModifier);
        QApplication::sendEvent(v, &e);
    };
    f->ActionFor(cmd::SingleWindow)->trigger();
    EXPECT_TRUE(v->Selecting());
    mouse(QEvent::MouseButtonPress, {5, 6}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(v->Selecting());
    mouse(QEvent::MouseButtonRelease, {5, 6}, Qt::LeftButton, Qt::NoButton);

    f->Command(cmd::SingleWindow);
    f->Command(cmd::SingleWindow);
    f->Command(cmd::FullDesktop);   // ignored while selecting
    QTest::qWait(250);              // past the move throttle
    mouse(QEvent::MouseMove, {2, 3}, Qt::NoButton, Qt::NoButton);
    QTest::qWait(250);
    mouse(QEvent::MouseButtonRelease, {40, 90}, Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(v->Selecting());
    f->Command(cmd::FullDesktop);
    ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
}

// The recent list on the toolbar comes from the session dialog's list; its
// button starts a new viewer for the chosen target (host::port on the
// command line), refuses what is not a target and ignores the "ID" entry.
TEST(RecentTargets, ToolbarListAndConnectButton)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    platform::setProgramDir(dir.path());   // no options file beside the program
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir.path().toLocal8Bit());
    const QString file = VNCOptions::OptionsFilePath();
    {
        MRU mru;
        for (const char* target : {"alpha:1", "beta::6000", "gamma"})
            mru.AddItem(QString::fromLatin1(target));
    }
    Live t([](ScriptedServer& s) { s.expect(updateRequest(false, 8, 8)).pause(300); });
    qputenv("XDG_DATA_HOME", oldData);
    platform::setProgramDir(QString());
    ASSERT_TRUE(t.Running());
    auto* combo = t.f()->findChild<QComboBox*>(QStringLiteral("cbRecent"));
    auto* button = t.f()->findChild<QToolButton*>(QStringLiteral("btnConnectRecent"));
    ASSERT_NE(combo, nullptr);
    ASSERT_NE(button, nullptr);
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    // This connection's target, then the recent list.
    EXPECT_EQ(items, QStringList{QStringLiteral("127.0.0.1:%1").arg(t.s.port())} + MRU(file).Items());
    EXPECT_EQ(items.size(), 4);

    struct Case {
        const char* text;
        const char* started;   // nullptr: nothing started
        bool refused;          // the user is told the target is not one
    };
    const Case cases[] = {
        {"127.0.0.1:22", "127.0.0.1::5922", false},   // typed: a display number
        {"alpha:1", "alpha::5901", false},
        {"beta::6000", "beta::6000", false},
        {"gamma", "gamma::5900", false},
        {"delta:5902 (proxy:8080)", "delta::5902", false},
        {"ID", nullptr, false},
        {"", nullptr, false},
        {"-listen", nullptr, true},
        {"/viewonly:1", nullptr, true},
        {"host:port", nullptr, true},
        {"host:99999", nullptr, true},
        {":5900", nullptr, true},
    };
    {
        // The connection's own entry keeps its real port.
        platform::RecordingLauncher launcher;
        combo->setCurrentIndex(0);
        button->click();
        ASSERT_EQ(launcher.starts.size(), 1);
        EXPECT_EQ(launcher.starts[0].args, QStringList{QStringLiteral("127.0.0.1::%1").arg(t.s.port())});
    }
    for (const Case& c : cases) {
        platform::RecordingLauncher launcher;
        const int prompts = t.prompter.prompts.size();
        combo->setEditText(QString::fromLatin1(c.text));
        button->click();
        if (c.started) {
            ASSERT_EQ(launcher.starts.size(), 1) << c.text;
            EXPECT_EQ(launcher.starts[0].program, QCoreApplication::applicationFilePath());
            EXPECT_EQ(launcher.starts[0].args, QStringList{QString::fromLatin1(c.started)}) << c.text;
        } else {
            EXPECT_TRUE(launcher.starts.isEmpty()) << c.text;
        }
        EXPECT_EQ(t.prompter.prompts.size() - prompts, c.refused ? 1 : 0) << c.text;
    }
    ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
}

// The full-screen title bar's right-click menu offers Restore, Minimize and
// Close and then the window menu's own entries; a restricted viewer's window
// menu holds only the close entry there too.
TEST(TitleBar, RightClickMenuCarriesTheWindowMenu)
{
    for (bool restricted : {false, true}) {
        SCOPED_TRACE(restricted ? "restricted" : "default");
        Live t([](ScriptedServer& s) { s.expect(updateRequest(false, 8, 8)).pause(300); }, 8, 8,
               [restricted](VNCOptions& o) { o.m_restricted = restricted; });
        ASSERT_TRUE(t.Running());
        CTitleBar* bar = t.f()->TitleBar();
        QMenu* windowMenu = t.f()->SystemMenu();
        QStringList shown;
        QList<QAction*> offered;
        QTimer::singleShot(200, [&] {
            auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!popup)
                return;
            shown << popup->objectName();
            for (QAction* a : popup->actions())
                if (!a->isSeparator()) {
                    shown << a->text();
                    offered << a;
                }
            popup->close();
        });
        QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, 5), bar->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(bar, &e);
        ASSERT_FALSE(shown.isEmpty());
        QStringList expected{QStringLiteral("Rightclick menu for FullScreenCaption"), QStringLiteral("Restore"),
                             QStringLiteral("Minimize"), QStringLiteral("Close")};
        QList<QAction*> menuEntries;
        for (QAction* a : windowMenu->actions())
            if (!a->isSeparator()) {
                expected << a->text();
                menuEntries << a;
            }
        EXPECT_EQ(shown, expected);
        // The very entries of the window menu, not copies.
        EXPECT_EQ(offered.mid(3), menuEntries);
        EXPECT_EQ(menuEntries.size() == 1, restricted);
        ASSERT_TRUE(t.Done()) << t.s.failure().toStdString();
    }
}
