/*
 * ViewWindow paints the session's framebuffer scaled by scaleNum/scaleDen, and turns key, mouse
 * and wheel input into key and pointer events posted to the session. FrameWindow holds the
 * toolbar, the scroll area around the view and the title bar. It builds the menu, toolbar buttons
 * and accelerators, and routes every one of them through Command(id), which runs a registered
 * handler first and otherwise its own switch. Updates from ClientConnection arrive as queued
 * Invalidate signals, are scaled and handed to a RepaintPacer, and drive a short activity light.
 * Every read of the framebuffer happens under its bitmapLock, since the session fills it from its
 * network thread.
 */
#include "syncview/window/FrameWindow.h"
#include "syncview/chat/TextChat.h"
#include "syncview/filetransfer/FileTransferWindow.h"
#include "syncview/window/ClientConnection.h"
#include "syncview/log/VNCLog.h"
#include "syncview/session_dialog/MRU.h"
#include "syncview/window/ClipboardBridge.h"
#include "syncview/window/LocalCursor.h"
#include "syncview/window/MenuKey.h"
#include "syncview/window/RepaintPacer.h"
#include "syncview/window/ToolbarSet.h"
#include "syncview/window/TitleBar.h"
#include "syncview/window/ToolbarIcons.h"
#include "platform/Prompter.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPaintEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

// ---------------------------------------------------------------- view

