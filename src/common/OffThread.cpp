#include "common/OffThread.h"

#include <QEventLoop>
#include <QThread>
#include <memory>

void RunOffThread(const std::function<void()>& job)
{
    QEventLoop loop;
    std::unique_ptr<QThread> thread(QThread::create(job));
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    thread->start();
    // The loop also ends when the program quits; the job is waited for all the same.
    if (!thread->isFinished())
        loop.exec();
    thread->wait();
}
