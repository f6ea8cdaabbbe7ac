// The session's life: creation, connect (direct or through a repeater), the
// network thread with its message loop and reconnects, commands from other
// threads, and a close that never waits on the network for long.

#include "syncview/session/RfbSession.h"
#include "syncview/session/ClientMessages.h"
#include "syncview/log/VNCLog.h"
#include "syncview/plugin/DSMPlugin.h"

#include <QCoreApplication>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// Milliseconds from the steady clock, so the differences taken from it (handshake silence,
// keep-alive due times) do not jump when the wall clock is changed. The absolute value means
// nothing; only differences are used.
int64_t TickCount()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
// A handshake read that waits longer than this (when the options give no
// time-out) means the server has gone silent.
constexpr int kDefaultHandshakeTimeoutMs = 30000;
// Pointer moves and keys queued while the link is stalled are bounded.
constexpr size_t kMaxQueuedCommands = 4096;

// Held while a delivery is posted and while it starts on the GUI thread:
// Qt hands the posted call over under a lock of its own, which the thread
// checker does not see. At most one delivery per session is ever queued.
std::mutex& PostLock()
{
    // A function-local static, so a single mutex is shared by every session and is created on
    // first use.
    static std::mutex m;
    return m;
}
}

// Outgoing connection: the target comes from the options through Init, and EstablishSession opens
// the socket itself because it connects only while m_sock is negative.
RfbSession::RfbSession(const VNCOptions& opts) : m_opts(opts)
{
    Init();
}

// Session for a socket a listener has already accepted: EstablishSession skips connecting because
// m_sock is set, and m_fromListener later sets the reconnect budget to zero in NetworkThread.
RfbSession::RfbSession(const VNCOptions& opts, int acceptedSocket) : m_opts(opts)
{
    // Init must run first because it fills m_host and m_port from the options, which the peer
    // address below then overwrites.
    Init();
    m_sock = acceptedSocket;
    m_fromListener = true;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Only an IPv4 peer gives a host and port; any other family, or a failing getpeername, leaves
    // host "unknown" and port 0.
    if (getpeername(acceptedSocket, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET) {
        uint32_t a = ntohl(peer.sin_addr.s_addr);
        m_host = QString::asprintf("%d.%d.%d.%d", (a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255, a & 255);
        m_port = ntohs(peer.sin_port);
    } else {
        m_host = QStringLiteral("unknown");
        m_port = 0;
    }
}

void RfbSession::Init()
{
    m_host = m_opts.m_host_options;
    m_port = m_opts.m_port;
    m_proxyhost = m_opts.m_proxyhost;
    m_proxyport = m_opts.m_proxyport;
    m_fUseProxy = m_opts.m_fUseProxy;
    m_serverScale = 1;
    // The reconnect budget stays three until NetworkThread replaces it from the options once the
    // first handshake has succeeded.
    m_reconnectcounter = 3;
    m_decodable = DecodableIn(m_decoders);
    zis = std::make_unique<rdr::ZlibInStream>();
    EnsureNetworkBuffer(4096);
    // The eventfd is the wake-up channel: Close and Post write to it, and WaitReadable and
    // ConnectSocket poll it beside the socket. It is non-blocking, so draining it never stalls the
    // network thread.
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The default resolver asks only for IPv4 stream addresses. It takes the first result, stores
    // its address in network byte order and returns false when nothing resolves.
    m_resolve = [](const QByteArray& host, uint32_t& address) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.constData(), nullptr, &hints, &res) != 0 || !res)
            return false;
        address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(res);
        return true;
    };
}

