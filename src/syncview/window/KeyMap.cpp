/*
 * Turns local key events into keysym press and release calls on a sink the caller gives. The
 * default path tries the special-key table, then dead keys, then the typed character with Ctrl and
 * dead-key fixes; the legacy path trusts the platform keysym. Both paths record, under a per-key
 * id, the keysym left down, which Release and ReleaseAll later release. A stored dead key's
 * combining mark waits for the next character press.
 */
#include "syncview/window/KeyMap.h"
#include "syncview/log/VNCLog.h"
#include "syncview/window/KeysymTables.h"

#include <algorithm>

namespace {

struct SpecialRow {
    int qtKey;
    uint32_t keysym;
};

// Keys that produce no character of their own.
constexpr SpecialRow kSpecial[] = {
    {Qt::Key_Backspace, 0xFF08}, {Qt::Key_Tab, 0xFF09}, {Qt::Key_Backtab, 0xFF09}, {Qt::Key_Clear, 0xFF0B},
    {Qt::Key_Return, 0xFF0D}, {Qt::Key_Enter, 0xFF0D}, {Qt::Key_Pause, 0xFF13}, {Qt::Key_ScrollLock, 0xFF14},
    {Qt::Key_Escape, 0xFF1B}, {Qt::Key_Delete, 0xFFFF}, {Qt::Key_Shift, 0xFFE1}, {Qt::Key_Control, 0xFFE3},
    {Qt::Key_Alt, 0xFFE9}, {Qt::Key_AltGr, 0xFFEA}, {Qt::Key_CapsLock, 0xFFE5}, {Qt::Key_Meta, 0xFFEB},
    {Qt::Key_Super_L, 0xFFEB}, {Qt::Key_Super_R, 0xFFEC}, {Qt::Key_Menu, 0xFF67}, {Qt::Key_Home, 0xFF50},
    {Qt::Key_Left, 0xFF51}, {Qt::Key_Up, 0xFF52}, {Qt::Key_Right, 0xFF53}, {Qt::Key_Down, 0xFF54},
    {Qt::Key_PageUp, 0xFF55}, {Qt::Key_PageDown, 0xFF56}, {Qt::Key_End, 0xFF57}, {Qt::Key_Select, 0xFF60},
    {Qt::Key_Print, 0xFF61}, {Qt::Key_Execute, 0xFF62}, {Qt::Key_Insert, 0xFF63}, {Qt::Key_Help, 0xFF6A},
    {Qt::Key_Cancel, 0xFF6B}, {Qt::Key_NumLock, 0xFF7F},
};

// X11 key codes of the right-hand modifiers (evdev layout).
constexpr quint32 kScanShiftR = 62, kScanControlR = 105, kScanAltR = 108;

// A dead key's combining mark, used for composition, and its spacing form, sent alone when no
// composed letter exists.
struct DeadRow {
    int qtKey;
    char32_t combining;
    char32_t spacing;
};
constexpr DeadRow kDead[] = {
    {Qt::Key_Dead_Grave, 0x300, 0x60},      {Qt::Key_Dead_Acute, 0x301, 0xB4},     {Qt::Key_Dead_Circumflex, 0x302, 0x5E},
    {Qt::Key_Dead_Tilde, 0x303, 0x7E},      {Qt::Key_Dead_Macron, 0x304, 0xAF},    {Qt::Key_Dead_Breve, 0x306, 0x2D8},
    {Qt::Key_Dead_Abovedot, 0x307, 0x2D9},  {Qt::Key_Dead_Diaeresis, 0x308, 0xA8}, {Qt::Key_Dead_Abovering, 0x30A, 0xB0},
    {Qt::Key_Dead_Doubleacute, 0x30B, 0x2DD}, {Qt::Key_Dead_Caron, 0x30C, 0x2C7}, {Qt::Key_Dead_Cedilla, 0x327, 0xB8},
    {Qt::Key_Dead_Ogonek, 0x328, 0x2DB},
};

// Works on code points, so a first character from beyond the basic plane, which Qt stores as two
// surrogates, is judged as one; empty text is not printable.
bool FirstIsPrintable(const QString& text)
{
    const std::u32string u = text.toStdU32String();
    return !u.empty() && QChar::isPrint(u[0]);
}

const DeadRow* FindDead(int key)
{
    for (const DeadRow& d : kDead)
        if (d.qtKey == key)
            return &d;
    return nullptr;
}

} // namespace

