#pragma once
// "Send Custom Key": a key code typed in decimal and the modifier to hold
// around it. The code comes back with the modifier in its top bits, the way
// the frame's command takes it.

#include <QDialog>

#include <cstdint>
#include <utility>
#include <vector>

class QButtonGroup;
class QLineEdit;

namespace customkey {
// Modifier bits above the key code.
inline constexpr uint32_t AltGr = 0x80000000u, Alt = 0x40000000u, Ctrl = 0x20000000u;
inline constexpr uint32_t KeyMask = 0x1FFFFFFFu;   // the largest keysym fits below the flags
// The KeyEvents (keysym, down) a code with its modifier bits turns into;
// empty for code 0 (cancelled).
std::vector<std::pair<uint32_t, bool>> Sequence(uint32_t code);
}

class CustomKeyDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kCaption = " Send Custom Key (Experimental ...)";
    explicit CustomKeyDialog(QWidget* parent = nullptr);
    // The key code with its modifier bits; 0 while the field holds no valid code.
    uint32_t Code() const;

private:
    QLineEdit* m_code = nullptr;
    QButtonGroup* m_modifier = nullptr;
};