ViewWindow::ViewWindow(ClientConnection* cc_, QWidget* parent) : QWidget(parent), cc(cc_)
{
    setObjectName(QStringLiteral("Syncviewwindow"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // When fired, sends the move held back by throttling. A pendingMask of -1 means no move is
    // waiting.
    throttleTimer.setSingleShot(true);
    connect(&throttleTimer, &QTimer::timeout, this, [this] {
        if (pendingMask >= 0)
            SendPointer(pendingPos, pendingMask);
        pendingMask = -1;
    });
    // Firing means the second button of a three-button chord did not come in time, so the held
    // single press is sent as it was.
    emulTimer.setSingleShot(true);
    connect(&emulTimer, &QTimer::timeout, this, [this] { FlushHeld(); });
    // Started here so the first throttling check has a time base.
    lastMove.start();
}

void ViewWindow::SetScale(int num, int den)
{
    // Non-positive values fall back to 100, so the divisions in ToFramebuffer and paintEvent never
    // divide by zero.
    scaleNum = num > 0 ? num : 100;
    scaleDen = den > 0 ? den : 100;
}

QPoint ViewWindow::ToFramebuffer(const QPoint& p) const
{
    // Maps widget to framebuffer coordinates in 64-bit arithmetic, truncating. At 150/100, widget
    // x 300 gives framebuffer x 200.
    return QPoint(int(int64_t(p.x()) * scaleDen / scaleNum), int(int64_t(p.y()) * scaleDen / scaleNum));
}

bool ViewWindow::InputAllowed() const
{
    return cc->session && cc->session->IsRunning() && !cc->Options().m_ViewOnly;
}

void ViewWindow::paintEvent(QPaintEvent* e)
{
    QPainter p(this);
    // When PaintDelayed reports the region handled, nothing else is drawn this time.
    if (PaintDelayed(p, e->region()))
        return;
    const Framebuffer& fb = cc->session->Frame();
    // The lock stays held while pixels are read, because the session writes into the same buffer.
    QMutexLocker lock(&fb.bitmapLock);
    if (!fb.valid()) {
        p.fillRect(e->rect(), Qt::black);
        return;
    }
    // Only the invalidated area is converted to the screen's format.
    QRect dest = e->rect();
    // The damaged widget rectangle is scaled back to the framebuffer with a 2-pixel margin for
    // rounding. Example: dest (0,0,100x100) at 150/100 gives src (0,0,68x68), since 100*100/150 =
    // 66, plus 2.
    QRect src = scaleNum == scaleDen ? dest
        : QRect(dest.x() * scaleDen / scaleNum, dest.y() * scaleDen / scaleNum,
                dest.width() * scaleDen / scaleNum + 2, dest.height() * scaleDen / scaleNum + 2);
    // Parts past the framebuffer are dropped; if nothing is left, the area is painted black.
    src = src.intersected(QRect(0, 0, fb.width(), fb.height()));
    if (src.isEmpty()) {
        p.fillRect(dest, Qt::black);
        return;
    }
    const rfb::PixelFormat& pf = fb.format();
    // These are 32-bit little-endian pixels with red, green and blue in bits 16, 8 and 0 at 8 bits
    // each. That is the layout of QImage::Format_RGB32 on a little-endian host.
    const bool direct = fb.bytesPerPixel() == 4 && !pf.bigEndian && pf.redShift == 16 && pf.greenShift == 8
        && pf.blueShift == 0 && pf.redMax == 255 && pf.greenMax == 255 && pf.blueMax == 255;
    if (direct && scaleNum == scaleDen && QSysInfo::ByteOrder == QSysInfo::LittleEndian) {
        // The buffer already is the screen's format: paint straight from it,
        // under the lock, without a copy.
        QImage img(fb.pixelAddress(src.x(), src.y()), src.width(), src.height(), fb.stride(), QImage::Format_RGB32);
        p.drawImage(src.topLeft(), img);
        return;
    }
    // Every other case converts a copy, so the lock can be dropped before the smooth scaled draw.
    QImage img = fb.ToImage(src);
    lock.unlock();
    if (scaleNum == scaleDen) {
        p.drawImage(src.topLeft(), img);
    } else {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The source rectangle is mapped back to widget coordinates in floating point, so
        // fractional edges line up when scaling.
        QRectF target(src.x() * double(scaleNum) / scaleDen, src.y() * double(scaleNum) / scaleDen,
                      src.width() * double(scaleNum) / scaleDen, src.height() * double(scaleNum) / scaleDen);
        p.drawImage(target, img);
    }
}

void ViewWindow::SendKeysym(uint32_t ks, bool down)
{
    cc->session->PostKey(ks, down);
}

// Gathers what the key translator needs from a Qt key event. The native virtual key is stored as
// nativeKeysym.
static KeyInput ToKeyInput(QKeyEvent* e)
{
    KeyInput k;
    k.key = e->key();
    k.text = e->text();
    k.modifiers = e->modifiers();
    k.nativeScanCode = e->nativeScanCode();
    k.nativeKeysym = e->nativeVirtualKey();
    k.autoRepeat = e->isAutoRepeat();
    return k;
}

void ViewWindow::keyPressEvent(QKeyEvent* e)
{
    e->accept();
    // Scroll Lock toggles the keyboard grab locally; autorepeats are skipped so holding the key
    // does not flip it. The key itself still goes on to the server when input is allowed.
    if (e->key() == Qt::Key_ScrollLock && !e->isAutoRepeat()) {
        scrollLock = !scrollLock;
        UpdateKeyboardGrab(hasFocus());
    }
    if (!InputAllowed())
        return;
    cc->NoteInput();
    // Set on every press, so a change to the keyboard option takes effect at the next key.
    keys.SetLegacy(cc->Options().m_JapKeyboard);
    keys.Press(ToKeyInput(e), [this](uint32_t ks, bool down) { SendKeysym(ks, down); });
}

void ViewWindow::keyReleaseEvent(QKeyEvent* e)
{
    e->accept();
    // Autorepeated releases are dropped. Autorepeated presses still go through, carrying their
    // autoRepeat flag.
    if (e->isAutoRepeat() || !InputAllowed())
        return;
    cc->NoteInput();
    keys.Release(ToKeyInput(e), [this](uint32_t ks, bool down) { SendKeysym(ks, down); });
}

void ViewWindow::ReleaseKeys()
{
    if (!cc->session)
        return;
    // ReleaseAll always clears the tracked keys, but the key-ups are posted only while input is
    // allowed. In view-only mode they are dropped.
    bool send = InputAllowed();
    keys.ReleaseAll([this, send](uint32_t ks, bool down) {
        if (send)
            SendKeysym(ks, down);
    });
}

void ViewWindow::focusOutEvent(QFocusEvent* e)
{
    // A release that arrives after focus has moved elsewhere never reaches this widget. Releasing
    // everything here keeps the server from seeing a key stuck down.
    ReleaseKeys();
    UpdateKeyboardGrab(false);
    QWidget::focusOutEvent(e);
}

void ViewWindow::focusInEvent(QFocusEvent* e)
{
    UpdateKeyboardGrab(true);
    QWidget::focusInEvent(e);
}

void ViewWindow::hideEvent(QHideEvent* e)
{
    UpdateKeyboardGrab(false);
    QWidget::hideEvent(e);
}

void ViewWindow::UpdateKeyboardGrab(bool focused)
{
    // The keyboard is grabbed only while Scroll Lock is toggled on and the view is both focused
    // and visible. The grab is taken or released only when that state changes.
    const bool want = scrollLock && focused && isVisible();
    if (want == grabbed)
        return;
    grabbed = want;
    if (want)
        grabKeyboard();
    else
        releaseKeyboard();
    vnclog.Print(2, "System keys %s\n", want ? "captured" : "released");
}

int ViewWindow::WireMask(Qt::MouseButtons b) const
{
    // Wire bits are left 1, middle 2, right 4. The swap option exchanges middle and right: a right
    // press with swap on sends 2.
    const bool swap = cc->Options().m_SwapMouse;
    int m = 0;
    if (b & Qt::LeftButton)
        m |= 1;
    if (b & Qt::MiddleButton)
        m |= swap ? 4 : 2;
    if (b & Qt::RightButton)
        m |= swap ? 2 : 4;
    return m;
}

void ViewWindow::SendPointer(const QPoint& fb, int mask)
{
    // The last position and mask are kept for wheel events, and the time for move throttling.
    lastPos = fb;
    lastMask = mask;
    lastMove.restart();
    cc->session->PostPointer(fb.x(), fb.y(), mask);
}

void ViewWindow::FlushHeld()
{
    // Only does anything while a lone left or right press is being held back for three-button
    // emulation.
    if (!held)
        return;
    held = false;
    emulTimer.stop();
    SendPointer(heldPos, heldMask);
}

void ViewWindow::Mouse(QMouseEvent* e, bool press, bool release)
{
    // In window-selection mode, the next left press or release picks the window under that pixel,
    // clamped to the framebuffer. The click is consumed and never sent as pointer input.
    if (selecting && (press || release) && e->button() == Qt::LeftButton && cc->session && cc->session->IsRunning()) {
        selecting = false;
        QPoint fb = ToFramebuffer(e->position().toPoint());
        {
            const Framebuffer& f = cc->session->Frame();
            QMutexLocker lock(&f.bitmapLock);
            if (f.valid())
                fb = QPoint(std::clamp(fb.x(), 0, f.width() - 1), std::clamp(fb.y(), 0, f.height() - 1));
        }
        cc->session->PostSelectWindow(fb.x(), fb.y());
        return;
    }
    if (!InputAllowed())
        return;
    // In full screen, a pointer at the screen edge scrolls the view. When it actually scrolled,
    // the event is not sent.
    if (edgeScroll && edgeScroll(e->globalPosition().toPoint()))
        return;
    cc->NoteInput();
    const VNCOptions& o = cc->Options();
    QPoint fb = ToFramebuffer(e->position().toPoint());
    {
        // A drag can leave the view: the server gets the nearest pixel.
        const Framebuffer& f = cc->session->Frame();
        QMutexLocker lock(&f.bitmapLock);
        if (f.valid())
            fb = QPoint(std::clamp(fb.x(), 0, f.width() - 1), std::clamp(fb.y(), 0, f.height() - 1));
    }
    // Left is fixed at 1 because WireMask never swaps it. Right and middle are read through
    // WireMask so the swap option applies.
    const int left = 1, right = WireMask(Qt::RightButton), middleBit = WireMask(Qt::MiddleButton);
    int mask = WireMask(e->buttons());

    // Three-button emulation: left and right pressed together (within the
    // delay and the distance) are the middle button.
    if (o.m_Emul3Buttons) {
        // Once a middle press is emulated, left and right are masked out. The middle bit stays set
        // while both are down, and emulation ends only when both are up.
        if (middleEmulated) {
            // Left and right stand for the middle button until both are up.
            mask &= ~(left | right);
            Qt::MouseButtons b = e->buttons();
            if ((b & Qt::LeftButton) && (b & Qt::RightButton))
                mask |= middleBit;
            if (!(b & (Qt::LeftButton | Qt::RightButton)))
                middleEmulated = false;
            SendPointer(fb, mask);
            return;
        }
        if (held) {
            QPoint d = e->position().toPoint() - heldWidgetPos;
            // "Near" means within m_Emul3Fuzz widget pixels of the held press on each axis.
            bool near = std::abs(d.x()) <= o.m_Emul3Fuzz && std::abs(d.y()) <= o.m_Emul3Fuzz;
            bool both = (e->buttons() & Qt::LeftButton) && (e->buttons() & Qt::RightButton);
            // The second button came in time and near enough. The held single press is never sent;
            // a middle press at the held position is sent instead.
            if (press && near && both) {
                held = false;
                emulTimer.stop();
                middleEmulated = true;
                SendPointer(heldPos, (mask & ~(left | right)) | middleBit);
                return;
            }
            // Small moves while waiting are swallowed so the held press keeps its chance to become
            // a middle click.
            if (!release && near && !press)
                return;   // small moves while waiting for the other button
            // A release, a far move or another press ends the wait. The held press is sent first
            // so the server sees events in their real order.
            FlushHeld();
        } else if (press && !middleEmulated) {
            bool leftOnly = e->button() == Qt::LeftButton && !(e->buttons() & Qt::RightButton);
            bool rightOnly = e->button() == Qt::RightButton && !(e->buttons() & Qt::LeftButton);
            if (leftOnly || rightOnly) {
                held = true;
                heldPos = fb;
                heldWidgetPos = e->position().toPoint();
                heldMask = mask;
                // A lone left or right press is held back and not sent yet. The timeout is at
                // least 1 ms, even when the option is 0 or negative.
                emulTimer.start(std::max(o.m_Emul3Timeout, 1));
                return;
            }
        }
    }

    // Move throttling: a move sooner than the interval waits for the timer.
    if (!press && !release && o.m_throttleMouse > 0) {
        // A drag (any button down) uses half the interval. With m_throttleMouse = 40, moves go out
        // at most every 20 ms while dragging and every 40 ms otherwise.
        int interval = mask ? o.m_throttleMouse / 2 : o.m_throttleMouse;
        if (lastMove.elapsed() < interval) {
            pendingPos = fb;
            pendingMask = mask;
            // The timer is started once per burst for the remaining time. Later moves only replace
            // the pending position, so the newest one is sent.
            if (!throttleTimer.isActive())
                throttleTimer.start(int(interval - lastMove.elapsed()));
            return;
        }
    }
    // A press or release first sends any pending move, so the click lands where the pointer really
    // was.
    if (pendingMask >= 0 && (press || release)) {
        throttleTimer.stop();
        SendPointer(pendingPos, pendingMask);
        pendingMask = -1;
    }
    SendPointer(fb, mask);
}

void ViewWindow::mousePressEvent(QMouseEvent* e)
{
    // Clicking the view takes keyboard focus, so the following keys go to the server.
    setFocus(Qt::MouseFocusReason);
    Mouse(e, true, false);
}

void ViewWindow::mouseReleaseEvent(QMouseEvent* e)
{
    Mouse(e, false, true);
}

void ViewWindow::mouseMoveEvent(QMouseEvent* e)
{
    Mouse(e, false, false);
}

void ViewWindow::wheelEvent(QWheelEvent* e)
{
    e->accept();
    if (!InputAllowed())
        return;
    int d = e->angleDelta().y();
    if (d == 0)
        return;
    cc->NoteInput();
    // The angle delta is turned into notches of 120, rounded up: d = 120 gives 1, 121 gives 2, -30
    // gives 1.
    int notches = (std::abs(d) - 1) / 120 + 1;
    // Positive deltas use mask bit 8 and negative ones bit 16. Each notch is a press and a release
    // at the last pointer position with the buttons last sent.
    int bit = d > 0 ? 8 : 16;
    for (int i = 0; i < notches; ++i) {
        cc->session->PostPointer(lastPos.x(), lastPos.y(), lastMask | bit);
        cc->session->PostPointer(lastPos.x(), lastPos.y(), lastMask & ~bit);
    }
}

// ---------------------------------------------------------------- frame

FrameWindow::FrameWindow(ClientConnection* cc_) : QWidget(nullptr), cc(cc_)
{
    setObjectName(QStringLiteral("VNCMDI_Window"));
    setWindowTitle(QStringLiteral("Syncview"));
    setAttribute(Qt::WA_InputMethodEnabled, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("Syncview"));
    toolbar->setWindowTitle(QStringLiteral("VNC ToolBar"));
    toolbar->setIconSize(QSize(20, 20));
    layout->addWidget(toolbar);

    scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: black; }"));
    view = new ViewWindow(cc, scroll);
    scroll->setWidget(view);
    scroll->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(scroll);
    // Lets the view ask the frame to scroll at the screen edge without knowing the scroll area.
    view->edgeScroll = [this](const QPoint& g) { return EdgeScroll(g); };
    localCursor = new LocalCursor(cc, view);
    // Keys typed after the window comes up go to the server, not to the
    // first control of the toolbar.
    view->setFocus();

    titleBar = new CTitleBar(this);
    connect(titleBar, &CTitleBar::CloseClicked, this, [this] { Command(cmd::Close); });
    connect(titleBar, &CTitleBar::MinimizeClicked, this, [this] {
        cc->SetDormant(true);
        showMinimized();
    });
    connect(titleBar, &CTitleBar::MaximizeClicked, this, [this] { Command(cmd::FullScreen); });

    BuildSystemMenu();
    BuildToolbar();
    BuildAccelerators();
    ApplyRestriction();
    titleBar->SetWindowMenu(sysMenu);
    new MenuKey(this);
    // Applied now with the capability known so far, and again when the session reports Connected.
    ApplyToolbarSet(this, cc->Info().fileTransferCapable);
    connect(cc->session.get(), &RfbSession::Connected, this,
            [this](const SessionInfo& info) { ApplyToolbarSet(this, info.fileTransferCapable); }, Qt::QueuedConnection);
    toolbar->setVisible(cc->Options().m_ShowToolbar);
    ShowInputState();
    connect(cc->session.get(), &RfbSession::InfoChanged, this, &FrameWindow::ShowInputState);
    connect(cc->session.get(), &RfbSession::Connected, this, &FrameWindow::ShowInputState, Qt::QueuedConnection);

    clipboard = new ClipboardBridge(cc, this);

    activityTimer.setSingleShot(true);
    connect(&activityTimer, &QTimer::timeout, this, [this] { SetActivity(false); });

    // Queued, so each region is handled in a later pass of the GUI event loop.
    connect(cc, &ClientConnection::Invalidate, this, &FrameWindow::InvalidateRegion, Qt::QueuedConnection);
    connect(cc, &ClientConnection::FramebufferResized, this, [this] { SizeWindow(); }, Qt::QueuedConnection);
    connect(cc, &ClientConnection::TitleChanged, titleBar, &CTitleBar::SetText);
    // Sizes the view and window from the current framebuffer. Before the first framebuffer size is
    // known, SizeWindow returns early.
    ApplyScale();
}

FrameWindow::~FrameWindow() = default;

QAction* FrameWindow::AddToolbarEntry(int id, const QString& objectName, const QString& tip, const QIcon& icon,
                                      std::function<void()> handler, bool enabled)
{
    // Entries are keyed by command id. A second call for the same id updates the existing button
    // instead of adding another.
    QAction* a = actions.value(id);
    if (!a) {
        a = new QAction(icon, tip, this);
        actions.insert(id, a);
        toolbar->addAction(a);
        connect(a, &QAction::triggered, this, [this, id] { Command(id); });
    }
    a->setObjectName(objectName);
    a->setToolTip(tip);
    // The uncrossed icon is kept so ShowInputState can switch between crossed and plain versions
    // later.
    baseIcons.insert(id, icon);
    a->setIcon(iconsCrossed ? CrossedIcon(icon) : icon);
    a->setEnabled(enabled);
    if (QWidget* w = toolbar->widgetForAction(a))
        w->setObjectName(objectName);
    // A null handler is stored too. Command then finds an empty function and falls through to its
    // switch.
    handlers.insert(id, std::move(handler));
    return a;
}

void FrameWindow::BuildToolbar()
{
    // The first button opens the menu that stands in for the system menu.
    auto* menuButton = new QToolButton(toolbar);
    menuButton->setObjectName(QStringLiteral("btnSystemMenu"));
    menuButton->setIcon(ToolbarIcon(ToolbarGlyph::Menu));
    menuButton->setToolTip(QStringLiteral("Menu (Ctrl+Alt+F2)"));
    menuButton->setMenu(sysMenu);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    toolbar->addWidget(menuButton);

    struct Entry {
        int command;
        const char* name;
        const char* tip;
        ToolbarGlyph glyph;
    };
    // Toolbar buttons in their order; file transfer and chat are placeholders
    // until those subsystems register their handlers.
    static const Entry entries[] = {
        {cmd::CtrlAltDel, "btnCtrlAltDel", "发送 Ctrl+Alt+Del 到主机", ToolbarGlyph::CtrlAltDel},
        {cmd::FullScreen, "btnFullScreen", "切换全屏模式 (启用/禁用)", ToolbarGlyph::FullScreen},
        {cmd::Options, "btnOptions", "Show Connection Options...", ToolbarGlyph::Options},
        {cmd::Refresh, "btnRefresh", "刷新屏幕", ToolbarGlyph::Refresh},
        {cmd::CtrlEsc, "btnCtrlEsc", "发关 '开始' (Ctrl+Esc) 到主机", ToolbarGlyph::CtrlEsc},
        {cmd::CustomKey, "btnCustomKey", "发送自定义键", ToolbarGlyph::CustomKey},
        {cmd::StatusWindow, "btnStatus", "Show Status Window", ToolbarGlyph::Status},
        {cmd::Close, "btnClose", "关闭连接", ToolbarGlyph::Close},
        {cmd::ToggleToolbar, "btnHideToolbar", "隐藏工具栏", ToolbarGlyph::HideToolbar},
        {cmd::FileTransfer, "btnFileTransfer", "打开文件传送 ...", ToolbarGlyph::FileTransfer},
        {cmd::Chat, "btnChat", "Text Chat", ToolbarGlyph::Chat},
        {cmd::RemoteInput, "btnRemoteInput", "Disable / enable remote input and blank the remote monitor",
         ToolbarGlyph::RemoteInput},
        {cmd::SingleWindow, "btnSingleWindow", "Select a single window", ToolbarGlyph::SingleWindow},
        {cmd::FullDesktop, "btnFullDesktop", "Show the full desktop", ToolbarGlyph::FullDesktop},
    };
    // Only Chat starts disabled; every other entry is enabled and, with no handler, runs through
    // Command's switch.
    for (const Entry& e : entries) {
        bool placeholder = e.command == cmd::Chat;
        AddToolbarEntry(e.command, QString::fromLatin1(e.name), QString::fromUtf8(e.tip), ToolbarIcon(e.glyph),
                        nullptr, !placeholder);
    }
    toolbar->addSeparator();
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);

    auto* connectRecent = new QToolButton(toolbar);
    connectRecent->setObjectName(QStringLiteral("btnConnectRecent"));
    connectRecent->setText(QStringLiteral(">"));
    connectRecent->setToolTip(QStringLiteral("Connect"));
    connectRecent->setFixedSize(20, 20);
    connect(connectRecent, &QToolButton::clicked, this, [this] { Command(cmd::ConnectRecent); });
    toolbar->addWidget(connectRecent);

    recent = new QComboBox(toolbar);
    recent->setObjectName(QStringLiteral("cbRecent"));
    recent->setEditable(true);
    recent->setFocusPolicy(Qt::ClickFocus);
    recent->setMinimumWidth(130);
    // This connection's own target first, then the session dialog's list.
    QString target = QStringLiteral("%1:%2").arg(cc->Options().m_host_options).arg(cc->Options().m_port);
    if (cc->Options().m_fUseProxy)
        target += QStringLiteral(" (%1:%2)").arg(cc->Options().m_proxyhost).arg(cc->Options().m_proxyport);
    recent->addItem(target);
    recent->addItems(MRU().Items());
    toolbar->addWidget(recent);

    activity = new QLabel(toolbar);
    activity->setObjectName(QStringLiteral("lblActivity"));
    activity->setFixedSize(35, 22);
    activity->setFrameShape(QFrame::Box);
    activity->setAlignment(Qt::AlignCenter);
    toolbar->addWidget(activity);
    // The "busy" property is not set yet, so this first call always draws the idle light.
    SetActivity(false);
}

