#pragma once
// The viewer's option record: every setting that shapes a session, with its
// built-in default, its key in the options file and its command-line switch.
// The application owns one record; every connection takes a full copy.

#include "syncview/rfb/EncodingList.h"

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

class QWidget;

// Encoding numbers offered to the server ("use_encoding_%d" covers 0..17),
// under the names the option record has always used.
enum : int {
    rfbEncodingRaw = enc::Raw,
    rfbEncodingCopyRect = enc::CopyRect,
    rfbEncodingRRE = enc::RRE,
    rfbEncodingCoRRE = enc::CoRRE,
    rfbEncodingHextile = enc::Hextile,
    rfbEncodingZlib = enc::Zlib,
    rfbEncodingTight = enc::Tight,
    rfbEncodingZlibHex = enc::ZlibHex,
    rfbEncodingLuma = enc::Luma,
    rfbEncodingLuma2 = enc::Luma2,
    rfbEncodingZRLE = enc::ZRLE,
    rfbEncodingZYWRLE = enc::ZYWRLE,
    LASTENCODING = enc::LastSelectable
};

// Local cursor over the viewer window ("localcursor").
enum : int { NOCURSOR = 0, DOTCURSOR = 1, NORMALCURSOR = 2 };

// Colour levels ("8bit").
enum : int {
    COLOR_FULL = 0,
    COLOR_256 = 1,
    COLOR_64 = 2,
    COLOR_8 = 3,
    COLOR_8GREY = 4,
    COLOR_4GREY = 5,
    COLOR_2GREY = 6
};

// Quick-option presets ("QuickOption").
enum : int {
    QUICK_AUTO = 1,
    QUICK_LAN = 2,
    QUICK_MEDIUM = 3,
    QUICK_MODEM = 4,
    QUICK_SLOW = 5,
    QUICK_LUMA = 7,
    QUICK_MANUAL = 8
};

// Target and proxy of a connection as kept in a connection file
// (section "connection"). The connection copies its own fields in and out.
struct ConnectionFileData {
    QString host;                     // at most MAX_HOST characters
    int port = -1;                    // -1: not known
    QString proxyHost;
    int proxyPort = -1;
    bool useProxy = false;
    bool hasPassword = false;         // encPassword holds a stored password
    std::array<std::uint8_t, 8> encPassword{};  // stored (DES-encrypted) VNC password
};

class VNCOptions {
public:
    // Text limits (characters); longer values are cut when copied in.
    static constexpr int MAX_HOST = 250;        // host text read from files and targets
    static constexpr int MAX_TEXT = 255;        // user, password, proxy, target argument
    static constexpr int MAX_PATH_TEXT = 259;   // file names
    static constexpr int MAX_FT_TIMEOUT = 60;

    // Sets every default, finds the options file and reads it.
    VNCOptions();
    // Sets the defaults only; no file is touched (for connections' copies and tests).
    struct NoFile {};
    explicit VNCOptions(NoFile);
    virtual ~VNCOptions();
    VNCOptions(const VNCOptions&) = default;
    VNCOptions& operator=(const VNCOptions&) = default;

    void SetDefaults();

    // --- command line and run ------------------------------------------------
    bool m_listening = false;          // "listen"
    int m_listenPort = 5500;
    bool m_connectionSpecified = false;  // a target was given on the command line
    bool m_configSpecified = false;      // "config"
    QString m_configFilename;            // its full path
    QString m_cmdlUser;                  // "user"
    QString m_clearPassword;             // "password", in clear

    // --- [options] ---------------------------------------------------------
    int m_quickOption = QUICK_AUTO;      // "QuickOption"
    bool m_restricted = false;           // "restricted"
    bool m_ViewOnly = false;             // "viewonly"
    bool m_NoStatus = false;             // "nostatus"
    bool m_NoHotKeys = false;            // "nohotkeys"
    bool m_FullScreen = false;           // "fullscreen"
    bool m_Directx = false;              // "directx"
    bool m_ShowToolbar = true;           // "showtoolbar"
    bool m_autoDetect = true;            // "autoDetect"
    int m_Use8Bit = COLOR_FULL;          // "8bit", 0..6
    int m_PreferredEncoding = rfbEncodingZRLE;  // "preferred_encoding"
    bool m_SwapMouse = false;            // "swapmouse"
    bool m_Emul3Buttons = true;          // "emulate3"
    bool m_JapKeyboard = false;          // "JapKeyboard"
    int m_Emul3Timeout = 100;            // "emulate3timeout", ms
    int m_Emul3Fuzz = 4;                 // "emulate3fuzz", pixels
    int m_throttleMouse = 0;             // "ThrottleMouse", ms
    bool m_scaling = false;              // "Scaling"
    bool m_fAutoScaling = false;         // "AutoScaling"
    int m_scale_num = 100;               // "scale_num"
    int m_scale_den = 100;               // "scale_den"
    bool m_Shared = true;                // "shared"
    bool m_DeiconifyOnBell = false;      // "belldeiconify"
    bool m_DisableClipboard = false;     // "disableclipboard"
    int m_localCursor = DOTCURSOR;       // "localcursor"
    bool m_useCompressLevel = true;      // "compresslevel" is sent
    int m_compressLevel = 6;
    bool m_enableJpegCompression = true; // "quality" is sent
    int m_jpegQualityLevel = 6;
    bool m_requestShapeUpdates = true;   // "cursorshape"
    bool m_ignoreShapeUpdates = false;   // "noremotecursor"
    int m_nServerScale = 1;              // "ServerScale", 1..9
    // Key that opens the window menu ("F1".."F12", or "none" for no key):
    // Ctrl+Alt+Fn never reaches a program on many desktops.
    QString m_menuKey = QStringLiteral("F8");   // "MenuKey"
    // "none" or F1..F12 (any case); anything else keeps the key that was set.
    static bool IsMenuKeyName(const QString& name);
    int m_reconnectcounter = 3;          // "Reconnect"
    bool m_fEnableCache = false;         // "EnableCache"
    bool m_fUseDSMPlugin = false;        // "UseDSMPlugin"
    QString m_szDSMPluginFilename;       // "DSMPlugin"
    // The name came from the user's command line: a path there is taken as
    // it is. A name read from a file must be a bare file name.
    bool m_dsmPluginFromCommandLine = false;
    bool m_oldplugin = false;            // plugin without interface exports
    std::array<bool, LASTENCODING + 1> m_UseEnc{};  // "use_encoding_%d"
    bool m_fUseProxy = false;            // "UseProxy"
    int m_selectedScreen = 1;            // "selectedscreen"
    int m_autoReconnect = 3;             // "AutoReconnect", seconds
    bool m_Exitcheck = false;            // "ExitCheck"
    int m_FTTimeout = 30;                // "FileTransferTimeout", seconds, <= 60
    int m_keepAliveInterval = 5;         // "KeepAliveInterval", seconds, < FT time-out
    int m_socketKeepAliveTimeout = 10000;  // "SocketKeepAliveTimeout", ms, >= 0
    bool m_fAutoAcceptIncoming = false;  // "AutoAcceptIncoming"
    bool m_fAutoAcceptNoDSM = false;     // "AutoAcceptNoDSM"
    bool m_fRequireEncryption = false;   // "RequireEncryption"
    bool m_preemptiveUpdates = false;    // "PreemptiveUpdates"

