/*
 * Loads a DSM plugin shared library, resolves its exported C functions, starts it and configures
 * it with a password parameter string. Once configured, it routes network buffers through the
 * plugin to transform them on the way out and restore them on the way in. Calls must come in
 * order: LoadPlugin or LoadPluginFile, then ConfigurePlugin (which also creates the plugin's
 * interface object), then TransformBuffer and the restore calls. When an interface object exists,
 * buffers go through it; otherwise they go through the plain exports under the recursive m_mutex.
 * UnloadPlugin undoes everything, shuts the plugin down and deletes a listener's private copy of
 * the library.
 */
#include "syncview/plugin/DSMPlugin.h"

#include "platform/Paths.h"
#include "platform/Prompter.h"
#include "syncview/options/VNCOptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// On Windows, separators are made native for LoadLibraryW; elsewhere, RTLD_NOW makes unresolved
// symbols fail at load time and RTLD_LOCAL keeps the plugin's symbols private. Both return null on
// failure.
void* openLibrary(const QString& path)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(LoadLibraryW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16())));
#else
    return dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void* librarySymbol(void* lib, const char* name)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
#else
    return dlsym(lib, name);
#endif
}

void closeLibrary(void* lib)
{
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(lib));
#else
    dlclose(lib);
#endif
}

void wipe(QByteArray& a)
{
    volatile char* p = a.data();
    for (qsizetype i = 0; i < a.size(); ++i)
        p[i] = 0;
    a.clear();
}

} // namespace

// Fills the description fields with their "No Plugin loaded" defaults, so they are readable before
// any load.
CDSMPlugin::CDSMPlugin()
{
    parseDescription();
}

CDSMPlugin::~CDSMPlugin()
{
    UnloadPlugin();
}

// Returns false without touching anything when the plugin is switched off. A name read from a file
// must have no directory part: "x.dsm" passes, while "sub/x.dsm" has file name "x.dsm", differs
// and is refused. Names given on the command line skip this check.
bool CDSMPlugin::LoadPlugin(VNCOptions& opts, bool reload, QWidget* owner)
{
    if (!opts.m_fUseDSMPlugin)
        return false;
    // A file from elsewhere must not pick the code this program runs.
    if (!opts.m_dsmPluginFromCommandLine && QFileInfo(opts.m_szDSMPluginFilename).fileName() != opts.m_szDSMPluginFilename) {
        UnloadPlugin();
        m_loadError = LoadError::PathRefused;
        platform::showMessage(owner, QStringLiteral("Plugin Loading"),
                              QStringLiteral("The Plugin cannot be loaded.\n\rA plugin named in a file is loaded from the program folder by its file name only."),
                              platform::MsgIcon::Warning);
        return false;
    }
    if (LoadPluginFile(opts.m_szDSMPluginFilename, opts.m_listening, reload)) {
        opts.m_oldplugin = IsOldPlugin();
        return true;
    }
    // Only a failed Startup gets the integrity message; every other load error gets the name
    // message.
    const QString text = m_loadError == LoadError::StartupFailed
        ? QStringLiteral("The Plugin cannot be loaded.\n\rPlease check its integrity.")
        : QStringLiteral("The Plugin cannot be loaded.\n\rPlease check its name integrity.");
    platform::showMessage(owner, QStringLiteral("Plugin Loading"), text, platform::MsgIcon::Warning);
    return false;
}

