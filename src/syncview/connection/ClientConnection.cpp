// Connection lifecycle: creation, connect (direct or through a repeater),
// the reader thread, the user's close, automatic reconnects and tear-down.

#include "syncview/connection/ClientConnection.h"
#include "syncview/connection/GuiCall.h"
#include "syncview/connection/ReaderThread.h"
#include "syncview/connection/SyncviewApp.h"
#include "syncview/log/VNCLog.h"
#include "syncview/window/FrameWindow.h"
#include "syncview/window/StatusWindow.h"

#include "platform/Prompter.h"

#include <QApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Milliseconds on the steady clock, which only moves forward and is unaffected by changes to the
// wall clock.
int64_t TickCount()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The reader thread's body runs the connection's reader loop; its return value is not used, since
// joins pass nullptr.
void* ReaderThread::run_undetached(void*)
{
    cc->run_undetached();
    return nullptr;
}

namespace {

// Sleeps in short steps so that a final close is not held up.
void SleepUnless(int ms, const std::atomic<int>& keepGoingWhilePositive)
{
    // Sleeps in 50 ms steps: 2000 ms is at most 40 steps, and the loop ends within about 50 ms
    // once the counter drops to 0 or below.
    for (int waited = 0; waited < ms && keepGoingWhilePositive.load() > 0; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace

ClientConnection::ClientConnection(SyncviewApp* app, const VNCOptions& opts)
    : m_opts(opts), m_app(app)
{
    Init();
}

// Wraps a socket that a listener has already connected: EstablishSession skips the connect because
// m_sock is set, and run_undetached gives such connections no reconnects.
ClientConnection::ClientConnection(SyncviewApp* app, const VNCOptions& opts, int acceptedSocket)
    : m_opts(opts), m_app(app)
{
    // Init runs first because it copies m_host and m_port from the options, and the peer address
    // then overwrites them.
    Init();
    m_sock = acceptedSocket;
    m_fromListener = true;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Only IPv4 peers get a dotted address; any other family, or a getpeername failure, gives
    // "unknown" and port 0.
    if (getpeername(acceptedSocket, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET) {
        uint32_t a = ntohl(peer.sin_addr.s_addr);
        m_host = QString::asprintf("%d.%d.%d.%d", (a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255, a & 255);
        m_port = ntohs(peer.sin_port);
    } else {
        m_host = QStringLiteral("unknown");
        m_port = 0;
    }
}

void ClientConnection::Init()
{
    m_host = m_opts.m_host_options;
    m_port = m_opts.m_port;
    m_proxyhost = m_opts.m_proxyhost;
    m_proxyport = m_opts.m_proxyport;
    m_fUseProxy = m_opts.m_fUseProxy;
    m_serverScale = 1;
    // This default of 3 is replaced with the options' value, or 0 for listener connections, when
    // the reader starts.
    m_reconnectcounter = 3;
    zis = std::make_unique<rdr::ZlibInStream>();
    EnsureNetworkBuffer(4096);
    // The timer is owned by this object and only connected here; starting it is left to other
    // code.
    m_keepAliveTimer = new QTimer(this);
    m_keepAliveTimer->setObjectName(QStringLiteral("tmKeepAlive"));   // timer 1011
    connect(m_keepAliveTimer, &QTimer::timeout, this, &ClientConnection::WmApp6KeepAlive);
}

ClientConnection::~ClientConnection()
{
    // Order matters here. The flags end the reader's loops and the reconnect pause, the exchange
    // takes the socket so no other thread closes it, and shutdown wakes any blocked read. The
    // threads are joined before the descriptor is closed, so its number cannot be reused while a
    // thread still uses it.
    m_abort = true;
    m_autoReconnect = 0;
    m_readerStop = true;
    int fd = m_sock.exchange(-1);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (m_reader) {
        m_reader->join(nullptr);   // frees the thread object
        m_reader = nullptr;
    }
    if (m_reconnectThread.joinable())
        m_reconnectThread.join();
    // Clearing m_connecting ends ConnectCancelWatch's loop, so its thread can be joined.
    m_connecting = false;
    if (m_cancelWatchThread.joinable())
        m_cancelWatchThread.join();
    if (fd >= 0)
        ::close(fd);
    DeletePlugin();
    if (m_status)
        delete m_status.data();
    if (m_frame)
        delete m_frame.data();
}

// ---------------------------------------------------------------------------
// Windows

void ClientConnection::SetStatus(const QString& text)
{
    // The text is always queued, even on the GUI thread, so it appears only once control returns
    // to the event loop.
    QPointer<ClientConnection> self(this);
    QMetaObject::invokeMethod(this, [this, text] {
        if (m_status)
            m_status->SetStatusText(text);
    }, Qt::QueuedConnection);
}

void ClientConnection::SetTitle(const QString& title)
{
    // Runs at once on the GUI thread and is queued from any other thread; the title is stored
    // before the frame and listeners see it.
    QMetaObject::invokeMethod(this, [this, title] {
        m_title = title;
        if (m_frame)
            m_frame->setWindowTitle(title);
        emit TitleChanged(title);
    }, OnGuiThread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

void ClientConnection::ShowStatusWindow()
{
    // The status window is created once and reused; later calls only refresh the server shown and
    // the connecting state.
    RunOnGuiThread([this] {
        if (!m_status) {
            m_status = new StatusWindow(this);
            connect(m_status, &StatusWindow::CancelClicked, this, &ClientConnection::OnStatusCancel);
        }
        m_status->SetServer(m_host, m_port);
        m_status->SetConnecting(true);
        m_status->show();
    });
}

void ClientConnection::CloseStatusWindow()
{
    // The status window is only hidden here; the destructor deletes it.
    QMetaObject::invokeMethod(this, [this] {
        if (m_status)
            m_status->hide();
    }, OnGuiThread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

void ClientConnection::OnStatusCancel()
{
    // "取消" while connecting: the watch closes the socket under the connect.
    m_abort = true;
}

// Only one frame is ever created; the 320x200 size holds until SizeWindow fits it to the
// framebuffer.
void ClientConnection::CreateFrameWindow()
{
    if (m_frame)
        return;
    m_frame = new FrameWindow(this);
    m_frame->setWindowTitle(QStringLiteral("Syncview"));
    m_frame->resize(320, 200);
}

void ClientConnection::CreateFramebuffer()
{
    {
        // The buffer is rebuilt under bitmapLock so no other thread reads it half-built; the
        // signal is emitted after the lock is released.
        QMutexLocker lock(&m_fb.bitmapLock);
        m_fb.Create(m_fbWidth, m_fbHeight, m_myFormat);
    }
    emit FramebufferResized(m_fb.width(), m_fb.height());
}

void ClientConnection::SizeWindow()
{
    QMetaObject::invokeMethod(this, [this] {
        if (m_frame)
            m_frame->SizeWindow();
    }, OnGuiThread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Start and connect

void ClientConnection::StartSession()
{
    // A port of -1 means no target was given: a connection file is tried first, then a prompt. A
    // cancelled or blank prompt ends quietly, while an address that does not parse raises a
    // warning.
    if (m_port == -1) {
        // Without a known target ask for one; a cancel ends the connection quietly.
        bool found = false;
        if (m_opts.m_configSpecified) {
            ConnectionFileData data;
            if (m_opts.LoadConnectionFile(m_opts.m_configFilename, false, data) == VNCOptions::LoadDone
                && !data.host.isEmpty()) {
                m_host = data.host;
                m_port = data.port;
                m_proxyhost = data.proxyHost;
                m_proxyport = data.proxyPort;
                m_fUseProxy = data.useProxy;
                if (data.hasPassword) {
                    m_hasEncPasswd = true;
                    m_encPasswd = data.encPassword;
                }
                found = true;
            }
        }
        if (!found) {
            auto target = platform::Prompter::current().input(nullptr, QStringLiteral("Syncview"),
                                                              QStringLiteral("VNC Server:"), QString(), false);
            if (!target || target->trimmed().isEmpty())
                throw QuietException("User Cancelled");
            auto addr = VNCOptions::ParseServerAddress(target->trimmed());
            if (!addr)
                throw WarningException("Invalid VNC server specified.");
            m_host = addr->host;
            m_port = addr->port;
        }
    } else {
        m_opts.ApplyQuickOption();
    }
    LoadDSMPlugin(false);

    m_cmdlnUser = m_opts.m_cmdlUser;
    m_clearPasswd = m_opts.m_clearPassword.toLatin1();

    CreateFrameWindow();

    // The connect and handshake block; they run on a worker while the
    // status window and any prompts stay responsive here.
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            EstablishSession();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    WaitWithEvents([&] { return done.load(); }, INT32_MAX);
    worker.join();
    // The status window is closed before rethrowing, so a failed start does not leave it on
    // screen.
    if (failure) {
        CloseStatusWindow();
        std::rethrow_exception(failure);
    }

    // The framebuffer, frame window and reader start only after the whole handshake has succeeded.
    CreateFramebuffer();
    if (m_frame) {
        m_frame->show();
        SizeWindow();
    }
    StartReader();
    CloseStatusWindow();
}

void ClientConnection::EstablishSession()
{
    m_connecting = true;
    // The guard clears m_connecting on every exit, including exceptions, which also ends the
    // cancel watch thread.
    struct ConnectingFlag {
        ClientConnection* c;
        ~ConnectingFlag() { c->m_connecting = false; }
    } clearOnExit{this};

    // An accepted socket is used as it is; a proxy is used only when a proxy host is set and use
    // of the proxy is enabled.
    if (m_sock.load() < 0) {
        if (!m_proxyhost.isEmpty() && m_fUseProxy)
            OpenViaProxy();
        else
            OpenDirect();
    }

    int one = 1;
    if (setsockopt(m_sock.load(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        throw WarningException("Error disabling Nagle's algorithm");

    // Each session gets a new input stream and cleared per-session state, so nothing from a
    // previous connection is carried over.
    fis = std::make_unique<rdr::FdInStream>(m_sock.load());
    m_typeBytesRead = 1;
    m_authChain.clear();
    m_fPluginStreamingIn = m_fPluginStreamingOut = false;

    // The plugin is configured before the first read because the stream's read mode depends on it.
    ConfigureDSMPlugin();
    // Exact reads until the plugin restores the stream.
    fis->SetDSMMode(m_fUsePlugin);

    if (!m_proxyhost.isEmpty() && m_fUseProxy)
        ReadProxyGreeting();

    // These steps follow the RFB handshake order; each reads what the one before it made the
    // server send.
    NegotiateVersion();
    NegotiateSecurity();
    SendClientInit();
    ReceiveServerInit();
    ChoosePixelFormat();
    SendFormatAndEncodings();

    // Only a completed handshake refills the reconnect budget; an attempt that fails throws before
    // this line.
    m_reconnectsLeft = m_reconnectcounter.load();
}

void ClientConnection::OpenDirect()
{
    // Any earlier socket is taken and closed before a new one is opened.
    int old = m_sock.exchange(-1);
    if (old >= 0)
        ::close(old);
    ConnectSocket(m_host, m_port, true);
}

void ClientConnection::OpenViaProxy()
{
    // direct is false for the proxy, so its failures are not logged and are never made quiet
    // during reconnects.
    ConnectSocket(m_proxyhost, m_proxyport, false);
}

void ClientConnection::ConnectSocket(const QString& host, int port, bool direct)
{
    if (!m_opts.m_NoStatus && QCoreApplication::instance())
        ShowStatusWindow();

    // IPv4 only. A numeric address is parsed with inet_pton, and anything else is resolved with
    // getaddrinfo, taking its first result.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetStatus(QStringLiteral("Connecting ..."));
    if (fd < 0)
        throw WarningException("Error creating socket !");

    SetStatus(QStringLiteral("Lookup server address ..."));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    QByteArray hostText = host.toLatin1();
    if (inet_pton(AF_INET, hostText.constData(), &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(hostText.constData(), nullptr, &hints, &res) != 0 || !res) {
            ::close(fd);
            SetStatus(QStringLiteral("Failed to get server address !"));
            throw WarningException("Failed to get server address !", 50193);
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }

    SetStatus(QStringLiteral("Connecting to server ..."));
    // The socket is published before the connect, so the cancel watch can shut it down while the
    // connect is pending.
    m_sock = fd;
    m_connectCancelled = false;
    StartConnectCancelWatch();

    // Non-blocking connect polled in short slices, so that a cancel ends it.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = rc == 0 ? 0 : errno;
    // The loop ends only on a cancel, on the socket becoming writable (then SO_ERROR gives the
    // outcome), or on a poll error other than EINTR. Each wait is 100 ms.
    if (rc != 0 && err == EINPROGRESS) {
        err = ETIMEDOUT;
        for (;;) {
            if (m_connectCancelled || m_abort) {
                err = ECANCELED;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            int n = poll(&p, 1, 100);
            if (n > 0) {
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
                break;
            }
            if (n < 0 && errno != EINTR) {
                err = errno;
                break;
            }
        }
    }
    // The original flags are restored so later reads block as usual.
    fcntl(fd, F_SETFL, flags);

    if (err == 0) {
        vnclog.Print(0, "Connected to %s port %d\n", hostText.constData(), port);
        SetStatus(QStringLiteral("Connected"));
        return;
    }

    // m_sock is cleared before the close, so no other thread shuts down a descriptor number that
    // may be reused.
    m_sock = -1;
    ::close(fd);
    if (direct)
        vnclog.Print(0, "socket error %i\n", err);
    SetStatus(QString::fromLatin1(msg::FailedToConnect));
    // While reconnecting, a failed direct connect is quiet, so each attempt does not show a
    // dialog.
    if (direct && m_reconnecting)
        throw QuietException(msg::FailedToConnect);
    throw WarningException(msg::FailedToConnect, 50195);
}

void ClientConnection::StartConnectCancelWatch()
{
    // A std::thread must not be reassigned while joinable, so any earlier watcher is joined first.
    if (m_cancelWatchThread.joinable())
        m_cancelWatchThread.join();
    m_cancelWatchThread = std::thread([this] { ConnectCancelWatch(); });
}

void ClientConnection::ConnectCancelWatch()
{
    // Checks the abort flag every 100 ms while a connect or handshake is running, and stops once
    // m_connecting is cleared.
    while (m_connecting) {
        if (m_abort) {
            // Shutting the socket down wakes whatever blocks on it; the
            // thread that owns the socket closes it.
            m_connectCancelled = true;
            int fd = m_sock.load();
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void ClientConnection::ReadProxyGreeting()
{
    char pv[rfb::sz_rfbProtocolVersionMsg + 1];
    // The repeater does not take part in the plugin's transformation.
    try {
        ReadClear(pv, rfb::sz_rfbProtocolVersionMsg);
    } catch (Exception&) {
        throw WarningException("Proxy Connection failed - Error reading Protocol Version\r\n\r\nPossible causes:\r\n- You've forgotten to select a DSMPlugin and the Server uses a DSMPlugin\r\n- Viewer and Server are not compatible (they use different RFB protocoles)\r\n- Bad connection\r\n", 1003);
    }
    pv[rfb::sz_rfbProtocolVersionMsg] = 0;
    int major = 0, minor = 0;
    // The greeting must be "RFB xxx.yyy" with a line feed at index 11 and two numbers that parse;
    // anything else is treated as an invalid protocol.
    if (strncmp(pv, "RFB ", 4) != 0 || pv[11] != '\n' || sscanf(pv, "RFB %03d.%03d\n", &major, &minor) != 2)
        throw WarningException("Proxy Connection failed - Invalid protocol !\r\n\r\nPossible causes:\r\n- You've forgotten to select a DSMPlugin and the Server uses a DSMPlugin\r\n- Viewer and Server are not compatible (they use different RFB protocoles)\r\n");
    vnclog.Print(0, "Connected to proxy \n");

    // Only a 000.000 greeting makes the viewer send its target: "host:port" in a 250-byte
    // zero-filled block. A longer target is cut to 250 bytes with no terminator, and an empty host
    // sends all zeros.
    if (major == 0 && minor == 0) {
        char target[250];
        memset(target, 0, sizeof target);
        QByteArray t = m_host.toLatin1();
        if (!t.isEmpty())
            t += ":" + QByteArray::number(m_port);
        memcpy(target, t.constData(), size_t(std::min<qsizetype>(t.size(), sizeof target)));
        WriteExactClear(target, sizeof target);
        vnclog.Print(0, "Connected to RFB server, using protocol version %d.%d\n", major, minor);
    }
}

// ---------------------------------------------------------------------------
// Reader

void ClientConnection::StartReader()
{
    {
        // The end flag is reset before the thread starts, so StopReader's wait cannot see a stale
        // true from an earlier reader.
        std::lock_guard<std::mutex> g(m_endLock);
        m_readerEnded = false;
    }
    m_readerStop = false;
    m_reader = new ReaderThread(this);
    m_reader->Start();
}

void ClientConnection::HandleReaderRdrException(const rdr::Exception& e)
{
    vnclog.Print(0, "rdr::Exception (1): %s\n", e.str());
    // A clean end of stream or a connection reset is not reported. Anything else is reported once,
    // through m_reported, unless the user closed the connection or the reader was told to stop.
    bool cleanClose = strcmp(e.str(), "rdr::EndOfStream: read") == 0;
    auto* se = dynamic_cast<const rdr::SystemException*>(&e);
    bool reset = se && (se->err == ECONNRESET || se->err == 10054);
    if (!cleanClose && !reset && !m_userClosed && !m_readerStop && !m_reported.exchange(true)) {
        // Shown without holding up the reader.
        QMetaObject::invokeMethod(qApp, [] { ShowInfoDialog(msg::ServerClosed); }, Qt::QueuedConnection);
    }
}

void ClientConnection::run_undetached()
{
    vnclog.Print(1, "Update-processing thread started\n");
    m_serverScale = m_opts.m_nServerScale;
    // A connection that came from a listener never reconnects.
    m_reconnectcounter = m_fromListener ? 0 : m_opts.m_reconnectcounter;
    m_autoReconnect = m_opts.m_autoReconnect;
    m_reconnectsLeft = m_reconnectcounter.load();
    if (m_serverScale > 1)
        SendServerScale();

    PostRequestUpdate(0);
    QMetaObject::invokeMethod(this, [this] {
        SizeWindow();
        if (m_frame) {
            m_frame->SetFullScreen(m_opts.m_FullScreen);
            m_frame->update();
        }
    }, Qt::QueuedConnection);
    m_running = true;

    // Forcing at least 1 makes the outer loop run once even when auto reconnect is off.
    if (m_autoReconnect == 0)
        m_autoReconnect = 1;

    while (m_autoReconnect > 0) {
        try {
            while (!m_readerStop)
                ProcessOneMessage();
        } catch (rdr::Exception& e) {
            HandleReaderRdrException(e);
            // The exchange makes sure a close is posted only if nothing else has already stopped
            // the reader; the number of reconnects left tells CloseSession whether to try again.
            if (!m_readerStop.exchange(true))
                PostClose(m_reconnectsLeft, CLOSE_BY_PROGRAM);
        } catch (Exception& e) {
            vnclog.Print(0, "Reader ends: %s\n", e.m_info.c_str());
            if (!m_readerStop.exchange(true))
                PostClose(m_reconnectsLeft, CLOSE_BY_PROGRAM);
        }
        std::this_thread::yield();
        // After an error the thread waits here; the inner loop reads again only once
        // ReconnectWorker clears m_readerStop. Setting m_autoReconnect to 0 ends the outer loop
        // within about 50 ms.
        SleepUnless(2000, m_autoReconnect);
    }

    vnclog.Print(1, "Update-processing thread finishing\n");
    std::lock_guard<std::mutex> g(m_endLock);
    m_readerEnded = true;
    m_endCond.notify_all();
}

void ClientConnection::StopReader()
{
    m_readerStop = true;
    m_running = false;
    int fd = m_sock.exchange(-1);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (m_reader) {
        // The wait keeps the event loop running and lasts up to 6 s; a reader that has not ended
        // by then is not joined here, and the destructor joins it instead.
        bool ended = WaitWithEvents([this] {
            std::lock_guard<std::mutex> g(m_endLock);
            return m_readerEnded;
        }, 6000);
        if (ended) {
            m_reader->join(nullptr);
            m_reader = nullptr;
        }
    }
    if (fd >= 0)
        ::close(fd);
}

// ---------------------------------------------------------------------------
// Close and reconnect

void ClientConnection::PostClose(int wParam, int lParam)
{
    // Queued by name, so CloseSession must be invokable through the meta-object system. wParam is
    // the number of reconnects left and lParam says who closed.
    QMetaObject::invokeMethod(this, "CloseSession", Qt::QueuedConnection, Q_ARG(int, wParam), Q_ARG(int, lParam));
}

void ClientConnection::CloseSession(int wParam, int lParam)
{
    // A close that arrives while the confirmation box is up (its nested event loop can deliver
    // one) or after the final close has begun is dropped.
    if (m_confirmUp || m_closing)
        return;

    if (lParam == CLOSE_BY_USER && m_running) {
        if (m_opts.m_Exitcheck) {
            m_confirmUp = true;
            int answer = platform::showMessage(m_frame, QStringLiteral("Closing Syncview"),
                                               QStringLiteral("Are you sure you want to exit?"),
                                               platform::MsgIcon::Question, platform::MsgButtons::YesNo);
            m_confirmUp = false;
            if (answer != platform::mrYes)
                return;
        }
        m_userClosed = true;
    }

    // With auto reconnect off or no reconnects left, the connection closes for good.
    if (m_autoReconnect == 0 || wParam == 0) {
        FinalClose();
        return;
    }

    SetTitle(QString::fromLatin1(msg::ReconnectTitle) + QString::number(wParam) + ")");
    m_reconnecting = true;
    ResetTransport();
    // A reconnect still running after 1 s keeps control, and this close is dropped.
    if (m_reconnectRunning) {
        WaitWithEvents([this] { return !m_reconnectRunning.load(); }, 1000);
        if (m_reconnectRunning)
            return;
    }
    if (m_reconnectThread.joinable())
        m_reconnectThread.join();
    m_reconnectRunning = true;
    m_reconnectThread = std::thread([this] { ReconnectWorker(); });
}

void ClientConnection::FinalClose()
{
    // m_closing makes later closes no-ops. m_autoReconnect = 0 ends the reader's outer loop, and
    // m_abort cuts short the reconnect pause and any connect in progress, before the waits below.
    m_closing = true;
    m_autoReconnect = 0;
    if (m_frame)
        m_frame->hide();
    m_abort = true;
    WaitWithEvents([this] { return !m_reconnectRunning.load(); }, 10000);
    StopReader();
    m_keepAliveTimer->stop();
    if (m_status)
        m_status->hide();
    // Deleting the frame is left to the event loop, so no frame code still running in the current
    // call uses a deleted window.
    if (m_frame)
        m_frame->deleteLater();
    emit Finished();
}

void ClientConnection::ResetTransport()
{
    m_readerStop = true;
    m_running = false;
    // Compressed data does not carry over to a new connection, so the zlib stream starts fresh,
    // the plugin is reloaded, and unsent batched output is dropped under the writer lock.
    zis = std::make_unique<rdr::ZlibInStream>();
    int fd = m_sock.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    m_fPluginStreamingIn = false;
    m_fPluginStreamingOut = false;
    if (m_pDSMPlugin)
        LoadDSMPlugin(true);
    {
        std::lock_guard<std::mutex> g(m_writerLock);
        m_batchFill = 0;
    }
}

void ClientConnection::ReconnectWorker()
{
    // The pause before the attempt happens here rather than on the GUI thread.
    int delayMs = 1000 + std::max(m_autoReconnect.load(), 1) * 1000;
    for (int waited = 0; waited < delayMs && !m_abort; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
        if (m_abort)
            throw QuietException("Connection closed");
        EstablishSession();
        // Clearing m_readerStop lets the waiting reader thread read the new socket after its
        // pause; the full update request and new format rebuild the picture.
        m_readerStop = false;
        m_running = true;
        m_reconnecting = false;
        m_needNewFormat = true;
        PostRequestUpdate(-1);
        if (m_serverScale > 1)
            SendServerScale();
        CloseStatusWindow();
    } catch (Exception& e) {
        if (m_autoReconnect == 0)
            e.Report();
        // Each failure uses up one reconnect: starting from 3, failures post 2, 1 and then 0, and
        // at 0 CloseSession makes the final close, so there are three attempts in all.
        int left = std::max(0, m_reconnectsLeft.load() - 1);
        m_reconnectsLeft = left;
        CloseStatusWindow();
        PostClose(left, CLOSE_BY_PROGRAM);
    }
    // Cleared last, so the waits in CloseSession and FinalClose end only after this attempt is
    // over.
    m_reconnectRunning = false;
}