// Printable Latin-1 code points are their own keysym, so 'A' gives 0x41; others take the legacy
// table's keysym, and failing that the code point ORed with 0x01000000, so U+1F600 without a table
// entry gives 0x0101F600.
uint32_t keysym::FromUnicode(char32_t c)
{
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF))
        return uint32_t(c);
    if (uint32_t ks = keysym::LegacyKeysym(c))
        return ks;
    // The rest goes in the Unicode keysym range.
    return 0x01000000u | uint32_t(c);
}

uint32_t KeyMapper::KeypadKeysym(int qtKey)
{
    // Keypad digits are consecutive, so keypad 7 gives 0xFFB0 + 7 = 0xFFB7.
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return 0xFFB0 + uint32_t(qtKey - Qt::Key_0);
    switch (qtKey) {
    case Qt::Key_Tab: return 0xFF89;
    case Qt::Key_Enter: case Qt::Key_Return: return 0xFF8D;
    case Qt::Key_Home: return 0xFF95;
    case Qt::Key_Left: return 0xFF96;
    case Qt::Key_Up: return 0xFF97;
    case Qt::Key_Right: return 0xFF98;
    case Qt::Key_Down: return 0xFF99;
    case Qt::Key_PageUp: return 0xFF9A;
    case Qt::Key_PageDown: return 0xFF9B;
    case Qt::Key_End: return 0xFF9C;
    case Qt::Key_Clear: return 0xFF0B;   // the middle key without Num Lock: the table's first row for it
    case Qt::Key_Insert: return 0xFF9E;
    case Qt::Key_Delete: return 0xFF9F;
    case Qt::Key_Asterisk: return 0xFFAA;
    case Qt::Key_Plus: return 0xFFAB;
    case Qt::Key_Comma: return 0xFFAC;
    case Qt::Key_Minus: return 0xFFAD;
    case Qt::Key_Period: return 0xFFAE;
    case Qt::Key_Slash: return 0xFFAF;
    default: return 0;
    }
}

uint32_t KeyMapper::InputModeKeysym(int qtKey)
{
    switch (qtKey) {
    case Qt::Key_Kanji: return 0xFF21;
    case Qt::Key_Muhenkan: return 0xFF22;
    case Qt::Key_Henkan: return 0xFF23;
    case Qt::Key_Romaji: return 0xFF24;
    case Qt::Key_Hiragana: return 0xFF25;
    case Qt::Key_Katakana: return 0xFF26;
    case Qt::Key_Hiragana_Katakana: return 0xFF27;
    case Qt::Key_Zenkaku: return 0xFF28;
    case Qt::Key_Hankaku: return 0xFF29;
    case Qt::Key_Zenkaku_Hankaku: return 0xFF2A;
    case Qt::Key_Touroku: return 0xFF2B;
    case Qt::Key_Massyo: return 0xFF2C;
    case Qt::Key_Kana_Lock: return 0xFF2D;
    case Qt::Key_Kana_Shift: return 0xFF2E;
    case Qt::Key_Eisu_Shift: return 0xFF2F;
    case Qt::Key_Eisu_toggle: return 0xFF30;
    default: return 0;
    }
}

uint32_t KeyMapper::SpecialKeysym(const KeyInput& k)
{
    const int qtKey = k.key;
    const quint32 scan = k.nativeScanCode;
    // The keypad check comes before the table, so keypad Home is told from the main Home; F-keys
    // are computed, with F5 giving 0xFFBE + 4 = 0xFFC2.
    if (k.modifiers & Qt::KeypadModifier)
        if (uint32_t ks = KeypadKeysym(qtKey))
            return ks;
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return 0xFFBE + uint32_t(qtKey - Qt::Key_F1);
    for (const SpecialRow& r : kSpecial) {
        if (r.qtKey != qtKey)
            continue;
        // Qt reports left and right modifiers under one key code; only the native scan code, when
        // the platform gives one, picks the right-hand keysym.
        if (qtKey == Qt::Key_Shift && scan == kScanShiftR)
            return 0xFFE2;
        if (qtKey == Qt::Key_Control && scan == kScanControlR)
            return keysym::ControlR;
        if (qtKey == Qt::Key_Alt && scan == kScanAltR)
            return keysym::AltR;
        return r.keysym;
    }
    return 0;
}

