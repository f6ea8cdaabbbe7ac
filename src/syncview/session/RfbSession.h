#pragma once
// One RFB session: the socket, the streams, the plugin link, the handshake,
// the server messages, the decoders, the framebuffer's geometry and format,
// and the reconnect loop. Everything protocol runs on the session's one
// network thread. Other threads talk to it only by posting commands (which
// the network thread writes) and by listening to its signals; the
// framebuffer is shared for painting under its bitmap lock.
//
// No window code here: the window layer connects to the signals.

#include "syncview/decoders/Decoder.h"
#include "syncview/decoders/DecoderTable.h"
#include "syncview/decoders/Encodings.h"
#include "syncview/decoders/Framebuffer.h"
#include "syncview/decoders/SoftCursor.h"
#include "syncview/options/VNCOptions.h"
#include "syncview/session/Clipboard.h"
#include "syncview/session/CursorRelay.h"
#include "syncview/session/Exception.h"
#include "syncview/rfb/rfbproto.h"
#include "syncview/rdr/FdInStream.h"
#include "syncview/rdr/ZlibInStream.h"

#include <QByteArray>
#include <QObject>
#include <QRegion>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CDSMPlugin;
class RfbSession;
class SecurityExchange;
namespace security {
class ConnFailedType;
class NoAuthType;
class MsLogonIType;
class PasswordChallengeType;
class ExtendedMarkerType;
class SingleClickType;
class SessionSelectType;
class MsLogonIIType;
class PluginType;
} // namespace security

// Reader of file-transfer messages (type 7), attached to a session by the
// file-transfer engine; called on the network thread after the type byte.
class FileTransferHandler {
public:
    virtual ~FileTransferHandler() = default;
    virtual void DispatchTransferPacket(RfbSession& session) = 0;
    // While this holds the session sends no screen update requests, input
    // or clipboard text (any thread).
    virtual bool IsExclusive() const { return false; }
};

// Fixed texts shown to the user.
namespace msg {
inline constexpr const char* ServerClosed =
    "Server closed connection \n\r -The server running as application don't have permission to unlock screen. \n\r -Manual closed \n\r -Network disconnect";
inline constexpr const char* FailedToConnect = "Failed to connect to server !";
inline constexpr const char* ReconnectTitle = "Lumaview Viewer - Connection dropped, trying to reconnect (";
}

// Milliseconds of a monotonic clock.
int64_t TickCount();

// One chat message from the server: a command length with no text, or text.
struct ChatMessage {
    quint32 length = 0;
    QByteArray text;
};
using ChatBatch = std::vector<ChatMessage>;

// Where a session connects: the server, or a repeater in front of it.
struct SessionTarget {
    QString host;
    int port = -1;          // -1: not known yet
    QString proxyHost;
    int proxyPort = -1;
    bool useProxy = false;
};

// What the window layer knows of a session: a copy, delivered with
// Connected and InfoChanged; the window keeps its own.
struct SessionInfo {
    QString host;                    // the target actually used
    int port = 0;
    QString desktopName;             // as the server named it
    QString title;
    int majorVersion = 0, minorVersion = 0;
    bool fileTransferCapable = false;
    bool extendedServer = false;
    bool pluginInUse = false;
    bool extendedClipboard = false;  // the server spoke the extended clipboard
    // The plugin's blocks are restored as a stream (server to us, us to server).
    bool pluginStreamingIn = false, pluginStreamingOut = false;
    // The security types the handshake went through, in order.
    std::vector<uint32_t> securityTypes;
    rfb::PixelFormat pixelFormat;    // the format in use
    int width = 0, height = 0;       // the framebuffer's size
    QString encodingLabel;           // of the last update ("" before one)
    bool remoteInputEnabled = true;  // the server takes its own input
    int idleSeconds = 0;             // the server's idle time-out (0 none)
    VNCOptions options;              // as the handshake left them
};
Q_DECLARE_METATYPE(SessionInfo)

