/*
 * Builds the modal connection options dialog from a copy of the caller's options and reads the
 * edited copy back. The constructor fills four groups from tables of encodings, colour levels and
 * flags and wires a few dependencies between choices; AutoToggled sets which format controls are
 * enabled. Options() starts from that copy and overwrites only what the controls hold, clamping
 * bad numbers or keeping the prior values. Show runs the dialog and replaces the caller's record
 * only on OK.
 */
#include "syncview/window/OptionsDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace {

// Object names follow one pattern, with 1033 giving "ctl1033", so widgets can be found by name.
QString Ctl(int id) { return QStringLiteral("ctl%1").arg(id); }

struct EncodingEntry { int number; const char* label; };
// The encoding number serves as each radio's button id, its map key and, offset by 2000, its
// object name; Options() reads the preferred encoding back from the map key.
const EncodingEntry kEncodings[] = {
    {rfbEncodingRaw, "Raw"},         {rfbEncodingRRE, "RRE"},           {rfbEncodingCoRRE, "CoRRE"},
    {rfbEncodingHextile, "Hextile"}, {rfbEncodingZlib, "Zlib (+xor)"},  {rfbEncodingTight, "Tight"},
    {rfbEncodingZlibHex, "ZlibHex (mix)"}, {rfbEncodingLuma, "Luma"},   {rfbEncodingLuma2, "u2"},
    {rfbEncodingZRLE, "ZRLE"},       {rfbEncodingZYWRLE, "ZYWRLE"},
};

struct ColourEntry { int level; int id; const char* label; };
// Each row pairs a colour level, which Options() stores in m_Use8Bit, with the control number used
// for the radio's name.
const ColourEntry kColours[] = {
    {COLOR_FULL, 1100, "Full Colors"},     {COLOR_256, 1133, "256 Colors"},
    {COLOR_64, 1134, "64 Colors"},         {COLOR_8, 1135, "8 Colors"},
    {COLOR_8GREY, 1136, "8 Dark Colors / Grey"}, {COLOR_4GREY, 1137, "4 Grey Colors"},
    {COLOR_2GREY, 1138, "2 Grey Colors (black and white)"},
};

// Plain check boxes: control number, label, the option they show.
struct FlagEntry { int id; const char* label; bool VNCOptions::*field; };
// Member pointers let the constructor and Options() read and write every flag with one loop each.
const FlagEntry kFlags[] = {
    {1005, "View only (inputs ignored)", &VNCOptions::m_ViewOnly},
    {1027, "Full-screen mode", &VNCOptions::m_FullScreen},
    {1162, "Directx (experimental)", &VNCOptions::m_Directx},
    {1107, "Show Buttons Bar (\"Toolbar\")", &VNCOptions::m_ShowToolbar},
    {32785, "Swap mouse buttons 2 and 3", &VNCOptions::m_SwapMouse},
    {1024, "Emulate 3 Buttons (with 2-buttons click)", &VNCOptions::m_Emul3Buttons},
    {1159, "Japanese keyboard", &VNCOptions::m_JapKeyboard},
    {1029, "Auto", &VNCOptions::m_fAutoScaling},
    {1001, "Deiconify on Bell", &VNCOptions::m_DeiconifyOnBell},
    {1028, "Disable clipboard transfer", &VNCOptions::m_DisableClipboard},
    {1115, "Preemptive Updates", &VNCOptions::m_preemptiveUpdates},
};

// Choices for the editable scale box; any other positive percentage typed in is accepted too.
const int kScales[] = {25, 50, 75, 80, 85, 90, 95, 100, 125, 150, 200, 300, 400};

QLineEdit* NumberEdit(int id, int value, QWidget* parent)
{
    auto* e = new QLineEdit(QString::number(value), parent);
    e->setObjectName(Ctl(id));
    e->setMaximumWidth(60);
    return e;
}

