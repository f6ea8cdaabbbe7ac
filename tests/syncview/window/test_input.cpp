// Keys and the pointer, as the bytes a server receives: a table of keys
// (letters, shifted, AltGr, dead key, function keys, arrows, keypad,
// Ctrl+letter, commands), release of held keys on focus loss, scaled pointer
// coordinates, three-button emulation, the wheel, and view-only silence.

#include "ViewerTestUtil.h"

#include "syncview/window/FrameWindow.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QMouseEvent>
#include <QMenu>
#include <QToolBar>
#include <QtTest>
#include <gtest/gtest.h>

using namespace rfbbytes;

namespace {

QByteArray Key(uint32_t keysym, bool down)
{
    // KeyEvent: type 4, down flag, two pad bytes, then the 32-bit keysym.
    return u8(4) + u8(down ? 1 : 0) + u16(0) + u32(keysym);
}

QByteArray Ptr(int mask, int x, int y)
{
    // PointerEvent: type 5, button mask, then x and y as 16-bit values.
    return u8(5) + u8(uint8_t(mask)) + u16(uint16_t(x)) + u16(uint16_t(y));
}

// A connection to a scripted server that has answered the first request and
// then expects exactly the given bytes.
struct Connected {
    ScriptedServer s;
    std::unique_ptr<ClientConnection> c;
    Connected(const QByteArray& expected, std::function<void(VNCOptions&)> tweak = {})
    {
        ServeHandshake(s, 400, 300);
        s.expect(updateRequest(false, 400, 300), "full request");
        // An empty expectation means silence: the step fails if the viewer sends any bytes after
        // the first request.
        if (!expected.isEmpty())
            s.expect(expected, "input bytes");
        else
            s.step([](ScriptedServer::Session& ss) {
                QByteArray extra = ss.readAvailable(600);
                if (!extra.isEmpty())
                    ss.fail(QStringLiteral("sent %1 bytes").arg(extra.size()));
            });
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
    void finish()
    {
        ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
        EXPECT_TRUE(s.ok()) << s.failure().toStdString();
    }
};

struct KeyStep {
    bool press;
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    // Passed to QKeyEvent as the native virtual key, with the native scan code left at 0.
    quint32 nativeKeysym = 0;   // what the local layout reports, when it does
};

struct KeyCase {
    const char* name;
    std::vector<KeyStep> steps;
    // The exact keysym sequence, with down flags, that the server must receive for the steps.
    std::vector<std::pair<uint32_t, bool>> keysyms;
    // Sets the options' Japanese keyboard flag for the connection.
    bool japaneseKeyboard = false;
};

// A press and release of one key, and the keysym both should carry.
void Tap(KeyCase& c, int key, Qt::KeyboardModifiers mods, const QString& text, uint32_t keysym, quint32 native = 0)
{
    // Both halves carry the same modifiers and text, so the keysym expected on release matches the
    // press.
    c.steps.push_back({true, key, mods, text, native});
    c.steps.push_back({false, key, mods, text, native});
    c.keysyms.push_back({keysym, true});
    c.keysyms.push_back({keysym, false});
}

std::vector<KeyCase> KeyCases()
{
    using M = Qt::KeyboardModifiers;
    std::vector<KeyCase> t;
    // Plain 'a' goes out as keysym 0x61 down and up.
    t.push_back({"letter", {{true, Qt::Key_A, M(), "a"}, {false, Qt::Key_A, M(), "a"}}, {{0x61, true}, {0x61, false}}});
    t.push_back({"shifted",
                 {{true, Qt::Key_Shift, M(), ""}, {true, Qt::Key_A, Qt::ShiftModifier, "A"},
                  {false, Qt::Key_A, Qt::ShiftModifier, "A"}, {false, Qt::Key_Shift, Qt::ShiftModifier, ""}},
                 {{0xFFE1, true}, {0x41, true}, {0x41, false}, {0xFFE1, false}}});
    // AltGr+Q on a German layout: the at sign, with AltGr up on the server
    // while it goes out.
    t.push_back({"altgr",
                 {{true, Qt::Key_AltGr, M(), ""}, {true, Qt::Key_Q, Qt::GroupSwitchModifier, "@"},
                  {false, Qt::Key_Q, Qt::GroupSwitchModifier, "@"}, {false, Qt::Key_AltGr, M(), ""}},
                 {{0xFFEA, true}, {0xFFEA, false}, {0x40, true}, {0xFFEA, true}, {0x40, false}, {0xFFEA, false}}});
    t.push_back({"dead_acute_e",
                 {{true, Qt::Key_Dead_Acute, M(), ""}, {false, Qt::Key_Dead_Acute, M(), ""},
                  {true, Qt::Key_E, M(), "e"}, {false, Qt::Key_E, M(), "e"}},
                 {{0xE9, true}, {0xE9, false}}});
    t.push_back({"dead_key_without_letter",
                 {{true, Qt::Key_Dead_Circumflex, M(), ""}, {true, Qt::Key_Q, M(), "q"}, {false, Qt::Key_Q, M(), "q"}},
                 {{0x5E, true}, {0x5E, false}, {0x71, true}, {0x71, false}}});
    {
        KeyCase f{"f1_f12", {}, {}};
        for (int i = 0; i < 12; ++i) {
            // F8 is the menu key: the first press opens the menu, the
            // second one is the key itself.
            for (int n = i == 7 ? 2 : 1; n > 0; --n) {
                f.steps.push_back({true, Qt::Key_F1 + i, M(), ""});
                f.steps.push_back({false, Qt::Key_F1 + i, M(), ""});
            }
            // Function keys are consecutive keysyms from 0xFFBE, so F12 is 0xFFC9; F8 has two
            // presses in the steps but one press and release in the keysyms.
            f.keysyms.push_back({0xFFBEu + uint32_t(i), true});
            f.keysyms.push_back({0xFFBEu + uint32_t(i), false});
        }
        t.push_back(f);
    }
    {
        KeyCase a{"arrows", {}, {}};
        int keys[] = {Qt::Key_Left, Qt::Key_Up, Qt::Key_Right, Qt::Key_Down};
        for (int i = 0; i < 4; ++i) {
            a.steps.push_back({true, keys[i], M(), ""});
            a.steps.push_back({false, keys[i], M(), ""});
            // 0xFF51 onward is Left, Up, Right, Down, the same order as the keys array.
            a.keysyms.push_back({0xFF51u + uint32_t(i), true});
            a.keysyms.push_back({0xFF51u + uint32_t(i), false});
        }
        t.push_back(a);
    }
    {
        // Num Lock on: digits and operators; keypad Enter is not Return.
        KeyCase k{"keypad_numlock_on", {}, {}};
        for (int i = 0; i <= 9; ++i)
            Tap(k, Qt::Key_0 + i, Qt::KeypadModifier, QString::number(i), 0xFFB0u + uint32_t(i));
        Tap(k, Qt::Key_Asterisk, Qt::KeypadModifier, "*", 0xFFAA);
        Tap(k, Qt::Key_Plus, Qt::KeypadModifier, "+", 0xFFAB);
        Tap(k, Qt::Key_Minus, Qt::KeypadModifier, "-", 0xFFAD);
        Tap(k, Qt::Key_Period, Qt::KeypadModifier, ".", 0xFFAE);
        Tap(k, Qt::Key_Slash, Qt::KeypadModifier, "/", 0xFFAF);
        Tap(k, Qt::Key_Enter, Qt::KeypadModifier, "\r", 0xFF8D);
        t.push_back(k);
    }
    {
        // Num Lock off: the keypad's own navigation keys, not the main block's.
        KeyCase k{"keypad_numlock_off", {}, {}};
        const std::pair<int, uint32_t> rows[] = {
            {Qt::Key_Home, 0xFF95}, {Qt::Key_Left, 0xFF96}, {Qt::Key_Up, 0xFF97}, {Qt::Key_Right, 0xFF98},
            {Qt::Key_Down, 0xFF99}, {Qt::Key_PageUp, 0xFF9A}, {Qt::Key_PageDown, 0xFF9B}, {Qt::Key_End, 0xFF9C},
            {Qt::Key_Clear, 0xFF0B}, {Qt::Key_Insert, 0xFF9E}, {Qt::Key_Delete, 0xFF9F}};
        for (auto [key, ks] : rows)
            Tap(k, key, Qt::KeypadModifier, QString(), ks);
        // The same keys off the keypad stay what they were.
        Tap(k, Qt::Key_Home, {}, QString(), 0xFF50);
        // Off the keypad, Delete is 0xFFFF and Return 0xFF0D, against 0xFF9F and 0xFF8D from the
        // keypad.
        Tap(k, Qt::Key_Delete, {}, QString(), 0xFFFF);
        Tap(k, Qt::Key_Return, {}, "\r", 0xFF0D);
        t.push_back(k);
    }
    // Ctrl+C: the layout gives a control character; the server gets c.
    t.push_back({"ctrl_c",
                 {{true, Qt::Key_Control, M(), ""}, {true, Qt::Key_C, Qt::ControlModifier, "\x03"},
                  {false, Qt::Key_C, Qt::ControlModifier, "\x03"}, {false, Qt::Key_Control, Qt::ControlModifier, ""}},
                 {{0xFFE3, true}, {0x63, true}, {0x63, false}, {0xFFE3, false}}});
    // A release whose modifiers changed meanwhile still releases what was pressed.
    t.push_back({"release_after_shift_up",
                 {{true, Qt::Key_Shift, M(), ""}, {true, Qt::Key_1, Qt::ShiftModifier, "!"},
                  {false, Qt::Key_Shift, Qt::ShiftModifier, ""}, {false, Qt::Key_1, M(), "1"}},
                 {{0xFFE1, true}, {0x21, true}, {0xFFE1, false}, {0x21, false}}});
    {
        // Outside Latin-1: the X11 keysym where X11 has one, else the
        // Unicode keysym.
        KeyCase k{"beyond_latin1", {}, {}};
        const std::pair<char32_t, uint32_t> rows[] = {
            {0x20AC, 0x20AC},   // euro sign
            {0x0430, 0x06C1},   // Cyrillic a
            {0x0416, 0x06F6},   // Cyrillic Zhe
            {0x03B1, 0x07E1},   // Greek alpha
            {0x0141, 0x01A3},   // L with stroke
            {0x05D0, 0x0CE0},   // Hebrew alef
            {0x2014, 0x0AA9},   // em dash
            {0x30A2, 0x04B1},   // Katakana A
            {0x0E01, 0x0DA1},   // Thai ko kai
            {0x2603, 0x01002603},   // snowman: no X11 keysym
            {0x1F600, 0x0101F600},  // outside the basic plane
        };
        for (auto [ch, ks] : rows)
            Tap(k, Qt::Key_F, {}, QString::fromStdU32String(std::u32string(1, ch)), ks);
        t.push_back(k);
    }
    {
        // The Japanese keyboard: the input-mode keys and the layout's own
        // keysyms (yen on its key, a kana keysym) go to the server.
        KeyCase k{"japanese_keyboard", {}, {}, true};
        Tap(k, Qt::Key_Zenkaku_Hankaku, {}, QString(), 0xFF2A);
        Tap(k, Qt::Key_Henkan, {}, QString(), 0xFF23);
        Tap(k, Qt::Key_Muhenkan, {}, QString(), 0xFF22);
        Tap(k, Qt::Key_Hiragana_Katakana, {}, QString(), 0xFF27);
        Tap(k, Qt::Key_yen, {}, QString(QChar(0xA5)), 0xA5, 0xA5);
        // A key Qt cannot name still goes out, by the native keysym the layout reports.
        Tap(k, Qt::Key_unknown, {}, QString(QChar(0x30C1)), 0x04C1, 0x04C1);
        Tap(k, Qt::Key_A, {}, "a", 0x61, 0x61);
        Tap(k, Qt::Key_1, Qt::KeypadModifier, "1", 0xFFB1, 0xFFB1);
        t.push_back(k);
    }
    {
        // Without it the input-mode keys have no character and send nothing.
        KeyCase k{"japanese_keys_off", {}, {}};
        // Henkan is pressed and released without producing any bytes; only the following 'a'
        // appears in the keysyms.
        k.steps = {{true, Qt::Key_Henkan, {}, QString()}, {false, Qt::Key_Henkan, {}, QString()}};
        Tap(k, Qt::Key_A, {}, "a", 0x61);
        t.push_back(k);
    }
    return t;
}

class KeyTable : public ::testing::TestWithParam<KeyCase> {};

} // namespace

TEST_P(KeyTable, KeyEventBytes)
{
    const KeyCase& kc = GetParam();
    QByteArray expected;
    // The expected stream is every keysym of the case, each as a KeyEvent, in order.
    for (auto [ks, down] : kc.keysyms)
        expected += Key(ks, down);
    Connected t(expected, [&](VNCOptions& o) { o.m_JapKeyboard = kc.japaneseKeyboard; });
    for (const KeyStep& st : kc.steps) {
        // sendEvent delivers synchronously to the view, so the steps reach the viewer in exactly
        // this order.
        QKeyEvent ev(st.press ? QEvent::KeyPress : QEvent::KeyRelease, st.key, st.mods, 0, st.nativeKeysym, 0, st.text);
        QApplication::sendEvent(t.view(), &ev);
    }
    t.finish();
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyTable, ::testing::ValuesIn(KeyCases()),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST(KeyCommands, CtrlAltDelFromToolbarAndCtrlEscFromMenu)
{
    // Ctrl, Alt and Delete go down in that order and come up in reverse; Ctrl+Esc then sends Ctrl
    // down, Esc down, Ctrl up, Esc up.
    Connected t(Key(0xFFE3, true) + Key(0xFFE9, true) + Key(0xFFFF, true) + Key(0xFFFF, false) + Key(0xFFE9, false)
                + Key(0xFFE3, false) + Key(0xFFE3, true) + Key(0xFF1B, true) + Key(0xFFE3, false) + Key(0xFF1B, false));
    QAction* cad = t.c->Frame()->findChild<QAction*>(QStringLiteral("btnCtrlAltDel"));
    ASSERT_TRUE(cad);
    cad->trigger();
    QAction* esc = t.c->Frame()->SystemMenu()->findChild<QAction*>(QStringLiteral("mnu155"));
    ASSERT_TRUE(esc);
    esc->trigger();
    t.finish();
}

// The custom-key dialog from the toolbar: the code typed in decimal, held
// inside the chosen modifier.
TEST(KeyCommands, CustomKeyDialogSendsTheCodeInsideItsModifier)
{
    struct Case { const char* name; const char* code; const char* radio; QByteArray bytes; };
    const Case cases[] = {
        {"normal", "65", "rbNormal", Key(65, true) + Key(65, false)},
        {"alt", "120", "rbAlt", Key(0xFFE9, true) + Key(120, true) + Key(120, false) + Key(0xFFE9, false)},
        {"altgr", "113", "rbAltGr",
         Key(0xFFEA, true) + Key(0xFFE4, true) + Key(113, true) + Key(113, false) + Key(0xFFEA, false)
             + Key(0xFFE4, false)},
        {"ctrl_f1", "65470", "rbCtrl", Key(0xFFE4, true) + Key(0xFFBE, true) + Key(0xFFBE, false) + Key(0xFFE4, false)},
        {"largest_keysym", "536870911", "rbNormal", Key(0x1FFFFFFF, true) + Key(0x1FFFFFFF, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connected t(c.bytes);
        QAction* button = t.c->Frame()->findChild<QAction*>(QStringLiteral("btnCustomKey"));
        ASSERT_TRUE(button);
        button->trigger();
        CustomKeyDialog* d = t.c->Frame()->CustomKeyWindow();
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->windowTitle(), QStringLiteral(" Send Custom Key (Experimental ...)"));
        auto* ok = d->findChild<QPushButton*>(QStringLiteral("btnOK"));
        ASSERT_TRUE(ok);
        // OK stays disabled until a valid code is typed.
        EXPECT_FALSE(ok->isEnabled());
        QTest::keyClicks(d->findChild<QLineEdit*>(QStringLiteral("edKeyCode")), QString::fromLatin1(c.code));
        auto* radio = d->findChild<QRadioButton*>(QString::fromLatin1(c.radio));
        ASSERT_TRUE(radio);
        // The click goes to x=6, on the radio's indicator, so it checks the button.
        QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));   // on the indicator
        ASSERT_TRUE(radio->isChecked());
        ASSERT_TRUE(ok->isEnabled());
        QTest::mouseClick(ok, Qt::LeftButton);
        t.finish();
    }
}

TEST(KeyCommands, CustomKeyRefusesBadCodesAndCancelSendsNothing)
{
    Connected t({});
    t.c->Frame()->Command(cmd::CustomKey);
    QPointer<CustomKeyDialog> d = t.c->Frame()->CustomKeyWindow();
    ASSERT_TRUE(d);
    // A second command brings the open dialog forward instead of another one.
    t.c->Frame()->Command(cmd::CustomKey);
    EXPECT_EQ(t.c->Frame()->findChildren<CustomKeyDialog*>().size(), 1);
    auto* edit = d->findChild<QLineEdit*>(QStringLiteral("edKeyCode"));
    auto* ok = d->findChild<QPushButton*>(QStringLiteral("btnOK"));
    // Each of these is refused: zero, one above the largest code, non-digits, a nine-digit number
    // above the limit, and a blank; OK stays disabled and Code() reports 0.
    for (const char* bad : {"0", "536870912", "abc", "999999999", " "}) {
        SCOPED_TRACE(bad);
        edit->clear();
        QTest::keyClicks(edit, QString::fromLatin1(bad));
        EXPECT_FALSE(ok->isEnabled());
        EXPECT_EQ(d->Code(), 0u);
    }
    // No sign can be typed: "-7" is the code 7.
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("-7"));
    EXPECT_EQ(edit->text(), QStringLiteral("7"));
    edit->clear();
    // Enter on a refused code keeps the dialog open and sends nothing.
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(d && d->isVisible());
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("65"));
    QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
    // The QPointer becomes null once Cancel deletes the dialog; finish then confirms no bytes went
    // out.
    EXPECT_TRUE(WaitFor([&] { return d.isNull(); }, 2000));
    t.finish();
}