class RfbSession : public QObject, public std::enable_shared_from_this<RfbSession> {
    Q_OBJECT
public:
    // Outgoing session; host and port come from the options.
    explicit RfbSession(const VNCOptions& opts);
    // Session on a socket accepted by the listener.
    RfbSession(const VNCOptions& opts, int acceptedSocket);
    ~RfbSession() override;

    // ---- before Start (GUI thread) ----
    SessionTarget Target() const;
    // What a start needs beyond the construction options: the target asked
    // for, the options as finally chosen, the command line's user and
    // password, a stored password read from a connection file. Loads the
    // plugin the options name.
    struct StartSettings {
        VNCOptions options;
        SessionTarget target;
        bool fromListener = false;
        QString user;
        QByteArray clearPassword;
        std::optional<std::array<uint8_t, 8>> storedPassword;
    };
    void Prepare(const StartSettings& settings);
    // Name lookup for the server's address (IPv4, network order); false when
    // the name is unknown. Replaceable for tests of a lookup that hangs.
    using Resolver = std::function<bool(const QByteArray& host, uint32_t& address)>;
    void SetResolver(Resolver resolve) { m_resolve = std::move(resolve); }

    // ---- life (any thread) ----
    // Starts the network thread: connect and handshake, then the message
    // loop with its reconnects. The session must be owned by a shared_ptr.
    void Start();
    // Blocks until the first handshake has succeeded (nullptr) or failed
    // (its exception). The GUI waits for HandshakeDone instead.
    std::exception_ptr WaitEstablished();
    // The first handshake has ended, either way.
    bool Established() const;
    // The link is up (handshake done, not yet lost or closed).
    bool IsRunning() const { return m_running.load(); }
    // The session ended on an error (not the server's own close, nor ours).
    bool Failed() const { return m_failed.load(); }
    // Asks the network thread to end; never blocks on the network.
    void Close();
    // Waits up to ms for the network thread to end; false when it did not
    // (a resolver that never answers): then the thread is left to end on its
    // own, keeping the session alive through its shared ownership.
    bool Finish(int ms);

    // ---- what the window reads (any thread) ----
    SessionInfo Info() const;
    // The framebuffer, read-only; hold its bitmapLock while reading.
    const Framebuffer& Frame() const { return m_fb; }
    // The measured link speed (0 before a measure).
    int KbitsPerSecond() const { return m_kbitsPerSecond.load(); }
    // How often the network thread waited for the GUI, and bells dropped.
    uint64_t GuiWaits() const { return m_guiWaits.load(); }
    uint64_t BellsDropped() const { return m_bellsDropped.load(); }
    uint64_t BytesSent() const { return m_bytesSent.load(); }
    uint64_t BytesReceived() const { return m_bytesReceived.load(); }
    // The VNC password the session last authenticated with, in the stored
    // (encrypted) form of connection files; none before that.
    std::optional<std::array<uint8_t, 8>> StoredPassword() const;

    // ---- what the server sends for the GUI thread ----
    // The network thread never queues one event per server message: it
    // fills one mailbox, and the GUI thread empties it in one go. Bells are
    // rate-limited, resizes, clipboard contents and labels keep only the
    // latest, damage is merged; only chat text is kept in full, and when too
    // much of it waits the network thread stops reading until the GUI has
    // caught up (the server is then held back by TCP).
    static constexpr int kBellIntervalMs = 250;
    static constexpr size_t kMaxPendingChatMessages = 256;
    static constexpr size_t kMaxPendingChatBytes = 1 << 20;
    // Beyond this many rectangles a damaged region becomes its bounding box.
    static constexpr int kMaxDamageRects = 64;