void FrameWindow::BuildSystemMenu()
{
    sysMenu = new QMenu(this);
    sysMenu->setObjectName(QStringLiteral("mnuSystem"));
    // Each action is named "mnu<id>" so SyncMenuChecks, SetFullScreen and ToggleToolbar can find
    // it by command. The text after the tab only displays a shortcut; the working shortcuts come
    // from BuildAccelerators.
    auto add = [this](QMenu* m, int id, const QString& text, bool checkable = false) {
        QAction* a = m->addAction(text);
        a->setObjectName(QStringLiteral("mnu%1").arg(id));
        a->setCheckable(checkable);
        connect(a, &QAction::triggered, this, [this, id] { Command(id); });
        return a;
    };
    add(sysMenu, cmd::FileTransfer, QStringLiteral("文件传送... \tCtrl+Alt+F7"));
    // Chat has no handler in this window, so its menu entry starts disabled.
    add(sysMenu, cmd::Chat, QStringLiteral("Text Chat \tCtrl+Alt+F8"))->setEnabled(false);
    sysMenu->addSeparator();
    add(sysMenu, cmd::ToggleToolbar, QStringLiteral("显示工具栏 \tCtrl+Alt+F9"), true)->setChecked(cc->Options().m_ShowToolbar);
    sysMenu->addSeparator();
    add(sysMenu, cmd::ViewOnly, QStringLiteral("只允许观看 ... \tCtrl+Alt+F3"), true)->setChecked(cc->Options().m_ViewOnly);
    sysMenu->addSeparator();
    QMenu* display = sysMenu->addMenu(QStringLiteral("显示"));
    display->setObjectName(QStringLiteral("mnuDisplay"));
    add(display, cmd::FullScreen, QStringLiteral("全屏幕 \tCtrl+Alt+F12"), true);
    add(display, cmd::FitWindow, QStringLiteral("自适应屏幕 \tCtrl+Alt+F10"), true)->setChecked(cc->Options().m_fAutoScaling);
    display->addSeparator();
    add(display, cmd::FullColours, QStringLiteral("颜色: 真彩"), true)->setChecked(cc->Options().m_Use8Bit == COLOR_FULL);
    add(display, cmd::Colours256, QStringLiteral("颜色: 256 色"), true)->setChecked(cc->Options().m_Use8Bit == COLOR_256);
    display->addSeparator();
    add(display, cmd::Scale50, QStringLiteral("50 %"));
    add(display, cmd::Scale75, QStringLiteral("75 %"));
    add(display, cmd::Normal, QStringLiteral("100 % \tCtrl+F11"));
    add(display, cmd::Scale150, QStringLiteral("150 %"));
    add(display, cmd::HalfSize, QStringLiteral("Half size \tCtrl+Alt+F11"));
    sysMenu->addSeparator();
    QMenu* keyboard = sysMenu->addMenu(QStringLiteral("键盘"));
    keyboard->setObjectName(QStringLiteral("mnuKeyboard"));
    add(keyboard, cmd::CtrlAltDel, QStringLiteral("发送 Ctrl+Alt+Del \tCtrl+Alt+F4"));
    add(keyboard, cmd::CtrlEsc, QStringLiteral("发送 Ctrl+Esc (Start menu)"));
    add(keyboard, cmd::CtrlDown, QStringLiteral("Ctrl Key Down"));
    add(keyboard, cmd::CtrlUp, QStringLiteral("Ctrl Key Up"));
    add(keyboard, cmd::AltDown, QStringLiteral("Alt Key Down"));
    add(keyboard, cmd::AltUp, QStringLiteral("Alt Key Up"));
    sysMenu->addSeparator();
    QMenu* clip = sysMenu->addMenu(QStringLiteral("Clipboard"));
    clip->setObjectName(QStringLiteral("mnuClipboard"));
    add(clip, cmd::ClipboardToggle, QStringLiteral("Disable clipboard transfer"), true)->setChecked(cc->Options().m_DisableClipboard);
    add(clip, cmd::ClipboardSend, QStringLiteral("Send clipboard now"));
    add(clip, cmd::ClipboardRequest, QStringLiteral("Request server clipboard"));
    sysMenu->addSeparator();
    add(sysMenu, cmd::Options, QStringLiteral("Connection Options... \tCtrl+Alt+F6"));
    add(sysMenu, cmd::SaveAs, QStringLiteral("Save connection info as... \tCtrl+Alt+F5"));
    add(sysMenu, cmd::NewConnection, QStringLiteral("New Connection... \tCtrl+Alt+Shift+N"));
    sysMenu->addSeparator();
    add(sysMenu, cmd::ConnInfo, QStringLiteral("Connection Info \tCtrl+Alt+Shift+I"));
    add(sysMenu, cmd::Refresh, QStringLiteral("Request Screen Refresh \tCtrl+Alt+Shift+R"));
    add(sysMenu, cmd::About, QStringLiteral("About Syncview"));
}