// If the same file is already loaded and no reload is asked, this returns true at once. A
// different name or reload unloads first. m_fileName is set even when loading then fails.
bool CDSMPlugin::LoadPluginFile(const QString& fileName, bool listening, bool reload)
{
    if (reload || (m_loaded && fileName != m_fileName))
        UnloadPlugin();
    if (m_loaded)
        return true;
    m_loadError = LoadError::None;
    m_fileName = fileName;
    if (fileName.isEmpty()) {
        m_loadError = LoadError::NotFound;
        return false;
    }

    QString path;
    const QFileInfo given(fileName);
    if (listening) {
        // Each listener connection gets its own copy, so that plugin state is
        // not shared between connections. The copy lives in the private
        // per-user temporary folder.
        const QString src = given.fileName() == fileName ? platform::programDir() + u'/' + fileName : fileName;
        if (!QFileInfo(src).isFile()) {
            m_loadError = LoadError::NotFound;
            return false;
        }
        // QFile::copy fails when the destination exists, so the first free suffix wins: with
        // "-tmp.d1" present, the copy becomes "-tmp.d2". After 99 taken names, the result is
        // CopyFailed.
        const QString base = platform::tempDir() + given.fileName() + QStringLiteral("-tmp.d");
        for (int n = 1; n <= 99 && path.isEmpty(); ++n) {
            const QString dest = base + QString::number(n);
            if (QFile::copy(src, dest))
                path = dest;
        }
        if (path.isEmpty()) {
            m_loadError = LoadError::CopyFailed;
            return false;
        }
        m_copyPath = path;
    } else if (given.fileName() == fileName) {
        // A bare name: the program folder only, never the current folder.
        path = platform::programDir() + u'/' + fileName;
        if (!QFileInfo(path).isFile()) {
            m_loadError = LoadError::NotFound;
            return false;
        }
    } else if (given.isFile()) {
        path = given.absoluteFilePath();
    } else {
        m_loadError = LoadError::NotFound;
        return false;
    }

    m_lib = openLibrary(path);
    if (!m_lib) {
        m_loadError = LoadError::NotFound;
        UnloadPlugin();
        return false;
    }
    if (!resolveExports()) {
        m_loadError = LoadError::MissingExport;
        UnloadPlugin();
        return false;
    }
    if (m_startup() < 0) {
        m_loadError = LoadError::StartupFailed;
        // Startup failed, so clearing Shutdown keeps UnloadPlugin from calling it on a plugin that
        // never started.
        m_shutdown = nullptr;   // never started
        UnloadPlugin();
        return false;
    }
    m_loadedPath = path;
    m_loaded = true;
    m_enabled = true;
    // Reads the name, version and other fields from the now-loaded plugin's Description export.
    parseDescription();
    return true;
}

// Seven exports are required: Startup, Shutdown, SetParams, GetParams, TransformBuffer,
// RestoreBuffer and FreeBuffer. Description, Reset, Config and the two interface factories are
// optional and stay null when absent.
bool CDSMPlugin::resolveExports()
{
    auto get = [this](const char* name) { return librarySymbol(m_lib, name); };
    m_startup = reinterpret_cast<DSM_Startup>(get("Startup"));
    m_shutdown = reinterpret_cast<DSM_Shutdown>(get("Shutdown"));
    m_setParams = reinterpret_cast<DSM_SetParams>(get("SetParams"));
    m_getParams = reinterpret_cast<DSM_GetParams>(get("GetParams"));
    m_transform = reinterpret_cast<DSM_TransformBuffer>(get("TransformBuffer"));
    m_restore = reinterpret_cast<DSM_RestoreBuffer>(get("RestoreBuffer"));
    m_freeBuffer = reinterpret_cast<DSM_FreeBuffer>(get("FreeBuffer"));
    m_describe = reinterpret_cast<DSM_Description>(get("Description"));
    m_reset = reinterpret_cast<DSM_Reset>(get("Reset"));
    m_config = reinterpret_cast<DSM_Config>(get("Config"));
    m_createInterface = reinterpret_cast<DSM_CreatePluginInterface>(get("CreatePluginInterface"));
    m_createIntegrated = reinterpret_cast<DSM_CreateIntegratedPluginInterface>(get("CreateIntegratedPluginInterface"));
    const bool complete = m_startup && m_shutdown && m_setParams && m_getParams && m_transform && m_restore
        && m_freeBuffer;
    if (!complete)
        m_shutdown = nullptr;   // never started
    return complete;
}