    // ---- commands (any thread; written by the network thread) ----
    using Command = std::function<void(RfbSession&)>;
    void Post(Command c);
    void PostUpdateRequest(bool incremental);
    // A pointer move replaces one still queued, so a stalled link does not
    // pile them up.
    void PostPointer(int x, int y, int buttonMask);
    void PostKey(uint32_t keysym, bool down);
    void PostClientCutText(const QByteArray& latin1);
    // The local clipboard changed: classic cut text, or in extended mode a
    // notify (the data follows on the server's request). Identical content
    // is sent once.
    void PostClipboard(const extclip::Content& content);
    // Asks the server for its clipboard (extended mode only).
    void PostClipboardRequest();
    // A chat message: text (cut to the limit) or one of the command lengths.
    static constexpr uint32_t kChatOpen = 0xFFFFFFFF, kChatClose = 0xFFFFFFFE, kChatFinished = 0xFFFFFFFD;
    static constexpr uint32_t kChatMaxText = 16384;
    void PostTextChat(uint32_t length, const QByteArray& text = QByteArray());
    // While the chat window holds the keyboard no key events go out.
    void SetChatExclusive(bool exclusive) { m_chatExclusive = exclusive; }
    bool ChatExclusive() const { return m_chatExclusive.load(); }
    // The window that held the connection let go: ask for what was missed,
    // as after an update (a full update when one is owed).
    void PostUpdateTrigger();
    // Dormant (0 awake, 1 minimised); waking asks for an incremental update.
    void PostDormant(int dormant);
    // New options: the format and encodings are sent again after the
    // current update, the framebuffer recreated only if the format changed.
    void PostOptions(const VNCOptions& opts);

    // Server-side scale at run time (1 = none, up to kMaxServerScale): the
    // scale message goes out at once; the framebuffer is resized to match
    // before the next server message is handled. Other values are refused.
    static constexpr int kMaxServerScale = 9;
    void PostServerScale(int scale);
    // Message 10: the server shows the window at this framebuffer point,
    // or the whole desktop for (1, 1).
    void PostSelectWindow(int x, int y);
    // Message 9: the server stops (disable) or resumes taking its own
    // keyboard and mouse and blanks or shows its monitor.
    void PostServerInput(bool disable);

    // ---- the file-transfer engine's link ----
    // The engine (any thread); none: such messages are skipped.
    void SetFileTransferHandler(std::shared_ptr<FileTransferHandler> handler);
    // Reads and writes of the engine, on the network thread only (inside a
    // posted command or its DispatchTransferPacket).
    void ReadFully(void* buf, int bytes);
    // As ReadFully, but one restored block per read while a plugin frames the link.
    void ReadIn(void* buf, int bytes);
    void SkipIn(int64_t bytes);
    void WriteExactMsg(const void* buf, int bytes, uint8_t msgType, bool holdBack = false);

signals:
    // The first handshake has ended (see WaitEstablished for how).
    void HandshakeDone();
    // The handshake is done (first time and after each reconnect).
    void Connected(const SessionInfo& info);
    // Something in the session's info changed (encoding, server state).
    void InfoChanged(const SessionInfo& info);
    void Damaged(const QRegion& region);
    // The framebuffer was recreated with this size.
    void Resized(int width, int height);
    void TitleChanged(const QString& title);
    void Bell();
    // The server's cursor shape (the latest one), with its hot spot.
    void CursorShape(const QImage& shape, const QPoint& hotSpot);
    // Server cut text (Latin-1 as sent).
    void ClipboardText(const QByteArray& text);
    // The server's clipboard content, either form (text with LF line ends).
    void ServerClipboard(const QString& text, const QByteArray& rtf, const QByteArray& html);
    void StatusText(const QString& text);
    // Chat messages in the order they came (a batch of one or more).
    void TextChatMessages(const ChatBatch& messages);
    // A reconnect attempt starts; left attempts counted down.
    void Reconnecting(int left);
    // The session is over; message is non-empty when the user should see why.
    void Closed(const QString& message, bool failed);

protected:
    // Everything below is the protocol's own: the network thread's state and
    // steps. Protocol tests reach it through a subclass.
    friend std::array<void (*)(RfbSession&, uint8_t), 256> BuildServerMessageTable();

    // Empties the mailbox into the signals (GUI thread).
    void DeliverGuiMail();
    std::atomic<uint64_t> m_guiWaits{0};
    std::atomic<uint64_t> m_bellsDropped{0};
    std::atomic<bool> m_chatExclusive{false};
    // The file-transfer window holds the connection: no update requests,
    // input or clipboard text go out (any thread).
    bool TransferExclusive();
    std::shared_ptr<FileTransferHandler> FileTransferHandlerRef();
    void ReadFileTransfer();
    // Snapshots the handshake's results for Info (network thread).
    void PublishInfo();
    // Changes the info (any thread) and, with mail, tells the GUI.
    void UpdateInfo(const std::function<void(SessionInfo&)>& change, bool mail = true);

