#include "syncview/window/KeyMap.h"
#include "syncview/log/VNCLog.h"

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

const DeadRow* FindDead(int key)
{
    for (const DeadRow& d : kDead)
        if (d.qtKey == key)
            return &d;
    return nullptr;
}

// Legacy X11 keysyms for characters outside Latin-1 that servers know best
// by their old names.
struct UniRow {
    char32_t ucs;
    uint32_t keysym;
};
constexpr UniRow kLegacy[] = {
    {0x20AC, 0x20AC}, {0x0152, 0x13BC}, {0x0153, 0x13BD}, {0x0178, 0x13BE}, {0x02C7, 0x01B7}, {0x02D8, 0x01A2},
    {0x02D9, 0x01FF}, {0x02DB, 0x01B2}, {0x02DD, 0x01BD}, {0x0104, 0x01A1}, {0x0105, 0x01B1}, {0x0141, 0x01A3},
    {0x0142, 0x01B3}, {0x0160, 0x01A9}, {0x0161, 0x01B9}, {0x017D, 0x01AE}, {0x017E, 0x01BE}, {0x010C, 0x01C8},
    {0x010D, 0x01E8}, {0x0158, 0x01D8}, {0x0159, 0x01F8}, {0x011A, 0x01CC}, {0x011B, 0x01EC}, {0x2026, 0x0AAE},
    {0x2013, 0x0AAA}, {0x2014, 0x0AA9}, {0x2018, 0x0AD0}, {0x2019, 0x0AD1}, {0x201C, 0x0AD2}, {0x201D, 0x0AD3},
};

} // namespace

uint32_t keysym::FromUnicode(char32_t c)
{
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF))
        return uint32_t(c);
    for (const UniRow& r : kLegacy)
        if (r.ucs == c)
            return r.keysym;
    // Greek and Cyrillic have X11 blocks of their own; the rest goes in the
    // Unicode keysym range, which every current server understands.
    return 0x01000000u | uint32_t(c);
}

uint32_t KeyMapper::SpecialKeysym(int qtKey, quint32 scan)
{
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return 0xFFBE + uint32_t(qtKey - Qt::Key_F1);
    for (const SpecialRow& r : kSpecial) {
        if (r.qtKey != qtKey)
            continue;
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
    return k.nativeScanCode ? (uint64_t(1) << 32) | k.nativeScanCode : uint64_t(uint32_t(k.key));
}

bool KeyMapper::Holds(uint32_t ks) const
{
    return std::any_of(held.begin(), held.end(), [ks](const auto& e) { return e.second == ks; });
}

void KeyMapper::Press(const KeyInput& k, const Sink& send)
{
    uint64_t id = KeyId(k);
    if (uint32_t ks = SpecialKeysym(k.key, k.nativeScanCode)) {
        vnclog.Print(6, "-> keyMap gives KeySym %u (0x%08x)\n", ks, ks);
        held[id] = ks;
        send(ks, true);
        return;
    }
    if (const DeadRow* d = FindDead(k.key)) {
        vnclog.Print(6, "-> Store the dead key state, wait for next key-stroke\n");
        deadCombining = d->combining;
        return;
    }

    const bool ctrl = k.modifiers & Qt::ControlModifier;
    const bool alt = k.modifiers & Qt::AltModifier;
    const bool altGr = Holds(keysym::AltR) || (k.modifiers & Qt::GroupSwitchModifier);
    QString text = k.text;
    // With Ctrl the layout gives a control character: send the key's own
    // character instead, as the server applies Ctrl itself.
    bool printable = !text.isEmpty() && text.at(0).isPrint();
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

    // AltGr or Ctrl+Alt characters: the server gets the character without
    // those modifiers held.
    std::vector<uint32_t> faked;
    if (altGr || (ctrl && alt)) {
        for (uint32_t m : {keysym::ControlL, keysym::ControlR, keysym::AltR})
            if (Holds(m))
                faked.push_back(m);
    }
    for (uint32_t m : faked)
        send(m, false);
    uint32_t last = 0;
    for (size_t i = 0; i < chars.size(); ++i) {
        last = keysym::FromUnicode(chars[i]);
        send(last, true);
        if (i + 1 < chars.size())
            send(last, false);
    }
    for (auto it = faked.rbegin(); it != faked.rend(); ++it)
        send(*it, true);
    held[id] = last;
}

void KeyMapper::Release(const KeyInput& k, const Sink& send)
{
    auto it = held.find(KeyId(k));
    if (it == held.end())
        return;
    vnclog.Print(6, "Release the associated KeySym when this VirtKey was pressed\n");
    uint32_t ks = it->second;
    held.erase(it);
    send(ks, false);
}

void KeyMapper::ReleaseAll(const Sink& send)
{
    for (const auto& [id, ks] : held) {
        vnclog.Print(6, "Releasing key 0x%08x -> Send KeySym 0x%08x (release)\n", unsigned(id), ks);
        send(ks, false);
    }
    held.clear();
    deadCombining = 0;
}
