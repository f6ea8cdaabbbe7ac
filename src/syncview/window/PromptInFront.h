#pragma once
// Dialogs the connection raises (password, questions, errors) have no
// owner window. While a status window is up, which stays on top, such a
// dialog is made its transient so the window manager keeps it above, and
// it takes the focus: the status window never hides a prompt.

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include <QObject>

class QWidget;

class PromptInFront : public QObject {
    Q_OBJECT
public:
    // Installs the one application-wide watcher (once; later calls do nothing).
    static void Install();
    // Puts w over the visible status window and gives it the focus.
    static void BringForward(QWidget* w);

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    using QObject::QObject;
};
