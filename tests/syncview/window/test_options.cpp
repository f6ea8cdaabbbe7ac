// The options dialog: its rules on the controls, OK applying the options to
// a running session (the server sees the new format and encodings), Cancel
// changing nothing; the system-key grab under Scroll Lock; saving the
// connection to a file and starting a new viewer.

#include "DialogDriver.h"
#include "ViewerTestUtil.h"

#include "syncview/window/FrameWindow.h"
#include "syncview/window/OptionsDialog.h"
#include "platform/IniFile.h"
#include "platform/Launcher.h"
#include "platform/ScriptedPrompter.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace rfbbytes;

namespace {

template <class T>
T* Ctl(QWidget* d, const char* name)
{
    T* w = d->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

void Click(QWidget* d, const char* name)
{
    // On the indicator: a short label leaves the middle of a wide box unclickable.
    auto* b = Ctl<QAbstractButton>(d, name);
    if (b)
        QTest::mouseClick(b, Qt::LeftButton, {}, qobject_cast<QPushButton*>(b) ? b->rect().center() : QPoint(6, b->height() / 2));
}

void SetText(QWidget* d, const char* name, const QString& text)
{
    if (auto* e = Ctl<QLineEdit>(d, name)) {
        e->clear();
        QTest::keyClicks(e, text);
    }
}

// Server: first full update, then an incremental request; it then waits
// for the test's go and sends an empty update, after which the session
// takes what the window posted.
struct Served {
    ScriptedServer s;
    std::atomic<bool> go{false};
    std::atomic<bool> requested{false};   // the incremental request is in
    std::unique_ptr<ClientConnection> c;

    explicit Served(const std::function<void(ScriptedServer&)>& afterEmpty)
    {
        ServeHandshake(s, 64, 48);
        s.expect(updateRequest(false, 64, 48))
            .send(updateHeader(1) + rectHeader(0, 0, 1, 1, 0) + Pixels32({0xff0000}))
            .expect(updateRequest(true, 64, 48), "incremental request")
            .step([this](ScriptedServer::Session& sc) {
                requested = true;
                for (int i = 0; i < 1000 && !go; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                sc.send(updateHeader(0));
            });
        afterEmpty(s);
        s.start();
        c = std::make_unique<ClientConnection>(nullptr, LoopbackOptions(s.port()));
        c->StartSession();
        c->Frame()->show();
        EXPECT_TRUE(WaitFor([&] { return c->session->IsRunning(); }, 5000));
        // Whatever the test sends comes after the request the script reads.
        EXPECT_TRUE(WaitFor([&] { return requested.load(); }, 5000));
    }
    FrameWindow* f() { return c->Frame(); }
    void finish()
    {
        go = true;
        ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 15000));
        ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    }
};

} // namespace

