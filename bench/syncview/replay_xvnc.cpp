// Replay benchmark: records what Xvnc sends for a busy desktop (a moving
// picture, scrolling text, a clock) with one encoding, then replays the
// recorded bytes through the decoders as fast as they read and reports the
// CPU seconds the decoding took; then serves the same bytes to the viewer
// program and reports that process's CPU seconds.
// Usage: bench_syncview_replay [frames]

#include "XvncPeer.h"

#include "syncview/log/VNCLog.h"

#include <QFile>
#include "syncview/rdr/MemInStream.h"

#include <QGuiApplication>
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

// Serves the recording to the real viewer program as fast as it reads and
// measures the viewer's CPU seconds from the end of the handshake until it
// has gone quiet (start-up and the window's creation left out).
ViewerRun ViewerCpu(const std::vector<uint8_t>& bytes, int w, int h, const char* encodingArg, const QString& home)
{
    ViewerRun run;
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0
        || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(lfd);
        return run;
    }
    const std::string viewer = std::string(ZANTRO_BIN_DIR) + "/syncview";
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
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
    pollfd lp{lfd, POLLIN, 0};
    int fd = poll(&lp, 1, 20000) > 0 ? ::accept(lfd, nullptr, nullptr) : -1;
    ::close(lfd);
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
    const double cpuBefore = ProcessCpuNow(pid);
    served = served && sendAll(bytes.data(), bytes.size());
    if (served) {
        // Done when the viewer has asked for nothing more for a while (bounded).
        uint8_t junk[4096];
        for (int i = 0; i < 60; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0 || ::recv(fd, junk, sizeof junk, 0) <= 0)
                break;
        }
    }
    const double cpuAfter = ProcessCpuNow(pid);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (served && cpuBefore >= 0 && cpuAfter >= cpuBefore)
        run.cpu = cpuAfter - cpuBefore;
    if (fd >= 0)
        ::close(fd);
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

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");   // the desktop pictures need fonts, not a screen
    QGuiApplication app(argc, argv);
    vnclog.SetMode(0);
    const int frames = argc > 1 ? std::max(2, atoi(argv[1])) : 30;
    struct Choice {
        const char* name;
        std::vector<uint32_t> encodings;
        const char* viewerArg;   // the viewer's /encoding
    };
    const Choice choices[] = {
        {"Raw", {enc::Raw}, "raw"}, {"RRE", {enc::RRE}, "rre"}, {"Hextile", {enc::Hextile}, "hextile"},
        {"Tight", {enc::Tight}, "tight"}, {"Tight+JPEG q6", {enc::Tight, 0xFFFFFFE6u}, "tight"},
        {"ZRLE", {enc::ZRLE}, "zrle"},
    };
    bool failures = false;
    QTemporaryDir viewerHome;
    // Set to keep the viewer's logs (one per encoding) for a look afterwards.
    if (qEnvironmentVariableIsSet("REPLAY_KEEP_LOGS")) {
        viewerHome.setAutoRemove(false);
        printf("viewer logs in %s\n", qPrintable(viewerHome.path()));
    }
    printf("%d desktop changes on a 320x240 Xvnc screen; replay CPU is the best of 5\n", frames);
    printf("%-14s %10s %8s %8s %10s %12s %12s\n", "encoding", "bytes", "updates", "rects", "Mpixels", "CPU seconds",
           "viewer CPU");
    for (const Choice& c : choices) {
        QTemporaryDir tmp;
        Peer peer;
        if (!peer.Start() || !peer.Show(Desktop(0), tmp.filePath("d.png"))) {
            fprintf(stderr, "Xvnc did not start\n");
            return 1;
        }
        int w = 0, h = 0;
        int fd = Handshake(peer.port, w, h);
        if (fd < 0 || !Ask(fd, rfb::PixelFormat{}, c.encodings, w, h)) {
            fprintf(stderr, "no connection to Xvnc\n");
            return 1;
        }
        std::vector<uint8_t> recorded;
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
        if (qEnvironmentVariableIsSet("REPLAY_KEEP_LOGS")) {
            QFile dump(viewerHome.filePath(QStringLiteral("recorded-%1-%2x%3.bin").arg(c.viewerArg).arg(w).arg(h)));
            if (dump.open(QIODevice::WriteOnly))
                dump.write(reinterpret_cast<const char*>(recorded.data()), qint64(recorded.size()));
        }
        Replay r = Run(recorded, w, h);
        const ViewerRun viewer = ViewerCpu(recorded, w, h, c.viewerArg, viewerHome.path());
        printf("%-14s %10zu %8d %8d %10.1f %12.4f %12.3f\n", c.name, recorded.size(), r.updates, r.rects, r.megapixels,
               r.cpuSeconds, viewer.cpu);
        if (!r.failure.empty()) {
            printf("  replay FAILED: %s\n", r.failure.c_str());
            failures = true;
        }
        if (!viewer.failure.empty()) {
            // Figures of a viewer that gave up mean nothing.
            printf("  viewer FAILED: %s\n", viewer.failure.c_str());
            failures = true;
        }
    }
    return failures ? 2 : 0;
}