    // ---- handshake (network thread; tests call it directly) ----
    void EstablishSession();
    // Drops the socket and the plugin's stream state before a new connect.
    void ResetTransport();
    void OpenDirect();
    void OpenViaProxy();
    void ReadProxyGreeting();
    void NegotiateVersion();
    void NegotiateSecurity();
    void Authenticate(uint32_t type);
    void SendClientInit();
    void ReceiveServerInit();
    void ChoosePixelFormat();
    void SendFormatAndEncodings();
    std::vector<uint32_t> BuildEncodingList();
    bool PluginInterfaceExists() const;
    void LoadDSMPlugin(bool reload);
    void ConfigureDSMPlugin();
    void EnablePluginRestore();
    void ReadPluginBlock(uint8_t* dest, int bytes);
    bool PluginTransform(const uint8_t* data, int len, QByteArray& out);
    void DeletePlugin();
    // Encodings with a decoder; only these are offered.
    DecodableSet m_decodable{};

    // ---- message loop (network thread) ----
    void ProcessOneMessage();
    void ReadFramebufferUpdate();
    void SendFramebufferUpdateRequest(bool incremental);
    void SendServerScale();
    void ApplyPendingServerScale();
    int m_pendingServerScale = 0;   // network thread; 0 = none
    void UpdateLinkSpeed(unsigned kbits, unsigned timeWaited);
    void AutoSelectEncoding();
    // Server messages (one handler each; see ServerMessages.cpp).
    void ReadMsgHeader(uint8_t type, uint8_t* hdr, int size);
    void ReadBell();
    void ReadServerCutText();
    void ReadExtendedClipboard(uint32_t length);
    void SendClipboardCaps();
    void SendClipboardProvide(uint32_t formats, const extclip::Sizes& limits);
    // Largest data of each format we send when asked.
    static extclip::Sizes OwnSendSizes();
    // Sizes of what this viewer takes in (0 everywhere while the clipboard
    // is off or in view-only mode).
    extclip::Sizes OwnClipboardSizes() const;
    bool ClipboardAllowed() const { return !m_opts.m_DisableClipboard && !m_opts.m_ViewOnly; }
    void ReadResize();
    void ReadServerState();
    void ReadKeepAlive();
    void ReadTextChat();
    void ReadPluginStreamingNotice();
    void DrainInput();
    // Validates a size the server announced and (re)creates the framebuffer
    // when size or format really changed; a refusal throws.
    void ApplyFramebufferGeometry(int width, int height);

    // ---- transport ----
    void WriteExact(const void* buf, int bytes, bool holdBack = false, bool useTimeout = false, int timeoutSeconds = 0);
    void ReadClear(void* buf, int bytes);
    void WriteExactClear(const void* buf, int bytes);
    bool PluginBlockMode() const;
    uint8_t ReadU8();
    uint16_t ReadU16();
    uint32_t ReadU32();
    uint32_t ReadU32LE();
    void EnsureNetworkBuffer(int size);
    int NetworkBufferSize() const { return m_netbufsize; }
    uint8_t* NetworkBuffer() { return m_netbuf.get(); }
    // Test seam: every send of the transport goes through here.
    virtual int SendRaw(const uint8_t* buf, int len);

    Resolver m_resolve;

    // ---- state ----
    VNCOptions m_opts;
    bool m_fromListener = false;
    QString m_host;
    int m_port = -1;
    QString m_proxyhost;
    int m_proxyport = -1;
    bool m_fUseProxy = false;
    std::atomic<int> m_sock{-1};

