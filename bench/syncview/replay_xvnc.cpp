// Replay benchmark: records what Xvnc sends for a busy desktop (a moving
// picture, scrolling text, a clock) with one encoding, then replays the
// recorded bytes through the decoders as fast as they read and reports the
// CPU seconds the decoding took; then serves the same bytes to the viewer
// program and reports that process's CPU seconds.
// The same bytes also go to the viewer's session and window inside this
// process, whose final picture must equal the decoded recording's.
// Usage: bench_syncview_replay [frames] [--save DIR | --load DIR] [--runs N] [--only KEY] [--window-only]
//   --save keeps the recordings, --load replays kept ones (the same bytes
//   before and after a change), --only takes one (raw, rre, hextile, tight,
//   tight-jpeg, zrle); --window-only leaves out the viewer program (for a
//   profiler, whose figures then belong to this process alone).

#include "XvncPeer.h"

#include "syncview/log/VNCLog.h"

#include <QFile>
#include "syncview/rdr/MemInStream.h"

#include "syncview/window/ClientConnection.h"
#include "syncview/window/FrameWindow.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <poll.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <functional>

using namespace xvncpeer;

namespace {

// Reads whatever arrives within waitMs into out; false when nothing came.
bool Drain(int fd, std::vector<uint8_t>& out, int waitMs)
{
    bool any = false;
    uint8_t buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, waitMs) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
        any = true;
        waitMs = 20;
    }
    return any;
}

struct Replay {
    double cpuSeconds = 1e9;
    int updates = 0, rects = 0;
    double megapixels = 0;
    std::string failure;   // a decode error before the recording's end
    QImage picture;        // the framebuffer after the whole recording
};

// Decodes the recorded server messages; stops at the first incomplete one.
Replay Run(const std::vector<uint8_t>& bytes, int w, int h)
{
    Replay best;
    for (int round = 0; round < 5; ++round) {
        Framebuffer fb;
        fb.Create(w, h, rfb::PixelFormat{});
        PeerDecoders decoders;
        rdr::MemInStream in(bytes.data(), int(bytes.size()));
        Replay r;
        double pixels = 0;
        std::clock_t t0 = std::clock();
        try {
            while (in.getptr() < in.getend()) {
                int type = in.readU8();
                if (type == 2)
                    continue;
                if (type == 3) {
                    in.discard(3);
                    in.discard(int(in.readU32()));
                    continue;
                }
                if (type != 0)
                    break;
                in.readU8();
                int n = in.readU16();
                ++r.updates;
                for (int i = 0; i < n; ++i) {
                    RectHeader rect;
                    rect.x = in.readU16(); rect.y = in.readU16(); rect.w = in.readU16(); rect.h = in.readU16();
                    rect.encoding = in.readU32();
                    if (rect.encoding == enc::LastRect)
                        break;
                    decoders.Decode(rect, in, fb);
                    ++r.rects;
                    pixels += double(rect.w) * rect.h;
                }
            }
        } catch (const rdr::EndOfStream&) {
            // the recording ends inside a message
        } catch (const rdr::Exception& e) {
            r.failure = e.str();
        }
        r.cpuSeconds = double(std::clock() - t0) / CLOCKS_PER_SEC;
        r.megapixels = pixels / 1e6;
        r.picture = fb.ToImage(QRect(0, 0, w, h));
        if (r.cpuSeconds < best.cpuSeconds)
            best = r;
    }
    return best;
}

// CPU time of every thread of a running process so far, in seconds, from
// the scheduler's nanosecond counters; -1 when they cannot be read.
double ProcessCpuNow(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    double total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        unsigned long long ns = 0;
        if (f && fscanf(f, "%llu", &ns) == 1)
            total += double(ns) / 1e9;
        if (f)
            fclose(f);
    }
    closedir(d);
    return total;
}

struct ViewerRun {
    double cpu = -1;       // while it decoded and drew the recording
    std::string failure;   // the viewer's error, when it gave up
};