void FrameWindow::BuildAccelerators()
{
    // With no-hotkeys set, not one accelerator is created; the menu and toolbar still work.
    if (cc->Options().m_NoHotKeys)
        return;
    struct Acc {
        int command;
        QKeyCombination keys;
    };
    const Acc table[] = {
        {cmd::ViewOnly, Qt::CTRL | Qt::ALT | Qt::Key_F3},      {cmd::CtrlAltDel, Qt::CTRL | Qt::ALT | Qt::Key_F4},
        {cmd::SaveAs, Qt::CTRL | Qt::ALT | Qt::Key_F5},        {cmd::Options, Qt::CTRL | Qt::ALT | Qt::Key_F6},
        {cmd::FileTransfer, Qt::CTRL | Qt::ALT | Qt::Key_F7},  {cmd::Chat, Qt::CTRL | Qt::ALT | Qt::Key_F8},
        {cmd::ToggleToolbar, Qt::CTRL | Qt::ALT | Qt::Key_F9}, {cmd::FitWindow, Qt::CTRL | Qt::ALT | Qt::Key_F10},
        {cmd::Normal, Qt::CTRL | Qt::Key_F11},                 {cmd::HalfSize, Qt::CTRL | Qt::ALT | Qt::Key_F11},
        {cmd::FullScreen, Qt::CTRL | Qt::ALT | Qt::Key_F12},   {cmd::ConnInfo, Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_I},
        {cmd::Refresh, Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_R}, {cmd::NewConnection, Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_N},
        {cmd::SystemMenu, Qt::CTRL | Qt::ALT | Qt::Key_F2},
    };
    for (const Acc& a : table) {
        auto* act = new QAction(this);
        act->setObjectName(QStringLiteral("acc%1").arg(a.command));
        act->setShortcut(QKeySequence(a.keys));
        // Window-wide, so the shortcuts fire while the view has focus, before the key reaches the
        // server.
        act->setShortcutContext(Qt::WindowShortcut);
        int id = a.command;
        connect(act, &QAction::triggered, this, [this, id] { Command(id); });
        addAction(act);
    }
}

