// The session dialog's data-stream plugin: "Config" opens the plugin's own
// configuration, and "Connect" loads the chosen plugin first, so that a
// plugin that will not load is reported while the dialog is still open.

#include "syncview/plugin/DSMPlugin.h"
#include "syncview/session_dialog/SessionDialog.h"

#include "platform/Prompter.h"

#include <QCheckBox>
#include <QComboBox>

namespace {
constexpr const char* kCannotLoad = "The Plugin cannot be loaded.\n\rPlease check its name integrity.";
constexpr const char* kCannotLoadConfig = "The Plugin cannot be loaded.\n\rPlease check its integrity.";
constexpr const char* kCannotInit = "The Plugin cannot be Initialized.\n\rPlease check its name integrity.";
constexpr const char* kNoConfig = "This plugin has no configuration of its own.";
}

bool SessionDialog::LoadChosenPlugin(const QString& caption, bool forConnect)
{
    if (!m_plugin)
        m_plugin = std::make_unique<CDSMPlugin>();
    // Another plugin loaded before is let go by the load.
    if (m_plugin->LoadPluginFile(m_plugins->currentText(), false, false))
        return true;
    const bool startup = m_plugin->LastLoadError() == CDSMPlugin::LoadError::StartupFailed;
    const char* text = !forConnect ? kCannotLoadConfig : startup ? kCannotInit : kCannotLoad;
    platform::showMessage(this, caption, QString::fromLatin1(text), platform::MsgIcon::Warning);
    m_plugin.reset();
    return false;
}

void SessionDialog::ConfigurePlugin()
{
    if (!m_usePlugin->isChecked())
        return;
    if (!LoadChosenPlugin(QStringLiteral("Plugin Activation"), false))
        return;
    if (!m_plugin->HasConfig()) {
        platform::showMessage(this, QStringLiteral("Plugin Activation"), QString::fromLatin1(kNoConfig),
                              platform::MsgIcon::Information);
        return;
    }
    if (!m_plugin->OpenConfig(reinterpret_cast<void*>(winId()), QStringLiteral("NoPassword,viewer")))
        platform::showMessage(this, QStringLiteral("Plugin Activation"),
                              QStringLiteral("The plugin's configuration ended with an error."),
                              platform::MsgIcon::Warning);
}
