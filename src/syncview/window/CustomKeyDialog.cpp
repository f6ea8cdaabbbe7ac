/*
 * Packs a typed decimal key code and one chosen modifier into a single code, with the modifier as
 * a flag in the top bits, and expands such a code into the key down and up events that send it.
 * The dialog's field accepts only 1 to KeyMask. Each radio button carries its flag as a "bits"
 * property, and Code() ORs that flag onto the typed number. OK is enabled only while Code() is
 * non-zero, and customkey::Sequence turns the result into (keysym, down) pairs for the frame to
 * post.
 */
#include "syncview/window/CustomKeyDialog.h"
#include "syncview/window/KeyMap.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

std::vector<std::pair<uint32_t, bool>> customkey::Sequence(uint32_t code)
{
    using namespace keysym;
    // Example: 0x40000041 has Alt set and key 0x41, giving AltL down, 0x41 down, 0x41 up, AltL up.
    const uint32_t key = code & KeyMask;
    if (key == 0)
        return {};
    // The flags are tested in the order AltGr, Alt, Ctrl, and only the first one found is used. A
    // code carrying both AltGr and Ctrl is sent as AltGr only.
    if (code & AltGr)
        return {{AltR, true}, {ControlR, true}, {key, true}, {key, false}, {AltR, false}, {ControlR, false}};
    if (code & Alt)
        return {{AltL, true}, {key, true}, {key, false}, {AltL, false}};
    if (code & Ctrl)
        return {{ControlR, true}, {key, true}, {key, false}, {ControlR, false}};
    return {{key, true}, {key, false}};
}

CustomKeyDialog::CustomKeyDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CustomKeyDialog"));
    setWindowTitle(QString::fromLatin1(kCaption));
    auto* top = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("KeyCode (decimal) :")));
    m_code = new QLineEdit;
    m_code->setObjectName(QStringLiteral("edKeyCode"));
    // KeyMask is 536870911, nine decimal digits, which is why the field's maximum length is 9.
    m_code->setValidator(new QIntValidator(1, int(customkey::KeyMask), m_code));
    m_code->setMaxLength(9);
    row->addWidget(m_code, 1);
    top->addLayout(row);

    m_modifier = new QButtonGroup(this);
    auto* radios = new QGridLayout;
    struct Choice { const char* text; const char* name; uint32_t bits; };
    const Choice choices[] = {
        {"ALT GR", "rbAltGr", customkey::AltGr},
        {"CTRL", "rbCtrl", customkey::Ctrl},
        {"ALT", "rbAlt", customkey::Alt},
        {"NORMAL", "rbNormal", 0},
    };
    int i = 0;
    for (const Choice& c : choices) {
        auto* r = new QRadioButton(QString::fromLatin1(c.text));
        r->setObjectName(QString::fromLatin1(c.name));
        // The flag rides on the button itself and is read back in Code(); NORMAL carries 0.
        r->setProperty("bits", c.bits);
        m_modifier->addButton(r, i);
        // Two buttons per row: i = 0..3 gives AltGr and CTRL in the first row, ALT and NORMAL in
        // the second.
        radios->addWidget(r, i / 2, i % 2);
        ++i;
    }
    // Id 3 is NORMAL. Starting with a checked button in an exclusive group keeps one checked at
    // all times, which Code() relies on when it dereferences checkedButton().
    m_modifier->button(3)->setChecked(true);
    top->addLayout(radios);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setObjectName(QStringLiteral("btnOK"));
    // Starts disabled because the field starts empty, so Code() is 0.
    ok->setEnabled(false);
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("btnCancel"));
    top->addWidget(buttons);
    connect(m_code, &QLineEdit::textChanged, this, [this, ok] { ok->setEnabled(Code() != 0); });
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // Enter can trigger accepted even while the button is disabled. Rechecking here keeps a
        // zero code from closing the dialog as accepted.
        if (Code() != 0)
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

uint32_t CustomKeyDialog::Code() const
{
    // Empty or intermediate text fails the validator, and 0 is returned as "no code".
    if (!m_code->hasAcceptableInput())
        return 0;
    bool ok = false;
    const uint32_t key = m_code->text().toUInt(&ok, 10);
    // 0 doubles as "cancelled" for Sequence, so a parsed 0 must never combine with a modifier
    // flag.
    if (!ok || key == 0 || key > customkey::KeyMask)
        return 0;
    return key | m_modifier->checkedButton()->property("bits").toUInt();
}
