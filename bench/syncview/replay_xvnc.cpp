// Replay benchmark: records what Xvnc sends for a busy desktop (a moving
// picture, scrolling text, a clock) with one encoding, then replays the
// recorded bytes through the decoders as fast as they read and reports the
// CPU seconds the decoding took.
// Usage: bench_syncview_replay [frames]

#include "XvncPeer.h"

#include "syncview/log/VNCLog.h"
#include "syncview/rdr/MemInStream.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <poll.h>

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
        } catch (const rdr::Exception&) {
            // the recording ends inside a message
        }
        r.cpuSeconds = double(std::clock() - t0) / CLOCKS_PER_SEC;
        r.megapixels = pixels / 1e6;
        if (r.cpuSeconds < best.cpuSeconds)
            best = r;
    }
    return best;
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
    };
    const Choice choices[] = {
        {"Raw", {enc::Raw}}, {"RRE", {enc::RRE}}, {"Hextile", {enc::Hextile}}, {"Tight", {enc::Tight}},
        {"Tight+JPEG q6", {enc::Tight, 0xFFFFFFE6u}}, {"ZRLE", {enc::ZRLE}},
    };
    printf("%d desktop changes on a 320x240 Xvnc screen; replay CPU is the best of 5\n", frames);
    printf("%-14s %10s %8s %8s %10s %12s\n", "encoding", "bytes", "updates", "rects", "Mpixels", "CPU seconds");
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
        Replay r = Run(recorded, w, h);
        printf("%-14s %10zu %8d %8d %10.1f %12.4f\n", c.name, recorded.size(), r.updates, r.rects, r.megapixels, r.cpuSeconds);
    }
    return 0;
}