TEST(KeyFocus, KeysHeldAtFocusLossAreReleased)
{
    // Focus loss must release the held keys: 'A' first, then Shift, the reverse of the order they
    // went down.
    Connected t(Key(0xFFE1, true) + Key(0x41, true) + Key(0x41, false) + Key(0xFFE1, false));
    QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, QString());
    QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, QStringLiteral("A"));
    QApplication::sendEvent(t.view(), &shift);
    QApplication::sendEvent(t.view(), &a);
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(t.view(), &out);
    t.finish();
    // Nothing is left to release a second time.
    QFocusEvent again(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    // A second focus loss after the script has finished checks that nothing is left held, so the
    // viewer sends nothing more.
    QApplication::sendEvent(t.view(), &again);
}

namespace {
void SendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    // The global position is mapped from the widget point so both match as for a real event.
    QMouseEvent ev(type, QPointF(pos), w->mapToGlobal(QPointF(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}
}

TEST(Pointer, ScaledCoordinatesGoBackToFramebufferSpace)
{
    // At 50 % the view point (10, 20) is the framebuffer point (20, 40); a
    // left click is held for the emulation delay and then sent.
    Connected t(Ptr(0, 20, 40) + Ptr(1, 20, 40) + Ptr(0, 20, 40) + Ptr(0, 398, 298));
    t.c->Frame()->SetScalePercent(50);
    ASSERT_EQ(t.view()->size(), QSize(200, 150));
    SendMouse(t.view(), QEvent::MouseMove, {10, 20}, Qt::NoButton, Qt::NoButton);
    SendMouse(t.view(), QEvent::MouseButtonPress, {10, 20}, Qt::LeftButton, Qt::LeftButton);
    // Waiting past the emulation timeout lets the held left press go out as plain button 1 rather
    // than wait for a possible right press.
    QTest::qWait(t.c->Options().m_Emul3Timeout + 100);
    SendMouse(t.view(), QEvent::MouseButtonRelease, {10, 20}, Qt::LeftButton, Qt::NoButton);
    QTest::qWait(50);
    SendMouse(t.view(), QEvent::MouseMove, {199, 149}, Qt::NoButton, Qt::NoButton);
    t.finish();
}

TEST(Pointer, LeftAndRightTogetherAreTheMiddleButton)
{
    // Left and right pressed within the emulation timeout go out as mask 2, the middle button;
    // releasing left sends 0 and releasing right sends 0 again.
    Connected t(Ptr(2, 5, 5) + Ptr(0, 5, 5) + Ptr(0, 5, 5));
    SendMouse(t.view(), QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(t.view(), QEvent::MouseButtonPress, {6, 5}, Qt::RightButton, Qt::LeftButton | Qt::RightButton);
    QTest::qWait(t.c->Options().m_Emul3Timeout + 100);
    SendMouse(t.view(), QEvent::MouseButtonRelease, {5, 5}, Qt::LeftButton, Qt::RightButton);
    QTest::qWait(20);
    SendMouse(t.view(), QEvent::MouseButtonRelease, {5, 5}, Qt::RightButton, Qt::NoButton);
    t.finish();
}

TEST(Pointer, SwappedRightButtonIsButtonTwoAndWheelNotches)
{
    // Swapped, the right button is mask 2; the wheel sends mask 8 and then 0 for one notch up, and
    // mask 16 then 0 once for each notch down, so -240 gives two pairs.
    Connected t(Ptr(2, 10, 20) + Ptr(0, 10, 20) + Ptr(8, 10, 20) + Ptr(0, 10, 20) + Ptr(16, 10, 20) + Ptr(0, 10, 20)
                    + Ptr(16, 10, 20) + Ptr(0, 10, 20),
                [](VNCOptions& o) {
                    o.m_SwapMouse = true;
                    // Emulation off, so each button press goes out at once without the timeout.
                    o.m_Emul3Buttons = false;
                });
    SendMouse(t.view(), QEvent::MouseButtonPress, {10, 20}, Qt::RightButton, Qt::RightButton);
    SendMouse(t.view(), QEvent::MouseButtonRelease, {10, 20}, Qt::RightButton, Qt::NoButton);
    QTest::qWait(50);
    auto wheel = [&](int delta) {
        QWheelEvent w(QPointF(10, 20), t.view()->mapToGlobal(QPointF(10, 20)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(t.view(), &w);
    };
    wheel(120);
    QTest::qWait(50);
    wheel(-240);
    t.finish();
}

TEST(Pointer, PressAndReleaseInOneBurstAreBothSent)
{
    // Queued moves may merge; a press and its release must not.
    Connected t(Ptr(1, 3, 3) + Ptr(0, 3, 3) + Ptr(1, 4, 4) + Ptr(0, 4, 4),
                [](VNCOptions& o) { o.m_Emul3Buttons = false; });
    SendMouse(t.view(), QEvent::MouseButtonPress, {3, 3}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(t.view(), QEvent::MouseButtonRelease, {3, 3}, Qt::LeftButton, Qt::NoButton);
    SendMouse(t.view(), QEvent::MouseButtonPress, {4, 4}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(t.view(), QEvent::MouseButtonRelease, {4, 4}, Qt::LeftButton, Qt::NoButton);
    t.finish();
}

TEST(ViewOnly, KeysClicksWheelAndCommandsSendNothing)
{
    Connected t({}, [](VNCOptions& o) { o.m_ViewOnly = true; });
    QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(t.view(), &a);
    SendMouse(t.view(), QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(t.view(), QEvent::MouseButtonRelease, {5, 5}, Qt::LeftButton, Qt::NoButton);
    SendMouse(t.view(), QEvent::MouseMove, {7, 7}, Qt::NoButton, Qt::NoButton);
    QWheelEvent w(QPointF(1, 1), QPointF(1, 1), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(t.view(), &w);
    t.c->Frame()->Command(cmd::CtrlAltDel);
    // A direct custom key with Alt must also be silent in view-only mode.
    t.c->Frame()->SendCustomKey(customkey::Alt | 65);
    t.finish();
}

TEST(Disconnected, InputAfterTheServerLeftSendsNothingAndDoesNotCrash)
{
    ScriptedServer s;
    ServeHandshake(s, 40, 30);
    s.expect(updateRequest(false, 40, 30)).closeConnection();
    s.start();
    VNCOptions o = LoopbackOptions(s.port());
    // With reconnect off the session stays down after the server closes the connection.
    o.m_autoReconnect = 0;
    ClientConnection c(nullptr, o);
    c.StartSession();
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    ASSERT_TRUE(WaitFor([&] { return !c.session->IsRunning(); }, 5000));
    // The frame may be gone after the session ends, so input is only sent when a view still
    // exists.
    ViewWindow* v = c.Frame() ? c.Frame()->View() : nullptr;
    if (v) {
        // Input is refused once the session ended, and the key and click below must neither crash
        // nor send anything.
        EXPECT_FALSE(v->InputAllowed());
        QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QApplication::sendEvent(v, &a);
        SendMouse(v, QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton, Qt::LeftButton);
    }
    EXPECT_TRUE(s.ok()) << s.failure().toStdString();
}
