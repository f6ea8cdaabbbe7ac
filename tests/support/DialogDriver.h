#pragma once
// Acts on a dialog while the code under test runs it (usually modally, in its
// own event loop): polls every 10 ms for a visible widget of type T for which
// ready() holds, then runs fn on it once. A dialog that does not show or get
// ready in time fails the running test and is closed, so the test can neither
// hang in that loop nor pass without the dialog. A driver still waiting when
// its test ends fails that test and is stopped, so none acts on a later test's
// dialogs (TestMain checks this after every test).

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

namespace testsupport {

// What becomes of the dialog after fn: left to the code under test, or it
// must be closed by what fn did (else the test fails and the dialog is closed).
enum class AfterDrive { MayStayOpen, MustClose };

// Registers a waiting driver; the list the end-of-test check goes through.
void addPendingDriver(QTimer* t, std::string what);
void dropPendingDriver(QTimer* t);
// Stops every driver still waiting and returns their dialogs' class names.
std::vector<std::string> stopPendingDrivers();

namespace detail {
template <class T>
void closeDriven(T* w)
{
    if constexpr (std::is_base_of_v<QDialog, T>)
        w->reject();
    else
        w->close();
}
} // namespace detail

template <class T>
void WhenShown(std::function<void(T&)> fn, std::function<bool(T&)> ready = {}, int timeoutMs = 20000,
               AfterDrive after = AfterDrive::MayStayOpen)
{
    const char* name = T::staticMetaObject.className();
    auto* t = new QTimer;
    addPendingDriver(t, name);
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(t, &QTimer::timeout, [t, fn, ready, deadline, timeoutMs, after, name] {
        T* found = nullptr;
        for (QWidget* w : QApplication::allWidgets()) {
            T* d = qobject_cast<T*>(w);
            if (!d || !d->isVisible())
                continue;
            found = d;
            if (ready && !ready(*d))
                continue;
            t->stop();
            dropPendingDriver(t);
            t->deleteLater();
            QPointer<T> guard(d);
            fn(*d);
            if (after == AfterDrive::MustClose && guard && guard->isVisible()) {
                ADD_FAILURE() << "dialog " << name << " left open";
                detail::closeDriven(guard.data());
            }
            return;
        }
        if (!deadline.hasExpired())
            return;
        t->stop();
        dropPendingDriver(t);
        t->deleteLater();
        ADD_FAILURE() << "dialog " << name << (found ? " did not get ready" : " did not show") << " within "
                      << timeoutMs << " ms";
        if (found)
            detail::closeDriven(found);
    });
    t->start(10);
}

} // namespace testsupport