TEST(OptionsDialog, OkFromTheToolbarSendsTheNewFormatAndEncodingsAndTheWindowFollows)
{
    Served t([](ScriptedServer& s) {
        s.read(20, "new pixel format").readSetEncodings("new encodings")
            .expect(updateRequest(false, 64, 48), "full request for the new format");
    });
    ASSERT_NE(t.f()->ActionFor(cmd::Options), nullptr);
    EXPECT_TRUE(t.f()->ActionFor(cmd::Options)->isEnabled());
    t.f()->ActionFor(cmd::Options)->trigger();
    OptionsDialog* d = t.f()->OptionsWindow();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    EXPECT_EQ(d->windowTitle(), QStringLiteral(" Connection Options..."));
    // From a live connection the share flag is fixed.
    EXPECT_FALSE(Ctl<QCheckBox>(d, "ctl1000")->isEnabled());
    // A second request brings the same dialog forward.
    t.f()->Command(cmd::Options);
    EXPECT_EQ(t.f()->OptionsWindow(), d);

    Click(d, "ctl2005");                 // Hextile
    Click(d, "ctl1133");                 // 256 colours
    SetText(d, "ctl1103", "3");          // compression level
    Click(d, "ctl1005");                 // view only
    Ctl<QComboBox>(d, "ctl1091")->setEditText(QStringLiteral("50"));
    Click(d, "btnOK");
    EXPECT_TRUE(WaitFor([&] { return t.f()->OptionsWindow() == nullptr; }, 2000)) << "the dialog goes on OK";
    t.finish();

    EXPECT_EQ(uint8_t(t.s.captured("new pixel format")[4]), 8) << "8 bits per pixel for 256 colours";
    const std::vector<uint32_t> enc = EncodingsOf(t.s.captured("new encodings"));
    ASSERT_FALSE(enc.empty());
    EXPECT_EQ(enc.front(), uint32_t(rfbEncodingHextile)) << "the chosen encoding is preferred";
    EXPECT_NE(std::find(enc.begin(), enc.end(), 0xFFFFFF00u + 3), enc.end()) << "compression level 3 sent";

    const VNCOptions& o = t.c->Options();
    EXPECT_TRUE(o.m_ViewOnly);
    EXPECT_TRUE(o.m_scaling);
    EXPECT_EQ(o.m_scale_num * 2, o.m_scale_den);
    EXPECT_EQ(t.f()->View()->ScaleNum() * 2, t.f()->View()->ScaleDen()) << "the view is scaled at once";
    EXPECT_TRUE(t.f()->windowTitle().endsWith(QStringLiteral(" viewonly")));
    EXPECT_EQ(o.m_host_options, QStringLiteral("127.0.0.1"));
    // View only from the dialog: a key now sends nothing (the server script
    // is done, so anything sent would be extra bytes it never reads; the
    // session still must not post input).
    EXPECT_FALSE(t.f()->View()->InputAllowed());
}

// The colour items of the display menu: each sends the new pixel format,
// the encodings and a full update request, and the menu shows the choice.
TEST(DisplayMenu, ColourItemsSendTheFormat)
{
    // 8 bits, true colour, red and green 3 bits at 0 and 3, blue 2 bits at 6.
    const QByteArray format256 = u8(0) + u8(0) + u16(0) + u8(8) + u8(8) + u8(0) + u8(1) + u16(7) + u16(7) + u16(3) +
                                 u8(0) + u8(3) + u8(6) + u8(0) + u16(0);
    std::atomic<bool> firstDone{false}, second{false};
    Served t([&](ScriptedServer& s) {
        s.expect(format256, "256 colours").readSetEncodings("encodings after 256")
            .expect(updateRequest(false, 64, 48), "full request for 256 colours")
            .step([&](ScriptedServer::Session& sc) {
                firstDone = true;
                for (int i = 0; i < 1000 && !second; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                sc.send(updateHeader(0));
            })
            .read(20, "full colours").readSetEncodings("encodings after full")
            .expect(updateRequest(false, 64, 48), "full request for full colours");
    });
    QAction* full = t.f()->SystemMenu()->findChild<QAction*>(QStringLiteral("mnu50104"));
    QAction* few = t.f()->SystemMenu()->findChild<QAction*>(QStringLiteral("mnu50105"));
    ASSERT_TRUE(full && few);
    EXPECT_EQ(full->text(), QStringLiteral("颜色: 真彩"));
    EXPECT_EQ(few->text(), QStringLiteral("颜色: 256 色"));
    EXPECT_TRUE(full->isChecked()) << "the user's default is full colours";
    few->trigger();
    EXPECT_EQ(t.c->Options().m_Use8Bit, int(COLOR_256));
    EXPECT_TRUE(few->isChecked());
    EXPECT_FALSE(full->isChecked());
    t.go = true;
    ASSERT_TRUE(WaitFor([&] { return firstDone.load(); }, 5000)) << t.s.failure().toStdString();
    full->trigger();
    second = true;
    EXPECT_EQ(t.c->Options().m_Use8Bit, int(COLOR_FULL));
    EXPECT_TRUE(full->isChecked());
    t.finish();
    // Back to full colours: the format of the start again.
    EXPECT_EQ(t.s.captured("full colours"), t.s.captured("SetPixelFormat"));
    EXPECT_EQ(t.s.captured("encodings after full"), t.s.captured("encodings after 256"));
}

TEST(OptionsDialog, CancelFromTheAcceleratorChangesNothing)
{
    // After Cancel the empty update is answered by a plain incremental
    // request: no new format, no new encodings.
    Served t([](ScriptedServer& s) { s.expect(updateRequest(true, 64, 48), "only the next request"); });
    const VNCOptions before = t.c->Options();
    // The accelerator's action (key delivery to shortcuts needs a window
    // manager's focus, which the offscreen platform does not give).
    QAction* acc = t.f()->findChild<QAction*>(QStringLiteral("acc%1").arg(cmd::Options));
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F6));
    acc->trigger();
    OptionsDialog* d = t.f()->OptionsWindow();
    ASSERT_NE(d, nullptr);
    Click(d, "ctl2000");
    Click(d, "ctl1138");
    Click(d, "ctl1005");
    Click(d, "btnCancel");
    EXPECT_TRUE(WaitFor([&] { return t.f()->OptionsWindow() == nullptr; }, 2000));
    t.finish();
    const VNCOptions& o = t.c->Options();
    EXPECT_EQ(o.m_PreferredEncoding, before.m_PreferredEncoding);
    EXPECT_EQ(o.m_Use8Bit, before.m_Use8Bit);
    EXPECT_FALSE(o.m_ViewOnly);
    EXPECT_TRUE(o.m_UseEnc[rfbEncodingTight]) << "opening switches Tight on";
    EXPECT_TRUE(t.f()->View()->InputAllowed());
}

