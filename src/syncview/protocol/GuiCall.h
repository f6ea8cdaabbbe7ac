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

template <class F>
auto RunOnGuiThread(F&& f) -> decltype(f())
{
    using R = decltype(f());
    if (OnGuiThread())
        return f();
    // Qt's wait for a blocking call is invisible to race checkers; taking this
    // lock on both sides of the hand-over states the same ordering in a form
    // they see (the worker is blocked meanwhile, so it never contends).
    std::mutex handOver;
    handOver.lock();
    handOver.unlock();
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] {
            std::lock_guard<std::mutex> g(handOver);
            f();
        }, Qt::BlockingQueuedConnection);
        std::lock_guard<std::mutex> g(handOver);
    } else {
        R result{};
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] {
            std::lock_guard<std::mutex> g(handOver);
            result = f();
        }, Qt::BlockingQueuedConnection);
        std::lock_guard<std::mutex> g(handOver);
        return result;
    }
}
