#pragma once
// The window side of one connection: its frame and status windows, the
// user's close, and its place in the application's list. The protocol runs
// in the session (its own network thread); this object talks to it only
// through the session's signals and posted commands.
//
// Window messages of the viewer map to:
//   WM_APP+3 (request the next update)  -> RfbSession::PostUpdateRequest
//   WM_CLOSE (user)                     -> CloseSession
//   "Lumaview.Viewer.RebuildToolbar"    -> signal RebuildToolbar

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include "syncview/options/VNCOptions.h"
#include "syncview/protocol/RfbSession.h"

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

// WM_CLOSE lParam values.
enum { CLOSE_BY_USER = 0, CLOSE_BY_PROGRAM = 1 };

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
    // A close from the user (lParam CLOSE_BY_USER) asks first when the exit
    // check is on; any close ends the session.
    void CloseSession(int wParam, int lParam);
    void CloseStatusWindow();
    void ShowStatusWindow();
    // The window was minimised (true) or restored.
    void SetDormant(bool dormant);
    // Key or mouse input in the view (restarts the idle count, wakes).
    void NoteInput();

    // Longest a close waits for the network thread.
    static constexpr int kCloseWaitMs = 1500;

    std::shared_ptr<RfbSession> session;
    VNCOptions m_opts;              // the window's copy (scaling, full screen)
    SyncviewApp* m_app;
    bool m_fromListener = false;
    bool m_acceptedSocket = false;   // runs on a socket the listener accepted
    // The session dialog asked to save target and options after connecting.
    bool m_saveAsDefault = false;
    QString m_title;
    QString m_encodingLabel;   // as last reported by the session
    bool m_dormant = false;
    // The user ended this connection (close, or cancel while connecting).
    bool m_closedByUser = false;

    QPointer<FrameWindow> m_frame;
    QPointer<StatusWindow> m_status;
    IdleTimer* m_idle = nullptr;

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
    // Refuses the close (with the message) while the link is up and the
    // file transfer, chat or options window is open.
    bool SideWindowsLetClose();
    void FinalClose();

    bool m_closing = false;
    bool m_confirmUp = false;
    bool m_finished = false;
};
