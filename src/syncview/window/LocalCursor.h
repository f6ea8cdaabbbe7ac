#pragma once
// The pointer cursor over the view. With cursor shapes on, the server's
// shape is the view's own cursor, so the one cursor the user sees follows
// the local mouse at once; without a shape the "localcursor" choice
// applies (none, a dot, the normal arrow).

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include "syncview/options/VNCOptions.h"

#include <QCursor>
#include <QImage>
#include <QObject>
#include <QPoint>

class ClientConnection;
class QWidget;

// The cursor for these options, server shape (null when none came) and
// view scale.
QCursor ViewCursor(const VNCOptions& o, const QImage& shape, const QPoint& hotSpot, int scaleNum, int scaleDen);

class LocalCursor : public QObject {
    Q_OBJECT
public:
    LocalCursor(ClientConnection* cc, QWidget* view);
    // Options or scale changed: the view's cursor follows at once.
    void Refresh();
    bool HasShape() const { return !shape.isNull(); }

private:
    ClientConnection* cc;
    QWidget* view;
    QImage shape;
    QPoint hot;
};
