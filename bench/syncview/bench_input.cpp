// Key press in the view to KeyEvent bytes at a loopback server.
//
//   bench_syncview_input [--keys N]
//
// Prints median, 90th percentile and maximum latency in microseconds.

#include "ViewerTestUtil.h"

#include "syncview/window/FrameWindow.h"

#include <QApplication>
#include <QKeyEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int keys = 2000;
    // The count is taken only in the form "--keys N" as the first two arguments.
    if (argc > 2 && !strcmp(argv[1], "--keys"))
        keys = atoi(argv[2]);
    // Each key fills two slots, its press at i*2 and its release at i*2+1, so 2000 keys give 4000
    // samples.
    std::vector<Clock::time_point> sent(size_t(keys) * 2), arrived(size_t(keys) * 2);
    // The server step stores the count of messages it has received, while the main thread spins on
    // it. The atomic keeps those two sides in step.
    std::atomic<int> got{0};
    ScriptedServer s;
    ServeHandshake(s, 64, 64);
    s.expect(rfbbytes::updateRequest(false, 64, 64));
    s.step([&](ScriptedServer::Session& ss) {
        for (int i = 0; i < keys * 2; ++i) {
            // An RFB KeyEvent is 8 bytes. Each read waits up to 5000 ms, and a short read fails
            // the session.
            QByteArray m = ss.read(8, 5000);
            if (m.size() != 8) {
                ss.fail(QStringLiteral("missing key event %1").arg(i));
                return;
            }
            arrived[size_t(i)] = Clock::now();
            got.store(i + 1);
        }
    });
    s.start();
    VNCOptions o = LoopbackOptions(s.port());
    ClientConnection c(nullptr, o);
    c.StartSession();
    if (!WaitFor([&] { return c.session->IsRunning(); }, 5000)) {
        fprintf(stderr, "no connection\n");
        return 1;
    }
    ViewWindow* view = c.Frame()->View();
    for (int i = 0; i < keys; ++i) {
        for (int d = 0; d < 2; ++d) {
            int idx = i * 2 + d;
            QKeyEvent ev(d == 0 ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
            sent[size_t(idx)] = Clock::now();
            // sendEvent delivers the event to the view synchronously, so the time taken includes
            // the view's handling.
            QApplication::sendEvent(view, &ev);
            // One at a time: wait until the server has it (bounded).
            auto deadline = Clock::now() + std::chrono::seconds(2);
            // After 2 s the loop moves on to the next event, even if the server has not yet
            // received this one.
            while (got.load() <= idx && Clock::now() < deadline)
                std::this_thread::yield();
        }
    }
    WaitFor([&] { return s.finished(); }, 5000);
    if (!s.ok()) {
        fprintf(stderr, "%s\n", qPrintable(s.failure()));
        return 1;
    }
    std::vector<double> us;
    for (size_t i = 0; i < sent.size(); ++i)
        us.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent[i]).count());
    // Percentiles are taken by index into the sorted samples: with 4000 samples, the median is
    // us[2000] and p90 is us[3600].
    std::sort(us.begin(), us.end());
    printf("%zu key events: median %.1f us, p90 %.1f us, max %.1f us\n", us.size(), us[us.size() / 2],
           us[us.size() * 9 / 10], us.back());
    return 0;
}