// The interface object came from the library's factory, so it is released before the library is
// closed. Shutdown runs under m_mutex, so no plain-export call overlaps it. Afterwards the
// description falls back to its defaults.
void CDSMPlugin::UnloadPlugin()
{
    ReleaseInterface();
    {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        if (m_loaded && m_shutdown)
            m_shutdown();
        if (m_lib) {
            closeLibrary(m_lib);
            m_lib = nullptr;
        }
        m_startup = nullptr;
        m_shutdown = nullptr;
        m_setParams = nullptr;
        m_getParams = nullptr;
        m_transform = nullptr;
        m_restore = nullptr;
        m_freeBuffer = nullptr;
        m_describe = nullptr;
        m_reset = nullptr;
        m_config = nullptr;
        m_createInterface = nullptr;
        m_createIntegrated = nullptr;
        m_loaded = false;
        m_enabled = false;
        m_loadedPath.clear();
    }
    if (!m_copyPath.isEmpty()) {
        QFile::remove(m_copyPath);
        m_copyPath.clear();
    }
    parseDescription();
}

// The description is comma-separated: an optional leading "VNCPasswordNeeded", then name, version,
// date, author and file. Empty fields keep their defaults. For example,
// "VNCPasswordNeeded,Crypt,1.2,,Dev" gives name Crypt, version 1.2, the default date, author Dev
// and the default file.
void CDSMPlugin::parseDescription()
{
    m_name = QStringLiteral("Unknown");
    m_version = QStringLiteral("0.0.0");
    m_date = QStringLiteral("12-12-2002");
    m_author = QStringLiteral("Someone");
    m_pluginFile = QStringLiteral("Plugin.dsm");
    if (!m_loaded || !m_describe) {
        m_description = QStringLiteral("No Plugin loaded");
        return;
    }
    const char* d = m_describe();
    m_description = d ? QString::fromLocal8Bit(d) : QString();
    QStringList fields = m_description.split(u',');
    if (!fields.isEmpty() && fields.first().trimmed() == QLatin1String("VNCPasswordNeeded"))
        fields.removeFirst();
    QString* targets[] = {&m_name, &m_version, &m_date, &m_author, &m_pluginFile};
    for (int i = 0; i < 5 && i < fields.size(); ++i)
        if (!fields.at(i).trimmed().isEmpty())
            *targets[i] = fields.at(i).trimmed();
}

void CDSMPlugin::ReleaseInterface()
{
    m_interface.reset();
}

// The integrated factory is preferred over the plain one. The result is false when neither exists
// or the factory returns null; the buffer calls then use the plain exports.
bool CDSMPlugin::CreateInterface()
{
    ReleaseInterface();
    if (!m_loaded)
        return false;
    if (m_createIntegrated)
        m_interface.reset(m_createIntegrated());
    else if (m_createInterface)
        m_interface.reset(m_createInterface());
    return m_interface != nullptr;
}

// The interface is released first, so a failed or cancelled configuration leaves none. A cancelled
// password prompt returns Cancelled and leaves the plugin enabled. The parameters are
// "password,viewer" or "NoPassword,viewer"; Config is preferred over SetParams. A result below 1
// disables the plugin. The parameter bytes are wiped either way.
CDSMPlugin::ConfigResult CDSMPlugin::ConfigurePlugin(const QString& password,
                                                     const std::function<std::optional<QString>()>& askPassword,
                                                     const std::function<void(const QString&)>& log)
{
    ReleaseInterface();
    if (!m_enabled || !m_loaded) {
        if (log)
            log(QStringLiteral("DSMPlugin not enabled\n"));
        return ConfigResult::NotEnabled;
    }
    if (log)
        log(QStringLiteral("DSMPlugin enabled\n"));

    QByteArray params;
    if (NeedsVncPassword()) {
        QString pw = password;
        if (pw.isEmpty() && askPassword) {
            const std::optional<QString> asked = askPassword();
            if (!asked)
                return ConfigResult::Cancelled;
            pw = *asked;
        }
        params = pw.toLocal8Bit() + ",viewer";
    } else {
        params = QByteArrayLiteral("NoPassword,viewer");
    }

    int result;
    {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        result = m_config ? m_config(nullptr, params.data(), 0, nullptr) : m_setParams(nullptr, params.data());
    }
    wipe(params);
    if (result < 1) {
        m_enabled = false;
        return ConfigResult::Failed;
    }
    CreateInterface();
    return ConfigResult::Configured;
}

