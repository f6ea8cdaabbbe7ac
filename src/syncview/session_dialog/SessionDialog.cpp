/*
 * Builds the connect dialog in code and fills it from a VNCOptions record and the recent-targets
 * list. On Connect it checks the target and proxy before writing the public result fields and the
 * record. The record can be set in three ways: the quick-choice widgets, the Options dialog, or a
 * loaded connection file. m_optionsEdited and m_loadedFromFile record when the latter two have set
 * it, so the quick choices do not overwrite them. A chosen plugin is loaded on Connect, so a
 * plugin that fails to load keeps the dialog open.
 */
#include "syncview/session_dialog/SessionDialog.h"
#include "syncview/window/OptionsDialog.h"
#include "syncview/plugin/DSMPlugin.h"

#include "platform/Paths.h"
#include "platform/Prompter.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {
// Each preset radio button gets id as its object name and quick as its button-group id, so
// checkedId() returns the quick option itself.
struct Preset { int id; int quick; const char* text; };
const Preset kPresets[] = {
    {1093, QUICK_AUTO, "AUTO          (Auto select best settings)"},
    {1100, QUICK_LUMA, "LUMA        (>2Mbit/s) - Experimental"},
    {1094, QUICK_LAN, "LAN             (> 1Mbit/s) - Max Colors"},
    {1095, QUICK_MEDIUM, "MEDIUM     (128 - 256Kbit/s) - 256 Colors"},
    {1096, QUICK_MODEM, "MODEM      (19 - 128Kbit/s) - 64 Colors"},
    {1097, QUICK_SLOW, "SLOW         (< 19kKbit/s) - 8 Colors"},
    {1161, QUICK_MANUAL, "MANUAL     ( Use options button )"},
};
// This placeholder fills the plugin list when no plugin files are found, and Accept compares the
// current text against it to tell that no real plugin is selected.
const char* kNoPlugin = "No Plugin detected...";

// Names a widget with its numeric id and returns it, so a widget can be created, named and stored
// in one expression.
template <class W>
W* Named(W* w, int id)
{
    w->setObjectName(QString::number(id));
    return w;
}

void Warn(QWidget* owner, const QString& caption, const QString& text)
{
    platform::showMessage(owner, caption, text, platform::MsgIcon::Warning);
}
}

