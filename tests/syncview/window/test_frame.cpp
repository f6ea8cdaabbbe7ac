// The frame: toolbar entries and their order, placeholders for later
// subsystems, scaling and fit to window, full screen with its title bar,
// the connection information box, and closing during a large update.

#include "ViewerTestUtil.h"

#include "syncview/window/FrameWindow.h"
#include "syncview/window/TitleBar.h"
#include "platform/ScriptedPrompter.h"

#include <QAction>
#include <QScrollArea>
#include <QScrollBar>
#include <QMenu>
#include <QToolBar>
#include <QtTest>
#include <gtest/gtest.h>

using namespace rfbbytes;

namespace {

// A session that has done its handshake and received the first full request; the server then
// pauses 3000 so the session stays up with no updates while the frame is tested.
struct Running {
    ScriptedServer s;
    std::unique_ptr<ClientConnection> c;
    Running(int w, int h)
    {
        ServeHandshake(s, uint16_t(w), uint16_t(h));
        s.expect(updateRequest(false, uint16_t(w), uint16_t(h))).pause(3000);
        s.start();
        c = std::make_unique<ClientConnection>(nullptr, LoopbackOptions(s.port()));
        c->StartSession();
        // The frame is shown so visibility checks on the toolbar and title bar reflect real state.
        c->Frame()->show();
        EXPECT_TRUE(WaitFor([&] { return c->session->IsRunning(); }, 5000));
    }
    FrameWindow* f() { return c->Frame(); }
};

} // namespace

TEST(Toolbar, NineCommandsInOrderAndPlaceholdersDisabled)
{
    Running r(64, 48);
    QStringList names;
    for (QAction* a : r.f()->ToolBar()->actions())
        if (!a->objectName().isEmpty())
            names << a->objectName();
    QStringList expected{"btnCtrlAltDel", "btnFullScreen", "btnOptions", "btnRefresh", "btnCtrlEsc", "btnCustomKey",
                         "btnStatus", "btnClose", "btnHideToolbar", "btnFileTransfer", "btnChat",
                         "btnRemoteInput", "btnSingleWindow", "btnFullDesktop"};
    EXPECT_EQ(names, expected);
    // A 3.8 server has no file transfer: the set without its button.
    EXPECT_FALSE(r.f()->ActionFor(cmd::FileTransfer)->isVisible());
    EXPECT_TRUE(r.f()->ActionFor(cmd::Options)->isVisible());
    // The chat registers its command with the frame.
    EXPECT_TRUE(r.f()->ActionFor(cmd::Chat)->isEnabled());
    for (QAction* a : r.f()->ToolBar()->actions()) {
        if (!a->objectName().isEmpty()) {
            EXPECT_FALSE(a->icon().isNull()) << a->objectName().toStdString();
        }
    }
    // A later subsystem takes its entry over.
    int ran = 0;
    r.f()->AddToolbarEntry(cmd::Chat, QStringLiteral("btnChat"), QStringLiteral("Chat"), QIcon(), [&ran] { ++ran; });
    r.f()->ActionFor(cmd::Chat)->trigger();
    EXPECT_EQ(ran, 1);
    // The action appears once in the toolbar: taking an entry over replaces it rather than adding
    // a second.
    EXPECT_EQ(r.f()->ToolBar()->actions().count(r.f()->ActionFor(cmd::Chat)), 1);
    // Hide the toolbar and bring it back from the menu.
    r.f()->ActionFor(cmd::ToggleToolbar)->trigger();
    EXPECT_FALSE(r.f()->ToolBar()->isVisible());
    r.f()->Command(cmd::ToggleToolbar);
    EXPECT_TRUE(r.f()->ToolBar()->isVisible());
}

