/*
 * Merges damage into one pending region and passes it to view->update at most once per frameMs,
 * with a single-shot precise timer covering the rest of the frame.
 */
#include "syncview/window/RepaintPacer.h"

#include <QWidget>

RepaintPacer::RepaintPacer(QWidget* view_, int frameMs_) : QObject(view_), view(view_), frameMs(frameMs_)
{
    setObjectName(QStringLiteral("repaintPacer"));
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &RepaintPacer::Flush);
}

void RepaintPacer::Add(const QRegion& region)
{
    if (region.isEmpty())
        return;
    pending += region;
    if (timer.isActive())
        return;
    // No flush yet counts as a full frame; with frameMs 16 and 5 ms since the last flush, the
    // timer waits 11 ms.
    const qint64 since = sinceFlush.isValid() ? sinceFlush.elapsed() : frameMs;
    if (since >= frameMs)
        Flush();
    else
        timer.start(int(frameMs - since));
}

void RepaintPacer::Flush()
{
    if (pending.isEmpty())
        return;
    // Qt merges this with any update already waiting and paints it on the
    // next pass of the event loop.
    view->update(pending);
    pending = QRegion();
    sinceFlush.start();
}

QRegion ScaledDamage(const QRegion& r, int num, int den)
{
    if (num == den || num <= 0 || den <= 0)
        return r;
    QRegion scaled;
    for (const QRect& rc : r)
        scaled += QRect(int(int64_t(rc.x()) * num / den) - 1, int(int64_t(rc.y()) * num / den) - 1,
                        int(int64_t(rc.width()) * num / den) + 3, int(int64_t(rc.height()) * num / den) + 3);
    return scaled;
}