uint64_t KeyMapper::KeyId(const KeyInput& k) const
{
    // Bit 32 marks scan-code ids, so the id for scan code 38, (1<<32)|38, never equals an id made
    // from the Qt key value alone. Press and Release must see the same scan code for the held
    // entry to be found.
    return k.nativeScanCode ? (uint64_t(1) << 32) | k.nativeScanCode : uint64_t(uint32_t(k.key));
}

bool KeyMapper::Holds(uint32_t ks) const
{
    return std::any_of(held.begin(), held.end(), [ks](const auto& e) { return e.second == ks; });
}

void KeyMapper::Press(const KeyInput& k, const Sink& send)
{
    uint64_t id = KeyId(k);
    if (legacy) {
        PressLegacy(k, send);
        return;
    }
    // A special key skips the character path, so no dead key is combined with it, and a pending
    // dead key stays stored.
    if (uint32_t ks = SpecialKeysym(k)) {
        vnclog.Print(6, "-> keyMap gives KeySym %u (0x%08x)\n", ks, ks);
        held[id] = ks;
        send(ks, true);
        return;
    }
    // Sends nothing and records no held entry, so the dead key's release is ignored.
    if (const DeadRow* d = FindDead(k.key)) {
        vnclog.Print(6, "-> Store the dead key state, wait for next key-stroke\n");
        deadCombining = d->combining;
        return;
    }

    const bool ctrl = k.modifiers & Qt::ControlModifier;
    const bool alt = k.modifiers & Qt::AltModifier;
    // AltGr counts as down when right Alt was sent to the server and is still held, or when Qt
    // reports the group switch modifier.
    const bool altGr = Holds(keysym::AltR) || (k.modifiers & Qt::GroupSwitchModifier);
    QString text = k.text;
    // With Ctrl the layout gives a control character: send the key's own
    // character instead, as the server applies Ctrl itself.
    // Judged by code point: a character beyond the basic plane comes as a
    // surrogate pair.
    bool printable = FirstIsPrintable(text);
    // Example: Ctrl+C gives text 0x03, which is not printable, so the text becomes 'c', or 'C'
    // with Shift. Ctrl+Alt or AltGr keeps the layout's printable character. A nonprintable key
    // outside A-Z and ASCII sends nothing.
    if (!printable || (ctrl && !alt && !altGr)) {
        if (k.key >= Qt::Key_A && k.key <= Qt::Key_Z)
            text = QChar((k.modifiers & Qt::ShiftModifier) ? k.key : k.key - Qt::Key_A + 'a');
        else if (k.key >= 0x20 && k.key <= 0x7E)
            text = QChar(k.key);
        else if (!printable)
            text.clear();
    }
    if (text.isEmpty()) {
        vnclog.Print(6, "No character is generated by this key event\n");
        return;
    }
    std::u32string chars = text.toStdU32String();
    // Example: a stored acute (U+0301) then 'e' normalises to the single code point U+00E9, which
    // replaces the letter. Then 'q' stays two code points, so the spacing acute U+00B4 goes in
    // front; each mark occurs once in the table, so one accent at most is inserted.
    if (deadCombining) {
        QString composed = (QString::fromStdU32String(std::u32string(1, chars[0]))
                            + QString::fromStdU32String(std::u32string(1, deadCombining)))
                               .normalized(QString::NormalizationForm_C);
        std::u32string c32 = composed.toStdU32String();
        if (c32.size() == 1) {
            chars[0] = c32[0];
        } else {
            // No such letter: the accent on its own, then the key.
            for (const DeadRow& d : kDead)
                if (d.combining == deadCombining)
                    chars.insert(chars.begin(), d.spacing);
        }
        deadCombining = 0;
    }

    std::vector<uint32_t> keysyms;
    for (char32_t c : chars)
        keysyms.push_back(keysym::FromUnicode(c));
    SendCharacters(k, keysyms, send);
    // Only the last keysym is still down after SendCharacters, so it is the one the release must
    // lift.
    held[id] = keysyms.back();
}