RfbSession::~RfbSession()
{
    // Setting abort and shutting the socket down wakes a network thread blocked in poll or a read,
    // so the join below can finish.
    m_abort = true;
    // The exchange hands the descriptor to exactly one closer; Close and NetworkThread then see -1
    // and leave it alone.
    int fd = m_sock.exchange(-1);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (m_thread.joinable()) {
        // Only reached when the session was never shared (the thread holds a
        // reference otherwise) or when the thread itself drops the last one.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    // The descriptor is closed only once the thread has ended or been detached.
    if (fd >= 0)
        ::close(fd);
    DeletePlugin();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void RfbSession::SetTitle(const QString& title)
{
    m_title = title;
    // The title goes into the shared info without mailing the GUI; the signal below tells
    // listeners directly.
    UpdateInfo([&](SessionInfo& i) { i.title = title; }, false);
    emit TitleChanged(title);
}

SessionTarget RfbSession::Target() const
{
    return SessionTarget{m_host, m_port, m_proxyhost, m_proxyport, m_fUseProxy};
}

// Called before Start, and replaces the whole target and options. A stored password is taken only
// when the settings carry one, so an earlier one is otherwise kept. The plugin is loaded without a
// reload.
void RfbSession::Prepare(const StartSettings& settings)
{
    m_opts = settings.options;
    m_host = settings.target.host;
    m_port = settings.target.port;
    m_proxyhost = settings.target.proxyHost;
    m_proxyport = settings.target.proxyPort;
    m_fUseProxy = settings.target.useProxy;
    m_fromListener = settings.fromListener;
    m_cmdlnUser = settings.user;
    m_clearPasswd = settings.clearPassword;
    if (settings.storedPassword) {
        m_hasEncPasswd = true;
        m_encPasswd = *settings.storedPassword;
    }
    UpdateInfo([&](SessionInfo& i) {
        i.host = m_host;
        i.port = m_port;
    }, false);
    LoadDSMPlugin(false);
}

SessionInfo RfbSession::Info() const
{
    // Returns a copy under the lock, so the GUI can read while the network thread changes the
    // info.
    std::lock_guard<std::mutex> g(m_infoLock);
    return m_info;
}

// The change runs under m_infoLock. It must not call Info or UpdateInfo, because the mutex is not
// recursive. The GUI is mailed only after the lock is released.
void RfbSession::UpdateInfo(const std::function<void(SessionInfo&)>& change, bool mail)
{
    {
        std::lock_guard<std::mutex> g(m_infoLock);
        change(m_info);
    }
    if (mail)
        Mail([](GuiMail& m) { m.info = true; });
}

void RfbSession::PublishInfo()
{
    // A snapshot of the connection's state, taken after the first handshake and after each
    // reconnect. It mails nothing; the Connected signal that follows carries Info().
    UpdateInfo([this](SessionInfo& i) {
        i.host = m_host;
        i.port = m_port;
        i.desktopName = QString::fromLocal8Bit(m_desktopName.c_str());
        i.title = m_title;
        i.majorVersion = m_majorVersion;
        i.minorVersion = m_minorVersion;
        i.fileTransferCapable = m_fileTransferCapable;
        i.extendedServer = m_extendedServer;
        i.pluginInUse = m_fUsePlugin;
        i.pluginStreamingIn = m_fPluginStreamingIn;
        i.pluginStreamingOut = m_fPluginStreamingOut;
        i.securityTypes = m_authChain;
        i.pixelFormat = m_myFormat;
        i.width = m_fbWidth;
        i.height = m_fbHeight;
        i.remoteInputEnabled = m_remoteInputEnabled;
        i.idleSeconds = m_idleSeconds;
        i.options = m_opts;
    }, false);
}

// ---------------------------------------------------------------------------
// Start, wait and close

void RfbSession::Start()
{
    // The thread holds a shared_ptr, so the session outlives any caller until the thread ends.
    // Start therefore requires the session to be owned by a shared_ptr.
    std::shared_ptr<RfbSession> self = shared_from_this();
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        // The phase becomes Connecting before the thread exists, so WaitEstablished cannot see a
        // stale phase and return early.
        m_phase = Phase::Connecting;
    }
    m_thread = std::thread([self] { self->NetworkThread(); });
}

bool RfbSession::Established() const
{
    std::lock_guard<std::mutex> g(m_stateLock);
    // True for every phase after the handshake, Failed and Ended included, not only for a live
    // connection.
    return m_phase != Phase::Connecting && m_phase != Phase::Idle;
}

std::exception_ptr RfbSession::WaitEstablished()
{
    std::unique_lock<std::mutex> g(m_stateLock);
    // Blocks until the handshake ends either way. The stored exception is returned only for
    // Failed; otherwise the result is null.
    m_stateCond.wait(g, [this] { return m_phase != Phase::Connecting; });
    return m_phase == Phase::Failed ? m_failure : nullptr;
}

// Close does not wait. It unblocks every place the network thread may wait: shutdown for socket
// reads, the eventfd for polls, m_cmdCond for the reconnect pause, and m_mailCond for the chat
// back-pressure.
void RfbSession::Close()
{
    m_abort = true;
    // Only loaded, not exchanged: the descriptor stays with whoever closes it later (the
    // destructor, ResetTransport or the thread's end).
    int fd = m_sock.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    uint64_t one = 1;
    if (m_wakeFd >= 0)
        (void)!::write(m_wakeFd, &one, sizeof one);
    {
        // Taking and releasing the mutex before notifying means a waiter that has just checked
        // m_abort under this lock is already waiting, so the notification cannot be lost.
        std::lock_guard<std::mutex> g(m_cmdLock);
    }
    m_cmdCond.notify_all();
    {
        std::lock_guard<std::mutex> g(m_mailLock);
    }
    m_mailCond.notify_all();
}

bool RfbSession::Finish(int ms)
{
    Close();
    // A thread that was never started counts as ended.
    if (!m_thread.joinable())
        return true;
    std::unique_lock<std::mutex> g(m_stateLock);
    // Ended, Failed and Idle are the phases in which the thread no longer touches the network;
    // Failed is set just before it returns after a failed handshake.
    bool ended = m_stateCond.wait_for(g, std::chrono::milliseconds(ms), [this] {
        return m_phase == Phase::Ended || m_phase == Phase::Failed || m_phase == Phase::Idle;
    });
    g.unlock();
    if (ended) {
        m_thread.join();
        return true;
    }
    // Stuck where nothing can wake it (name resolution): left to end on its
    // own; its reference keeps the session alive until then.
    vnclog.Print(0, "Network thread did not end in time; left behind\n");
    // The detached thread still holds its shared_ptr, so the session stays valid until the thread
    // finishes by itself.
    m_thread.detach();
    return false;
}

// ---------------------------------------------------------------------------
// Server events for the GUI thread

void RfbSession::Mail(const std::function<void(GuiMail&)>& fill, bool chat)
{
    // Changes from any thread are merged into one pending GuiMail. At most one delivery is posted
    // while an earlier one has not yet taken the mail.
    QCoreApplication* app = QCoreApplication::instance();
    std::weak_ptr<RfbSession> weak = weak_from_this();
    // Without an application (or a session nobody shares) nobody listens.
    if (!app || weak.expired())
        return;
    bool queue = false;
    {
        std::unique_lock<std::mutex> g(m_mailLock);
        // Never waits on the GUI thread itself (a handshake run there).
        if (chat && QThread::currentThread() != app->thread()) {
            // The GUI is behind with chat text: stop reading until it has
            // taken what waits. Commands still go out meanwhile.
            bool counted = false;
            // Chat back-pressure: the loop waits in 50 ms steps while the pending chat exceeds
            // either limit. m_guiWaits counts each stall once, and a Close ends the wait by
            // throwing.
            while (m_mail.chat.size() >= kMaxPendingChatMessages || m_mail.chatBytes >= kMaxPendingChatBytes) {
                if (m_abort)
                    throw QuietException("Connection closed");
                if (!counted) {
                    ++m_guiWaits;
                    counted = true;
                }
                // A timed wait, so abort and queued commands are checked even when no notification
                // comes.
                m_mailCond.wait_for(g, std::chrono::milliseconds(50));
                if (m_inLoop) {
                    // The mail lock is released while commands run, so the GUI thread can take the
                    // waiting mail meanwhile.
                    g.unlock();
                    RunCommands();
                    g.lock();
                }
            }
        }
        fill(m_mail);
        // Only the first fill after a delivery posts a new one; DeliverGuiMail clears the flag
        // when it takes the mail, so later fills post again.
        queue = !m_mailQueued;
        m_mailQueued = true;
    }
    if (queue) {
        std::lock_guard<std::mutex> posting(PostLock());
        // The posted call holds only a weak_ptr, so a queued delivery never keeps the session
        // alive; if the session is gone, nothing is delivered.
        QMetaObject::invokeMethod(app, [weak] {
            std::shared_ptr<RfbSession> s;
            {
                std::lock_guard<std::mutex> started(PostLock());
                s = weak.lock();
            }
            if (s)
                s->DeliverGuiMail();
        }, Qt::QueuedConnection);
    }
}

void RfbSession::DeliverGuiMail()
{
    // Runs on the GUI thread. Everything pending is swapped out at once under the lock, and the
    // signals are emitted after the lock is released.
    GuiMail mail;
    {
        std::lock_guard<std::mutex> g(m_mailLock);
        std::swap(mail, m_mail);
        m_mailQueued = false;
    }
    // Wakes a network thread held in Mail's chat wait, now that the pending chat is empty.
    m_mailCond.notify_all();
    // A closed session shows nothing more, however much was waiting.
    if (m_abort)
        return;
    // The signals go out in a fixed order, a resize before damage, and the info before clipboard
    // and chat.
    if (mail.resized)
        emit Resized(mail.resized->first, mail.resized->second);
    if (!mail.damage.isEmpty())
        emit Damaged(mail.damage);
    if (mail.cursorShape)
        emit CursorShape(mail.cursorShape->first, mail.cursorShape->second);
    if (mail.info)
        emit InfoChanged(Info());
    if (mail.cutText)
        emit ClipboardText(*mail.cutText);
    if (mail.clipboard)
        emit ServerClipboard(mail.clipboard->text, mail.clipboard->rtf, mail.clipboard->html);
    if (!mail.chat.empty())
        emit TextChatMessages(mail.chat);
    if (mail.bell)
        emit Bell();
}

// ---------------------------------------------------------------------------
// Commands

void RfbSession::Post(Command c)
{
    {
        std::lock_guard<std::mutex> g(m_cmdLock);
        // The queue is bounded by dropping the oldest command: with 4096 queued, a new one
        // discards the front entry.
        if (m_commands.size() >= kMaxQueuedCommands)
            m_commands.pop_front();
        m_commands.push_back(std::move(c));
    }
    // Wakes the network thread from its poll so the command goes out without waiting for server
    // data.
    uint64_t one = 1;
    if (m_wakeFd >= 0)
        (void)!::write(m_wakeFd, &one, sizeof one);
}

void RfbSession::PostUpdateRequest(bool incremental)
{
    Post([incremental](RfbSession& s) { s.SendFramebufferUpdateRequest(incremental); });
}

void RfbSession::PostPointer(int x, int y, int buttonMask)
{
    // While a transfer is exclusive, pointer events are dropped, not queued.
    if (TransferExclusive())
        return;
    // A move replaces the queued one only when the buttons are the same, so
    // presses and releases are never lost.
    std::shared_ptr<std::array<int, 3>> slot;
    {
        std::lock_guard<std::mutex> g(m_cmdLock);
        // m_pendingPointer is the queued, not yet sent move. A new move with the same button mask
        // rewrites it in place, so (10,10,0) then (20,20,0) send one event at 20,20, while a
        // following (20,20,1) press gets its own slot and command.
        if (m_pendingPointer && (*m_pendingPointer)[2] == buttonMask) {
            *m_pendingPointer = {x, y, buttonMask};
            return;
        }
        slot = std::make_shared<std::array<int, 3>>(std::array<int, 3>{x, y, buttonMask});
        m_pendingPointer = slot;
    }
    Post([slot](RfbSession& s) {
        std::array<int, 3> p;
        {
            std::lock_guard<std::mutex> g(s.m_cmdLock);
            // Reading and clearing under the lock means a concurrent PostPointer either updates
            // this slot before it is read or starts a new one.
            p = *slot;
            if (s.m_pendingPointer == slot)
                s.m_pendingPointer.reset();
        }
        // Coordinates are clamped to the 16-bit range, for example -5 becomes 0 and 70000 becomes
        // 65535; the mask keeps only its low 8 bits.
        auto clamp16 = [](int v) { return uint16_t(std::clamp(v, 0, 65535)); };
        uint16_t px = clamp16(p[0]), py = clamp16(p[1]);
        s.SendMessage(clientmsg::PointerEvent(uint8_t(p[2]), px, py));
    });
}

void RfbSession::PostKey(uint32_t keysym, bool down)
{
    // Keys are dropped while chat or a transfer holds the input exclusively.
    if (m_chatExclusive || TransferExclusive())
        return;
    Post([keysym, down](RfbSession& s) {
        s.SendMessage(clientmsg::KeyEvent(keysym, down));
    });
}

void RfbSession::PostClientCutText(const QByteArray& latin1)
{
    if (TransferExclusive()) {
        vnclog.Print(6, "Ignoring SendClientCutText due to in-progress file transfer\n");
        return;
    }
    Post([latin1](RfbSession& s) {
        s.SendMessage(clientmsg::ClientCutText(latin1.constData(), size_t(latin1.size()), int32_t(latin1.size())));
    });
}

void RfbSession::PostDormant(int dormant)
{
    Post([dormant](RfbSession& s) {
        // Only the step from a non-zero value to zero counts as waking; it then asks for an
        // incremental update if the session is running.
        bool waking = s.m_dormant != 0 && dormant == 0;
        s.m_dormant = dormant;
        vnclog.Print(2, "%s dormant mode\n", dormant ? "Entering" : "Leaving");
        if (waking && s.m_running)
            s.SendFramebufferUpdateRequest(true);
    });
}

void RfbSession::PostOptions(const VNCOptions& opts)
{
    // The options are only recorded on the network thread here, so they change in order with the
    // other commands.
    Post([opts](RfbSession& s) { s.m_newOptions = opts; });
}

void RfbSession::RunCommands()
{
    // Commands are popped one at a time, and the lock is released before each runs. A command can
    // therefore take m_cmdLock itself (the pointer command does), and commands posted meanwhile
    // run in the same call.
    for (;;) {
        Command c;
        {
            std::lock_guard<std::mutex> g(m_cmdLock);
            if (m_commands.empty())
                return;
            c = std::move(m_commands.front());
            m_commands.pop_front();
        }
        c(*this);
    }
}

int RfbSession::HandshakeTimeoutMs() const
{
    // The handshake reuses the keep-alive time-out option when it is positive; otherwise the limit
    // is 30000 ms.
    int t = m_opts.m_socketKeepAliveTimeout;
    return t > 0 ? t : kDefaultHandshakeTimeoutMs;
}

void RfbSession::CheckKeepAlive()
{
    if (!m_running || m_keepAliveSeconds < 1 || !m_keepAliveWanted)
        return;
    int64_t idle = TickCount() - m_lastWriteTick;
    // A keep-alive goes out once nothing has been written for the configured time, for example 5 s
    // with the last write 6000 ms ago.
    if (idle >= int64_t(m_keepAliveSeconds) * 1000) {
        SendMessage(clientmsg::KeepAliveRequest());
    }
}

// Called by the socket stream before each read from the socket: returns when
// the socket has data. Meanwhile it writes queued commands (once the session
// is past its handshake), sends keep-alives, and enforces the handshake's
// silence time-out.
void RfbSession::WaitReadable(int fd)
{
    // Fixed once per call, so the handshake limit covers the whole wait for this read, not each
    // poll after a wake-up.
    const int64_t waitStart = TickCount();
    for (;;) {
        if (m_abort)
            throw QuietException("Connection closed");
        if (m_inLoop)
            RunCommands();
        // -1 makes poll block without limit, which happens in the loop when keep-alives are off.
        int timeout = -1;
        if (!m_inLoop) {
            // The remaining handshake time, for example a limit of 30000 ms with 12000 ms elapsed
            // leaves 18000 ms, and never below 0.
            timeout = int(std::max<int64_t>(0, waitStart + HandshakeTimeoutMs() - TickCount()));
        } else if (m_keepAliveSeconds >= 1 && m_keepAliveWanted) {
            int64_t due = m_lastWriteTick + int64_t(m_keepAliveSeconds) * 1000 - TickCount();
            // An overdue keep-alive gives 0, so poll returns at once and CheckKeepAlive sends it;
            // the wait is capped at one hour.
            timeout = int(std::clamp<int64_t>(due, 0, 3600000));
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // The wake-up descriptor is polled only when the eventfd was created.
        int n = poll(p, m_wakeFd >= 0 ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw rdr::SystemException("poll", errno);
        }
        if (n > 0 && (p[1].revents & POLLIN)) {
            uint64_t v;
            (void)!::read(m_wakeFd, &v, sizeof v);
            if (m_inLoop)
                RunCommands();
        }
        // Hang-up and error also return, so the following read reports the end or the error
        // instead of poll spinning.
        if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        if (n == 0) {
            if (!m_inLoop) {
                vnclog.Print(0, "Server silent for %d ms during the handshake\n", HandshakeTimeoutMs());
                throw rdr::TimedOut();
            }
            CheckKeepAlive();
        }
    }
}

// ---------------------------------------------------------------------------
// Connect

void RfbSession::EstablishSession()
{
    // Connects only without a socket: a listener's socket is already set, and ResetTransport
    // clears it before a reconnect.
    if (m_sock.load() < 0) {
        if (!m_proxyhost.isEmpty() && m_fUseProxy)
            OpenViaProxy();
        else
            OpenDirect();
    }

    int one = 1;
    // Nagle is turned off so small messages such as pointer moves and keys go out at once.
    if (setsockopt(m_sock.load(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        throw WarningException("Error disabling Nagle's algorithm");

    // Outside the loop, WaitReadable applies the handshake time-out and runs no queued commands.
    m_inLoop = false;
    fis = std::make_unique<rdr::FdInStream>(m_sock.load());
    fis->setWaitHook([this](int fd) { WaitReadable(fd); });
    fis->setByteCounter(&m_bytesReceived);
    // EstablishSession also runs on each reconnect, so every piece of per-connection state is
    // reset here.
    m_typeBytesRead = 1;
    m_authChain.clear();
    m_fPluginStreamingIn = m_fPluginStreamingOut = false;
    m_decoders.ResetAll();

    // The plugin is configured before any read; a cancelled prompt or failure throws and ends the
    // handshake.
    ConfigureDSMPlugin();
    // Exact reads until the plugin restores the stream.
    fis->SetDSMMode(m_fUsePlugin);

    if (!m_proxyhost.isEmpty() && m_fUseProxy)
        ReadProxyGreeting();

    // Each step depends on the one before it, so this order must be kept.
    NegotiateVersion();
    NegotiateSecurity();
    SendClientInit();
    ReceiveServerInit();
    ChoosePixelFormat();
    SendFormatAndEncodings();
    ApplyFramebufferGeometry(m_fbWidth, m_fbHeight);

    // A successful handshake refills the reconnect budget for the next loss.
    m_reconnectsLeft = m_reconnectcounter.load();
}

void RfbSession::OpenDirect()
{
    // Any earlier socket is closed before a new one is made.
    int old = m_sock.exchange(-1);
    if (old >= 0)
        ::close(old);
    ConnectSocket(m_host, m_port, true);
}

void RfbSession::OpenViaProxy()
{
    ConnectSocket(m_proxyhost, m_proxyport, false);
}

void RfbSession::ConnectSocket(const QString& host, int port, bool direct)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetStatus(QStringLiteral("Connecting ..."));
    if (fd < 0)
        throw WarningException("Error creating socket !");

    SetStatus(QStringLiteral("Lookup server address ..."));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    QByteArray hostText = host.toLatin1();
    // Numeric IPv4 text is used directly; only names go through m_resolve, which nothing can
    // interrupt.
    if (inet_pton(AF_INET, hostText.constData(), &addr.sin_addr) != 1) {
        // May block for long; a close meanwhile abandons this thread.
        uint32_t a = 0;
        if (!m_resolve(hostText, a)) {
            ::close(fd);
            SetStatus(QStringLiteral("Failed to get server address !"));
            throw WarningException("Failed to get server address !", 50193);
        }
        addr.sin_addr.s_addr = a;
    }
    // Abort is checked after the resolve because a Close during it could not wake this thread.
    if (m_abort) {
        ::close(fd);
        throw QuietException("Connection closed");
    }

    SetStatus(QStringLiteral("Connecting to server ..."));
    // m_sock is published before connecting, so Close can shut down a connect in progress.
    m_sock = fd;

    // Non-blocking connect that a close (through the wake-up) ends.
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking only for the connect; the original flags are put back afterwards, whatever the
    // outcome.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
        for (;;) {
            if (m_abort) {
                err = ECANCELED;
                break;
            }
            pollfd p[2] = {{fd, POLLOUT, 0}, {m_wakeFd, POLLIN, 0}};
            int n = poll(p, m_wakeFd >= 0 ? 2 : 1, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                err = errno;
                break;
            }
            // Any event on the socket ends the wait; SO_ERROR then gives the connect's result, 0
            // on success.
            if (p[0].revents) {
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
                break;
            }
        }
    }
    fcntl(fd, F_SETFL, flags);

    if (err == 0) {
        vnclog.Print(0, "Connected to %s port %d\n", hostText.constData(), port);
        SetStatus(QStringLiteral("Connected"));
        return;
    }

    // m_sock is cleared before the close, so no other thread shuts down a reused descriptor
    // number.
    m_sock = -1;
    ::close(fd);
    // The socket error is logged only for a direct connection.
    if (direct)
        vnclog.Print(0, "socket error %i\n", err);
    SetStatus(QString::fromLatin1(msg::FailedToConnect));
    throw WarningException(msg::FailedToConnect, 50195);
}

void RfbSession::ReadProxyGreeting()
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
    // The greeting must start with "RFB ", have a newline at index 11 and parse as two three-digit
    // numbers.
    if (strncmp(pv, "RFB ", 4) != 0 || pv[11] != '\n' || sscanf(pv, "RFB %03d.%03d\n", &major, &minor) != 2)
        throw WarningException("Proxy Connection failed - Invalid protocol !\r\n\r\nPossible causes:\r\n- You've forgotten to select a DSMPlugin and the Server uses a DSMPlugin\r\n- Viewer and Server are not compatible (they use different RFB protocoles)\r\n");
    vnclog.Print(0, "Connected to proxy \n");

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
// Network thread

bool RfbSession::PeerEnded(const rdr::Exception& e)
{
    // A clean end is recognised by the exact exception text, a reset by ECONNRESET or the error
    // number 10054.
    bool cleanClose = strcmp(e.str(), "rdr::EndOfStream: read") == 0;
    auto* se = dynamic_cast<const rdr::SystemException*>(&e);
    bool reset = se && (se->err == ECONNRESET || se->err == 10054);
    return cleanClose || reset;
}

void RfbSession::HandleReaderRdrException(const rdr::Exception& e)
{
    vnclog.Print(0, "rdr::Exception (1): %s\n", e.str());
    const bool peerEnded = PeerEnded(e);
    // The server ending the session is no failure; anything else that breaks
    // the stream (a decoder's refusal among them) is.
    if (!peerEnded && !m_abort)
        m_failed = true;
    // m_reported makes the dialog appear at most once per session; it is posted so this thread is
    // not held up.
    if (!peerEnded && !m_abort && !m_reported.exchange(true)) {
        // Shown without holding up this thread.
        if (QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { ShowInfoDialog(msg::ServerClosed); },
                                      Qt::QueuedConnection);
    }
}

// Runs until Close or an exception. Each exception type decides m_failed; a QuietException never
// marks a failure.
void RfbSession::MessageLoop()
{
    m_inLoop = true;
    m_peerEnded = false;
    try {
        while (!m_abort)
            ProcessOneMessage();
    } catch (rdr::Exception& e) {
        HandleReaderRdrException(e);
    } catch (ProtocolException& e) {
        vnclog.Print(0, "Reader ends: %s\n", e.m_info.c_str());
        m_failed = !m_abort;
    } catch (QuietException& e) {
        vnclog.Print(0, "Reader ends: %s\n", e.m_info.c_str());
    } catch (Exception& e) {
        // Not shown, but unless the server simply ended the link it is a
        // failure (a plugin that cannot restore, a bad file-transfer packet).
        vnclog.Print(0, "Reader ends: %s\n", e.m_info.c_str());
        if (!m_abort && !m_peerEnded)
            m_failed = true;
    } catch (std::bad_alloc&) {
        vnclog.Print(0, "Reader ends: out of memory\n");
        m_failed = true;
    }
    m_inLoop = false;
    // The session stops counting as running whichever way the loop ended.
    m_running = false;
}

bool RfbSession::PauseUnlessClosed(int ms)
{
    std::unique_lock<std::mutex> g(m_cmdLock);
    // Waits under m_cmdLock because Close notifies m_cmdCond after taking that lock; returns false
    // when closed during the pause.
    m_cmdCond.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_abort.load(); });
    return !m_abort;
}

void RfbSession::ResetTransport()
{
    m_running = false;
    // A fresh zlib stream, since the old compressed state belongs to the lost connection.
    zis = std::make_unique<rdr::ZlibInStream>();
    // Clearing m_sock makes the next EstablishSession connect again.
    int fd = m_sock.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    m_fPluginStreamingIn = false;
    m_fPluginStreamingOut = false;
    if (m_pDSMPlugin)
        LoadDSMPlugin(true);
    // The pending write batch is discarded under the writer lock, so nothing from the old
    // connection is sent on the new one.
    std::lock_guard<std::mutex> g(m_writerLock);
    m_batchFill = 0;
}

void RfbSession::NetworkThread()
{
    // Phase and failure change together under the lock, which wakes WaitEstablished and Finish.
    auto setPhase = [this](Phase p, std::exception_ptr failure = nullptr) {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_phase = p;
        m_failure = failure;
        m_stateCond.notify_all();
    };

    try {
        EstablishSession();
    } catch (...) {
        // A failed handshake closes any socket it opened.
        int fd = m_sock.exchange(-1);
        if (fd >= 0)
            ::close(fd);
        // A refused allocation is a failure the user is told about, not a crash.
        std::exception_ptr failure = std::current_exception();
        // Rethrown only to inspect the type: a bad_alloc becomes an ErrorException the user is
        // shown, and any other failure is kept as it is.
        try {
            std::rethrow_exception(failure);
        } catch (std::bad_alloc&) {
            failure = std::make_exception_ptr(ErrorException("Not enough memory for the session"));
        } catch (...) {
        }
        setPhase(Phase::Failed, failure);
        emit HandshakeDone();
        return;
    }
    PublishInfo();
    setPhase(Phase::Established);
    emit HandshakeDone();

    vnclog.Print(1, "Update-processing thread started\n");
    m_serverScale = m_opts.m_nServerScale;
    // A session from a listener never reconnects.
    m_reconnectcounter = m_fromListener ? 0 : m_opts.m_reconnectcounter;
    m_reconnectsLeft = m_reconnectcounter.load();
    // The pause before each attempt, for example autoReconnect 3 gives 4000 ms, and 0 or below
    // gives 2000 ms.
    const int delayMs = 1000 + std::max(m_opts.m_autoReconnect, 1) * 1000;
    emit Connected(Info());
    if (m_serverScale > 1)
        SendServerScale();
    m_running = true;
    // The first request asks for the whole framebuffer.
    SendFramebufferUpdateRequest(false);

    for (;;) {
        MessageLoop();
        if (m_abort)
            break;
        // Each failed attempt uses one from the budget. With a budget of 3, two failures and then
        // a success leave 1, which EstablishSession refills to 3.
        int left = m_reconnectsLeft;
        if (left <= 0)
            break;
        bool ok = false;
        while (!ok && left > 0) {
            emit Reconnecting(left);
            // The transport is reset before every attempt, the first included.
            ResetTransport();
            if (!PauseUnlessClosed(delayMs))
                break;
            try {
                m_inReconnect = true;
                EstablishSession();
                m_inReconnect = false;
                ok = true;
            } catch (std::exception&) {
                left = std::max(0, left - 1);
            } catch (Exception& e) {
                vnclog.Print(0, "Reconnect failed: %s\n", e.m_info.c_str());
                left = std::max(0, left - 1);
            }
            m_inReconnect = false;
            if (!ok)
                m_reconnectsLeft = left;
            if (m_abort)
                break;
        }
        if (!ok)
            break;
        // A successful reconnect clears an earlier failure, so Closed reports only what happened
        // last.
        m_failed = false;
        PublishInfo();
        emit Connected(Info());
        // The new connection's content is unknown: format, encodings and a
        // full update again.
        m_running = true;
        m_needNewFormat = true;
        m_fullNeeded = true;
        if (m_serverScale > 1)
            SendServerScale();
        FinishUpdate();
    }

    vnclog.Print(1, "Update-processing thread finishing\n");
    m_running = false;
    // The thread's end closes whatever socket is left, before announcing Ended.
    int fd = m_sock.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    setPhase(Phase::Ended);
    // Closed carries an empty text and whether the session ended in failure.
    emit Closed(QString(), m_failed.load());
}
