#pragma once
// One connection to an RFB server: its socket and streams, the handshake,
// the reader thread that decodes updates into the framebuffer, the windows,
// and its life from connect through reconnects to the final close.
//
// Window messages of the viewer map to queued calls on this object:
//   WM_APP+3 (request the next update)  -> PostRequestUpdate / WmApp3RequestUpdate
//   WM_CLOSE (wParam reconnects left, lParam 0 user / 1 program) -> PostClose / CloseSession
//   WM_APP+5 (plugin streaming on)      -> WmApp5PluginStreaming
//   WM_APP+6 (keep-alive timer)         -> WmApp6KeepAlive
//   "Lumaview.Viewer.RebuildToolbar"    -> signal RebuildToolbar

#include "syncview/connection/Exception.h"
#include "syncview/decoders/Decoders.h"
#include "syncview/decoders/Framebuffer.h"
#include "syncview/options/VNCOptions.h"
#include "syncview/protocol/rfbproto.h"
#include "syncview/rdr/FdInStream.h"
#include "syncview/rdr/ZlibInStream.h"

#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CDSMPlugin;
class FrameWindow;
class ReaderThread;
class StatusWindow;
class SyncviewApp;
class QTimer;

// WM_CLOSE lParam values.
enum { CLOSE_BY_USER = 0, CLOSE_BY_PROGRAM = 1 };

// Fixed texts shown to the user.
namespace msg {
inline constexpr const char* ServerClosed =
    "Server closed connection \n\r -The server running as application don't have permission to unlock screen. \n\r -Manual closed \n\r -Network disconnect";
inline constexpr const char* FailedToConnect = "Failed to connect to server !";
inline constexpr const char* ReconnectTitle = "Lumaview Viewer - Connection dropped, trying to reconnect (";
}

class ClientConnection : public QObject {
    Q_OBJECT
public:
    // Outgoing connection; host and port come from the options copy.
    ClientConnection(SyncviewApp* app, const VNCOptions& opts);
    // Connection on a socket accepted by the listener.
    ClientConnection(SyncviewApp* app, const VNCOptions& opts, int acceptedSocket);
    ~ClientConnection() override;

    // ---- lifecycle (GUI thread unless noted) ----
    void StartSession();
    void EstablishSession();          // GUI thread's worker at first, reconnect thread later
    void OpenDirect();
    void OpenViaProxy();
    void ReadProxyGreeting();
    void StartReader();
    void StopReader();
    void ResetTransport();
    // Reader thread body.
    void run_undetached();

    // ---- handshake ----
    void NegotiateVersion();
    void NegotiateSecurity();
    void Authenticate(uint32_t type);
    void SendClientInit();
    void ReceiveServerInit();
    void ChoosePixelFormat();
    void SendFormatAndEncodings();
    // The SetEncodings list for the current state (switches Tight off when it
    // is not the preferred encoding, like the list it sends).
    std::vector<uint32_t> BuildEncodingList();
    bool PluginInterfaceExists() const;
    // Data-stream plugin.
    void LoadDSMPlugin(bool reload);
    void ConfigureDSMPlugin();
    void EnablePluginRestore();
    // One block of exactly `bytes` restored bytes (reads the transformed form).
    void ReadPluginBlock(uint8_t* dest, int bytes);
    // Transformed form of a block; false when no plugin is in use, raises on
    // a plugin failure.
    bool PluginTransform(const uint8_t* data, int len, QByteArray& out);
    void DeletePlugin();
    // Where the current rectangle's payload is read from.
    rdr::InStream* m_rectIn = nullptr;
    // Encodings with a decoder; only these are offered.
    DecodableSet m_decodable = BuiltInDecoders();

    // ---- message loop (reader thread) ----
    void ProcessOneMessage();
    void ReadFramebufferUpdate();
    void SendFramebufferUpdateRequest(bool incremental);   // RequestUpdate
    void SendServerScale();
    void UpdateLinkSpeed(unsigned kbits, unsigned timeWaited);
    void AutoSelectEncoding();

    // ---- transport ----
    void WriteExact(const void* buf, int bytes, bool holdBack = false, bool useTimeout = false, int timeoutSeconds = 0);
    // A message whose first byte is its type (the plugin sees that byte separately).
    void WriteExactMsg(const void* buf, int bytes, uint8_t msgType, bool holdBack = false);
    void ReadFully(void* buf, int bytes);
    // The clear bytes on the socket, whatever the plugin state (the version
    // text before the plugin is known to be in use, a repeater).
    void ReadClear(void* buf, int bytes);
    void WriteExactClear(const void* buf, int bytes);
    // Message bodies on the reader: through ReadFully while the plugin
    // restores block by block, else straight from the socket stream.
    void ReadIn(void* buf, int bytes);
    void SkipIn(int64_t bytes);
    // Plugin active outside plugin streaming: every read is one restored block.
    bool PluginBlockMode() const;
    uint8_t ReadU8();
    uint16_t ReadU16();
    uint32_t ReadU32();
    uint32_t ReadU32LE();
    void EnsureNetworkBuffer(int size);
    int NetworkBufferSize() const { return m_netbufsize; }
    uint8_t* NetworkBuffer() { return m_netbuf.get(); }
    uint64_t BytesSent() const { return m_bytesSent.load(); }
    uint64_t BytesReceived() const { return fis ? fis->bytesReceived() : 0; }

