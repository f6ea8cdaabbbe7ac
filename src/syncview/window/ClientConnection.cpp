// The window side of a connection: starting its session, the windows that
// show it, the user's close and the end.

#include "syncview/window/ClientConnection.h"
#include "syncview/window/IdleTimer.h"
#include "syncview/chat/TextChat.h"
#include "syncview/window/SyncviewApp.h"
#include "syncview/filetransfer/FileTransferWindow.h"
#include "syncview/log/VNCLog.h"
#include "syncview/session_dialog/SessionDialog.h"
#include "syncview/window/FrameWindow.h"
#include "syncview/window/OptionsDialog.h"
#include "syncview/window/StatusWindow.h"

#include "platform/Prompter.h"

#include <QApplication>
#include <QEventLoop>

ClientConnection::ClientConnection(SyncviewApp* app, const VNCOptions& opts)
    : session(std::make_shared<RfbSession>(opts)), m_opts(opts), m_app(app)
{
    Init();
}

ClientConnection::ClientConnection(SyncviewApp* app, const VNCOptions& opts, int acceptedSocket)
    : session(std::make_shared<RfbSession>(opts, acceptedSocket)), m_opts(opts), m_app(app)
{
    m_fromListener = true;
    m_acceptedSocket = true;
    Init();
}

void ClientConnection::Init()
{
    m_idle = new IdleTimer(this);
    Wire();
}

ClientConnection::~ClientConnection()
{
    session->disconnect(this);
    // Bounded: a network thread stuck in name resolution is left behind and
    // ends on its own later.
    if (!session->Finish(kCloseWaitMs))
        session->moveToThread(nullptr);
    if (m_status)
        delete m_status.data();
    if (m_frame)
        delete m_frame.data();
}

// The session's life signals arrive here queued, on the GUI thread; what
// the server sends (damage, resizes, bells, state) comes from the session's
// mailbox, already on the GUI thread and already merged.
void ClientConnection::Wire()
{
    RfbSession* s = session.get();
    connect(s, &RfbSession::Damaged, this, &ClientConnection::Invalidate);
    connect(s, &RfbSession::Resized, this, [this](int w, int h) {
        SizeWindow();
        emit FramebufferResized(w, h);
    });
    connect(s, &RfbSession::TitleChanged, this, [this](const QString& title) {
        m_title = title;
        if (m_frame)
            m_frame->setWindowTitle(title);
        emit TitleChanged(title);
    }, Qt::QueuedConnection);
    connect(s, &RfbSession::StatusText, this, [this](const QString& text) {
        if (m_status)
            m_status->SetStatusText(text);
    }, Qt::QueuedConnection);
    connect(s, &RfbSession::InfoChanged, this, &ClientConnection::OnInfo);
    connect(s, &RfbSession::Bell, this, &ClientConnection::OnBell);
    // The session's current information, not the older copy the signal
    // carries: a change mailed meanwhile must not be undone.
    connect(s, &RfbSession::Connected, this, [this](const SessionInfo&) {
        OnInfo(session->Info());
        if (m_status)
            m_status->SetConnecting(false);
        CloseStatusWindow();
        SizeWindow();
        if (m_frame) {
            m_frame->SetFullScreen(m_opts.m_FullScreen);
            m_frame->update();
        }
    }, Qt::QueuedConnection);
    connect(s, &RfbSession::Reconnecting, this, [this](int left) {
        QString title = QString::fromLatin1(msg::ReconnectTitle) + QString::number(left) + ")";
        m_title = title;
        if (m_frame)
            m_frame->setWindowTitle(title);
        emit TitleChanged(title);
        if (!m_opts.m_NoStatus)
            ShowStatusWindow();
    }, Qt::QueuedConnection);
    connect(s, &RfbSession::Closed, this, [this](const QString&, bool failed) { OnClosed(failed); },
            Qt::QueuedConnection);
}

FrameWindow* ClientConnection::Frame() const
{
    return m_frame;
}

StatusWindow* ClientConnection::Status() const
{
    return m_status;
}

void ClientConnection::OnInfo(const SessionInfo& info)
{
    const SessionInfo old = m_info;
    m_info = info;
    if (info.encodingLabel != old.encodingLabel && m_status)
        m_status->SetEncoding(info.encodingLabel);
    if (info.remoteInputEnabled != old.remoteInputEnabled || info.idleSeconds != old.idleSeconds
        || info.fileTransferCapable != old.fileTransferCapable) {
        m_idle->SetInterval(info.idleSeconds);
        emit RebuildToolbar();
    }
}

