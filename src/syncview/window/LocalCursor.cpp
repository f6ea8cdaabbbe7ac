/*
 * Chooses the view's cursor. It uses the server-sent shape, scaled with the view, when shape
 * updates are requested and not ignored, and otherwise the blank, arrow or dot cursor the
 * local-cursor option names. LocalCursor stores each shape the session signals and, like any
 * explicit Refresh, sets the result on the view.
 */
#include "syncview/window/LocalCursor.h"
#include "syncview/window/ClientConnection.h"
#include "syncview/window/FrameWindow.h"

#include <QBitmap>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace {
QCursor DotCursor()
{
    QImage img(5, 5, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setPen(Qt::white);
    p.setBrush(Qt::black);
    p.drawEllipse(QRect(0, 0, 4, 4));
    p.end();
    // A 5x5 ring with its hot spot at the centre pixel.
    return QCursor(QPixmap::fromImage(img), 2, 2);
}
} // namespace

QCursor ViewCursor(const VNCOptions& o, const QImage& shape, const QPoint& hotSpot, int scaleNum, int scaleDen)
{
    if (!shape.isNull() && o.m_requestShapeUpdates && !o.m_ignoreShapeUpdates) {
        if (scaleNum <= 0 || scaleDen <= 0 || scaleNum == scaleDen)
            return QCursor(QPixmap::fromImage(shape), hotSpot.x(), hotSpot.y());
        // Sizes scale in 64 bits and stay at least one pixel. For example, a 32x32 shape with hot
        // spot (10,20) at 150/100 becomes 48x48 with hot spot (15,30), clamped inside the image.
        const int w = std::max(1, int(int64_t(shape.width()) * scaleNum / scaleDen));
        const int h = std::max(1, int(int64_t(shape.height()) * scaleNum / scaleDen));
        QImage scaled = shape.scaled(w, h, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        return QCursor(QPixmap::fromImage(scaled), std::min(w - 1, int(int64_t(hotSpot.x()) * scaleNum / scaleDen)),
                       std::min(h - 1, int(int64_t(hotSpot.y()) * scaleNum / scaleDen)));
    }
    switch (o.m_localCursor) {
    case NOCURSOR: return QCursor(Qt::BlankCursor);
    case NORMALCURSOR: return QCursor(Qt::ArrowCursor);
    default: return DotCursor();
    }
}

LocalCursor::LocalCursor(ClientConnection* cc_, QWidget* view_) : QObject(view_), cc(cc_), view(view_)
{
    connect(cc->session.get(), &RfbSession::CursorShape, this, [this](const QImage& s, const QPoint& h) {
        shape = s;
        hot = h;
        Refresh();
    });
    Refresh();
}

void LocalCursor::Refresh()
{
    int num = 100, den = 100;
    // A view that is not a ViewWindow keeps 100/100, which ViewCursor takes as unscaled.
    if (auto* v = qobject_cast<ViewWindow*>(view)) {
        num = v->ScaleNum();
        den = v->ScaleDen();
    }
    view->setCursor(ViewCursor(cc->Options(), shape, hot, num, den));
}
