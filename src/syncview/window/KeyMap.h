#pragma once
// Local keys to keysyms. A press looks the key up in the special-key table
// first, else sends the character it produces; the keysym sent at press
// time is kept per key, so its release sends the same keysym whatever the
// modifiers are by then. Dead keys are held and combined with the next
// character. A character typed with AltGr (or Ctrl+Alt) goes out with the
// server-side Ctrl and AltGr released around it, so the server sees the
// character alone. Keypad keys send the keypad keysyms, so the server can
// tell them from the main block.
//
// The Japanese-keyboard path trusts the local layout instead: the keysym it
// gives goes out as it is (the input-mode keys of such keyboards have no
// character), with the same Ctrl/AltGr handling; no dead-key composition.

#include <QString>
#include <Qt>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace keysym {
inline constexpr uint32_t ControlL = 0xFFE3, ControlR = 0xFFE4, AltL = 0xFFE9, AltR = 0xFFEA;
inline constexpr uint32_t ShiftL = 0xFFE1, SuperL = 0xFFEB, SuperR = 0xFFEC, Delete = 0xFFFF, Escape = 0xFF1B;
// Keysym of a Unicode character (Latin-1 as itself, X11 legacy keysyms for
// the common blocks, else the Unicode keysym range).
uint32_t FromUnicode(char32_t c);
}

struct KeyInput {
    int key = 0;                         // Qt::Key
    QString text;                        // what the local layout produced
    Qt::KeyboardModifiers modifiers;
    quint32 nativeScanCode = 0;          // distinguishes left and right keys when known
    quint32 nativeKeysym = 0;            // the local layout's keysym, 0 when the platform has none
    bool autoRepeat = false;
};

class KeyMapper {
public:
    using Sink = std::function<void(uint32_t keysym, bool down)>;
    void Press(const KeyInput& k, const Sink& send);
    void Release(const KeyInput& k, const Sink& send);
    // Focus lost: every key still down is released towards the server.
    void ReleaseAll(const Sink& send);
    bool AnyHeld() const { return !held.empty(); }
    // The Japanese-keyboard path on or off.
    void SetLegacy(bool on) { legacy = on; }

    // The special-key table entry for a key, 0 when there is none.
    static uint32_t SpecialKeysym(const KeyInput& k);
    // The keypad keysym of a key typed on the keypad, 0 for other keys.
    static uint32_t KeypadKeysym(int qtKey);
    // Keys of Japanese keyboards that switch input modes.
    static uint32_t InputModeKeysym(int qtKey);

private:
    uint64_t KeyId(const KeyInput& k) const;
    bool Holds(uint32_t ks) const;
    void PressLegacy(const KeyInput& k, const Sink& send);
    // Sends characters with server-side Ctrl and AltGr released around them
    // when the local modifiers say the layout needed them.
    void SendCharacters(const KeyInput& k, const std::vector<uint32_t>& keysyms, const Sink& send);
    bool legacy = false;
    std::map<uint64_t, uint32_t> held;
    char32_t deadCombining = 0;          // stored dead key (combining mark)
};