bool CDSMPlugin::SetParams(const QString& params)
{
    if (!m_loaded)
        return false;
    QByteArray p = params.toLocal8Bit();
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    const bool ok = m_setParams(nullptr, p.data()) >= 1;
    wipe(p);
    return ok;
}

// The plugin's string is copied into a QString, then handed back to the plugin's own FreeBuffer.
QString CDSMPlugin::GetParams()
{
    if (!m_loaded)
        return {};
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    char* p = m_getParams();
    if (!p)
        return {};
    const QString s = QString::fromLocal8Bit(p);
    m_freeBuffer(reinterpret_cast<unsigned char*>(p));
    return s;
}

void CDSMPlugin::Reset()
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (m_loaded && m_reset)
        m_reset();
}

// The interface path runs without m_mutex; the plain export runs under it. A null result, a
// negative length, or zero output for non-empty input counts as failure. The plugin's buffer is
// copied and not freed here.
bool CDSMPlugin::TransformBuffer(const unsigned char* data, int len, QByteArray& out)
{
    if (!m_loaded || len < 0)
        return false;
    auto* in = const_cast<unsigned char*>(data);
    int outLen = 0;
    unsigned char* res;
    std::unique_lock<std::recursive_mutex> g(m_mutex, std::defer_lock);
    if (m_interface) {
        res = m_interface->TransformBuffer(in, len, &outLen);
    } else {
        g.lock();
        res = m_transform(in, len, &outLen);
    }
    if (!res || outLen < 0 || (len > 0 && outLen == 0))
        return false;
    out = QByteArray(reinterpret_cast<const char*>(res), outLen);
    return true;
}

// Asks the plugin, with a null destination, for a buffer to receive transformed bytes.
// *transformedLen reports how many bytes the caller must write into it before calling
// RestoreBufferStep2.
unsigned char* CDSMPlugin::RestoreBufferStep1(int restoredLen, int* transformedLen)
{
    if (!m_loaded || !transformedLen)
        return nullptr;
    *transformedLen = 0;
    unsigned char* buf;
    if (m_interface) {
        buf = m_interface->RestoreBuffer(nullptr, restoredLen, transformedLen);
    } else {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        buf = m_restore(nullptr, restoredLen, transformedLen);
    }
    if (!buf || *transformedLen < 0)
        return nullptr;
    return buf;
}

// The restored length must lie between 0 and transformedLen; anything else gives -1.
int CDSMPlugin::RestoreBufferStep2(unsigned char* dest, int transformedLen)
{
    if (!m_loaded || !dest)
        return -1;
    int restored = -1;
    unsigned char* res;
    if (m_interface) {
        res = m_interface->RestoreBuffer(dest, transformedLen, &restored);
    } else {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        res = m_restore(dest, transformedLen, &restored);
    }
    if (!res || restored < 0 || restored > transformedLen)
        return -1;
    return restored;
}

// Holds the recursive m_mutex across both steps, so on the plain-export path no other call runs
// between them. It requests -len and requires a buffer of exactly len bytes. For len 100: 100
// bytes are copied in, out is sized to 100, then shrunk to the r ≤ 100 bytes restored.
bool CDSMPlugin::RestoreBlock(const unsigned char* data, int len, QByteArray& out)
{
    if (len < 0)
        return false;
    if (len == 0) {
        out.clear();
        return true;
    }
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    int t = 0;
    unsigned char* buf = RestoreBufferStep1(-len, &t);
    if (!buf || t != len)
        return false;
    std::memcpy(buf, data, static_cast<size_t>(len));
    out.resize(len);
    const int r = RestoreBufferStep2(reinterpret_cast<unsigned char*>(out.data()), len);
    if (r < 0)
        return false;
    out.resize(r);
    return true;
}

// The window is passed to the plugin's Config as its parent; a result of 1 or more means success.
// The parameter bytes are wiped afterwards.
bool CDSMPlugin::OpenConfig(void* window, const QString& params)
{
    if (!HasConfig())
        return false;
    QByteArray text = params.toLocal8Bit();
    int result;
    {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        result = m_config(window, text.data(), 0, nullptr);
    }
    wipe(text);
    return result >= 1;
}
