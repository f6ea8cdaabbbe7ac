#include "syncview/window/SyncviewApp.h"
#include "syncview/window/ClientConnection.h"
#include "syncview/log/VNCLog.h"

#include "platform/Prompter.h"

#include <QTimer>

#include <algorithm>

SyncviewApp::SyncviewApp(const VNCOptions& options) : m_options(options)
{
    m_listening = options.m_listening;
}

SyncviewApp::~SyncviewApp()
{
    std::vector<ClientConnection*> left;
    {
        QMutexLocker g(&m_clientsLock);
        left.swap(m_clients);
    }
    for (ClientConnection* cc : left)
        delete cc;
    vnclog.Print(1, "VNC viewer closing down\n");
}

void SyncviewApp::RequestQuit(int code)
{
    m_exitCode = code;
    m_quitRequested = true;
    // A message about why the session ended stays until it is read.
    if (InfoDialogsShowing() > 0) {
        QTimer::singleShot(100, this, [this, code] { RequestQuit(code); });
        return;
    }
    emit Quit(code);
}

void SyncviewApp::RegisterConnection(ClientConnection* cc)
{
    QMutexLocker g(&m_clientsLock);
    if (int(m_clients.size()) >= kMaxConnections) {
        g.unlock();
        vnclog.Print(0, "Client list overflow!\n");
        platform::showMessage(nullptr, QStringLiteral("VNC error"), QStringLiteral("Client list overflow!"),
                              platform::MsgIcon::Error);
        RequestQuit(1);
        return;
    }
    m_clients.push_back(cc);
}

void SyncviewApp::DeregisterConnection(ClientConnection* cc)
{
    QMutexLocker g(&m_clientsLock);
    auto it = std::find(m_clients.begin(), m_clients.end(), cc);
    if (it == m_clients.end()) {
        g.unlock();
        vnclog.Print(0, "Client not found for deregistering!\n");
        RequestQuit(1);
        return;
    }
    m_clients.erase(it);
    bool empty = m_clients.empty();
    g.unlock();
    if (empty && !m_listening)
        RequestQuit(m_sessionFailed ? 1 : 0);
}

int SyncviewApp::ConnectionCount()
{
    QMutexLocker g(&m_clientsLock);
    return int(m_clients.size());
}

ClientConnection* SyncviewApp::Connection(int i)
{
    QMutexLocker g(&m_clientsLock);
    return i >= 0 && i < int(m_clients.size()) ? m_clients[size_t(i)] : nullptr;
}

void SyncviewApp::Start(ClientConnection* cc, bool background)
{
    RegisterConnection(cc);
    connect(cc, &ClientConnection::Finished, this, [this, cc] {
        if (cc->session->Failed() && !cc->FromListener() && !cc->ClosedByUser())
            m_sessionFailed = true;
        DeregisterConnection(cc);
        cc->deleteLater();
    }, Qt::QueuedConnection);
    if (background) {
        connect(cc, &ClientConnection::StartFailed, this, [this, cc](std::exception_ptr failure) {
            ReportStartFailure(cc, failure);
        });
    }
    try {
        if (background)
            cc->StartInBackground();
        else
            cc->StartSession();
    } catch (Exception& e) {
        cc->CloseStatusWindow();
        e.Report();
        // A connection that could not be made is a failure, unless the user
        // gave up on it (a cancelled prompt or dialog, the status window's
        // cancel).
        if (!dynamic_cast<QuietException*>(&e) && !cc->ClosedByUser() && !cc->FromListener())
            m_sessionFailed = true;
        cc->disconnect(this);
        DeregisterConnection(cc);
        delete cc;
    }
}

void SyncviewApp::ReportStartFailure(ClientConnection* cc, std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (Exception& e) {
        if (!dynamic_cast<QuietException*>(&e) && !cc->ClosedByUser() && !cc->FromListener())
            m_sessionFailed = true;
        if (cc->AcceptedSocket()) {
            // Anyone can connect to the listener: what a peer did wrong is
            // logged, never put in front of the user.
            vnclog.Print(0, "Reverse connection from %s:%d failed: %s\n",
                         cc->session->Target().host.toLocal8Bit().constData(), cc->session->Target().port, e.what());
        } else {
            e.Report();
        }
    } catch (std::exception& e) {
        if (!cc->FromListener())
            m_sessionFailed = true;
        vnclog.Print(0, "Connection failed: %s\n", e.what());
    }
}

void SyncviewApp::OpenIncoming(bool fromListener, int socket)
{
    auto* cc = new ClientConnection(this, m_options, socket);
    cc->SetFromListener(fromListener);
    // Each accepted peer does its handshake on its own thread; the listener
    // and the other connections carry on meanwhile.
    Start(cc, true);
}

void SyncviewApp::OpenToHost(bool fromListener, const QString& host, int port)
{
    VNCOptions o = m_options;
    o.m_host_options = host;
    o.m_port = port;
    auto* cc = new ClientConnection(this, o);
    cc->SetFromListener(fromListener);
    // Started from the listener's menu: its loop runs already, so no wait.
    Start(cc, fromListener);
}

void SyncviewApp::OpenInteractive(bool fromListener)
{
    VNCOptions o = m_options;
    o.m_port = -1;
    auto* cc = new ClientConnection(this, o);
    cc->SetFromListener(fromListener);
    // Started from the listener's menu: its loop runs already, so no wait.
    Start(cc, fromListener);
}
