/*
 * Builds the full-screen caption strip as a row of Pin, a stretching caption label and Minimize,
 * Maximize and Close buttons whose clicks are forwarded as the class's own signals. The
 * constructor leaves it hidden, and SetActive(true) shows it. While active, hideTimer runs Poll
 * every 100 ms to choose a target of 20 (shown) or 0 (hidden). slideTimer runs Slide every 20 ms
 * to step shown toward that target, and each step calls Place to move the strip.
 */
#include "syncview/window/TitleBar.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

CTitleBar::CTitleBar(QWidget* frame) : QWidget(frame)
{
    setObjectName(QStringLiteral("FSTITLEBAR"));
    setFixedSize(700, 20);
    auto* l = new QHBoxLayout(this);
    // The 30-pixel side margins keep the buttons clear of the slanted sides painted in paintEvent,
    // which start 20 pixels in at the bottom edge.
    l->setContentsMargins(30, 0, 30, 0);
    l->setSpacing(2);
    pin = new QToolButton(this);
    pin->setObjectName(QStringLiteral("btnPin"));
    pin->setCheckable(true);
    pin->setChecked(true);
    pin->setText(QStringLiteral("Pin"));
    pin->setAutoRaise(true);
    // Pinning or unpinning brings the strip back to fully shown; after unpinning, Poll decides
    // when it slides away.
    connect(pin, &QToolButton::toggled, this, [this](bool on) {
        pinned = on;
        target = 20;
        slideTimer.start();
    });
    l->addWidget(pin);
    caption = new QLabel(this);
    caption->setObjectName(QStringLiteral("lblCaption"));
    caption->setAlignment(Qt::AlignCenter);
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(12);
    caption->setFont(f);
    l->addWidget(caption, 1);
    auto button = [this, l](const char* name, const QString& text, void (CTitleBar::*sig)()) {
        auto* b = new QToolButton(this);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(text);
        b->setAutoRaise(true);
        connect(b, &QToolButton::clicked, this, sig);
        l->addWidget(b);
    };
    button("btnMinimize", QStringLiteral("_"), &CTitleBar::MinimizeClicked);
    button("btnMaximize", QStringLiteral("□"), &CTitleBar::MaximizeClicked);
    button("btnCloseBar", QStringLiteral("×"), &CTitleBar::CloseClicked);
    slideTimer.setInterval(20);
    connect(&slideTimer, &QTimer::timeout, this, &CTitleBar::Slide);
    hideTimer.setInterval(100);
    connect(&hideTimer, &QTimer::timeout, this, &CTitleBar::Poll);
    hide();
}

void CTitleBar::SetText(const QString& text)
{
    caption->setText(text);
}

void CTitleBar::Place()
{
    if (QWidget* p = parentWidget())
        move((p->width() - width()) / 2, shown - 20);
    raise();
}

void CTitleBar::SetActive(bool on)
{
    active = on;
    shown = target = 20;
    setVisible(on);
    if (on) {
        Place();
        hideTimer.start();
    } else {
        hideTimer.stop();
        slideTimer.stop();
    }
}

void CTitleBar::Poll()
{
    if (!active || pinned)
        return;
    QPoint p = parentWidget()->mapFromGlobal(QCursor::pos());
    // The pointer counts as at the edge in the top two rows of the frame, so a pointer pushed
    // against the top of the screen brings the strip back.
    bool atEdge = p.y() <= 1;
    bool over = geometry().contains(p);
    int want = atEdge || over ? 20 : 0;
    // The slide is restarted only when the target changes, so repeated polls do not restart a
    // running slide.
    if (want != target) {
        target = want;
        slideTimer.start();
    }
}

void CTitleBar::Slide()
{
    // Steps of 2 from an even start land exactly on 0 or 20, so a full hide takes 10 steps of 20
    // ms, about 200 ms.
    shown += target > shown ? 2 : -2;
    shown = std::clamp(shown, 0, 20);
    if (shown == target)
        slideTimer.stop();
    Place();
}

void CTitleBar::contextMenuEvent(QContextMenuEvent* e)
{
    QMenu m(this);
    m.setObjectName(QStringLiteral("Rightclick menu for FullScreenCaption"));
    m.addAction(QStringLiteral("Restore"), this, &CTitleBar::MaximizeClicked);
    m.addAction(QStringLiteral("Minimize"), this, &CTitleBar::MinimizeClicked);
    m.addAction(QStringLiteral("Close"), this, &CTitleBar::CloseClicked);
    if (windowMenu && !windowMenu->isEmpty()) {
        // The same entries (and check marks) as the window menu itself.
        m.addSeparator();
        m.addActions(windowMenu->actions());
    }
    m.exec(e->globalPos());
}

void CTitleBar::paintEvent(QPaintEvent*)
{
    // A trapezoid, wider at the top.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.moveTo(0, 0);
    path.lineTo(width(), 0);
    path.lineTo(width() - 20, height());
    path.lineTo(20, height());
    path.closeSubpath();
    p.fillPath(path, QColor(0x3A, 0x6E, 0xA5));
}
