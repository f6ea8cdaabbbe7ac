#pragma once
// Runs work on the GUI thread and waits for it: dialogs asked by a worker
// (password prompts, questions) are shown where Qt wants them.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <functional>
#include <mutex>
#include <type_traits>

inline bool OnGuiThread()
{
    return !QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Qt's wait for a blocking call is invisible to race checkers; passing
// through this lock on both sides of the hand-over states the same ordering
// in a form they see. Never held while the work runs (it may open a dialog).
inline void GuiCallOrder()
{
    static std::mutex order;
    std::lock_guard<std::mutex> g(order);
}

template <class F>
auto RunOnGuiThread(F&& f) -> decltype(f())
{
    using R = decltype(f());
    if (OnGuiThread())
        return f();
    if constexpr (std::is_void_v<R>) {
        GuiCallOrder();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] {
            GuiCallOrder();
            f();
            GuiCallOrder();
        }, Qt::BlockingQueuedConnection);
        GuiCallOrder();
    } else {
        R result{};
        GuiCallOrder();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] {
            GuiCallOrder();
            result = f();
            GuiCallOrder();
        }, Qt::BlockingQueuedConnection);
        GuiCallOrder();
        return result;
    }
}
