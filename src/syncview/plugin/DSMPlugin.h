#pragma once
// CDSMPlugin: one data-stream plugin per connection. Loads the plugin file,
// configures it for the connection and transforms / restores blocks, either
// through the per-connection interface object (when the plugin makes one) or
// through the plain exports under the plugin's lock.
//
// Use from the connection:
//   LoadPlugin(options, reload)     at start and on ResetTransport (reload = true)
//   ConfigurePlugin(password, ask)  in EstablishSession; on Failed raise
//                                   ErrorException(kConfigureError, 50188)
//   Interface()                     non-null when the plugin made a per-connection
//                                   object (plugin authentication, encoding 0xC0A1E5CF)
//   TransformBuffer / RestoreBufferStep1+2 / RestoreBlock   in the stream layer

#include "syncview/plugin/DSMPluginApi.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QWidget;
class VNCOptions;

class CDSMPlugin {
public:
    static constexpr const char* kConfigureError = "DSMPlugin cannot be configured";
    static constexpr int kConfigureErrorCode = 50188;

    CDSMPlugin();
    virtual ~CDSMPlugin();   // unloads
    CDSMPlugin(const CDSMPlugin&) = delete;
    CDSMPlugin& operator=(const CDSMPlugin&) = delete;

    // Loads the plugin the options name, only when they enable one
    // (m_fUseDSMPlugin). Listen mode (m_listening) loads a private copy from
    // the program folder. Failures are shown ("Plugin Loading") and give false.
    // Sets m_oldplugin in the options. reload: unload first.
    bool LoadPlugin(VNCOptions& opts, bool reload, QWidget* owner = nullptr);
    // The same without options and without messages; LastLoadError() tells why.
    enum class LoadError { None, NotFound, MissingExport, StartupFailed, CopyFailed, PathRefused };
    bool LoadPluginFile(const QString& fileName, bool listening, bool reload);
    LoadError LastLoadError() const { return m_loadError; }
    void UnloadPlugin();

    bool IsLoaded() const { return m_loaded; }
    bool IsEnabled() const { return m_enabled; }
    void SetEnabled(bool e) { m_enabled = e; }
    QString FileName() const { return m_fileName; }       // as the options name it
    QString LoadedPath() const { return m_loadedPath; }   // the file really loaded (the copy in listen mode)
    bool IsOldPlugin() const { return m_loaded && !m_createInterface && !m_createIntegrated; }
    bool HasInterfaceCreator() const { return m_createInterface || m_createIntegrated; }

    // Description export, whole and by field (defaults when absent).
    QString Description() const { return m_description; }
    QString PluginName() const { return m_name; }
    QString PluginVersion() const { return m_version; }
    QString PluginDate() const { return m_date; }
    QString PluginAuthor() const { return m_author; }
    QString PluginFileName() const { return m_pluginFile; }
    // The plugin wants the VNC password as its key.
    bool NeedsVncPassword() const { return m_description.contains(QLatin1String("VNCPasswordNeeded")); }

    // Configures the plugin for a connection. password: known clear password
    // (may be empty); askPassword: called when the plugin needs one and none
    // is known (nullopt = cancelled). log receives "DSMPlugin enabled\n" etc.
    enum class ConfigResult { NotEnabled, Configured, Failed, Cancelled };
    ConfigResult ConfigurePlugin(const QString& password,
                                 const std::function<std::optional<QString>()>& askPassword = {},
                                 const std::function<void(const QString&)>& log = {});
    // The plugin offers a configuration of its own (its "Config" export).
    bool HasConfig() const { return m_loaded && m_config != nullptr; }
    // Opens that configuration over the given native window with the
    // parameter text; false when the plugin has none or reports failure.
    bool OpenConfig(void* window, const QString& params);

    // Per-connection object or nullptr.
    IDSMPluginInterface* Interface() const { return m_interface.get(); }
    void ReleaseInterface();
    // (Re)creates the per-connection object when a creator is exported.
    bool CreateInterface();

    // Plain exports.
    bool SetParams(const QString& params);
    QString GetParams();
    void Reset();

    // --- transform and restore (interface object when present) ------------
    // The plugin's lock; plain exports are serialised with it. Recursive, so
    // a caller may hold it around a whole read.
    std::recursive_mutex& Mutex() { return m_mutex; }
    // Transformed form of data; false on a null result or an empty result
    // for a non-empty block.
    bool TransformBuffer(const unsigned char* data, int len, QByteArray& out);
    // Step 1: buffer for the transformed form of restoredLen bytes; sets
    // *transformedLen. nullptr on failure.
    unsigned char* RestoreBufferStep1(int restoredLen, int* transformedLen);
    // Step 2: restore what was put into the step-1 buffer into dest (room
    // for transformedLen bytes); returns the restored count or -1.
    int RestoreBufferStep2(unsigned char* dest, int transformedLen);
    // Restores one whole transformed block; false on failure.
    bool RestoreBlock(const unsigned char* data, int len, QByteArray& out);

private:
    bool resolveExports();
    void parseDescription();

    // Native handle: the system loader counts references per load, so two
    // connections on one plugin file unload independently.
    void* m_lib = nullptr;
    QString m_fileName;
    QString m_loadedPath;
    QString m_copyPath;      // private copy made in listen mode, deleted on unload
    bool m_loaded = false;
    bool m_enabled = false;
    LoadError m_loadError = LoadError::None;

    DSM_Startup m_startup = nullptr;
    DSM_Shutdown m_shutdown = nullptr;
    DSM_SetParams m_setParams = nullptr;
    DSM_GetParams m_getParams = nullptr;
    DSM_TransformBuffer m_transform = nullptr;
    DSM_RestoreBuffer m_restore = nullptr;
    DSM_FreeBuffer m_freeBuffer = nullptr;
    DSM_Description m_describe = nullptr;
    DSM_Reset m_reset = nullptr;
    DSM_Config m_config = nullptr;
    DSM_CreatePluginInterface m_createInterface = nullptr;
    DSM_CreateIntegratedPluginInterface m_createIntegrated = nullptr;

    std::unique_ptr<IDSMPluginInterface> m_interface;
    std::recursive_mutex m_mutex;

    QString m_description;
    QString m_name, m_version, m_date, m_author, m_pluginFile;
};
