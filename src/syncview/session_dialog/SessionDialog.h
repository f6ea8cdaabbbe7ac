#pragma once
// The session dialog: asks for a target (with the recent ones offered),
// a quick-option preset, a few frequent options, the data-stream plugin and
// a proxy or repeater. The caller reads the results after Connect.

#include "syncview/options/VNCOptions.h"
#include "syncview/session_dialog/MRU.h"

#include <QDialog>

#include <memory>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class CDSMPlugin;

class SessionDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kCaption = "Lumaview Viewer - 1.2.0.5";
    static constexpr const char* kInvalidServer =
        "Invalid VNC server specified.\n\rServer should be of the form host:display.";

    // opts is edited in place on Connect. mruPath: the recent-targets file
    // (the options file when empty).
    SessionDialog(VNCOptions& opts, const QString& mruPath = QString(), QWidget* parent = nullptr);
    ~SessionDialog() override;

    // Results after Connect.
    QString m_host;          // upper-cased
    int m_port = -1;
    QString m_proxyhost;
    int m_proxyport = -1;
    bool m_fUseProxy = false;
    bool m_saveAsDefault = false;

    MRU& Mru() { return *m_mru; }
    // Connect: validates and copies the fields; false keeps the dialog open.
    bool Accept();

    // The remembered monitor, shared by all dialogs of the process.
    static inline int selectedScreen = -1;

private:
    void Fill();
    void DeleteSavedSettings();
    void LoadFile();
    void SetQuickRadio(int quick);
    // The preset radio and the three check boxes into the record.
    void TakeQuickChoices();
    // "Options...": the options dialog on the record.
    void EditOptions();
    // "Config": the chosen plugin's own configuration.
    void ConfigurePlugin();
    // Loads the chosen plugin; a failure is shown here and gives false.
    bool LoadChosenPlugin(const QString& caption, bool forConnect);

    VNCOptions& m_opts;
    std::unique_ptr<MRU> m_mru;
    bool m_optionsEdited = false;
    bool m_loadedFromFile = false;

    QComboBox* m_target = nullptr;
    QButtonGroup* m_quick = nullptr;
    QCheckBox* m_viewOnly = nullptr;
    QCheckBox* m_autoScaling = nullptr;
    QCheckBox* m_exitCheck = nullptr;
    QCheckBox* m_usePlugin = nullptr;
    QComboBox* m_plugins = nullptr;
    QPushButton* m_pluginConfig = nullptr;
    QCheckBox* m_useProxy = nullptr;
    QLineEdit* m_proxy = nullptr;
    QCheckBox* m_saveDefault = nullptr;
    QComboBox* m_monitor = nullptr;
    // The plugin the dialog loaded for "Config" and the check on Connect.
    std::unique_ptr<CDSMPlugin> m_plugin;
};