// A loopback listening socket; -1 when none could be had.
int Listen(int& port)
{
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0
        || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(lfd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return lfd;
}

// The server's side of one replay: accepts the viewer, runs a 3.8 handshake
// without authentication, then sends the recording as fast as the viewer
// reads it and waits until it has asked for nothing more for a while.
// started runs after the handshake, quiet once the viewer has gone quiet.
bool Serve(int lfd, const std::vector<uint8_t>& bytes, int w, int h, const std::function<void()>& started,
           const std::function<void()>& quiet)
{
    pollfd lp{lfd, POLLIN, 0};
    int fd = poll(&lp, 1, 20000) > 0 ? ::accept(lfd, nullptr, nullptr) : -1;
    auto readN = [&](size_t n) {
        uint8_t b[64];
        while (n > 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false;
            ssize_t got = ::recv(fd, b, std::min(n, sizeof b), 0);
            if (got <= 0)
                return false;
            n -= size_t(got);
        }
        return true;
    };
    auto sendAll = [&](const uint8_t* d, size_t n) {
        while (n > 0) {
            pollfd p{fd, POLLOUT | POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false;
            if (p.revents & POLLIN) {   // the viewer's requests: read and dropped
                uint8_t junk[4096];
                if (::recv(fd, junk, sizeof junk, MSG_DONTWAIT) == 0)
                    return false;
            }
            if (p.revents & POLLOUT) {
                ssize_t put = ::send(fd, d, std::min<size_t>(n, 65536), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (put < 0 && errno != EAGAIN)
                    return false;
                if (put > 0) {
                    d += put;
                    n -= size_t(put);
                }
            }
        }
        return true;
    };
    std::vector<uint8_t> init(24);
    init[0] = uint8_t(w >> 8); init[1] = uint8_t(w); init[2] = uint8_t(h >> 8); init[3] = uint8_t(h);
    rfb::PixelFormat{}.write(init.data() + 4);
    const char name[] = "replay";
    init[23] = sizeof name - 1;
    init.insert(init.end(), name, name + sizeof name - 1);
    const uint8_t none[] = {1, 1}, ok[] = {0, 0, 0, 0};
    bool served = fd >= 0 && sendAll(reinterpret_cast<const uint8_t*>("RFB 003.008\n"), 12) && readN(12)
        && sendAll(none, 2) && readN(1) && sendAll(ok, 4) && readN(1) && sendAll(init.data(), init.size());
    if (served)
        started();
    served = served && sendAll(bytes.data(), bytes.size());
    if (served) {
        // Done when the viewer has asked for nothing more for a while. The
        // viewer asks after every update, so the bound is on time, not on
        // the number of requests.
        uint8_t junk[4096];
        const std::time_t deadline = std::time(nullptr) + 60;
        while (std::time(nullptr) < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0 || ::recv(fd, junk, sizeof junk, 0) <= 0)
                break;
        }
        quiet();
    }
    if (fd >= 0)
        ::close(fd);
    return served;
}

// Serves the recording to the real viewer program as fast as it reads and
// measures the viewer's CPU seconds from the end of the handshake until it
// has gone quiet (start-up and the window's creation left out).
ViewerRun ViewerCpu(const std::vector<uint8_t>& bytes, int w, int h, const char* encodingArg, const QString& home)
{
    ViewerRun run;
    int port = 0;
    int lfd = Listen(port);
    if (lfd < 0)
        return run;
    const std::string viewer = std::string(ZANTRO_BIN_DIR) + "/syncview";
    const std::string target = "127.0.0.1:" + std::to_string(port);
    // Protocol errors end up here (the figures mean nothing if the viewer gave up).
    const std::string logFile = (home + "/viewer-" + encodingArg + ".log").toStdString();
    const std::string homeEnv = "HOME=" + home.toStdString(), cfgEnv = "XDG_CONFIG_HOME=" + home.toStdString();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        putenv(const_cast<char*>(homeEnv.c_str()));
        putenv(const_cast<char*>(cfgEnv.c_str()));
        execl(viewer.c_str(), viewer.c_str(), target.c_str(), "/noauto", "/encoding", encodingArg, "/nostatus",
              "/loglevel", "3", "/logfile", logFile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    double cpuBefore = -1, cpuAfter = -1;
    int status = 0;
    bool ended = false;
    // The viewer goes before the connection does, so that it logs no error.
    const bool served = Serve(lfd, bytes, w, h, [&] { cpuBefore = ProcessCpuNow(pid); }, [&] {
        cpuAfter = ProcessCpuNow(pid);
        kill(pid, SIGTERM);
        ended = waitpid(pid, &status, 0) == pid;
    });
    ::close(lfd);
    if (!ended) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    if (served && cpuBefore >= 0 && cpuAfter >= cpuBefore)
        run.cpu = cpuAfter - cpuBefore;
    QFile log(QString::fromStdString(logFile));
    if (log.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : log.readAll().split('\n'))
            if (line.contains("Exception") || line.contains("rror")) {
                run.failure = line.trimmed().toStdString();
                break;
            }
    }
    if (!served && run.failure.empty())
        run.failure = "the viewer stopped reading";
    return run;
}

// Process CPU seconds (all threads, user + system).
double SelfCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct WindowRun {
    double cpu = -1;
    std::string failure;
    QImage framebuffer, screen;   // the session's buffer and the window's pixels at the end
};

// The viewer's session and window in this process (the server side runs in
// a child): CPU seconds of this process from the end of the handshake until
// the viewer has gone quiet, then the framebuffer and what the window shows.
WindowRun WindowCpu(const std::vector<uint8_t>& bytes, int w, int h, int encoding)
{
    WindowRun run;
    int port = 0;
    int lfd = Listen(port);
    int toParent[2], toChild[2];
    if (lfd < 0 || pipe(toParent) != 0 || pipe(toChild) != 0) {
        run.failure = "no socket or pipe";
        return run;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Plain POSIX only in here: a byte when the handshake is done, one
        // when the viewer has gone quiet, then hold the connection until
        // the parent has looked at the picture.
        ::close(toParent[0]);
        ::close(toChild[1]);
        const char go = 'g', done = 'd';
        const bool served = Serve(lfd, bytes, w, h, [&] { (void)!::write(toParent[1], &go, 1); }, [&] {
            (void)!::write(toParent[1], &done, 1);
            char c;
            pollfd p{toChild[0], POLLIN, 0};
            if (poll(&p, 1, 60000) > 0)
                (void)!::read(toChild[0], &c, 1);
        });
        _exit(served ? 0 : 1);
    }
    ::close(lfd);
    ::close(toParent[1]);
    ::close(toChild[0]);
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_host_options = QStringLiteral("127.0.0.1");
    o.m_port = port;
    o.m_NoStatus = true;
    o.m_quickOption = 0;
    o.m_autoDetect = false;
    o.m_PreferredEncoding = encoding;
    {
        ClientConnection c(nullptr, o);
        c.StartSession();
        // Waits for the child's next byte while the event loop runs (bounded).
        auto next = [&](char want) {
            QEventLoop loop;
            QSocketNotifier note(toParent[0], QSocketNotifier::Read);
            QObject::connect(&note, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
            QTimer::singleShot(30000, &loop, &QEventLoop::quit);
            loop.exec();
            pollfd p{toParent[0], POLLIN, 0};
            char got = 0;
            return poll(&p, 1, 0) > 0 && ::read(toParent[0], &got, 1) == 1 && got == want;
        };
        double before = -1;
        if (next('g')) {
            before = SelfCpu();
            if (next('d')) {
                // Let the last queued damage reach the screen.
                QCoreApplication::processEvents();
                run.cpu = SelfCpu() - before;
                const Framebuffer& fb = c.session->Frame();
                QMutexLocker lock(&fb.bitmapLock);
                run.framebuffer = fb.ToImage(QRect(0, 0, w, h));
            }
        }
        if (run.cpu < 0) {
            run.failure = "the session did not take the recording";
        } else if (FrameWindow* frame = c.Frame()) {
            ViewWindow* view = frame->View();
            QWidget* top = view->window();
            const QPoint at = view->mapTo(top, QPoint(0, 0));
            QScreen* screen = top->screen();
            // What the window's backing store holds: the result of every
            // partial repaint, not a fresh paint of the whole view.
            run.screen = screen->grabWindow(top->winId(), at.x(), at.y(), std::min(w, view->width()),
                                            std::min(h, view->height()))
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
        }
        const char bye = 'b';
        (void)!::write(toChild[1], &bye, 1);
        c.session->Close();
    }
    ::close(toParent[0]);
    ::close(toChild[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return run;
}

// Pixels that differ between two pictures of the same size; -1 when the
// sizes differ.
long Differences(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return -1;
    long n = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const QRgb* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            n += (p[x] & 0xFFFFFF) != (q[x] & 0xFFFFFF);
    }
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");   // the desktop pictures need fonts, not a screen
    QApplication app(argc, argv);
    vnclog.SetMode(0);
    int frames = 30, runs = 5;
    QString saveDir, loadDir, only;
    bool windowOnly = false;   // for a profiler: the in-process window path alone
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const bool more = i + 1 < argc;
        if (a == QLatin1String("--save") && more)
            saveDir = QString::fromLocal8Bit(argv[++i]);
        else if (a == QLatin1String("--load") && more)
            loadDir = QString::fromLocal8Bit(argv[++i]);
        else if (a == QLatin1String("--runs") && more)
            runs = std::clamp(atoi(argv[++i]), 1, 100);
        else if (a == QLatin1String("--window-only"))
            windowOnly = true;
        else if (a == QLatin1String("--only") && more)
            only = QString::fromLocal8Bit(argv[++i]);
        else if (a.toInt() > 0)
            frames = std::max(2, a.toInt());
        else {
            fprintf(stderr, "usage: %s [frames] [--save DIR | --load DIR] [--runs N] [--only KEY] [--window-only]\n", argv[0]);
            return 1;
        }
    }
    struct Choice {
        const char* name;
        const char* key;   // file name part of its recording
        std::vector<uint32_t> encodings;
        const char* viewerArg;   // the viewer's /encoding
        int viewerEncoding;
    };
    const Choice choices[] = {
        {"Raw", "raw", {enc::Raw}, "raw", int(enc::Raw)},
        {"RRE", "rre", {enc::RRE}, "rre", int(enc::RRE)},
        {"Hextile", "hextile", {enc::Hextile}, "hextile", int(enc::Hextile)},
        {"Tight", "tight", {enc::Tight}, "tight", int(enc::Tight)},
        {"Tight+JPEG q6", "tight-jpeg", {enc::Tight, 0xFFFFFFE6u}, "tight", int(enc::Tight)},
        {"ZRLE", "zrle", {enc::ZRLE}, "zrle", int(enc::ZRLE)},
    };
    bool failures = false;
    QTemporaryDir viewerHome;
    // Set to keep the viewer's logs (one per encoding) for a look afterwards.
    if (qEnvironmentVariableIsSet("REPLAY_KEEP_LOGS")) {
        viewerHome.setAutoRemove(false);
        printf("viewer logs in %s\n", qPrintable(viewerHome.path()));
    }
    if (!loadDir.isEmpty())
        printf("recordings from %s; ", qPrintable(loadDir));
    else
        printf("%d desktop changes on a 320x240 Xvnc screen; ", frames);
    printf("replay CPU is the best of 5, viewer CPU (user + system) the sum of %d runs\n", runs);
    printf("  viewer CPU: the viewer program; window CPU: session and window in this process\n");
    printf("  picture: pixels of the window that differ from the decoded recording\n");
    printf("%-14s %10s %8s %8s %8s %12s %11s %11s %8s\n", "encoding", "bytes", "updates", "rects", "Mpixels",
           "replay CPU", "viewer CPU", "window CPU", "picture");
    for (const Choice& c : choices) {
        if (!only.isEmpty() && only != QLatin1String(c.key))
            continue;
        std::vector<uint8_t> recorded;
        int w = 0, h = 0;
        if (!loadDir.isEmpty()) {
            QFile in(QDir(loadDir).filePath(QStringLiteral("recorded-%1.bin").arg(QLatin1String(c.key))));
            if (!in.open(QIODevice::ReadOnly) || in.size() < 4) {
                printf("%-14s (no recording %s)\n", c.name, qPrintable(in.fileName()));
                continue;
            }
            const QByteArray all = in.readAll();
            // Four bytes of width and height, then the server's messages.
            w = (uint8_t(all[0]) << 8) | uint8_t(all[1]);
            h = (uint8_t(all[2]) << 8) | uint8_t(all[3]);
            recorded.assign(all.begin() + 4, all.end());
        } else {
            QTemporaryDir tmp;
            Peer peer;
            if (!peer.Start() || !peer.Show(Desktop(0), tmp.filePath("d.png"))) {
                fprintf(stderr, "Xvnc did not start\n");
                return 1;
            }
            int fd = Handshake(peer.port, w, h);
            if (fd < 0 || !Ask(fd, rfb::PixelFormat{}, c.encodings, w, h)) {
                fprintf(stderr, "no connection to Xvnc\n");
                return 1;
            }
            Drain(fd, recorded, 3000);
            for (int step = 1; step <= frames; ++step) {
                peer.Show(Desktop(step), tmp.filePath("d.png"));
                RequestIncremental(fd, w, h);
                Drain(fd, recorded, 300);
            }
            for (int i = 0; i < 20 && RequestIncremental(fd, w, h) && Drain(fd, recorded, 500); ++i) {
            }
            ::close(fd);
            peer.Stop();
        }
        if (!saveDir.isEmpty()) {
            QDir().mkpath(saveDir);
            QFile dump(QDir(saveDir).filePath(QStringLiteral("recorded-%1.bin").arg(QLatin1String(c.key))));
            const char size[4] = {char(w >> 8), char(w), char(h >> 8), char(h)};
            if (!dump.open(QIODevice::WriteOnly) || dump.write(size, 4) != 4
                || dump.write(reinterpret_cast<const char*>(recorded.data()), qint64(recorded.size())) != qint64(recorded.size()))
                fprintf(stderr, "cannot save %s\n", qPrintable(dump.fileName()));
        }
        Replay r = Run(recorded, w, h);
        double viewerCpu = 0, windowCpu = 0;
        std::string viewerFailure, windowFailure;
        long differ = 0;
        for (int i = 0; i < runs; ++i) {
            const ViewerRun v = windowOnly ? ViewerRun{0, {}} : ViewerCpu(recorded, w, h, c.viewerArg, viewerHome.path());
            viewerCpu += v.cpu;
            if (viewerFailure.empty())
                viewerFailure = v.failure;
            const WindowRun wr = WindowCpu(recorded, w, h, c.viewerEncoding);
            windowCpu += wr.cpu;
            if (windowFailure.empty())
                windowFailure = wr.failure;
            // Both the session's buffer and the window must show exactly the recording's picture.
            const long fbDiff = Differences(wr.framebuffer, r.picture), screenDiff = Differences(wr.screen, r.picture);
            if (qEnvironmentVariableIsSet("REPLAY_KEEP_LOGS"))
                printf("  run %d: framebuffer %ld, window %ld pixels differ\n", i + 1, fbDiff, screenDiff);
            if (wr.failure.empty() && (fbDiff != 0 || screenDiff != 0))
                differ = std::max({differ, fbDiff < 0 ? long(w) * h : fbDiff, screenDiff < 0 ? long(w) * h : screenDiff});
        }
        printf("%-14s %10zu %8d %8d %8.1f %12.4f %11.3f %11.3f %8ld\n", c.name, recorded.size(), r.updates, r.rects,
               r.megapixels, r.cpuSeconds, viewerCpu, windowCpu, differ);
        fflush(stdout);
        if (!r.failure.empty()) {
            printf("  replay FAILED: %s\n", r.failure.c_str());
            failures = true;
        }
        // Figures of a viewer that gave up mean nothing.
        if (!viewerFailure.empty()) {
            printf("  viewer FAILED: %s\n", viewerFailure.c_str());
            failures = true;
        }
        if (!windowFailure.empty()) {
            printf("  window FAILED: %s\n", windowFailure.c_str());
            failures = true;
        }
        if (differ != 0) {
            printf("  picture FAILED: %ld pixels differ from the decoded recording\n", differ);
            failures = true;
        }
    }
    return failures ? 2 : 0;
}