void KeyMapper::SendCharacters(const KeyInput& k, const std::vector<uint32_t>& keysyms, const Sink& send)
{
    const bool ctrl = k.modifiers & Qt::ControlModifier;
    const bool alt = k.modifiers & Qt::AltModifier;
    const bool altGr = Holds(keysym::AltR) || (k.modifiers & Qt::GroupSwitchModifier);
    // AltGr or Ctrl+Alt characters: the server gets the character without
    // those modifiers held.
    std::vector<uint32_t> faked;
    // Only Ctrl L, Ctrl R and right Alt held towards the server are lifted, then pressed again in
    // reverse order, so the server's modifier state ends as it began.
    if (altGr || (ctrl && alt)) {
        for (uint32_t m : {keysym::ControlL, keysym::ControlR, keysym::AltR})
            if (Holds(m))
                faked.push_back(m);
    }
    for (uint32_t m : faked)
        send(m, false);
    for (size_t i = 0; i < keysyms.size(); ++i) {
        vnclog.Print(6, "Send KeySym 0x%08x (press)\n", keysyms[i]);
        send(keysyms[i], true);
        // Every keysym but the last is released at once, so an accent and letter pair types as two
        // strokes.
        if (i + 1 < keysyms.size())
            send(keysyms[i], false);
    }
    for (auto it = faked.rbegin(); it != faked.rend(); ++it)
        send(*it, true);
}

void KeyMapper::PressLegacy(const KeyInput& k, const Sink& send)
{
    const uint64_t id = KeyId(k);
    auto pressOne = [&](uint32_t ks) {
        held[id] = ks;
        send(ks, true);
    };
    if (uint32_t ks = SpecialKeysym(k))
        return pressOne(ks);
    if (uint32_t ks = InputModeKeysym(k.key))
        return pressOne(ks);
    uint32_t ks = k.nativeKeysym;
    const bool ctrlOnly = (k.modifiers & Qt::ControlModifier) && !(k.modifiers & Qt::AltModifier);
    // A platform keysym of 0 or in the Unicode range is replaced by the typed character when that
    // is 0x20 to 0xFF and not 0x7F. A Unicode-range keysym with no such character still goes out
    // unchanged; only a zero one is dropped.
    if (ks == 0 || ks >= 0x01000000u) {
        // No layout keysym: the character, as long as it is one byte.
        QString text = k.text;
        if (!FirstIsPrintable(text) || ctrlOnly) {
            if (k.key >= Qt::Key_A && k.key <= Qt::Key_Z)
                text = QChar((k.modifiers & Qt::ShiftModifier) ? k.key : k.key - Qt::Key_A + 'a');
            else if (k.key >= 0x20 && k.key <= 0x7E)
                text = QChar(k.key);
        }
        const char32_t c = text.isEmpty() ? 0 : text.toStdU32String().front();
        if (c >= 0x20 && c <= 0xFF && c != 0x7F)
            ks = uint32_t(c);
        else if (ks == 0) {
            vnclog.Print(6, "No associated KeySym\n");
            return;
        }
    }
    SendCharacters(k, {ks}, send);
    held[id] = ks;
}

void KeyMapper::Release(const KeyInput& k, const Sink& send)
{
    // A release with no recorded press, such as a dead key's, sends nothing.
    auto it = held.find(KeyId(k));
    if (it == held.end())
        return;
    vnclog.Print(6, "Release the associated KeySym when this VirtKey was pressed\n");
    uint32_t ks = it->second;
    held.erase(it);
    send(ks, false);
}

// Releases in id order and drops the pending dead key, so composition does not carry over a focus
// loss.
void KeyMapper::ReleaseAll(const Sink& send)
{
    for (const auto& [id, ks] : held) {
        vnclog.Print(6, "Releasing key 0x%08x -> Send KeySym 0x%08x (release)\n", unsigned(id), ks);
        send(ks, false);
    }
    held.clear();
    deadCombining = 0;
}