// The edit's number, or nullopt when it holds none.
std::optional<int> NumberOf(const QLineEdit* e)
{
    bool ok = false;
    // Surrounding spaces are ignored; empty or non-numeric text gives nullopt, so callers keep
    // their earlier value.
    int v = e->text().trimmed().toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

} // namespace

OptionsDialog::OptionsDialog(const VNCOptions& opts, bool running, QWidget* parent) : QDialog(parent), start(opts)
{
    setObjectName(QStringLiteral("OptionsDialog"));
    setWindowTitle(QStringLiteral(" Connection Options..."));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setModal(true);
    // Tight is always marked usable here, so its radio is enabled whenever format choices are
    // manual.
    start.m_UseEnc[rfbEncodingTight] = true;
    const VNCOptions& o = start;

    auto* grid = new QGridLayout(this);

    // Format and encoding.
    auto* encBox = new QGroupBox(QStringLiteral("Format and Encoding"), this);
    auto* encLay = new QGridLayout(encBox);
    autoSelect = new QCheckBox(QStringLiteral("Auto select best settings"), encBox);
    autoSelect->setObjectName(Ctl(1033));
    autoSelect->setChecked(o.m_autoDetect);
    encLay->addWidget(autoSelect, 0, 0, 1, 2);
    auto* encGroup = new QButtonGroup(this);
    int row = 0;
    // Encodings fill two columns below the auto box: the eleven entries take rows 1 to 6, so next
    // becomes (11+1)/2+1 = 7 for the colour radios.
    for (const EncodingEntry& e : kEncodings) {
        auto* r = new QRadioButton(QString::fromLatin1(e.label), encBox);
        r->setObjectName(Ctl(2000 + e.number));
        r->setChecked(o.m_PreferredEncoding == e.number);
        encGroup->addButton(r, e.number);
        encRadio.insert(e.number, r);
        encLay->addWidget(r, row / 2 + 1, row % 2);
        ++row;
    }
    int next = (row + 1) / 2 + 1;
    auto* colourGroup = new QButtonGroup(this);
    for (const ColourEntry& c : kColours) {
        auto* r = new QRadioButton(QString::fromLatin1(c.label), encBox);
        r->setObjectName(Ctl(c.id));
        r->setChecked(o.m_Use8Bit == c.level);
        colourGroup->addButton(r, c.level);
        colourRadio.insert(c.level, r);
        // Colour radios sit two per row, starting at row next, placed by their level value.
        encLay->addWidget(r, next + c.level / 2, c.level % 2);
    }
    next += 4;
    copyRect = new QCheckBox(QStringLiteral("Use CopyRect encoding"), encBox);
    copyRect->setObjectName(Ctl(32777));
    copyRect->setChecked(o.m_UseEnc[rfbEncodingCopyRect]);
    cache = new QCheckBox(QStringLiteral("Use Cache Encoding"), encBox);
    cache->setObjectName(Ctl(1038));
    cache->setChecked(o.m_fEnableCache);
    encLay->addWidget(copyRect, next, 0);
    encLay->addWidget(cache, next, 1);
    compressOn = new QCheckBox(QStringLiteral("Zip/Tight Compression:"), encBox);
    compressOn->setObjectName(Ctl(1101));
    compressOn->setChecked(o.m_useCompressLevel);
    compress = NumberEdit(1103, o.m_compressLevel, encBox);
    qualityOn = new QCheckBox(QStringLiteral("Jpeg (Tight) - Quality:"), encBox);
    qualityOn->setObjectName(Ctl(1102));
    qualityOn->setChecked(o.m_enableJpegCompression);
    quality = NumberEdit(1104, o.m_jpegQualityLevel, encBox);
    encLay->addWidget(compressOn, next + 1, 0);
    encLay->addWidget(compress, next + 1, 1);
    encLay->addWidget(qualityOn, next + 2, 0);
    encLay->addWidget(quality, next + 2, 1);
    grid->addWidget(encBox, 0, 0, 3, 1);

    // Mouse, display and misc.
    auto* misc = new QGroupBox(QStringLiteral("Misc"), this);
    auto* miscLay = new QVBoxLayout(misc);
    for (const FlagEntry& f : kFlags) {
        auto* b = new QCheckBox(QString::fromUtf8(f.label), misc);
        b->setObjectName(Ctl(f.id));
        b->setChecked(o.*f.field);
        flags.insert(f.id, b);
        // The Direct3D flag stays disabled, but its value still passes through Options()
        // unchanged.
        if (f.id == 1162) {
            // Kept in the files for other platforms; this viewer paints one way.
            b->setEnabled(false);
            b->setToolTip(QStringLiteral("Direct3D presentation exists only on Windows; this viewer ignores the setting "
                                         "and keeps it in the options file."));
        }
        // The Auto flag is placed beside the scale box instead of in this list.
        if (f.id != 1029)
            miscLay->addWidget(b);
    }
    auto* throttleRow = new QHBoxLayout;
    throttleRow->addWidget(new QLabel(QStringLiteral("Mouse throttle (ms):"), misc));
    throttle = NumberEdit(1165, o.m_throttleMouse, misc);
    throttleRow->addWidget(throttle);
    miscLay->addLayout(throttleRow);
    auto* sponsorBox = new QCheckBox(QStringLiteral("Do not display the sponsor advertisement"), misc);
    sponsorBox->setObjectName(Ctl(1154));
    sponsorBox->setChecked(VNCOptions::sponsor.load());
    miscLay->addWidget(sponsorBox);
    grid->addWidget(misc, 0, 1);

    // Scaling.
    auto* scaleBox = new QGroupBox(QStringLiteral("Scaling"), this);
    auto* scaleLay = new QGridLayout(scaleBox);
    scale = new QComboBox(scaleBox);
    scale->setObjectName(Ctl(1091));
    scale->setEditable(true);
    for (int s : kScales)
        scale->addItem(QString::number(s));
    // Shows the stored ratio as a percentage, so 3/4 shows 75; a non-positive denominator shows
    // 100.
    scale->setEditText(QString::number(o.m_scale_den > 0 ? o.m_scale_num * 100 / o.m_scale_den : 100));
    scaleLay->addWidget(new QLabel(QStringLiteral("Viewer scale (%):"), scaleBox), 0, 0);
    scaleLay->addWidget(scale, 0, 1);
    scaleLay->addWidget(flags.value(1029), 0, 2);
    serverScale = NumberEdit(1040, o.m_nServerScale, scaleBox);
    scaleLay->addWidget(new QLabel(QStringLiteral("Server scale 1/"), scaleBox), 1, 0);
    scaleLay->addWidget(serverScale, 1, 1);
    grid->addWidget(scaleBox, 1, 1);

    // Connection and cursor.
    auto* connBox = new QGroupBox(QStringLiteral("Connection"), this);
    auto* connLay = new QGridLayout(connBox);
    shared = new QCheckBox(QStringLiteral("Share the Server"), connBox);
    shared->setObjectName(Ctl(1000));
    shared->setChecked(o.m_Shared);
    // Sharing can change only while not connected; the reconnect fields show 0 when the connection
    // is not shared.
    shared->setEnabled(!running);
    connLay->addWidget(shared, 0, 0, 1, 2);
    reconnectCount = NumberEdit(1155, o.m_Shared ? o.m_reconnectcounter : 0, connBox);
    reconnectDelay = NumberEdit(1167, o.m_Shared ? o.m_autoReconnect : 0, connBox);
    connLay->addWidget(new QLabel(QStringLiteral("Reconnect attempts:"), connBox), 1, 0);
    connLay->addWidget(reconnectCount, 1, 1);
    connLay->addWidget(new QLabel(QStringLiteral("Reconnect delay (s):"), connBox), 2, 0);
    connLay->addWidget(reconnectDelay, 2, 1);
    cursorLocal = new QRadioButton(QStringLiteral("Track remote cursor locally"), connBox);
    cursorLocal->setObjectName(Ctl(1036));
    cursorServer = new QRadioButton(QStringLiteral("Let remote server deal with mouse cursor"), connBox);
    cursorServer->setObjectName(Ctl(1034));
    cursorHidden = new QRadioButton(QStringLiteral("Don't show remote cursor"), connBox);
    cursorHidden->setObjectName(Ctl(1037));
    // The three cursor radios encode two flags. No shape requests means the server cursor,
    // requested but ignored means hidden, and anything else means local; Options() maps them back
    // the same way.
    if (!o.m_requestShapeUpdates)
        cursorServer->setChecked(true);
    else if (o.m_ignoreShapeUpdates)
        cursorHidden->setChecked(true);
    else
        cursorLocal->setChecked(true);
    connLay->addWidget(cursorLocal, 3, 0, 1, 2);
    connLay->addWidget(cursorServer, 4, 0, 1, 2);
    connLay->addWidget(cursorHidden, 5, 0, 1, 2);
    menuKey = new QComboBox(connBox);
    menuKey->setObjectName(QStringLiteral("MenuKey"));
    menuKey->addItem(QStringLiteral("none"));
    for (int i = 1; i <= 12; ++i)
        menuKey->addItem(QStringLiteral("F%1").arg(i));
    {
        // MatchFixedString matches without regard to case, so "f8" selects F8; an unknown name
        // falls back to F8.
        const int at = menuKey->findText(o.m_menuKey.trimmed(), Qt::MatchFixedString);
        menuKey->setCurrentIndex(at >= 0 ? at : menuKey->findText(QStringLiteral("F8")));
    }
    menuKey->setToolTip(QStringLiteral("Opens the window menu; pressed twice, goes to the server"));
    connLay->addWidget(new QLabel(QStringLiteral("Menu key:"), connBox), 6, 0);
    connLay->addWidget(menuKey, 6, 1);
    grid->addWidget(connBox, 2, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("btnOK"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("btnCancel"));
    grid->addWidget(buttons, 3, 0, 1, 2);
    // The sponsor setting is global rather than part of VNCOptions; OK writes it, and Cancel
    // leaves it as it was.
    connect(buttons, &QDialogButtonBox::accepted, this, [this, sponsorBox] {
        VNCOptions::sponsor = sponsorBox->isChecked();
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    connect(autoSelect, &QCheckBox::toggled, this, [this] { AutoToggled(); });
    connect(colourGroup, &QButtonGroup::idClicked, this, [this](int level) { ColourChosen(level); });
    // Picking u2 forces full colour and picking Zlib forces the cache on; ColourChosen moves u2 to
    // Luma when a reduced palette is picked.
    connect(encRadio.value(rfbEncodingLuma2), &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            colourRadio.value(COLOR_FULL)->setChecked(true);
    });
    connect(encRadio.value(rfbEncodingZlib), &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            cache->setChecked(true);
    });
    // Runs once so the initial enabled state matches the auto box before any toggle.
    AutoToggled();
}

void OptionsDialog::AutoToggled()
{
    const bool manual = !autoSelect->isChecked();
    for (auto it = encRadio.cbegin(); it != encRadio.cend(); ++it)
        it.value()->setEnabled(manual && start.m_UseEnc[size_t(it.key())]);
    for (QRadioButton* r : colourRadio)
        r->setEnabled(manual);
    for (QWidget* w : std::initializer_list<QWidget*>{copyRect, cache, compressOn, compress, qualityOn, quality})
        w->setEnabled(manual);
}

void OptionsDialog::ColourChosen(int level)
{
    // u2 carries full colours only; a reduced palette goes with Luma.
    if (level != COLOR_FULL && encRadio.value(rfbEncodingLuma2)->isChecked())
        encRadio.value(rfbEncodingLuma)->setChecked(true);
}

VNCOptions OptionsDialog::Options() const
{
    // Fields without a control carry over from the copy, including the Tight mark set in the
    // constructor.
    VNCOptions o = start;
    o.m_autoDetect = autoSelect->isChecked();
    int preferred = -1;   // the highest-numbered checked radio
    for (auto it = encRadio.cbegin(); it != encRadio.cend(); ++it)
        if (it.value()->isChecked())
            preferred = std::max(preferred, it.key());
    // With no encoding radio checked, the earlier preferred encoding stays.
    if (preferred >= 0)
        o.m_PreferredEncoding = preferred;
    for (auto it = colourRadio.cbegin(); it != colourRadio.cend(); ++it)
        if (it.value()->isChecked())
            o.m_Use8Bit = it.key();
    o.m_UseEnc[rfbEncodingCopyRect] = copyRect->isChecked();
    o.m_fEnableCache = cache->isChecked();
    for (const FlagEntry& f : kFlags)
        o.*f.field = flags.value(f.id)->isChecked();

    // Scale: a positive percentage in the combo box.
    bool ok = false;
    // Example: "150" gives 150/100; empty, zero or non-numeric text keeps the earlier ratio.
    const int percent = scale->currentText().trimmed().toInt(&ok);
    if (ok && percent > 0) {
        o.m_scale_num = percent;
        o.m_scale_den = 100;
    }
    // Scaling is decided before NormalizeScale. Without scaling or auto, the ratio becomes 1/1 and
    // a server scale outside 1 to 9, such as 12, becomes 1.
    o.m_scaling = o.m_scale_num != o.m_scale_den;
    if (auto s = NumberOf(serverScale))
        o.m_nServerScale = *s;
    if (o.m_scaling || o.m_fAutoScaling) {
        o.NormalizeScale();
    } else {
        o.m_scale_num = o.m_scale_den = 1;
        if (o.m_nServerScale < 1 || o.m_nServerScale > 9)
            o.m_nServerScale = 1;
    }

    o.m_Shared = shared->isChecked();
    if (o.m_Shared) {
        // Negative entries become 0 and blank ones keep the previous value; an unshared connection
        // gets no reconnects at all.
        o.m_reconnectcounter = std::max(0, NumberOf(reconnectCount).value_or(o.m_reconnectcounter));
        o.m_autoReconnect = std::max(0, NumberOf(reconnectDelay).value_or(o.m_autoReconnect));
    } else {
        o.m_reconnectcounter = 0;
        o.m_autoReconnect = 0;
    }
    o.m_useCompressLevel = compressOn->isChecked();
    // Levels are clamped to 0 to 9, so "15" stores 9 and "-3" stores 0; blank keeps the old level.
    o.m_compressLevel = std::clamp(NumberOf(compress).value_or(o.m_compressLevel), 0, 9);
    o.m_enableJpegCompression = qualityOn->isChecked();
    o.m_jpegQualityLevel = std::clamp(NumberOf(quality).value_or(o.m_jpegQualityLevel), 0, 9);
    // A blank throttle keeps its old value, and a negative one becomes 0.
    if (auto t = NumberOf(throttle))
        o.m_throttleMouse = std::max(0, *t);

    o.m_requestShapeUpdates = !cursorServer->isChecked();
    o.m_ignoreShapeUpdates = cursorHidden->isChecked();
    // The combo text is stored as shown, "none" included, which MenuKeyFromName turns into no menu
    // key.
    o.m_menuKey = menuKey->currentText();
    return o;
}

bool OptionsDialog::Show(QWidget* parent, VNCOptions& rec, bool running)
{
    // Tight is set on the caller's record before the dialog opens, so it stays set even on Cancel;
    // exec() blocks, and the record is replaced wholesale only when the dialog is accepted.
    rec.m_UseEnc[rfbEncodingTight] = true;
    OptionsDialog d(rec, running, parent);
    if (d.exec() != QDialog::Accepted)
        return false;
    rec = d.Options();
    return true;
}