    std::unique_ptr<rdr::FdInStream> fis;
    std::unique_ptr<rdr::ZlibInStream> zis;
    CDSMPlugin* m_pDSMPlugin = nullptr;
    std::atomic<bool> m_fUsePlugin{false};
    std::atomic<bool> m_fPluginStreamingIn{false};
    std::atomic<bool> m_fPluginStreamingOut{false};
    int m_typeBytesRead = 1;

    // Handshake results.
    int m_majorVersion = 0, m_minorVersion = 0;
    bool m_singleClick = false;
    bool m_ms_logon = false;
    bool m_fileTransferCapable = false;
    bool m_extendedServer = false;
    std::vector<uint32_t> m_authChain;
    QString m_cmdlnUser;
    QByteArray m_clearPasswd;
    bool m_hasEncPasswd = false;
    std::array<uint8_t, 8> m_encPasswd{};
    bool m_hasMsLogon = false;
    std::array<uint8_t, 32> m_encPasswdMs{};
    QByteArray m_msUser;
    uint16_t m_fbWidth = 0, m_fbHeight = 0;      // as the server announced
    rfb::PixelFormat m_serverFormat;
    rfb::PixelFormat m_myFormat;
    int m_myBytesPerPixel = 4;
    std::string m_desktopName;
    QString m_title;

    // Message loop state (network thread).
    bool m_needNewFormat = false;
    // The framebuffer's content is unknown (recreated, new connection): the
    // next request asks for everything.
    bool m_fullNeeded = false;
    int m_dormant = 0;
    int m_serverScale = 1;
    bool m_keepAliveWanted = false;
    int m_lastEncoding = -1;
    std::string m_lastLabel;   // last one sent to the status window
    std::atomic<int> m_kbitsPerSecond{0};
    int m_autoMode = 0;
    int64_t m_lastAutoCheck = 0;
    int m_autoCheckInterval = 0;
    // The server's own input, as last asked for or reported (read by the window).
    std::atomic<bool> m_remoteInputEnabled{true};
    int m_keepAliveSeconds = 0;
    std::atomic<int> m_idleSeconds{0};   // read by the window side
    Framebuffer m_fb;
    // Clipboard (network thread): the extended form is on once the server
    // has sent its first extended message.
    bool m_extClipboard = false;
    uint32_t m_serverClipFlags = 0;              // its caps word
    extclip::Sizes m_serverClipSizes = extclip::DefaultPeerSizes();
    uint32_t m_serverClipFormats = 0;            // announced by its notify
    extclip::Content m_localClip;                // last local content seen
    bool m_localClipSent = false;
    DecoderTable m_decoders;
    // What the current update changed (decoders and the soft cursor).
    class UpdateDamage : public DamageSink {
    public:
        void Damaged(int x, int y, int w, int h) override { Add(region, QRect(x, y, w, h)); }
        // A region of many tiny rectangles costs more to merge than to
        // repaint: past the bound only its bounding box is kept.
        static void Add(QRegion& r, const QRegion& more)
        {
            r += more;
            if (r.rectCount() > kMaxDamageRects)
                r = QRegion(r.boundingRect());
        }
        QRegion region;
    };
    UpdateDamage m_damage;
    SoftCursor m_cursor{m_fb, m_damage};
    // Cursor shapes go to the window, which shows them as its pointer.
    CursorRelay m_cursorRelay{[this](const QImage& shape, const QPoint& hot) {
        Mail([&](GuiMail& m) { m.cursorShape = std::make_pair(shape, hot); });
    }};
    CursorDecoder m_cursorShapes;
    // The cache option's second buffer, filled before cached encodings draw.
    CacheBitmap m_cache;

    // Life.
    std::atomic<int> m_reconnectcounter{3};
    std::atomic<int> m_reconnectsLeft{0};
    std::atomic<bool> m_running{false};          // "connected"
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_reported{false};
    // Set when the session ended on an error: a protocol error, a broken
    // stream, a decoder's refusal (not the server's own close, nor ours).
    std::atomic<bool> m_failed{false};
    // The read that failed met the server's close or reset.
    bool m_peerEnded = false;
    static bool PeerEnded(const rdr::Exception& e);

    void SetStatus(const QString& text) { emit StatusText(text); }
    void SetTitle(const QString& title);

private:
    mutable std::mutex m_infoLock;
    SessionInfo m_info;

