#pragma once
// The window side of one connection: its frame and status windows, the
// user's close, and its place in the application's list. The protocol runs
// in the session (its own network thread); this object talks to it only
// through the session's signals and posted commands.
//
// Requests between the windows and the session:
//   ask for the next update             -> RfbSession::PostUpdateRequest
//   close the connection                -> CloseSession with its reason
//   rebuild the toolbar                 -> signal RebuildToolbar

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include "syncview/options/VNCOptions.h"
#include "syncview/session/RfbSession.h"

#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QString>

#include <exception>
#include <memory>

class FrameWindow;
class IdleTimer;
class StatusWindow;
class SyncviewApp;

// Who asks for a close: the user (menu, window, idle time-out), who may be
// asked to confirm, or the program itself.
enum class CloseReason { ByUser, ByProgram };

class ClientConnection : public QObject {
    Q_OBJECT
public:
    // Outgoing connection; host and port come from the options copy.
    ClientConnection(SyncviewApp* app, const VNCOptions& opts);
    // Connection on a socket accepted by the listener.
    ClientConnection(SyncviewApp* app, const VNCOptions& opts, int acceptedSocket);
    ~ClientConnection() override;

    // Resolves the target (asking when none is known), starts the session
    // and waits, with the GUI responsive, until its handshake has ended;
    // throws the handshake's failure.
    void StartSession();
    // Resolves the target and starts the session without waiting: the frame
    // is shown when the handshake succeeds; a failed handshake is handed to
    // StartFailed and the connection then closes (Finished). Throws only
    // when no target could be resolved.
    void StartInBackground();
    // A close from the user asks first when the exit check is on; any
    // close ends the session.
    void CloseSession(CloseReason reason);
    void CloseStatusWindow();
    void ShowStatusWindow();
    // The window was minimised (true) or restored.
    void SetDormant(bool dormant);
    // Key or mouse input in the view (restarts the idle count, wakes).
    void NoteInput();

    // Longest a close waits for the network thread.
    static constexpr int kCloseWaitMs = 1500;

    std::shared_ptr<RfbSession> session;

    // The window's copy of the options (scaling, full screen, toolbar...);
    // changes reach the session as commands.
    VNCOptions& Options() { return m_opts; }
    const VNCOptions& Options() const { return m_opts; }
    // The window's copy of the session's info, as last delivered.
    const SessionInfo& Info() const { return m_info; }
    // The server's input state as shown, before the server confirms it.
    void NoteRemoteInput(bool enabled) { m_info.remoteInputEnabled = enabled; }
    const QString& Title() const { return m_title; }
    SyncviewApp* App() const { return m_app; }
    FrameWindow* Frame() const;
    StatusWindow* Status() const;
    IdleTimer* Idle() const { return m_idle; }
    // Started from the listener (its end does not end the program).
    bool FromListener() const { return m_fromListener; }
    void SetFromListener(bool fromListener) { m_fromListener = fromListener; }
    // Runs on a socket the listener accepted.
    bool AcceptedSocket() const { return m_acceptedSocket; }
    bool Dormant() const { return m_dormant; }
    // The user ended this connection (close, or cancel while connecting).
    bool ClosedByUser() const { return m_closedByUser; }

signals:
    void Invalidate(const QRegion& region);
    void RebuildToolbar();
    void Finished();                 // the connection is closed for good
    // The handshake started by StartInBackground failed (before Finished).
    void StartFailed(std::exception_ptr failure);
    void TitleChanged(const QString& title);
    void FramebufferResized(int width, int height);

public slots:
    void OnStatusCancel();

private:
    void Init();
    void Wire();
    void PrepareStart();
    void CompleteStart();
    void OnBackgroundHandshakeDone();
    void CreateFrameWindow();
    void SizeWindow();
    void OnBell();
    void OnClosed(bool failed);
    void OnInfo(const SessionInfo& info);
    // Refuses the close (with the message) while the link is up and the
    // file transfer, chat or options window is open.
    bool SideWindowsLetClose();
    void FinalClose();

    VNCOptions m_opts;
    SessionInfo m_info;
    SyncviewApp* m_app;
    bool m_fromListener = false;
    bool m_acceptedSocket = false;
    // The session dialog asked to save target and options after connecting.
    bool m_saveAsDefault = false;
    QString m_title;
    bool m_dormant = false;
    bool m_closedByUser = false;
    QPointer<FrameWindow> m_frame;
    QPointer<StatusWindow> m_status;
    IdleTimer* m_idle = nullptr;

    bool m_closing = false;
    bool m_confirmUp = false;
    bool m_finished = false;
};
