#pragma once
// The title bar of full-screen mode: a 700 x 20 strip at the top centre of
// the screen with the desktop name and Close, Maximize (leave full screen),
// Minimize and Pin. Unpinned it slides away when the pointer leaves it and
// comes back when the pointer touches the top edge. Its right-click menu
// also carries the window menu, as a desktop's own title bar would.

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QLabel;
class QToolButton;

class CTitleBar : public QWidget {
    Q_OBJECT
public:
    explicit CTitleBar(QWidget* frame);
    void SetActive(bool on);
    void SetText(const QString& text);
    // The frame's window menu, offered below Restore, Minimize and Close.
    void SetWindowMenu(QMenu* menu) { windowMenu = menu; }
    bool Pinned() const { return pinned; }
    // Centres it at the top of the frame.
    void Place();
    // Slide state: 0 hidden above the edge, 20 fully shown.
    int Shown() const { return shown; }

signals:
    void CloseClicked();
    void MaximizeClicked();
    void MinimizeClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent*) override { emit MaximizeClicked(); }
    void contextMenuEvent(QContextMenuEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void Poll();
    void Slide();

    QLabel* caption;
    QToolButton* pin;
    QPointer<QMenu> windowMenu;
    QTimer slideTimer;   // 20 ms steps
    QTimer hideTimer;    // 100 ms checks of the pointer
    bool active = false;
    bool pinned = true;
    int shown = 20;
    int target = 20;
};