TEST(OptionsDialog, ControlRules)
{
    VNCOptions rec{VNCOptions::NoFile{}};
    rec.m_UseEnc[rfbEncodingTight] = false;
    {
        OptionsDialog d(rec, false, nullptr);
        d.show();
        // Automatic selection (the default) locks the manual controls.
        for (const char* n : {"ctl2016", "ctl1100", "ctl32777", "ctl1038", "ctl1101", "ctl1103", "ctl1102", "ctl1104"})
            EXPECT_FALSE(Ctl<QWidget>(&d, n)->isEnabled()) << n;
        EXPECT_TRUE(Ctl<QRadioButton>(&d, "ctl2016")->isChecked()) << "ZRLE is the preferred default";
        EXPECT_EQ(d.findChild<QWidget*>(QStringLiteral("ctl2003")), nullptr) << "no radio for an unused number";
        Click(&d, "ctl1033");
        for (const char* n : {"ctl2016", "ctl2007", "ctl1100", "ctl32777", "ctl1038", "ctl1101", "ctl1104"})
            EXPECT_TRUE(Ctl<QWidget>(&d, n)->isEnabled()) << n;
        EXPECT_TRUE(Ctl<QWidget>(&d, "ctl1000")->isEnabled()) << "share is free before connecting";
        EXPECT_EQ(Ctl<QComboBox>(&d, "ctl1091")->currentText(), QStringLiteral("100"));

        // u2 takes full colours; a reduced palette then moves to Luma.
        Click(&d, "ctl1134");
        Click(&d, "ctl2010");
        EXPECT_TRUE(Ctl<QRadioButton>(&d, "ctl1100")->isChecked());
        Click(&d, "ctl1135");
        EXPECT_TRUE(Ctl<QRadioButton>(&d, "ctl2009")->isChecked());
        // Zlib goes with the cache.
        Ctl<QCheckBox>(&d, "ctl1038")->setChecked(false);
        Click(&d, "ctl2006");
        EXPECT_TRUE(Ctl<QCheckBox>(&d, "ctl1038")->isChecked());

        SetText(&d, "ctl1103", "42");
        SetText(&d, "ctl1104", "-3");
        SetText(&d, "ctl1165", "abc");
        Click(&d, "ctl1000");                // not shared: no reconnects
        Click(&d, "ctl1034");                // the server draws the cursor
        const VNCOptions o = d.Options();
        EXPECT_FALSE(o.m_autoDetect);
        EXPECT_EQ(o.m_PreferredEncoding, rfbEncodingZlib);
        EXPECT_EQ(o.m_Use8Bit, COLOR_8);
        EXPECT_TRUE(o.m_fEnableCache);
        EXPECT_EQ(o.m_compressLevel, 9);
        EXPECT_EQ(o.m_jpegQualityLevel, 0);
        EXPECT_EQ(o.m_throttleMouse, rec.m_throttleMouse) << "no number leaves the throttle";
        EXPECT_FALSE(o.m_Shared);
        EXPECT_EQ(o.m_reconnectcounter, 0);
        EXPECT_EQ(o.m_autoReconnect, 0);
        EXPECT_FALSE(o.m_requestShapeUpdates);
        EXPECT_FALSE(o.m_ignoreShapeUpdates);
        EXPECT_TRUE(o.m_UseEnc[rfbEncodingTight]);
    }

    // Scale and server scale from the edits.
    struct ScaleCase { const char* combo; const char* server; bool autoScale; int num, den; bool scaling; int serverScale; };
    const ScaleCase cases[] = {
        {"75", "1", false, 3, 4, true, 1},
        {"100", "2", false, 1, 1, false, 2},
        {"200", "12", false, 2, 1, true, 1},
        {"abc", "0", false, 1, 1, false, 1},       // no number keeps 100 %
        {"100", "3", true, 1, 1, false, 3},
    };
    for (const ScaleCase& c : cases) {
        OptionsDialog d(rec, false, nullptr);
        Ctl<QComboBox>(&d, "ctl1091")->setEditText(QString::fromLatin1(c.combo));
        SetText(&d, "ctl1040", QString::fromLatin1(c.server));
        Ctl<QCheckBox>(&d, "ctl1029")->setChecked(c.autoScale);
        const VNCOptions o = d.Options();
        EXPECT_EQ(o.m_scale_num, c.num) << c.combo;
        EXPECT_EQ(o.m_scale_den, c.den) << c.combo;
        EXPECT_EQ(o.m_scaling, c.scaling) << c.combo;
        EXPECT_EQ(o.m_nServerScale, c.serverScale) << c.combo << " / " << c.server;
    }

    // The cursor radios show the record.
    struct CursorCase { bool shapes, ignore; const char* checked; };
    for (const CursorCase& c : {CursorCase{false, false, "ctl1034"}, CursorCase{true, true, "ctl1037"},
                                CursorCase{true, false, "ctl1036"}}) {
        VNCOptions r = rec;
        r.m_requestShapeUpdates = c.shapes;
        r.m_ignoreShapeUpdates = c.ignore;
        OptionsDialog d(r, true, nullptr);
        EXPECT_TRUE(Ctl<QRadioButton>(&d, c.checked)->isChecked()) << c.checked;
        const VNCOptions o = d.Options();
        EXPECT_EQ(o.m_requestShapeUpdates, c.shapes);
        EXPECT_EQ(o.m_ignoreShapeUpdates, c.ignore && c.shapes);
    }

    // Modal run: Cancel leaves the record as it was apart from Tight.
    VNCOptions modal = rec;
    modal.m_Use8Bit = COLOR_64;
    testsupport::WhenShown<OptionsDialog>([](OptionsDialog& d) {
        Ctl<QRadioButton>(&d, "ctl1100")->setChecked(true);
        d.reject();
    }, {}, 5000);
    EXPECT_FALSE(OptionsDialog::Show(nullptr, modal, false));
    EXPECT_EQ(modal.m_Use8Bit, COLOR_64);
    EXPECT_TRUE(modal.m_UseEnc[rfbEncodingTight]);
}