void FrameWindow::SendKeys(const std::vector<std::pair<uint32_t, bool>>& seq)
{
    // The whole sequence is dropped when input is not allowed, so no key is ever left half-sent.
    if (!view->InputAllowed())
        return;
    for (const auto& [ks, down] : seq)
        cc->session->PostKey(ks, down);
}

void FrameWindow::Command(int id)
{
    using namespace keysym;
    // A registered handler takes the command over entirely, and the switch is not consulted.
    if (auto h = handlers.value(id)) {
        h();
        return;
    }
    switch (id) {
    case cmd::CtrlAltDel:
        // Ctrl and Alt go down, Delete is pressed and released, then Alt and Ctrl come up in
        // reverse order.
        SendKeys({{ControlL, true}, {AltL, true}, {Delete, true}, {Delete, false}, {AltL, false}, {ControlL, false}});
        break;
    case cmd::CtrlEsc:
        // Ctrl is released before Escape, unlike the nested order used for Ctrl+Alt+Del.
        SendKeys({{ControlL, true}, {Escape, true}, {ControlL, false}, {Escape, false}});
        break;
    // The single down or up commands let the user hold a modifier across later input and release
    // it with a separate command.
    case cmd::CtrlDown: SendKeys({{ControlL, true}}); break;
    case cmd::CtrlUp: SendKeys({{ControlL, false}}); break;
    case cmd::AltDown: SendKeys({{AltL, true}}); break;
    case cmd::AltUp: SendKeys({{AltL, false}}); break;
    case cmd::FullScreen: SetFullScreen(!isFullScreen()); break;
    case cmd::Refresh: cc->session->PostUpdateRequest(false); break;
    case cmd::FitWindow:
        cc->Options().m_fAutoScaling = !cc->Options().m_fAutoScaling;
        // Turning fit-to-window on saves the manual scale, because SizeWindow overwrites the scale
        // fields while it is on. Turning it off restores them.
        if (cc->Options().m_fAutoScaling) {
            savedScaling = cc->Options().m_scaling;
            savedScaleNum = cc->Options().m_scale_num;
            savedScaleDen = cc->Options().m_scale_den;
        } else {
            cc->Options().m_scaling = savedScaling;
            cc->Options().m_scale_num = savedScaleNum;
            cc->Options().m_scale_den = savedScaleDen;
        }
        ApplyScale();
        break;
    case cmd::ViewOnly:
        // Held keys are released before the flag flips, while InputAllowed() still lets their
        // key-ups through.
        view->ReleaseKeys();
        cc->Options().m_ViewOnly = !cc->Options().m_ViewOnly;
        {
            // The full options are posted, so the session gets the new view-only state together
            // with everything else.
            VNCOptions o = cc->Options();
            o.m_ViewOnly = cc->Options().m_ViewOnly;
            cc->session->PostOptions(o);
        }
        setWindowTitle(cc->Title() + (cc->Options().m_ViewOnly ? QStringLiteral(" viewonly") : QString()));
        ShowInputState();
        break;
    case cmd::Normal:
        // 100% means server scale 1 and no local scaling. Half size means server scale 2, also
        // shown at local 100%.
        cc->Options().m_nServerScale = 1;
        SetScalePercent(100);
        cc->session->PostServerScale(1);
        break;
    case cmd::Scale50: SetScalePercent(50); break;
    case cmd::Scale75: SetScalePercent(75); break;
    case cmd::Scale150: SetScalePercent(150); break;
    case cmd::HalfSize:
        cc->Options().m_nServerScale = 2;
        SetScalePercent(100);
        cc->session->PostServerScale(2);
        break;
    case cmd::FullColours:
    case cmd::Colours256: {
        // As the options dialog does it: new format, encodings and a full update.
        VNCOptions edited = cc->Options();
        edited.m_Use8Bit = id == cmd::FullColours ? COLOR_FULL : COLOR_256;
        ApplyOptions(edited);
        break;
    }
    case cmd::FullDesktop:
        // Ignored while a window selection is in progress; otherwise the point (1,1) is posted as
        // the selection.
        if (!view->Selecting())
            cc->session->PostSelectWindow(1, 1);
        break;
    case cmd::SingleWindow:
        view->StartWindowSelection();
        break;
    case cmd::RemoteInput:
        // Toggles based on the last known state, which NoteRemoteInput or a server report updates.
        Command(cc->Info().remoteInputEnabled ? cmd::DisableInput : cmd::EnableInput);
        break;
    case cmd::DisableInput:
    case cmd::EnableInput:
        // The server's input is the user's to switch only while ours goes there.
        if (!view->InputAllowed())
            break;
        // The argument is true to disable. The state shown is updated at once, before the server
        // confirms it.
        cc->session->PostServerInput(id == cmd::DisableInput);
        // Shown at once; a later server report has the last word.
        cc->NoteRemoteInput(id != cmd::DisableInput);
        ShowInputState();
        break;
    case cmd::ToggleToolbar:
        // Visibility flips first; the option and the menu check are then read from the toolbar
        // itself, and the window is resized for the changed toolbar height.
        toolbar->setHidden(!toolbar->isHidden());
        cc->Options().m_ShowToolbar = !toolbar->isHidden();
        if (QAction* a = sysMenu->findChild<QAction*>(QStringLiteral("mnu%1").arg(cmd::ToggleToolbar)))
            a->setChecked(cc->Options().m_ShowToolbar);
        SizeWindow();
        break;
    case cmd::StatusWindow: cc->ShowStatusWindow(); break;
    case cmd::Close: cc->CloseSession(CloseReason::ByUser); break;
    case cmd::ConnInfo: ShowConnectionInfo(); break;
    case cmd::About: ShowAbout(); break;
    // Pops up at the window's top-left, just below the toolbar when it is shown.
    case cmd::SystemMenu: sysMenu->popup(mapToGlobal(QPoint(0, toolbar->isHidden() ? 0 : toolbar->height()))); break;
    case cmd::ClipboardToggle:
        cc->Options().m_DisableClipboard = !cc->Options().m_DisableClipboard;
        {
            VNCOptions o = cc->Options();
            o.m_DisableClipboard = cc->Options().m_DisableClipboard;
            cc->session->PostOptions(o);
        }
        break;
    case cmd::ClipboardSend: clipboard->SendNow(); break;
    case cmd::ClipboardRequest: cc->session->PostClipboardRequest(); break;
    case cmd::FileTransfer:
        // File transfer is refused while the chat window is shown on a server that can transfer
        // files; the chat is brought forward with a warning.
        if (TextChat* chat = findChild<TextChat*>();
            chat && chat->IsShown() && cc->Info().fileTransferCapable) {
            chat->BringForward();
            platform::showMessage(chat->Window(), QStringLiteral("Warning"),
                                  QStringLiteral("Please close the Text Chat Window first"), platform::MsgIcon::Warning);
            break;
        }
        ShowFileTransferWindow(cc->session, cc->Info(), cc->Options().m_FTTimeout, this);
        break;
    case cmd::Options: ShowOptions(); break;
    case cmd::SaveAs: SaveConnectionAs(); break;
    case cmd::NewConnection: NewConnection(); break;
    case cmd::ConnectRecent: ConnectRecent(); break;
    case cmd::CustomKey: ShowCustomKey(); break;
    default:
        vnclog.Print(2, "Command %d not available\n", id);
        break;
    }
}