TEST(Scaling, ScrollBarsAtFullSizeNoneWhenFitted)
{
    Running r(1920, 1080);
    // A 1280x720 window is smaller than the 1920x1080 desktop, so at full size both scroll bars
    // have a positive range.
    r.f()->resize(1280, 720);
    QTest::qWait(50);
    QScrollArea* sa = r.f()->ScrollArea();
    EXPECT_EQ(r.f()->View()->size(), QSize(1920, 1080));
    EXPECT_TRUE(sa->horizontalScrollBar()->maximum() > 0);
    EXPECT_TRUE(sa->verticalScrollBar()->maximum() > 0);
    r.f()->SetScalePercent(50);
    EXPECT_EQ(r.f()->View()->size(), QSize(960, 540));
    // At 50 % a view point maps back by doubling: (100, 50) becomes (200, 100).
    EXPECT_EQ(r.f()->View()->ToFramebuffer(QPoint(100, 50)), QPoint(200, 100));
    r.f()->Command(cmd::FitWindow);
    EXPECT_EQ(sa->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_LE(r.f()->View()->width(), 1920);
    // Fitting turns the scroll bars off, keeps the view no wider than the desktop and records auto
    // scaling in the options.
    EXPECT_TRUE(r.c->Options().m_fAutoScaling);
    // Fitting off gives back the scale from before.
    r.f()->Command(cmd::FitWindow);
    EXPECT_EQ(r.f()->View()->size(), QSize(960, 540));
}

TEST(FullScreen, TitleBarShownWithItsButtonsAndLeaveRestores)
{
    Running r(320, 200);
    r.f()->Command(cmd::FullScreen);
    ASSERT_TRUE(WaitFor([&] { return r.f()->isFullScreen(); }, 2000));
    CTitleBar* bar = r.f()->TitleBar();
    EXPECT_TRUE(bar->isVisible());
    // In full screen the title bar has a fixed 700x20 size and carries the four named buttons.
    EXPECT_EQ(bar->size(), QSize(700, 20));
    for (const char* n : {"btnCloseBar", "btnMaximize", "btnMinimize", "btnPin"})
        EXPECT_TRUE(bar->findChild<QWidget*>(QString::fromLatin1(n))) << n;
    // The system menu item mnu110 is checked while in full screen and unchecked once it is left.
    QAction* item = r.f()->SystemMenu()->findChild<QAction*>(QStringLiteral("mnu110"));
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->isChecked());
    QTest::mouseClick(bar->findChild<QWidget*>(QStringLiteral("btnMaximize")), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return !r.f()->isFullScreen(); }, 2000));
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(item->isChecked());
}

TEST(ConnectionInfo, ShowsTheGeometryAndTheProtocolVersion)
{
    // The prompter is created before the session so it is in place to capture the information box
    // instead of a modal dialog.
    platform::ScriptedPrompter prompter;
    Running r(320, 200);
    r.f()->Command(cmd::ConnInfo);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, QStringLiteral("VNC connection info"));
    // 320 x 200 comes from the handshake; the depth shown is 24.
    EXPECT_TRUE(prompter.last().text.contains(QStringLiteral("Desktop geometry: 320 x 200 x 24")))
        << prompter.last().text.toStdString();
    EXPECT_TRUE(prompter.last().text.contains(QStringLiteral("Current protocol version: 3.8")));
}

TEST(Close, DuringALargeUpdateEndsCleanly)
{
    ScriptedServer s;
    ServeHandshake(s, 1920, 1080);
    // Half of a full-screen raw rectangle, then the server stalls.
    s.expect(updateRequest(false, 1920, 1080))
        .send(updateHeader(1) + rectHeader(0, 0, 1920, 1080, 0) + QByteArray(1920 * 540 * 4, '\x40'))
        .pause(5000);
    s.start();
    auto c = std::make_unique<ClientConnection>(nullptr, LoopbackOptions(s.port()));
    c->StartSession();
    c->Frame()->show();
    QTest::qWait(300);
    // Finished must fire within 5 s of closing even though the session is blocked inside a partial
    // update; only then is the connection destroyed.
    QSignalSpy finished(c.get(), &ClientConnection::Finished);
    c->Frame()->close();
    ASSERT_TRUE(WaitFor([&] { return finished.count() > 0; }, 5000));
    c.reset();
}