// The menu key in the dialog: the record's key is shown (the default one
// for a record without a valid key) and the chosen one, "none" too, comes back.
TEST(OptionsDialog, MenuKeyField)
{
    const VNCOptions defaults{VNCOptions::NoFile{}};
    struct Case {
        const char* stored;
        const char* shown;
        const char* chosen;
    };
    const Case cases[] = {
        {nullptr, nullptr, "none"},   // the user's default record
        {"f3", "F3", "F11"},
        {"none", "none", "F8"},
        {"bogus", nullptr, "F1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "default");
        VNCOptions rec{VNCOptions::NoFile{}};
        if (c.stored)
            rec.m_menuKey = QString::fromLatin1(c.stored);
        OptionsDialog d(rec, true, nullptr);
        auto* key = Ctl<QComboBox>(&d, "MenuKey");
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->currentText(), c.shown ? QString::fromLatin1(c.shown) : defaults.m_menuKey);
        EXPECT_EQ(d.Options().m_menuKey, key->currentText());
        const int at = key->findText(QString::fromLatin1(c.chosen));
        ASSERT_GE(at, 0);
        key->setCurrentIndex(at);
        const VNCOptions out = d.Options();
        EXPECT_EQ(out.m_menuKey, QString::fromLatin1(c.chosen));
        EXPECT_TRUE(VNCOptions::IsMenuKeyName(out.m_menuKey));
    }
}