// ---------------------------------------------------------------------------
// Windows

void ClientConnection::ShowStatusWindow()
{
    if (!m_status) {
        m_status = new StatusWindow(this);
        connect(m_status, &StatusWindow::CancelClicked, this, &ClientConnection::OnStatusCancel);
    }
    const SessionTarget target = session->Target();
    m_status->SetServer(target.host, target.port);
    m_status->SetEncoding(m_info.encodingLabel);
    // On a live session it shows the link's figures and its button only
    // closes it; "取消" is for a connect still in progress.
    m_status->SetConnecting(!session->IsRunning());
    m_status->show();
}

void ClientConnection::CloseStatusWindow()
{
    if (m_status)
        m_status->hide();
}

void ClientConnection::OnStatusCancel()
{
    // "取消" while connecting: the session's connect or read is cut.
    m_closedByUser = true;
    session->Close();
}

void ClientConnection::CreateFrameWindow()
{
    if (m_frame)
        return;
    m_frame = new FrameWindow(this);
    new TextChat(this);   // lives with the frame
    m_frame->setWindowTitle(QStringLiteral("Syncview"));
    m_frame->resize(320, 200);
}

void ClientConnection::SizeWindow()
{
    if (m_frame)
        m_frame->SizeWindow();
}

void ClientConnection::SetDormant(bool dormant)
{
    if (dormant == m_dormant)
        return;
    m_dormant = dormant;
    session->PostDormant(dormant ? 1 : 0);
}

void ClientConnection::NoteInput()
{
    m_idle->Input();
}

void ClientConnection::OnBell()
{
    QApplication::beep();
    if (m_opts.m_DeiconifyOnBell && m_frame && m_frame->isMinimized()) {
        SetDormant(false);
        m_frame->showNormal();
    }
}

// ---------------------------------------------------------------------------
// Start

void ClientConnection::PrepareStart()
{
    RfbSession::StartSettings start;
    start.options = m_opts;
    start.target = session->Target();
    if (start.target.port == -1) {
        // Without a known target ask for one; a cancel ends the connection quietly.
        bool found = false;
        if (m_opts.m_configSpecified) {
            ConnectionFileData data;
            if (start.options.LoadConnectionFile(m_opts.m_configFilename, false, data) == VNCOptions::LoadDone
                && !data.host.isEmpty()) {
                start.target = SessionTarget{data.host, data.port, data.proxyHost, data.proxyPort, data.useProxy};
                if (data.hasPassword)
                    start.storedPassword = data.encPassword;
                found = true;
            }
        }
        if (!found) {
            // The session dialog asks; its recent targets are offered first.
            SessionDialog dlg(start.options);
            if (dlg.exec() != QDialog::Accepted)
                throw QuietException("User Cancelled");
            start.target = SessionTarget{dlg.m_host, dlg.m_port, dlg.m_proxyhost, dlg.m_proxyport, dlg.m_fUseProxy};
            m_saveAsDefault = dlg.m_saveAsDefault;
        }
    } else {
        start.options.ApplyQuickOption();
    }
    m_opts = start.options;
    // The window shows and saves the target actually used: the one asked
    // for, read from a file, or the peer of an accepted socket.
    const SessionTarget& t = start.target;
    m_opts.m_host_options = t.host;
    m_opts.m_port = t.port;
    m_opts.m_fUseProxy = t.useProxy;
    if (t.useProxy) {
        m_opts.m_proxyhost = t.proxyHost;
        m_opts.m_proxyport = t.proxyPort;
    }
    start.fromListener = m_fromListener;
    start.user = start.options.m_cmdlUser;
    start.clearPassword = start.options.m_clearPassword.toLatin1();
    session->Prepare(start);
    m_info.host = t.host;
    m_info.port = t.port;

    CreateFrameWindow();
    if (!m_opts.m_NoStatus)
        ShowStatusWindow();
}

