#pragma once
// The frame window of a connection: toolbar, the view with scroll bars and
// scaling, full screen with its title bar, the commands of the accelerators,
// the toolbar and the system menu. Closing it is a close by the user.
//
// X11 offers no system menu a program can extend: its items sit on the menu
// of the toolbar's first button ("mnuSystem") and open with Ctrl+Alt+F2.

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include "syncview/window/CustomKeyDialog.h"
#include "syncview/window/KeyMap.h"
#include "syncview/window/OptionsDialog.h"

#include <QElapsedTimer>
#include <QHash>
#include <QIcon>
#include <QPointer>
#include <QRegion>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

class QPainter;
class QScreen;

#include <functional>
#include <utility>
#include <vector>

class ClientConnection;
class ClipboardBridge;
class CTitleBar;
class LocalCursor;
class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QToolBar;
class QToolButton;
class RepaintPacer;

// Command ids of the frame (the numbers match the viewer's menu and
// accelerator table).
namespace cmd {
enum : int {
    ConnInfo = 103, CtrlDown = 104, CtrlUp = 105, AltDown = 106, AltUp = 107, CtrlAltDel = 108, About = 109,
    FullScreen = 110, Refresh = 111, FitWindow = 112, ViewOnly = 113, SaveAs = 153, CtrlEsc = 155, CustomKey = 156,
    StatusWindow = 157, ClipboardToggle = 201, ClipboardSend = 205, ClipboardRequest = 206, Options = 1012,
    ConnectRecent = 9998, NewConnection = 50006, Close = 50011, RemoteInput = 50018, FileTransfer = 50100, HalfSize = 50101, FullColours = 50104,
    Colours256 = 50105, ToggleToolbar = 50106, Normal = 50107, DisableInput = 50108, EnableInput = 50109,
    SingleWindow = 50110, FullDesktop = 50111, Chat = 50112, SystemMenu = 60000, Scale50 = 60050, Scale75 = 60075, Scale150 = 60150,
};
}

class ViewWindow : public QWidget {
    Q_OBJECT
public:
    explicit ViewWindow(ClientConnection* cc, QWidget* parent = nullptr);
    void SetScale(int num, int den);
    int ScaleNum() const { return scaleNum; }
    int ScaleDen() const { return scaleDen; }
    // Window position -> framebuffer position.
    QPoint ToFramebuffer(const QPoint& p) const;
    // Input goes to the server: connected and not view-only.
    bool InputAllowed() const;
    // Full-screen edge scrolling; returns true when the view scrolled.
    std::function<bool(const QPoint& globalPos)> edgeScroll;
    // Releases keys still down (focus loss, close).
    void ReleaseKeys();
    // System keys (Alt+Tab and the like) go to the server while the view has
    // the focus and Scroll Lock is on: the view then grabs the keyboard.
    bool ScrollLockOn() const { return scrollLock; }
    bool KeyboardGrabbed() const { return grabbed; }
    // Window selection: the next left press or release picks the server
    // window under it instead of going to the server as pointer input.
    void StartWindowSelection() { selecting = true; }
    bool Selecting() const { return selecting; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    bool focusNextPrevChild(bool) override { return false; }
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }
    void wheelEvent(QWheelEvent* e) override;

private:
    // The "delay" option: an area to paint first shows the desktop colour
    // for that long (to watch what the server updates). True when the
    // paint was put off.
    bool PaintDelayed(QPainter& p, const QRegion& region);
    QRegion delayPending, delayDue;
    QTimer delayTimer;

    void Mouse(QMouseEvent* e, bool press, bool release);
    int WireMask(Qt::MouseButtons b) const;
    void SendPointer(const QPoint& fb, int mask);
    void FlushHeld();
    void SendKeysym(uint32_t ks, bool down);
    void UpdateKeyboardGrab(bool focused);

