#include "syncview/window/FrameWindow.h"
#include "syncview/connection/ClientConnection.h"
#include "syncview/log/VNCLog.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPaintEvent>
#include <QScreen>
#include <QVBoxLayout>

ViewWindow::ViewWindow(ClientConnection* cc_, QWidget* parent) : QWidget(parent), cc(cc_)
{
    setObjectName(QStringLiteral("Syncviewwindow"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
}

void ViewWindow::SetScale(int num, int den)
{
    scaleNum = num > 0 ? num : 100;
    scaleDen = den > 0 ? den : 100;
}

void ViewWindow::paintEvent(QPaintEvent* e)
{
    QPainter p(this);
    Framebuffer& fb = cc->session->m_fb;
    QMutexLocker lock(&fb.bitmapLock);
    if (!fb.valid()) {
        p.fillRect(e->rect(), Qt::black);
        return;
    }
    // Only the invalidated area is converted to the screen's format.
    QRect dest = e->rect();
    QRect src = scaleNum == scaleDen ? dest
        : QRect(dest.x() * scaleDen / scaleNum, dest.y() * scaleDen / scaleNum,
                dest.width() * scaleDen / scaleNum + 2, dest.height() * scaleDen / scaleNum + 2);
    src = src.intersected(QRect(0, 0, fb.width(), fb.height()));
    if (src.isEmpty()) {
        p.fillRect(dest, Qt::black);
        return;
    }
    QImage img = fb.ToImage(src);
    lock.unlock();
    if (scaleNum == scaleDen) {
        p.drawImage(src.topLeft(), img);
    } else {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QRectF target(src.x() * double(scaleNum) / scaleDen, src.y() * double(scaleNum) / scaleDen,
                      src.width() * double(scaleNum) / scaleDen, src.height() * double(scaleNum) / scaleDen);
        p.drawImage(target, img);
    }
}

FrameWindow::FrameWindow(ClientConnection* cc_) : QWidget(nullptr), cc(cc_)
{
    setObjectName(QStringLiteral("VNCMDI_Window"));
    setAttribute(Qt::WA_InputMethodEnabled, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setBackgroundRole(QPalette::Dark);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: black; }"));
    view = new ViewWindow(cc, scroll);
    scroll->setWidget(view);
    scroll->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(scroll);

    connect(cc, &ClientConnection::Invalidate, this, &FrameWindow::InvalidateRegion, Qt::QueuedConnection);
    connect(cc, &ClientConnection::FramebufferResized, this, [this] { SizeWindow(); }, Qt::QueuedConnection);
}

void FrameWindow::InvalidateRegion(const QRegion& r)
{
    const VNCOptions& o = cc->m_opts;
    if (o.m_scaling && o.m_scale_num != o.m_scale_den && o.m_scale_den > 0) {
        QRegion scaled;
        for (const QRect& rc : r)
            scaled += QRect(rc.x() * o.m_scale_num / o.m_scale_den - 1, rc.y() * o.m_scale_num / o.m_scale_den - 1,
                            rc.width() * o.m_scale_num / o.m_scale_den + 3, rc.height() * o.m_scale_num / o.m_scale_den + 3);
        view->update(scaled);
    } else {
        view->update(r);
    }
}

void FrameWindow::SizeWindow()
{
    const VNCOptions& o = cc->m_opts;
    int num = 100, den = 100;
    if (o.m_scaling && o.m_scale_num > 0 && o.m_scale_den > 0) {
        num = o.m_scale_num;
        den = o.m_scale_den;
    }
    int w, h;
    {
        Framebuffer& fb = cc->session->m_fb;
        QMutexLocker lock(&fb.bitmapLock);
        w = fb.width();
        h = fb.height();
    }
    if (w <= 0 || h <= 0)
        return;
    view->SetScale(num, den);
    QSize viewSize(int(int64_t(w) * num / den), int(int64_t(h) * num / den));
    view->resize(viewSize);

    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    vnclog.Print(2, "Screen work area is %d x %d\n", work.width(), work.height());
    if (isFullScreen())
        return;
    QSize frame = viewSize.boundedTo(work.size());
    resize(frame);
    move(work.x() + (work.width() - frame.width()) / 2, work.y() + (work.height() - frame.height()) / 2);
    update();
}

void FrameWindow::SetFullScreen(bool on)
{
    if (on && !isFullScreen())
        showFullScreen();
    else if (!on && isFullScreen())
        showNormal();
}

void FrameWindow::closeEvent(QCloseEvent* e)
{
    // The window goes when the connection has finished its close.
    e->ignore();
    cc->CloseSession(0, CLOSE_BY_USER);
}

void FrameWindow::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::WindowStateChange) {
        // Minimised: no more incremental requests until it is shown again.
        cc->SetDormant(isMinimized());
    }
    QWidget::changeEvent(e);
}