    // ---- posting window messages ----
    void PostRequestUpdate(int wParam);           // WM_APP+3
    void PostClose(int wParam, int lParam);       // WM_CLOSE

    // ---- state (shared with tests and windows) ----
    VNCOptions m_opts;
    SyncviewApp* m_app;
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
    // Read by the writers on other threads.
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

    // Message loop state.
    std::atomic<bool> m_needNewFormat{false};
    std::atomic<int> m_dormant{0};
    int m_serverScale = 1;
    std::atomic<bool> m_keepAliveWanted{false};
    int m_lastEncoding = -1;
    std::atomic<int> m_kbitsPerSecond{0};
    int m_autoMode = 0;
    int64_t m_lastAutoCheck = 0;
    int m_autoCheckInterval = 0;
    bool m_remoteInputEnabled = true;
    int m_keepAliveSeconds = 0;
    int m_idleSeconds = 0;
    Framebuffer m_fb;

    // Lifecycle state; plain flags shared by the GUI, reader and reconnect threads.
    std::atomic<int> m_autoReconnect{0};
    std::atomic<int> m_reconnectcounter{3};
    std::atomic<int> m_reconnectsLeft{0};
    std::atomic<bool> m_readerStop{false};
    std::atomic<bool> m_running{false};          // "connected"
    std::atomic<bool> m_reconnecting{false};
    std::atomic<bool> m_connecting{false};
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_userClosed{false};
    std::atomic<bool> m_reported{false};
    bool m_closing = false;
    bool m_confirmUp = false;

    // Windows (GUI thread). Null when the connection runs without them.
    QPointer<FrameWindow> m_frame;
    QPointer<StatusWindow> m_status;
    void SetStatus(const QString& text);
    void SetTitle(const QString& title);
    void ShowStatusWindow();
    void CloseStatusWindow();
    void CreateFrameWindow();
    void CreateFramebuffer();      // recreates m_fb for the negotiated size and format
    void SizeWindow();

    // Test seam: every send of the transport goes through here.
    virtual int SendRaw(const uint8_t* buf, int len);

    // Decoders.
    void ReadRawRect(int x, int y, int w, int h);
    void ReadCopyRect(int x, int y, int w, int h);
    void ReadCursorShape(uint32_t enc, int x, int y, int w, int h);
    void DrainInput();

signals:
    void Invalidate(const QRegion& region);
    void RebuildToolbar();
    void Finished();                 // the connection is closed for good
    void TitleChanged(const QString& title);
    void FramebufferResized(int width, int height);

public slots:
    void WmApp3RequestUpdate(int wParam);
    void CloseSession(int wParam, int lParam);
    void WmApp5PluginStreaming();
    void WmApp6KeepAlive();
    void OnStatusCancel();

private:
    void Init();
    void ConnectSocket(const QString& host, int port, bool direct);
    void StartConnectCancelWatch();
    void ConnectCancelWatch();
    void ReconnectWorker();
    void FinalClose();
    void ResetPixelFormatState();
    void HandleReaderRdrException(const rdr::Exception& e);

    // Handshake helpers.
    void AuthVnc();
    void AuthMsLogonI();
    void AuthMsLogonII();
    // Shows the server's text and sends the answer; true when accepted.
    bool AuthSCPrompt();
    void AuthSessionSelect();
    void AuthPlugin(uint32_t type);
    bool GetVncPassword(QByteArray& password);
    void ReadBoundedString(std::string& out, uint32_t len, uint32_t max);

    // Messages.
    void ReadMsgHeader(uint8_t type, uint8_t* hdr, int size);
    void ReadBell();
    void ReadServerCutText();
    void ReadResize();
    void ReadServerState();
    void ReadPluginStreamingNotice();
    void ApplyNewFramebufferSize(int width, int height);

    // Transport state.
    void WriteLocked(const void* buf, int bytes, bool holdBack, bool useTimeout, int timeoutSeconds);
    void WriteBatched(const uint8_t* buf, int bytes, bool holdBack, bool useTimeout, int timeoutSeconds);
    std::mutex m_writerLock;
    uint8_t m_batch[1452];
    int m_batchFill = 0;
    int64_t m_lastSendTick = 0;
    std::atomic<uint64_t> m_bytesSent{0};
    std::vector<uint8_t> m_restoreScratch;
    std::mutex m_bufferLock;
    std::unique_ptr<uint8_t[]> m_netbuf;
    int m_netbufsize = 0;

    // Threads.
    ReaderThread* m_reader = nullptr;
    std::mutex m_endLock;
    std::condition_variable m_endCond;
    bool m_readerEnded = true;
    std::thread m_reconnectThread;
    std::atomic<bool> m_reconnectRunning{false};
    std::thread m_cancelWatchThread;
    std::atomic<bool> m_connectCancelled{false};

    QTimer* m_keepAliveTimer = nullptr;
    int64_t m_lastWriteTick = 0;
};

// Milliseconds of a monotonic clock.
int64_t TickCount();
