#pragma once
// The plain frame window of a connection: a scroll area around the view
// that paints the framebuffer. Closing it is a user close (WM_CLOSE, 0, 0).

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include <QRegion>
#include <QScrollArea>
#include <QWidget>

class ClientConnection;

class ViewWindow : public QWidget {
    Q_OBJECT
public:
    explicit ViewWindow(ClientConnection* cc, QWidget* parent = nullptr);
    void SetScale(int num, int den);

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    ClientConnection* cc;
    int scaleNum = 100, scaleDen = 100;
};

class FrameWindow : public QWidget {
    Q_OBJECT
public:
    explicit FrameWindow(ClientConnection* cc);

    ViewWindow* View() const { return view; }
    // Fits the frame to the framebuffer within the screen's work area.
    void SizeWindow();
    void SetFullScreen(bool on);
    // Schedules repainting of a framebuffer region.
    void InvalidateRegion(const QRegion& r);

protected:
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    ClientConnection* cc;
    QScrollArea* scroll;
    ViewWindow* view;
};