SessionDialog::SessionDialog(VNCOptions& opts, const QString& mruPath, QWidget* parent)
    : QDialog(parent), m_opts(opts), m_mru(std::make_unique<MRU>(mruPath))
{
    setObjectName(QStringLiteral("SessionDialog"));
    setWindowTitle(QString::fromLatin1(kCaption));

    auto* top = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("VNC Server:")));
    m_target = Named(new QComboBox, 1000);
    m_target->setEditable(true);
    m_target->setMinimumWidth(260);
    // 255 matches the left(255) cut in Accept, so typed text and the checked text agree.
    m_target->lineEdit()->setMaxLength(255);
    m_target->lineEdit()->setPlaceholderText(QStringLiteral("( host:display or host::port )"));
    row->addWidget(m_target, 1);
    auto* load = Named(new QPushButton(QStringLiteral("...")), 1122);
    load->setMaximumWidth(32);
    row->addWidget(load);
    top->addLayout(row);
    top->addWidget(new QLabel(QStringLiteral("( host:display or host::port )")));

    auto* quickBox = new QGroupBox(QStringLiteral("Quick Options"));
    auto* quickLay = new QVBoxLayout(quickBox);
    m_quick = new QButtonGroup(this);
    for (const Preset& p : kPresets) {
        auto* r = Named(new QRadioButton(QString::fromLatin1(p.text)), p.id);
        m_quick->addButton(r, p.quick);
        quickLay->addWidget(r);
    }
    auto* mid = new QHBoxLayout;
    mid->addWidget(quickBox, 1);
    auto* checks = new QVBoxLayout;
    m_viewOnly = Named(new QCheckBox(QStringLiteral("View Only")), 1098);
    m_autoScaling = Named(new QCheckBox(QStringLiteral("Auto Scaling")), 1123);
    m_exitCheck = Named(new QCheckBox(QStringLiteral("Confirm Exit")), 1160);
    checks->addWidget(m_viewOnly);
    checks->addWidget(m_autoScaling);
    checks->addWidget(m_exitCheck);
    m_monitor = Named(new QComboBox, 1166);
    checks->addWidget(m_monitor);
    checks->addStretch();
    auto* options = Named(new QPushButton(QStringLiteral("Options...")), 1012);
    checks->addWidget(options);
    auto* del = Named(new QPushButton(QStringLiteral("Delete saved settings")), 1142);
    checks->addWidget(del);
    mid->addLayout(checks);
    top->addLayout(mid);

    auto* grid = new QGridLayout;
    m_usePlugin = Named(new QCheckBox(QStringLiteral("Use DSMPlugin")), 1090);
    m_plugins = Named(new QComboBox, 1091);
    m_pluginConfig = Named(new QPushButton(QStringLiteral("Config")), 1092);
    grid->addWidget(m_usePlugin, 0, 0);
    grid->addWidget(m_plugins, 0, 1);
    grid->addWidget(m_pluginConfig, 0, 2);
    m_useProxy = Named(new QCheckBox(QStringLiteral("Proxy/Repeater")), 1126);
    m_proxy = Named(new QLineEdit, 1127);
    grid->addWidget(m_useProxy, 1, 0);
    grid->addWidget(m_proxy, 1, 1, 1, 2);
    top->addLayout(grid);
    m_saveDefault = Named(new QCheckBox(QStringLiteral("Save connection settings as default")), 1143);
    top->addWidget(m_saveDefault);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = new QPushButton(QStringLiteral("Connect"));
    ok->setObjectName(QStringLiteral("IDOK"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("IDCANCEL"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    top->addLayout(buttons);

    // Accept returning false leaves the dialog open, because accept() is called only on success.
    connect(ok, &QPushButton::clicked, this, [this] {
        if (Accept())
            accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The Config button follows the plugin check box from here on; Fill sets its starting state.
    connect(m_usePlugin, &QCheckBox::toggled, m_pluginConfig, &QWidget::setEnabled);
    connect(del, &QPushButton::clicked, this, [this] { DeleteSavedSettings(); });
    connect(load, &QPushButton::clicked, this, [this] { LoadFile(); });
    connect(options, &QPushButton::clicked, this, [this] { EditOptions(); });
    connect(m_pluginConfig, &QPushButton::clicked, this, [this] {
        ConfigurePlugin();
    });

    // Fill runs last because it needs every widget created above.
    Fill();
}

SessionDialog::~SessionDialog() = default;

void SessionDialog::SetQuickRadio(int quick)
{
    // Any value outside the listed presets is shown as MANUAL, so button() looks up a quick value
    // that one of the presets has.
    switch (quick) {
    case QUICK_AUTO: case QUICK_LAN: case QUICK_MEDIUM: case QUICK_MODEM: case QUICK_SLOW: case QUICK_LUMA:
        break;
    default:
        quick = QUICK_MANUAL;
    }
    m_quick->button(quick)->setChecked(true);
}

void SessionDialog::Fill()
{
    // selectedScreen is static: the first dialog in the process takes the record's value, and
    // later dialogs keep the last monitor chosen on Connect.
    if (selectedScreen < 0)
        selectedScreen = m_opts.m_selectedScreen;
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i)
        m_monitor->addItem(screens[i]->name().isEmpty() ? QStringLiteral("Monitor %1").arg(i + 1) : screens[i]->name());
    // selectedScreen is 1-based, so with two screens a value of 3 selects index 1, and a value of
    // 0 selects index 0.
    m_monitor->setCurrentIndex(qBound(0, selectedScreen - 1, qMax(0, m_monitor->count() - 1)));

    // Items come most recent first, so index 0 preselects the last target used; with no entries
    // nothing is selected.
    m_target->addItems(m_mru->Items());
    m_target->setCurrentIndex(m_target->count() > 0 ? 0 : -1);

    // Plugin files are the *.dsm files in the program directory, sorted by name.
    const QStringList dsm = QDir(platform::programDir()).entryList({QStringLiteral("*.dsm")}, QDir::Files, QDir::Name);
    if (dsm.isEmpty())
        m_plugins->addItem(QString::fromLatin1(kNoPlugin));
    else
        m_plugins->addItems(dsm);
    m_plugins->setCurrentIndex(0);
    m_pluginConfig->setEnabled(false);
    // If the saved plugin is no longer listed, the first entry stays selected while the box is
    // still checked.
    if (m_opts.m_fUseDSMPlugin && !m_opts.m_szDSMPluginFilename.isEmpty()) {
        const int i = m_plugins->findText(m_opts.m_szDSMPluginFilename);
        if (i >= 0)
            m_plugins->setCurrentIndex(i);
        m_usePlugin->setChecked(true);
        m_pluginConfig->setEnabled(true);
    }
    if (!m_opts.m_proxyhost.isEmpty())
        m_proxy->setText(m_opts.m_proxyhost + u':' + QString::number(m_opts.m_proxyport));
    m_viewOnly->setChecked(m_opts.m_ViewOnly);
    m_autoScaling->setChecked(m_opts.m_fAutoScaling);
    m_exitCheck->setChecked(m_opts.m_Exitcheck);
    m_useProxy->setChecked(m_opts.m_fUseProxy);
    SetQuickRadio(m_opts.m_quickOption);
    m_optionsEdited = false;
    m_loadedFromFile = false;
}

bool SessionDialog::Accept()
{
    // The monitor is stored 1-based, the same form Fill reads back.
    m_saveAsDefault = m_saveDefault->isChecked();
    selectedScreen = m_monitor->currentIndex() + 1;
    m_opts.m_selectedScreen = selectedScreen;

    const QString text = m_target->currentText().trimmed().left(255);
    auto addr = VNCOptions::ParseServerAddress(text);
    if (!addr) {
        Warn(this, QStringLiteral("Connection setup"), QString::fromLatin1(kInvalidServer));
        return false;
    }
    // Upper-casing makes the "ID" test below match regardless of how the host was typed.
    const QString host = addr->host.toUpper();
    const int port = addr->port;

    QString proxyHost;
    int proxyPort = -1;
    QString proxyText = m_proxy->text().trimmed();
    if (!proxyText.isEmpty()) {
        const QStringList entries = proxyText.split(u';');
        // For an "ID" host and several ';'-separated proxies, the port picks one: with
        // "a:1;b:2;c:3" and port 7, 7 % 3 = 1 selects "b:2".
        if (host.startsWith(QStringLiteral("ID")) && entries.size() > 1)
            proxyText = entries.at(port % entries.size()).trimmed();
        // Proxy text of 256 characters or more is rejected without parsing.
        auto p = proxyText.size() >= 256 ? std::nullopt : VNCOptions::ParseServerAddress(proxyText);
        if (!p) {
            Warn(this, QStringLiteral("Connection setup"), QString::fromLatin1(kInvalidServer));
            return false;
        }
        proxyHost = p->host;
        proxyPort = p->port;
    }

    // Results are written only after both target and proxy have parsed, so a rejected Connect
    // leaves earlier results as they were.
    m_host = host;
    m_port = port;
    m_proxyhost = proxyHost;
    m_proxyport = proxyPort;
    m_fUseProxy = m_useProxy->isChecked();
    m_opts.m_fUseProxy = m_fUseProxy;
    // An empty proxy field leaves the record's old proxy host and port, while the proxy flag still
    // follows the check box.
    if (!proxyHost.isEmpty()) {
        m_opts.m_proxyhost = proxyHost;
        m_opts.m_proxyport = proxyPort;
    }

    const bool pluginChosen = m_usePlugin->isChecked() && m_plugins->currentText() != QString::fromLatin1(kNoPlugin);
    // A plugin that will not load is reported now, while the user can
    // still choose another.
    if (pluginChosen && !LoadChosenPlugin(QStringLiteral("Plugin Loading"), true))
        return false;
    // The session loads its own; this one goes before that.
    m_plugin.reset();
    m_opts.m_fUseDSMPlugin = pluginChosen;
    if (pluginChosen)
        m_opts.m_szDSMPluginFilename = m_plugins->currentText();

    // The quick widgets update the record only when neither the Options dialog nor a loaded file
    // has already set it.
    if (!m_optionsEdited && !m_loadedFromFile)
        TakeQuickChoices();
    // The trimmed, cut text goes to the front of the recent list; this is reached only when
    // Connect succeeds.
    m_mru->AddItem(text);
    return true;
}

void SessionDialog::TakeQuickChoices()
{
    m_opts.m_quickOption = m_quick->checkedId();
    // The three boxes are copied after the preset is applied, so their state is what the record
    // keeps for those fields.
    m_opts.ApplyQuickOption();
    m_opts.m_ViewOnly = m_viewOnly->isChecked();
    m_opts.m_fAutoScaling = m_autoScaling->isChecked();
    m_opts.m_Exitcheck = m_exitCheck->isChecked();
}

void SessionDialog::EditOptions()
{
    // The dialog starts from what this one shows; a loaded file's options
    // are already in the record.
    if (!m_loadedFromFile)
        TakeQuickChoices();
    // A cancelled Options dialog changes no flag, so Connect still takes the quick choices.
    if (!OptionsDialog::Show(nullptr, m_opts, false))
        return;
    // Confirmed: Connect keeps these options as they are.
    m_optionsEdited = true;
    // After a confirmed edit, the preset shows MANUAL and the boxes are refreshed from the record,
    // so the dialog matches what Connect will use.
    m_opts.m_quickOption = QUICK_MANUAL;
    SetQuickRadio(QUICK_MANUAL);
    m_viewOnly->setChecked(m_opts.m_ViewOnly);
    m_autoScaling->setChecked(m_opts.m_fAutoScaling);
    m_exitCheck->setChecked(m_opts.m_Exitcheck);
}

void SessionDialog::DeleteSavedSettings()
{
    // With the file gone, ReadIndex finds no index and empties the in-memory list.
    QFile::remove(VNCOptions::OptionsFilePath());
    m_mru->ReadIndex();
}

void SessionDialog::LoadFile()
{
    ConnectionFileData data;
    // A failed load returns here and leaves every widget unchanged.
    if (m_opts.LoadConnectionFile(QString(), true, data, this) == VNCOptions::LoadFailed)
        return;
    const int port = data.port;
    QString shown = data.host;
    // Ports 5901 to 5999 are shown as display numbers: 5905 becomes "host:5". 5900 shows the bare
    // host, and any other port, such as 6000, becomes "host::6000".
    if (port >= 5901 && port <= 5999)
        shown += u':' + QString::number(port - 5900);
    else if (port != 5900)
        shown += QStringLiteral("::") + QString::number(port);
    m_target->setEditText(shown);
    if (m_opts.m_fUseDSMPlugin) {
        const int i = m_plugins->findText(m_opts.m_szDSMPluginFilename);
        if (i >= 0)
            m_plugins->setCurrentIndex(i);
        m_usePlugin->setChecked(true);
    }
    m_target->setFocus();
    SetQuickRadio(m_opts.m_quickOption);
    m_viewOnly->setChecked(m_opts.m_ViewOnly);
    m_autoScaling->setChecked(m_opts.m_fAutoScaling);
    m_exitCheck->setChecked(m_opts.m_Exitcheck);
    // Both flags are set so that Connect and the Options button keep the loaded options and do not
    // take the quick choices over them.
    m_optionsEdited = true;
    m_loadedFromFile = true;
}
