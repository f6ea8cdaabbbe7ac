/*
 * Keeps ownerless dialogs above the visible status window: one application-wide event filter
 * catches the Show of each parentless top-level dialog, makes it transient for that window, raises
 * and focuses it, then raises it again once the event loop runs.
 */
#include "syncview/window/PromptInFront.h"
#include "syncview/window/StatusWindow.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWindow>

void PromptInFront::Install()
{
    // The static pointer makes Install run only once; the watcher is owned by qApp.
    static PromptInFront* watcher = nullptr;
    if (watcher || !qApp)
        return;
    watcher = new PromptInFront(qApp);
    qApp->installEventFilter(watcher);
}

static StatusWindow* VisibleStatusWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* s = qobject_cast<StatusWindow*>(w); s && s->isVisible())
            return s;
    return nullptr;
}

void PromptInFront::BringForward(QWidget* w)
{
    if (StatusWindow* status = VisibleStatusWindow()) {
        // winId creates the native windows, so both windowHandle calls return a handle for the
        // transient link.
        w->winId();
        status->winId();
        if (QWindow* wh = w->windowHandle())
            wh->setTransientParent(status->windowHandle());
    }
    w->raise();
    w->activateWindow();
}

bool PromptInFront::eventFilter(QObject* o, QEvent* e)
{
    if (e->type() != QEvent::Show)
        return false;
    auto* dialog = qobject_cast<QDialog*>(o);
    if (!dialog || !dialog->isWindow() || dialog->parentWidget() || qobject_cast<StatusWindow*>(dialog))
        return false;
    BringForward(dialog);
    // Once mapped, ask again: some window managers place a new window first.
    QPointer<QDialog> guard(dialog);
    // The retry skips a dialog that was hidden in the meantime.
    QTimer::singleShot(0, dialog, [guard] {
        if (guard && guard->isVisible()) {
            guard->raise();
            guard->activateWindow();
        }
    });
    return false;
}
