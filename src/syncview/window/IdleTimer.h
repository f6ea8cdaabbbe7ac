#pragma once
// The server's idle interval on the window side. The server tells the
// viewer how long a user may leave the session untouched (server state 3);
// every key or mouse input restarts the count. When it runs out, a long
// interval (a minute or more) closes the session as the user would; a short
// one puts the session to sleep after a grace period: one more update is
// asked for, then none until the next input wakes it.

#include <QObject>
#include <QTimer>

class ClientConnection;

class IdleTimer : public QObject {
    Q_OBJECT
public:
    static constexpr int kGraceMs = 5000;
    static constexpr int kCloseFromMs = 60000;
    // Longer intervals are taken as this (a timer's range).
    static constexpr int kMaxSeconds = 2000000;

    explicit IdleTimer(ClientConnection* cc);
    // The server sent a (new) interval in seconds; below 1 stops the timer.
    void SetInterval(int seconds);
    // Key or mouse input in the view.
    void Input();
    // The session sleeps for lack of input.
    bool Dormant() const { return m_dormant; }

private:
    void Expired();
    void Sleep();

    ClientConnection* cc;
    QTimer m_idle;    // the idle interval
    QTimer m_grace;   // from the end of the interval to sleeping
    int m_seconds = 0;
    bool m_dormant = false;
};
