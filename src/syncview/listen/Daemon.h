#pragma once
// Listen mode: a listening socket on all interfaces (reverse connections
// come from other machines), each accepted connection run as a session of
// its own. The menu sits on a tray icon when the desktop has a tray, and
// otherwise on a small "Syncview Daemon" window.

#include <QObject>
#include <QPointer>
#include <QString>

#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTcpServer;
class QTimer;
class SyncviewApp;

class Daemon : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultPort = 5500;
    enum Command { NewConnection = 50006, DefaultOptions = 1012, ToggleListen = 50024, CloseTray = 50023 };

    // Listens at once; throws WarningException when it cannot.
    // forceWindow: the listener window even when a tray exists.
    Daemon(SyncviewApp* app, int port, bool forceWindow = false);
    ~Daemon() override;

    int Port() const { return m_port; }
    QString ToolTip() const;
    QMenu* Menu() const { return m_menu.get(); }
    QSystemTrayIcon* Tray() const { return m_tray; }
    // The listener window (nullptr while the tray icon is used).
    QWidget* Window() const { return m_window; }
    void RunCommand(int id);

    // Process-wide: while false, connections are accepted and closed at once.
    static inline bool accepting = true;

    // Test seam: called with each accepted socket instead of the application.
    std::function<void(int fd)> m_handOver;

signals:
    // "Close TrayIcon": the viewer should end.
    void CloseRequested();

private:
    void Accepted(int fd);
    void RefreshIcon();

    SyncviewApp* m_app;
    int m_port;
    QTcpServer* m_server = nullptr;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon* m_tray = nullptr;
    QPointer<QWidget> m_window;
    QTimer* m_timer = nullptr;
};
