/*
 * Paints every toolbar picture at run time onto transparent pixmaps, so no image files are needed.
 * ToolbarIcon draws one 24 x 24 glyph per enum value with a shared dark-blue 2-pixel pen, and uses
 * Key for the keyboard-key glyphs. CrossedIcon lays a red cross over an existing icon.
 * ActivityLight paints a 22 x 20 status dot.
 */
#include "syncview/window/ToolbarIcons.h"

#include <QPainter>
#include <QPainterPath>

namespace {

// Draws one key cap as a light rounded rectangle with a bold label whose pixel size is 60% of the
// key height, e.g. a 9-pixel key gets int(5.4) = 5-pixel text.
void Key(QPainter& p, const QRectF& r, const QString& label)
{
    p.setPen(QPen(QColor(60, 60, 60), 1));
    p.setBrush(QColor(245, 245, 240));
    p.drawRoundedRect(r, 2, 2);
    QFont f = p.font();
    f.setPixelSize(int(r.height() * 0.6));
    f.setBold(true);
    p.setFont(f);
    p.drawText(r, Qt::AlignCenter, label);
}

} // namespace

QIcon ToolbarIcon(ToolbarGlyph g)
{
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(40, 70, 120), 2);
    p.setPen(pen);
    switch (g) {
    case ToolbarGlyph::Menu:
        for (int y : {6, 12, 18})
            p.drawLine(4, y, 20, y);
        break;
    case ToolbarGlyph::CtrlAltDel:
        Key(p, QRectF(1, 2, 10, 9), QStringLiteral("C"));
        Key(p, QRectF(13, 2, 10, 9), QStringLiteral("A"));
        Key(p, QRectF(5, 13, 14, 9), QStringLiteral("Del"));
        break;
    case ToolbarGlyph::FullScreen:
        p.drawRect(3, 5, 18, 14);
        p.drawLine(6, 8, 10, 8);
        p.drawLine(6, 8, 6, 11);
        p.drawLine(18, 16, 14, 16);
        p.drawLine(18, 16, 18, 13);
        break;
    case ToolbarGlyph::Options:
        p.drawEllipse(QPointF(12, 12), 6, 6);
        // Eight spokes 45 degrees apart, each running from radius 7 to 10 just outside the
        // radius-6 circle, drawn in a rotated frame that save/restore undoes before the next
        // spoke.
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.translate(12, 12);
            p.rotate(i * 45);
            p.drawLine(0, 7, 0, 10);
            p.restore();
        }
        break;
    case ToolbarGlyph::Refresh:
        // Arc angles are in sixteenths of a degree, so the arc starts at 30 degrees and runs 300,
        // leaving a 60-degree gap at the upper right where the two arrowhead lines are drawn.
        p.drawArc(QRectF(4, 4, 16, 16), 30 * 16, 300 * 16);
        p.drawLine(19, 6, 19, 11);
        p.drawLine(19, 11, 14, 11);
        break;
    case ToolbarGlyph::CtrlEsc:
        Key(p, QRectF(1, 6, 11, 12), QStringLiteral("C"));
        Key(p, QRectF(13, 6, 10, 12), QStringLiteral("E"));
        break;
    case ToolbarGlyph::CustomKey: Key(p, QRectF(3, 4, 18, 16), QStringLiteral("K")); break;
    case ToolbarGlyph::Status:
        p.drawRect(4, 3, 16, 18);
        for (int y : {8, 12, 16})
            p.drawLine(7, y, 17, y);
        break;
    case ToolbarGlyph::Close:
        // Only Close uses a thicker red pen; the painter is local, so the change ends with this
        // icon.
        p.setPen(QPen(QColor(170, 30, 30), 3));
        p.drawLine(6, 6, 18, 18);
        p.drawLine(18, 6, 6, 18);
        break;
    case ToolbarGlyph::HideToolbar:
        p.drawRect(3, 4, 18, 5);
        p.drawLine(8, 13, 12, 18);
        p.drawLine(12, 18, 16, 13);
        break;
    case ToolbarGlyph::FileTransfer:
        p.drawRect(3, 6, 8, 11);
        p.drawRect(13, 6, 8, 11);
        p.drawLine(9, 12, 15, 12);
        break;
    case ToolbarGlyph::Chat: {
        QPainterPath path;
        path.addRoundedRect(QRectF(3, 4, 18, 12), 3, 3);
        p.drawPath(path);
        p.drawLine(8, 16, 6, 21);
        break;
    }
    case ToolbarGlyph::RemoteInput:
        // A mouse.
        p.drawRoundedRect(QRectF(7, 6, 10, 15), 5, 5);
        p.drawLine(12, 6, 12, 11);
        p.drawLine(12, 6, 12, 2);
        break;
    case ToolbarGlyph::SingleWindow:
        p.drawRect(2, 3, 20, 18);
        p.fillRect(QRectF(7, 8, 10, 8), QColor(40, 70, 120));
        break;
    case ToolbarGlyph::FullDesktop:
        p.drawRect(2, 3, 20, 14);
        // The filled screen sits above a stem from y 17 to 21 and a base line at y 21.
        p.fillRect(QRectF(4, 5, 16, 10), QColor(40, 70, 120));
        p.drawLine(8, 21, 16, 21);
        p.drawLine(12, 17, 12, 21);
        break;
    }
    return QIcon(pm);
}

QIcon CrossedIcon(const QIcon& icon)
{
    // A null icon gets a blank transparent 24 x 24 pixmap, so the result is the red cross alone.
    QPixmap pm = icon.isNull() ? QPixmap(24, 24) : icon.pixmap(24, 24);
    if (icon.isNull())
        pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(220, 20, 20), 2.5));
    // The cross covers only the lower right quarter, from 13 to 22, so most of the underlying
    // picture stays visible.
    p.drawLine(QPointF(13, 13), QPointF(22, 22));
    p.drawLine(QPointF(22, 13), QPointF(13, 22));
    return QIcon(pm);
}

QPixmap ActivityLight(bool busy)
{
    QPixmap pm(22, 20);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::darkGray);
    p.setBrush(busy ? QColor(250, 180, 20) : QColor(40, 190, 60));
    p.drawEllipse(QPointF(11, 10), 7, 7);
    return pm;
}