    // --- target (section "connection" of connection files) ------------------
    QString m_host_options;              // upper-cased when it comes from the command line
    int m_port = -1;                     // -1: not known
    QString m_proxyhost;
    int m_proxyport = -1;
    QString m_proxyText;                 // "proxy" value as given (may list several, ";")

    // --- logging -------------------------------------------------------------
    int m_logLevel = 0;                  // "loglevel"
    bool m_logToFile = false;            // "logfile"
    QString m_logFilename;
    bool m_logToConsole = false;         // "console"
    int m_delay = 0;                     // "delay", ms

    // Process-wide "sponsor" flag ("disablesponsor"), shared by all records.
    static inline std::atomic<bool> sponsor{false};

    // --- end of the process, asked by the parser ------------------------------
    // Set when the command line asks the process to end ("help", an invalid
    // target, "register" ...). The caller ends with this code; parsing stops.
    std::optional<int> m_exitCode;

    // --- operations -----------------------------------------------------------
    // The whole command line after the program name, Windows style (blanks
    // separate, double quotes group).
    void ParseCommandLine(const QString& cmdline);
    // Joins argv (without the program name) into one such command line.
    static QString JoinArguments(const QStringList& args);

    void ReadOptionsFile(const QString& path);
    void WriteOptionsFile(const QString& path) const;

    // host[:display] / host::port; nullopt when not accepted.
    struct ServerAddress { QString host; int port = 5900; };
    static std::optional<ServerAddress> ParseServerAddress(const QString& text);

    // Checks and reduces the scale factor and the server scale.
    void NormalizeScale();
    // Applies the preset of m_quickOption.
    void ApplyQuickOption();
    // Information box with firstLine (may be empty) and the switch summary.
    static void ShowUsage(const QString& firstLine);
    static QString UsageText(const QString& firstLine);

    // --- files -----------------------------------------------------------------
    // The options file: an existing "options.vnc" beside the program, else
    // the one under the per-user data folder "Lumaview", else TEMP. Created
    // when missing, never in the program folder.
    // The program folder is platform::programDir() (tests point it elsewhere).
    static QString OptionsFilePath();

    // Connection files (a connection calls these on its copy).
    // Writes target and proxy into the options file, then the options.
    bool SaveConnectionAsDefault(const ConnectionFileData& conn);
    // Asks for a file name and whether to store the password; false when
    // nothing was written.
    bool SaveConnectionAs(QWidget* owner, const ConnectionFileData& conn);
    // Writes a connection file at path without asking (savePassword decides
    // whether the stored password is kept).
    bool WriteConnectionFile(const QString& path, const ConnectionFileData& conn, bool savePassword);

    enum LoadResult : int {
        LoadFailed = -1,      // cancelled, unreadable or no "port"
        LoadDone = 0,         // target and options taken
        LoadNeedsDialog = 1   // options taken; the session dialog must choose the target
    };
    // ask: an open-file dialog chooses the path first. On LoadDone and
    // LoadNeedsDialog conn holds what the file had, the file's options are
    // in the record, and on LoadDone m_host_options / m_port are the target.
    // A file without "port" (also the options file of a first run) gives
    // LoadFailed and leaves the record untouched.
    LoadResult LoadConnectionFile(const QString& path, bool ask, ConnectionFileData& conn,
                                  QWidget* owner = nullptr);
    // "ClipboardPrefs" of the default connection file (bits 1 text, 2 rich text, 4 HTML).
    static int ReadClipboardPrefs();
    static void WriteClipboardPrefs(int prefs);

    // Names that "encoding" accepts; -1 for any other.
    static int EncodingFromName(const QString& name);

private:
    void ResolveProxy();   // sets m_exitCode on failure
    bool ArgError(const QString& text);
};
