#pragma once
// The application object: the process-wide options and the list of open
// connections. The process ends when the last connection has gone (unless
// the viewer listens).

#include "syncview/options/VNCOptions.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <exception>
#include <vector>

class ClientConnection;

class SyncviewApp : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 128;

    explicit SyncviewApp(const VNCOptions& options);
    ~SyncviewApp() override;

    VNCOptions m_options;
    // The process-wide options (new connections start from a copy).
    VNCOptions& Options() { return m_options; }

    virtual void OpenIncoming(bool fromListener, int socket);
    virtual void OpenToHost(bool fromListener, const QString& host, int port);
    virtual void OpenInteractive(bool fromListener);

    void RegisterConnection(ClientConnection* cc);
    void DeregisterConnection(ClientConnection* cc);
    int ConnectionCount();
    ClientConnection* Connection(int i);

    bool m_listening = false;
    int m_exitCode = 0;
    bool m_quitRequested = false;
    // A session ended on a protocol error: the process exits with 1.
    bool m_sessionFailed = false;

signals:
    // The process should end with this code.
    void Quit(int code);

protected:
    // background: the handshake runs without the GUI thread waiting for it.
    void Start(ClientConnection* cc, bool background = false);

private:
    void ReportStartFailure(ClientConnection* cc, std::exception_ptr failure);
    void RequestQuit(int code);
    QMutex m_clientsLock;
    std::vector<ClientConnection*> m_clients;
};

class SyncviewApp32 : public SyncviewApp {
    Q_OBJECT
public:
    using SyncviewApp::SyncviewApp;
};