    // What waits for the GUI thread (see DeliverGuiMail).
    struct GuiMail {
        QRegion damage;
        std::optional<std::pair<int, int>> resized;
        bool bell = false;
        std::optional<std::pair<QImage, QPoint>> cursorShape;
        std::optional<QByteArray> cutText;
        struct Clip {
            QString text;
            QByteArray rtf, html;
        };
        std::optional<Clip> clipboard;
        bool info = false;
        ChatBatch chat;
        size_t chatBytes = 0;
    };
    // Adds to the mailbox (network thread) and makes sure one delivery is
    // queued; waits first while the chat backlog is at its bound.
    void Mail(const std::function<void(GuiMail&)>& fill, bool chat = false);
    std::mutex m_mailLock;
    std::condition_variable m_mailCond;
    GuiMail m_mail;
    bool m_mailQueued = false;
    int64_t m_lastBellTick = INT64_MIN / 2;

    void Init();
    void ConnectSocket(const QString& host, int port, bool direct);
    void NetworkThread();
    void MessageLoop();
    bool PauseUnlessClosed(int ms);
    void HandleReaderRdrException(const rdr::Exception& e);
    void RunCommands();
    void WaitReadable(int fd);
    void CheckKeepAlive();
    int HandshakeTimeoutMs() const;
    void FinishUpdate();
    void CreateFramebuffer();

    // Handshake helpers; the security types reach them through their exchange.
    friend class SecurityExchange;
    friend bool SingleClickPrompt(SecurityExchange& x);
    friend class security::ConnFailedType;
    friend class security::NoAuthType;
    friend class security::MsLogonIType;
    friend class security::PasswordChallengeType;
    friend class security::ExtendedMarkerType;
    friend class security::SingleClickType;
    friend class security::SessionSelectType;
    friend class security::MsLogonIIType;
    friend class security::PluginType;
    void ReadBoundedString(std::string& out, uint32_t len, uint32_t max);
    // Publishes m_encPasswd for StoredPassword.
    void KeepPassword();
    mutable std::mutex m_passwordLock;
    std::optional<std::array<uint8_t, 8>> m_storedPassword;

    // Sends one message of the client message writer (type byte first).
    void SendMessage(const std::vector<uint8_t>& message, bool holdBack = false);

    // Transport state.
    void WriteLocked(const void* buf, int bytes, bool holdBack, bool useTimeout, int timeoutSeconds);
    void WriteBatched(const uint8_t* buf, int bytes, bool holdBack, bool useTimeout, int timeoutSeconds);
    std::mutex m_writerLock;
    uint8_t m_batch[1452];
    int m_batchFill = 0;
    int64_t m_lastSendTick = 0;
    std::atomic<uint64_t> m_bytesSent{0};
    std::atomic<uint64_t> m_bytesReceived{0};
    std::vector<uint8_t> m_restoreScratch;
    std::unique_ptr<uint8_t[]> m_netbuf;
    int m_netbufsize = 0;
    rdr::InStream* m_rectIn = nullptr;

    std::mutex m_ftLock;
    std::shared_ptr<FileTransferHandler> m_fileTransfer;

    // Commands and the wake-up of the network thread.
    std::mutex m_cmdLock;
    std::condition_variable m_cmdCond;
    std::deque<Command> m_commands;
    // The newest queued pointer event, while it is still unsent.
    std::shared_ptr<std::array<int, 3>> m_pendingPointer;
    int m_wakeFd = -1;
    bool m_inLoop = false;
    bool m_inReconnect = false;          // commands run only once the handshake is done
    int64_t m_handshakeDeadline = 0;
    int64_t m_lastWriteTick = 0;
    std::optional<VNCOptions> m_newOptions;

    // Network thread and its end.
    std::thread m_thread;
    mutable std::mutex m_stateLock;
    std::condition_variable m_stateCond;
    enum class Phase { Idle, Connecting, Established, Failed, Ended } m_phase = Phase::Idle;
    std::exception_ptr m_failure;
};
