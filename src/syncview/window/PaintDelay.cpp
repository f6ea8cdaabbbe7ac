// The "delay" option, a tool for watching what the server updates: an area
// about to be painted is first filled with the desktop colour and shown
// that way for the delay. The GUI thread is not put to sleep for it; the
// real paint follows from a timer.

#include "syncview/window/ClientConnection.h"
#include "syncview/window/FrameWindow.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>

bool ViewWindow::PaintDelayed(QPainter& p, const QRegion& region)
{
    const int ms = cc->Options().m_delay;
    if (ms <= 0 || !cc->session->IsRunning())
        return false;
    if (delayTimer.objectName().isEmpty()) {
        delayTimer.setParent(this);
        delayTimer.setObjectName(QStringLiteral("tmPaintDelay"));
        delayTimer.setSingleShot(true);
        connect(&delayTimer, &QTimer::timeout, this, [this] {
            delayDue += delayPending;
            delayPending = QRegion();
            update(delayDue);
        });
    }
    if ((region - delayDue).isEmpty()) {
        delayDue -= region;
        return false;
    }
    const QColor desktop = QGuiApplication::palette().color(QPalette::Window);
    for (const QRect& r : region)
        p.fillRect(r, desktop);
    delayPending += region;
    if (!delayTimer.isActive())
        delayTimer.start(ms);
    return true;
}