void FrameWindow::ShowInputState()
{
    const bool off = !cc->Info().remoteInputEnabled;
    toolbar->setProperty("inputOff", off);
    // Icons are rebuilt only when the input state changes, each from its saved uncrossed version.
    if (off != iconsCrossed) {
        iconsCrossed = off;
        for (auto it = baseIcons.cbegin(); it != baseIcons.cend(); ++it)
            if (QAction* a = actions.value(it.key()))
                a->setIcon(off ? CrossedIcon(it.value()) : it.value());
    }
    if (QAction* a = actions.value(cmd::RemoteInput)) {
        a->setCheckable(true);
        a->setChecked(off);
        // Disabled in view-only mode, matching the InputAllowed check in Command.
        a->setEnabled(!cc->Options().m_ViewOnly);
    }
}

void FrameWindow::ShowCustomKey()
{
    // Only one custom-key dialog at a time; a second request raises the open one.
    if (customKeyDialog) {
        customKeyDialog->raise();
        customKeyDialog->activateWindow();
        return;
    }
    auto* d = new CustomKeyDialog(this);
    d->setAttribute(Qt::WA_DeleteOnClose);
    customKeyDialog = d;
    // Not exec(): painting goes on and the session may end meanwhile.
    connect(d, &QDialog::accepted, this, [this, d] { SendCustomKey(d->Code()); });
    d->open();
}

