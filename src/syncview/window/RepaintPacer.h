#pragma once
// Gathers the view's damage and hands it to Qt at most once per display
// frame. A server (or a replay) can deliver far more updates per second
// than a screen shows; each repaint costs a paint and a flush of the window,
// so updates that come closer together than a frame are merged into one.
// The first change after a quiet spell is painted at once.

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include <QElapsedTimer>
#include <QObject>
#include <QRegion>
#include <QTimer>

class QWidget;

class RepaintPacer : public QObject {
    Q_OBJECT
public:
    // Repaints are spaced at least this far apart (about 60 per second).
    static constexpr int kFrameMs = 16;
    explicit RepaintPacer(QWidget* view, int frameMs = kFrameMs);
    // Damage in the view's coordinates.
    void Add(const QRegion& region);
    // Damage waiting for the next frame (empty when none).
    const QRegion& Pending() const { return pending; }

private:
    void Flush();
    QWidget* view;
    const int frameMs;
    QRegion pending;
    QTimer timer;
    QElapsedTimer sinceFlush;
};

// Damage of the framebuffer in the view's coordinates at a scale of
// num/den; widened by a pixel each way so smoothing at the edges follows.
QRegion ScaledDamage(const QRegion& framebufferRegion, int num, int den);
