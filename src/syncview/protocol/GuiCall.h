#pragma once
// Runs work on the GUI thread and waits for it: dialogs asked by a worker
// (password prompts, questions) are shown where Qt wants them.

#include <QCoreApplication>
#include <QEventLoop>
#include <QElapsedTimer>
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

// Waits on the GUI thread without freezing it: events keep flowing.
inline bool WaitWithEvents(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() >= timeoutMs)
            return false;
        if (OnGuiThread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
