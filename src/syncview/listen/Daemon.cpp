/*
 * Runs listen mode: a TCP server on every IPv4 interface, plus a command menu shown on a tray icon
 * or, when there is no tray, on a small window. An accepted descriptor goes from
 * Listener::incomingConnection to Accepted, which makes it blocking and checks the process-wide
 * accepting flag. Unless auto-accept is on it asks the user, then hands the descriptor over or
 * closes it. RunCommand serves every menu entry, and a 15-second timer restores a vanished tray
 * icon and redraws the on/off icon.
 */
#include "syncview/listen/Daemon.h"
#include "syncview/window/SyncviewApp.h"
#include "syncview/log/VNCLog.h"
#include "syncview/session/Exception.h"
#include "syncview/window/OptionsDialog.h"

#include "platform/Prompter.h"

#include <QApplication>
#include <QHostAddress>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

namespace {

// Hands each accepted descriptor over untouched (no Qt socket wraps it).
class Listener : public QTcpServer {
public:
    // Must be set before listen() is called; the callee takes ownership of the descriptor.
    std::function<void(int)> onAccept;
protected:
    // Overriding this keeps QTcpServer from wrapping the descriptor in a QTcpSocket or queuing it
    // as a pending connection.
    void incomingConnection(qintptr fd) override { onAccept(int(fd)); }
};

// Draws a 32x32 screen, blue while listening, and grey with a red diagonal when not.
QIcon ListenIcon(bool on)
{
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(on ? QColor(40, 120, 220) : QColor(150, 150, 150));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(2, 4, 28, 20, 3, 3);
    p.setBrush(Qt::white);
    p.drawRect(6, 8, 20, 12);
    p.setBrush(on ? QColor(40, 120, 220) : QColor(150, 150, 150));
    p.drawRect(12, 24, 8, 4);
    if (!on) {
        p.setPen(QPen(QColor(200, 0, 0), 3));
        p.drawLine(4, 28, 28, 4);
    }
    return QIcon(pm);
}

// Gives "a.b.c.d:port". Since the server listens on IPv4 only, a failing getpeername or any other
// address family gives "unknown address".
QString PeerText(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return QStringLiteral("unknown address");
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return QStringLiteral("%1:%2").arg(QString::fromLatin1(buf)).arg(ntohs(a.sin_port));
}

} // namespace

Daemon::Daemon(SyncviewApp* app, int port, bool forceWindow) : m_app(app), m_port(port)
{
    auto* server = new Listener;
    server->setParent(this);
    server->setMaxPendingConnections(5);
    server->onAccept = [this](int fd) { Accepted(fd); };
    // A failed bind throws before any menu, tray or window exists; the already parented server
    // goes away with the half-built object.
    if (!server->listen(QHostAddress::AnyIPv4, quint16(port))) {
        vnclog.Print(0, "Daemon: %s\n", server->errorString().toLocal8Bit().constData());
        throw WarningException("Error binding Daemon socket");
    }
    m_server = server;
    // Port 0 asks the system for a free one: show the port really bound.
    m_port = server->serverPort();

    // The menu has no Qt parent and is owned by m_menu; the tray and the window only borrow it.
    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(QStringLiteral("Syncview Daemon menu"));
    auto add = [this](int id, const QString& text) {
        QAction* a = m_menu->addAction(text);
        // Each action is named after its command id, so "50006" finds New connection.
        a->setObjectName(QString::number(id));
        connect(a, &QAction::triggered, this, [this, id] { RunCommand(id); });
        return a;
    };
    QAction* first = add(NewConnection, QStringLiteral("New connection"));
    m_menu->setDefaultAction(first);
    add(DefaultOptions, QStringLiteral("Default connection options..."));
    m_menu->addSeparator();
    add(ToggleListen, QStringLiteral("Toggle Listen Mode (On/Off)"));
    add(CloseTray, QStringLiteral("Close TrayIcon"));

    // With forceWindow the window is used even where a tray exists.
    if (!forceWindow && QSystemTrayIcon::isSystemTrayAvailable()) {
        vnclog.Print(2, "Adding tray icon\n");
        m_tray = new QSystemTrayIcon(this);
        m_tray->setContextMenu(m_menu.get());
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::DoubleClick)
                RunCommand(NewConnection);
        });
        m_tray->show();
    } else {
        // No tray on this desktop: a small window carries the same menu.
        auto* w = new QWidget;
        // Closing only hides the window. It has no parent, so the destructor deletes it through
        // m_window.
        w->setAttribute(Qt::WA_DeleteOnClose, false);
        w->setObjectName(QStringLiteral("Syncview Daemon"));
        auto* lay = new QVBoxLayout(w);
        auto* label = new QLabel;
        label->setObjectName(QStringLiteral("lblListening"));
        lay->addWidget(label);
        auto* where = new QLabel(QStringLiteral("Listening on all interfaces (0.0.0.0), port %1").arg(m_port));
        where->setObjectName(QStringLiteral("lblInterface"));
        lay->addWidget(where);
        auto* button = new QPushButton(QStringLiteral("Menu"));
        button->setObjectName(QStringLiteral("btnDaemonMenu"));
        button->setMenu(m_menu.get());
        lay->addWidget(button);
        // A right-click anywhere on the window pops up the same menu at the click point.
        w->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(w, &QWidget::customContextMenuRequested, this,
                [this, w](const QPoint& p) { m_menu->popup(w->mapToGlobal(p)); });
        m_window = w;
        w->show();
    }
    RefreshIcon();
    // The tray icon can vanish (the panel restarted): put it back.
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, [this] {
        vnclog.Print(6, "Checking tray icon\n");
        if (m_tray && !m_tray->isVisible()) {
            vnclog.Print(2, "Tray icon not there - reinstalling\n");
            m_tray->show();
        }
        // Each tick also picks up a change of the shared accepting flag made elsewhere in the
        // process.
        RefreshIcon();
    });
    m_timer->start(15000);
}