TEST(SystemKeys, ScrollLockGrabsTheKeyboardWhileTheViewHasTheFocus)
{
    Served t([](ScriptedServer&) {});
    ViewWindow* v = t.f()->View();
    t.f()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(t.f()));
    v->setFocus();
    ASSERT_TRUE(WaitFor([&] { return v->hasFocus(); }, 2000));
    EXPECT_FALSE(v->KeyboardGrabbed());

    auto scrollLock = [v] {
        QTest::keyPress(v, Qt::Key_ScrollLock);
        QTest::keyRelease(v, Qt::Key_ScrollLock);
    };
    scrollLock();
    EXPECT_TRUE(v->ScrollLockOn());
    EXPECT_TRUE(v->KeyboardGrabbed());
    EXPECT_EQ(QWidget::keyboardGrabber(), v);
    scrollLock();
    EXPECT_FALSE(v->KeyboardGrabbed());
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);

    // Losing the focus lets the keyboard go; getting it back takes it again.
    scrollLock();
    ASSERT_TRUE(v->KeyboardGrabbed());
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(v, &out);
    EXPECT_FALSE(v->KeyboardGrabbed());
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    QFocusEvent in(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(v, &in);
    EXPECT_TRUE(v->KeyboardGrabbed());
    t.f()->hide();
    EXPECT_FALSE(v->KeyboardGrabbed()) << "a hidden view holds no grab";
    t.finish();
}

TEST(ConnectionCommands, SaveAsWritesTheTargetWithoutThePasswordAndNewStartsAViewer)
{
    Served t([](ScriptedServer&) {});
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("saved.vnc"));
    {
        platform::ScriptedPrompter prompter;
        prompter.answerPath(path);
        prompter.answer(platform::mrYes);     // no password was used: none to store
        t.f()->Command(cmd::SaveAs);
        ASSERT_TRUE(QFileInfo::exists(path));
        platform::IniFile ini(path);
        EXPECT_EQ(ini.readString(QStringLiteral("connection"), QStringLiteral("host"), {}), QStringLiteral("127.0.0.1"));
        EXPECT_EQ(ini.readInteger(QStringLiteral("connection"), QStringLiteral("port"), 0), t.s.port());
        EXPECT_EQ(ini.readString(QStringLiteral("connection"), QStringLiteral("password"), QStringLiteral("x")), QString());
        EXPECT_EQ(ini.readInteger(QStringLiteral("options"), QStringLiteral("preferred_encoding"), -1),
                  t.c->Options().m_PreferredEncoding);
    }
    {
        platform::RecordingLauncher launcher;
        t.f()->Command(cmd::NewConnection);
        ASSERT_EQ(launcher.starts.size(), 1);
        EXPECT_EQ(launcher.starts[0].program, QCoreApplication::applicationFilePath());
        EXPECT_TRUE(launcher.starts[0].args.isEmpty());
    }
    t.finish();
}