    ClientConnection* cc;
    bool scrollLock = false;   // toggled by the Scroll Lock key in the view
    bool selecting = false;
    bool grabbed = false;
    int scaleNum = 100, scaleDen = 100;
    KeyMapper keys;
    // Last pointer event sent.
    QPoint lastPos;
    int lastMask = 0;
    // Move throttling.
    QElapsedTimer lastMove;
    QTimer throttleTimer;
    QPoint pendingPos;
    int pendingMask = -1;
    // Three-button emulation: a held left or right press.
    QTimer emulTimer;
    bool held = false;
    QPoint heldPos;
    QPoint heldWidgetPos;
    int heldMask = 0;
    bool middleEmulated = false;
};

class FrameWindow : public QWidget {
    Q_OBJECT
public:
    explicit FrameWindow(ClientConnection* cc);
    ~FrameWindow() override;

    ViewWindow* View() const { return view; }
    ClientConnection* Connection() const { return cc; }
    QScrollArea* ScrollArea() const { return scroll; }
    QToolBar* ToolBar() const { return toolbar; }
    QMenu* SystemMenu() const { return sysMenu; }
    CTitleBar* TitleBar() const { return titleBar; }
    // Fits the frame to the framebuffer within the screen's work area.
    void SizeWindow();
    void SetFullScreen(bool on);
    // Schedules repainting of a framebuffer region.
    void InvalidateRegion(const QRegion& r);
    // Runs a command by its id (menu, accelerator, toolbar, title bar).
    void Command(int id);
    // The action of a command (toolbar or menu entry), nullptr when none.
    QAction* ActionFor(int id) const { return actions.value(id); }
    // Adds a toolbar entry; the handler runs for the command id. Later
    // subsystems (chat, file transfer) replace their placeholder with this.
    QAction* AddToolbarEntry(int id, const QString& objectName, const QString& tip, const QIcon& icon,
                             std::function<void()> handler, bool enabled = true);
    // Scale in percent; fit switches scaling to the window size.
    void SetScalePercent(int percent);
    // The open options dialog, nullptr when none.
    OptionsDialog* OptionsWindow() const { return optionsDialog; }
    // Takes edited options for this connection: the window follows them at
    // once and the session gets them through its command queue.
    void ApplyOptions(const VNCOptions& edited);
    // The open "Send Custom Key" dialog, nullptr when none.
    CustomKeyDialog* CustomKeyWindow() const { return customKeyDialog; }
    // Sends a key code with its modifier bits (as the dialog returns it).
    void SendCustomKey(uint32_t code);

protected:
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void BuildToolbar();
    void BuildSystemMenu();
    void BuildAccelerators();
    // The "restricted" option: the window menu keeps none of the viewer's
    // own commands.
    void ApplyRestriction();
    // The monitor the options choose, else the window's own.
    QScreen* ChosenScreen() const;
    void SendKeys(const std::vector<std::pair<uint32_t, bool>>& seq);
    void ShowCustomKey();
    void ShowConnectionInfo();
    void ShowAbout();
    bool EdgeScroll(const QPoint& global);
    void ApplyScale();
    void SetActivity(bool busy);
    // Options dialog, saved-connection file, new viewer process.
    void ShowOptions();
    void SaveConnectionAs();
    void NewConnection();
    // A new viewer for the target chosen in the toolbar's recent list.
    void ConnectRecent();
    void SyncMenuChecks();
    // The toolbar follows the server's input state: crossed pictures while
    // it is off, the toggle only while input may go to the server.
    void ShowInputState();

    ClientConnection* cc;
    QToolBar* toolbar;
    QScrollArea* scroll;
    ViewWindow* view;
    QMenu* sysMenu = nullptr;
    QLabel* activity = nullptr;
    QComboBox* recent = nullptr;
    CTitleBar* titleBar = nullptr;
    LocalCursor* localCursor = nullptr;
    ClipboardBridge* clipboard = nullptr;
    QTimer activityTimer;
    RepaintPacer* pacer = nullptr;   // made with the first damage
    QHash<int, QAction*> actions;
    QHash<int, std::function<void()>> handlers;
    QHash<int, QIcon> baseIcons;
    bool iconsCrossed = false;
    int savedScaleNum = 100, savedScaleDen = 100;
    bool savedScaling = false;
    QPointer<OptionsDialog> optionsDialog;
    QPointer<CustomKeyDialog> customKeyDialog;
};