Daemon::~Daemon()
{
    // Stopping the timer first keeps its callback from touching the tray or the window during
    // teardown.
    m_timer->stop();
    if (m_tray) {
        vnclog.Print(2, "Deleting tray icon\n");
        m_tray->hide();
    }
    // QPointer yields null if the window is already gone, and deleting null does nothing.
    delete m_window.data();
    m_server->close();
}

QString Daemon::ToolTip() const
{
    return QStringLiteral("Lumaview Viewer listening - Port:%1").arg(m_port);
}

void Daemon::RefreshIcon()
{
    // Both targets are updated when present; the constructor sets exactly one of them.
    const QIcon icon = ListenIcon(accepting);
    if (m_tray) {
        m_tray->setIcon(icon);
        m_tray->setToolTip(ToolTip());
    }
    if (m_window) {
        m_window->setWindowTitle(QStringLiteral("Syncview Daemon"));
        m_window->setWindowIcon(icon);
        // The label is found by the object name given in the constructor; the suffix shows while
        // listening is paused.
        if (auto* l = m_window->findChild<QLabel*>(QStringLiteral("lblListening")))
            l->setText(ToolTip() + (accepting ? QString() : QStringLiteral(" (not accepting)")));
    }
}

void Daemon::RunCommand(int id)
{
    switch (id) {
    case NewConnection:
        if (m_app)
            m_app->OpenInteractive(true);
        break;
    case DefaultOptions:
        // The application's record: connections started later use it.
        if (m_app)
            OptionsDialog::Show(nullptr, m_app->Options(), false);
        break;
    case ToggleListen:
        // accepting is static, so the toggle affects every Daemon in the process. While it is off,
        // new connections are closed in Accepted without a prompt.
        accepting = !accepting;
        RefreshIcon();
        break;
    case CloseTray:
        // Only emits; in main the signal ends the application's event loop.
        emit CloseRequested();
        break;
    default:
        break;
    }
}

void Daemon::Accepted(int fd)
{
    // The session reads and writes blocking on its own thread.
    const int flags = fcntl(fd, F_GETFL);
    // A failing F_GETFL leaves the flags as they are.
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const QString peer = PeerText(fd);
    // The TCP connection is already established; while paused it is only logged and closed.
    if (!accepting) {
        vnclog.Print(1, "Listen mode off: closing connection from %s\n", peer.toLocal8Bit().constData());
        ::close(fd);
        return;
    }
    // Without an application, auto-accept counts as off and the prompt is shown.
    const bool autoAccept = m_app && m_app->Options().m_fAutoAcceptIncoming;
    if (!autoAccept
        && platform::showMessage(nullptr, QStringLiteral("Accept Incoming Connection"),
                                 QStringLiteral("A VNC server at %1 wants to show you its screen.\n"
                                                "Accept the connection?").arg(peer),
                                 platform::MsgIcon::Question, platform::MsgButtons::YesNo) != platform::mrYes) {
        vnclog.Print(1, "Incoming connection from %s refused\n", peer.toLocal8Bit().constData());
        ::close(fd);
        return;
    }
    vnclog.Print(1, "Accepted connection from %s\n", peer.toLocal8Bit().constData());
    // The test hook takes precedence over the application. With neither, the socket is closed so
    // the descriptor is not leaked.
    if (m_handOver)
        m_handOver(fd);
    else if (m_app)
        m_app->OpenIncoming(true, fd);
    else
        ::close(fd);
}
