#pragma once
// Runs work on the GUI thread and waits for it: dialogs asked by a worker
// (password prompts, questions) are shown where Qt wants them.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <functional>
#include <type_traits>

inline bool OnGuiThread()
{
    return !QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread();
}

template <class F>
auto RunOnGuiThread(F&& f) -> decltype(f())
{
    using R = decltype(f());
    if (OnGuiThread())
        return f();
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { f(); }, Qt::BlockingQueuedConnection);
    } else {
        R result{};
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}