void ClientConnection::CompleteStart()
{
    // The handshake's results are there now (its queued signals may come
    // later). Applied, not only kept: a change already read (an idle time-out
    // sent with the handshake) would otherwise look old to InfoChanged.
    OnInfo(session->Info());
    m_title = m_info.title;
    if (m_frame) {
        m_frame->setWindowTitle(m_title);
        m_frame->show();
        SizeWindow();
    }
    CloseStatusWindow();
    if (m_saveAsDefault) {
        const SessionTarget t = session->Target();
        ConnectionFileData conn{t.host, t.port, t.proxyHost, t.proxyPort, t.useProxy};
        m_info.options.SaveConnectionAsDefault(conn);
    }
}

void ClientConnection::StartSession()
{
    PrepareStart();

    // The connect and handshake run on the session's thread; prompts it asks
    // for are shown here meanwhile.
    QEventLoop wait;
    connect(session.get(), &RfbSession::HandshakeDone, &wait, &QEventLoop::quit, Qt::QueuedConnection);
    session->Start();
    // A session that fails right after its handshake is closed, and this
    // connection deleted, by events that this wait runs.
    const QPointer<ClientConnection> alive(this);
    if (!session->Established())
        wait.exec();
    if (!alive || m_finished)
        return;
    std::exception_ptr failure = session->WaitEstablished();
    if (failure) {
        CloseStatusWindow();
        session->Finish(kCloseWaitMs);
        std::rethrow_exception(failure);
    }
    CompleteStart();
}

void ClientConnection::StartInBackground()
{
    PrepareStart();
    // No waiting here: a peer that stalls in its handshake must not hold up
    // the GUI thread or the start of any other connection.
    connect(session.get(), &RfbSession::HandshakeDone, this, &ClientConnection::OnBackgroundHandshakeDone,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    session->Start();
}

void ClientConnection::OnBackgroundHandshakeDone()
{
    if (m_finished)
        return;
    // The handshake has ended, so this does not block.
    if (std::exception_ptr failure = session->WaitEstablished()) {
        CloseStatusWindow();
        emit StartFailed(failure);
        FinalClose();
        return;
    }
    CompleteStart();
}

// ---------------------------------------------------------------------------
// Close

void ClientConnection::CloseSession(CloseReason reason)
{
    if (m_confirmUp || m_closing)
        return;
    if (reason == CloseReason::ByUser && session->IsRunning() && m_opts.m_Exitcheck) {
        m_confirmUp = true;
        int answer = platform::showMessage(m_frame, QStringLiteral("Closing Syncview"),
                                           QStringLiteral("Are you sure you want to exit?"),
                                           platform::MsgIcon::Question, platform::MsgButtons::YesNo);
        m_confirmUp = false;
        if (answer != platform::mrYes)
            return;
    }
    if (!SideWindowsLetClose())
        return;
    if (reason == CloseReason::ByUser)
        m_closedByUser = true;
    FinalClose();
}

bool ClientConnection::SideWindowsLetClose()
{
    // With the link down there is nothing left to lose: they go with it.
    if (!session->IsRunning())
        return true;
    auto refuse = [this](QWidget* w, const char* text) {
        if (w) {
            w->showNormal();
            w->raise();
            w->activateWindow();
        }
        platform::showMessage(w ? w : m_frame.data(), QStringLiteral("Warning"), QString::fromUtf8(text),
                              platform::MsgIcon::Warning);
        return false;
    };
    if (FileTransferWindow* ft = OpenFileTransferWindow(session.get()))
        return refuse(ft, "Please close the File Transfer Window first");
    if (m_frame) {
        if (TextChat* chat = m_frame->findChild<TextChat*>(); chat && chat->IsShown())
            return refuse(chat->Window(), "Please close the Text Chat Window first");
        if (QWidget* options = m_frame->OptionsWindow(); options && options->isVisible())
            return refuse(nullptr, "Please close the Connection Options Window first");
    }
    return true;
}

void ClientConnection::OnClosed(bool)
{
    FinalClose();
}

void ClientConnection::FinalClose()
{
    if (m_finished)
        return;
    m_closing = true;
    m_finished = true;
    // The transfer window is the session's: cancelled with it.
    if (FileTransferWindow* ft = OpenFileTransferWindow(session.get()))
        ft->reject();
    if (m_frame)
        m_frame->hide();
    if (m_status)
        m_status->hide();
    session->Close();
    if (m_frame)
        m_frame->deleteLater();
    emit Finished();
}