void FrameWindow::SendCustomKey(uint32_t code)
{
    const auto seq = customkey::Sequence(code);
    // An empty sequence (code 0) sends and logs nothing.
    if (seq.empty())
        return;
    vnclog.Print(1, "START Send Custom Key %d\n", int(code));
    SendKeys(seq);
    vnclog.Print(1, "END   Send Custom Key %d\n", int(code));
}

void FrameWindow::SetScalePercent(int percent)
{
    cc->Options().m_fAutoScaling = false;
    // The scaling flag is off only at exactly 100%, so SizeWindow then uses 100/100.
    cc->Options().m_scaling = percent != 100;
    cc->Options().m_scale_num = percent;
    cc->Options().m_scale_den = 100;
    ApplyScale();
}

void FrameWindow::ApplyScale()
{
    SizeWindow();
    localCursor->Refresh();
    view->update();
}

void FrameWindow::InvalidateRegion(const QRegion& r)
{
    // The light goes on and the 150 ms single-shot timer restarts with each update. It stays lit
    // while updates keep coming and goes off 150 ms after the last one.
    SetActivity(true);
    activityTimer.start(150);
    // Created on the first update and reused afterwards.
    if (!pacer)
        pacer = new RepaintPacer(view);
    // Damage arrives in framebuffer coordinates and is scaled to the view's current scale before
    // pacing.
    pacer->Add(ScaledDamage(r, view->ScaleNum(), view->ScaleDen()));
}

void FrameWindow::SetActivity(bool busy)
{
    if (!activity)
        return;
    // Called for every update: the light is drawn only when it changes.
    const QVariant shown = activity->property("busy");
    // The property is invalid before the first call, so the first call always draws.
    if (shown.isValid() && shown.toBool() == busy)
        return;
    activity->setPixmap(ActivityLight(busy));
    activity->setProperty("busy", busy);
}

