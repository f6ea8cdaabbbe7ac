/*
 * Counts the server's idle interval from the last key or mouse input and acts when it runs out. An
 * interval of a minute or more closes the session; a shorter one starts a five-second grace timer
 * whose end posts the sleep request. Input restarts the count and wakes a sleeping session, and
 * SetInterval arms or stops the count.
 */
#include "syncview/window/IdleTimer.h"
#include "syncview/window/ClientConnection.h"
#include "syncview/log/VNCLog.h"

#include <algorithm>

IdleTimer::IdleTimer(ClientConnection* c) : QObject(c), cc(c)
{
    // Children, so the window side can find them by name.
    m_idle.setParent(this);
    m_grace.setParent(this);
    m_idle.setObjectName(QStringLiteral("tmIdle"));
    m_idle.setSingleShot(true);
    m_grace.setObjectName(QStringLiteral("tmIdleGrace"));
    m_grace.setSingleShot(true);
    m_grace.setInterval(kGraceMs);
    connect(&m_idle, &QTimer::timeout, this, &IdleTimer::Expired);
    connect(&m_grace, &QTimer::timeout, this, &IdleTimer::Sleep);
}

void IdleTimer::SetInterval(int seconds)
{
    seconds = std::clamp(seconds, 0, kMaxSeconds);
    // The same interval sent again does not restart a running count, so repeated server messages
    // never postpone expiry.
    if (seconds == m_seconds && (seconds < 1 || m_idle.isActive() || m_grace.isActive() || m_dormant))
        return;
    m_seconds = seconds;
    m_grace.stop();
    if (seconds < 1) {
        m_idle.stop();
        return;
    }
    m_idle.start(seconds * 1000);
}

void IdleTimer::Input()
{
    if (m_seconds >= 1) {
        m_grace.stop();
        m_idle.start(m_seconds * 1000);
    }
    if (m_dormant) {
        m_dormant = false;
        // A minimised window stays asleep until it is restored.
        if (!cc->Dormant())
            cc->session->PostDormant(0);
    }
}

void IdleTimer::Expired()
{
    // For example, 60 seconds gives 60000 and closes the session, while 59 gives 59000 and starts
    // the grace timer.
    if (int64_t(m_seconds) * 1000 >= kCloseFromMs) {
        vnclog.Print(1, "Idle for %d seconds: closing the connection\n", m_seconds);
        cc->CloseSession(CloseReason::ByUser);
        return;
    }
    m_grace.start();
}

void IdleTimer::Sleep()
{
    if (m_dormant || cc->Dormant())
        return;
    m_dormant = true;
    cc->session->PostDormant(2);
}