void FrameWindow::SizeWindow()
{
    VNCOptions& o = cc->Options();
    int w, h;
    {
        const Framebuffer& fb = cc->session->Frame();
        // Width and height are read under the lock. A framebuffer of zero size stops the sizing
        // below, after the work area is logged.
        QMutexLocker lock(&fb.bitmapLock);
        w = fb.width();
        h = fb.height();
    }
    QScreen* screen = ChosenScreen();
    // With no screen at all, a 1024x768 work area is assumed.
    QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    vnclog.Print(2, "Screen work area is %d x %d\n", work.width(), work.height());
    if (w <= 0 || h <= 0)
        return;
    int toolbarH = toolbar->isHidden() ? 0 : toolbar->sizeHint().height();
    if (o.m_fAutoScaling) {
        QSize area = isFullScreen() || isMaximized() ? scroll->viewport()->size() : QSize(work.width(), work.height() - toolbarH);
        // Picks the largest percentage at which both sides fit, never above 100. A 1920x1080
        // desktop in a 1280x680 area gives min(66, 62) = 62.
        int s = std::min(area.width() * 100 / w, area.height() * 100 / h);
        o.m_scale_num = std::clamp(s, 1, 100);
        o.m_scale_den = 100;
        o.m_scaling = o.m_scale_num != 100;
    }
    int num = 100, den = 100;
    if (o.m_scaling && o.m_scale_num > 0 && o.m_scale_den > 0) {
        num = o.m_scale_num;
        den = o.m_scale_den;
    }
    view->SetScale(num, den);
    // Computed in 64-bit. At 62/100, 1920x1080 gives a view of 1190x669.
    QSize viewSize(int(int64_t(w) * num / den), int(int64_t(h) * num / den));
    view->resize(viewSize);
    scroll->setHorizontalScrollBarPolicy(o.m_fAutoScaling ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(o.m_fAutoScaling ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    // In full screen or maximized, only the view is resized; the window keeps its size.
    if (isFullScreen() || isMaximized())
        return;
    QSize frame(viewSize.width(), viewSize.height() + toolbarH);
    // The window is the view plus the toolbar, bounded to the work area and centred in it.
    frame = frame.boundedTo(work.size());
    resize(frame);
    move(work.x() + (work.width() - frame.width()) / 2, work.y() + (work.height() - frame.height()) / 2);
}

void FrameWindow::SetFullScreen(bool on)
{
    if (on && !isFullScreen())
        showFullScreen();
    else if (!on && isFullScreen())
        showNormal();
    // The title bar is active only in full screen. The menu check and the sizing follow the new
    // state.
    titleBar->SetActive(on);
    if (QAction* a = sysMenu->findChild<QAction*>(QStringLiteral("mnu%1").arg(cmd::FullScreen)))
        a->setChecked(on);
    SizeWindow();
}

bool FrameWindow::EdgeScroll(const QPoint& global)
{
    if (!isFullScreen())
        return false;
    QScreen* s = screen();
    if (!s)
        return false;
    QRect g = s->geometry();
    QPoint p = global - g.topLeft();
    const int num = view->ScaleNum(), den = view->ScaleDen();
    int dx = 0, dy = 0;
    // Within 8 pixels of the left or right edge, the view scrolls 32*num/den horizontally (48 at
    // 150/100). At the top it scrolls 8*num/den vertically, and the bottom band begins 36 pixels
    // above the bottom edge.
    if (p.x() <= 7)
        dx = -32 * num / den;
    else if (p.x() >= g.width() - 8)
        dx = 32 * num / den;
    if (p.y() <= 7)
        dy = -8 * num / den;
    else if (p.y() >= g.height() - 28 - 8)
        dy = 8 * num / den;
    QScrollBar* hb = scroll->horizontalScrollBar();
    QScrollBar* vb = scroll->verticalScrollBar();
    int oldH = hb->value(), oldV = vb->value();
    hb->setValue(oldH + dx);
    vb->setValue(oldV + dy);
    // Returns true only when a scrollbar actually moved. At the scroll limit, the pointer event
    // still goes to the server.
    return hb->value() != oldH || vb->value() != oldV;
}

void FrameWindow::ShowConnectionInfo()
{
    const RfbSession& s = *cc->session;
    // All three values are copied under the lock, and the message is built after it is released.
    int w = 0, h = 0, depth = 0;
    {
        const Framebuffer& fb = s.Frame();
        QMutexLocker lock(&fb.bitmapLock);
        w = fb.width();
        h = fb.height();
        depth = fb.format().depth;
    }
    QString text = QStringLiteral("Connected to: %1\n\r\n\rHost: %2  Port: %3\n\r\n\r\n\rDesktop geometry: %4 x %5 x %6\n\r"
                                  "Using depth: %7\n\rLine speed estimate: %8 kbit/s\nCurrent protocol version: %9.%10\n\r\n\r")
                       .arg(cc->Title(), cc->Options().m_host_options)
                       .arg(cc->Options().m_port)
                       .arg(w)
                       .arg(h)
                       .arg(depth)
                       .arg(depth)
                       .arg(s.KbitsPerSecond())
                       .arg(cc->Info().majorVersion)
                       .arg(cc->Info().minorVersion);
    platform::Prompter::current().message(this, QStringLiteral("VNC connection info"), text, platform::MsgIcon::Information, platform::MsgButtons::Ok);
}

void FrameWindow::ShowAbout()
{
    platform::Prompter::current().message(this, QStringLiteral("About Syncview"),
                                QStringLiteral("Syncview remote-framebuffer viewer\nBuilt %1 %2")
                                    .arg(QStringLiteral(__DATE__), QStringLiteral(__TIME__)),
                                platform::MsgIcon::Information, platform::MsgButtons::Ok);
}

void FrameWindow::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    titleBar->Place();
    ApplyToolbarSet(this, cc->Info().fileTransferCapable);
    // Auto-scaling re-fits on resize only in full screen or maximized, where the area comes from
    // the viewport. Otherwise SizeWindow sets the window size itself.
    if (cc->Options().m_fAutoScaling && (isFullScreen() || isMaximized()))
        SizeWindow();
}

void FrameWindow::closeEvent(QCloseEvent* e)
{
    // The window goes when the connection has finished its close.
    e->ignore();
    view->ReleaseKeys();
    cc->CloseSession(CloseReason::ByUser);
}

void FrameWindow::changeEvent(QEvent* e)
{
    // Minimising marks the connection dormant and restoring clears it, whatever triggered the
    // state change.
    if (e->type() == QEvent::WindowStateChange) {
        // Minimised: no more incremental requests until it is shown again.
        cc->SetDormant(isMinimized());
    }
    QWidget::changeEvent(e);
}
