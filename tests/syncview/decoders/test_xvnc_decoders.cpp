// The decoders against a real VNC server: a minimal protocol client asks
// Xvnc for one encoding at a time, decodes every rectangle into a
// framebuffer, and the result is compared with the server's own screen,
// first for a still picture and then while the picture changes.

#include "syncview/decoders/Encodings.h"
#include "syncview/rdr/FdInStream.h"

#include <QColor>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTime>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

namespace {

int FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Damage : DamageSink {
    void Damaged(int, int, int, int) override {}
};

// A photo-like area, text and solid areas; `shift` moves the picture and
// scrolls the text.
QImage Desktop(int shift)
{
    QImage img(320, 240, QImage::Format_RGB32);
    img.fill(QColor(30, 90, 160));
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 140; ++x) {
            int n = ((x * 7 + y * 13) ^ (x * y)) % 23 - 11;
            img.setPixel(10 + x + shift, 10 + y,
                         qRgb(std::clamp(x * 255 / 140 + n, 0, 255), std::clamp(y * 255 / 100 + n, 0, 255),
                              std::clamp(128 + (x - y) + n, 0, 255)));
        }
    QPainter p(&img);
    p.fillRect(180, 0, 140, 240, Qt::white);
    p.setPen(Qt::black);
    QFont f;
    f.setPixelSize(11);
    p.setFont(f);
    for (int line = 0; line < 18; ++line)
        p.drawText(184, 14 + line * 13, QString("line %1 of scrolling text").arg(line + shift));
    p.fillRect(10, 130, 150, 90, QColor(200, 40, 40));
    p.drawText(20, 200, QTime(12, shift % 60).toString("hh:mm"));
    return img;
}

class Peer {
public:
    ~Peer() { Stop(); }

    bool Start()
    {
        port = FreePort();
        xvnc.setProcessChannelMode(QProcess::SeparateChannels);
        xvnc.start("Xvnc", {"-displayfd", "1", "-rfbport", QString::number(port), "-localhost", "-interface", "127.0.0.1",
                            "-SecurityTypes", "None", "-geometry", "320x240", "-depth", "24", "-AlwaysShared"});
        if (!xvnc.waitForStarted(5000))
            return false;
        for (int i = 0; i < 100 && display.isEmpty(); ++i) {
            if (xvnc.canReadLine())
                display = ":" + QString::fromLatin1(xvnc.readLine()).trimmed();
            else
                xvnc.waitForReadyRead(100);
        }
        return !display.isEmpty();
    }
    void Stop()
    {
        if (xvnc.state() != QProcess::NotRunning) {
            xvnc.terminate();
            if (!xvnc.waitForFinished(5000)) {
                xvnc.kill();
                xvnc.waitForFinished(2000);
            }
        }
    }
    bool Run(const QString& program, const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        p.setProcessEnvironment(env);
        p.start(program, args);
        // Exit codes vary (setting the root picture reports 1); what counts
        // is the screen, which the test compares.
        return p.waitForFinished(15000) && p.exitStatus() == QProcess::NormalExit;
    }
    // Puts a picture on the server's screen (as the root window's background).
    bool Show(const QImage& img, const QString& file)
    {
        img.save(file);
        return Run("display", {"-window", "root", file});
    }
    QImage Screen(const QString& file)
    {
        Run("import", {"-window", "root", file});
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }

    int port = 0;
    QString display;
    QProcess xvnc;
};

// The client side: handshake, one encoding, updates into a framebuffer.
class Client {
public:
    bool Connect(int port, const rfb::PixelFormat& pf, const std::vector<uint32_t>& encodings)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = false;
        for (int i = 0; i < 50 && !up; ++i) {
            up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (!up)
                usleep(100000);
        }
        if (!up)
            return false;
        in = std::make_unique<rdr::FdInStream>(fd, 10000);
        char version[12];
        in->readBlock(version, 12);
        Send("RFB 003.008\n", 12);
        int n = in->readU8();
        std::vector<uint8_t> types(static_cast<size_t>(n) + 0);
        in->readBlock(types.data(), n);
        uint8_t none = 1;
        Send(&none, 1);
        if (in->readU32() != 0)
            return false;
        uint8_t shared = 1;
        Send(&shared, 1);
        int w = in->readU16(), h = in->readU16();
        uint8_t serverPf[16];
        in->readBlock(serverPf, 16);
        in->discard(int(in->readU32()));
        fb.Create(w, h, pf);

        uint8_t spf[20] = {0};
        pf.write(spf + 4);
        Send(spf, 20);
        std::vector<uint8_t> se{2, 0, uint8_t(encodings.size() >> 8), uint8_t(encodings.size())};
        for (uint32_t e : encodings)
            for (int s = 24; s >= 0; s -= 8)
                se.push_back(uint8_t(e >> s));
        Send(se.data(), se.size());
        return true;
    }

    void Request(bool incremental)
    {
        uint8_t m[10] = {3, uint8_t(incremental), 0, 0, 0, 0, uint8_t(fb.width() >> 8), uint8_t(fb.width()),
                         uint8_t(fb.height() >> 8), uint8_t(fb.height())};
        Send(m, 10);
    }

    // Reads server messages until an update has been decoded; false when
    // none comes within waitMs.
    bool ReadUpdate(int waitMs)
    {
        while (true) {
            if (in->getend() == in->getptr()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, waitMs) <= 0)
                    return false;
            }
            int type = in->readU8();
            if (type == 2)
                continue;   // bell
            if (type == 3) {
                in->discard(3);
                in->discard(int(in->readU32()));
                continue;
            }
            if (type != 0)
                throw rdr::Exception("unexpected server message");
            in->readU8();
            int n = in->readU16();
            for (int i = 0; i < n; ++i) {
                RectHeader r;
                r.x = in->readU16(); r.y = in->readU16(); r.w = in->readU16(); r.h = in->readU16();
                r.encoding = in->readU32();
                if (r.encoding == enc::LastRect)
                    break;
                Decode(r);
                lastEncoding = r.encoding;
                used.insert(r.encoding);
            }
            return true;
        }
    }

    // Keeps asking until the server has nothing more to send.
    void Settle()
    {
        for (int i = 0; i < 40; ++i) {
            Request(true);
            if (!ReadUpdate(700))
                return;
        }
    }

    QImage Image() const { return fb.ToImage(QRect(0, 0, fb.width(), fb.height())); }

    ~Client()
    {
        if (fd >= 0)
            ::close(fd);
    }

    std::set<uint32_t> used;
    uint32_t lastEncoding = 0;
    Framebuffer fb;

private:
    void Send(const void* p, size_t n) { ASSERT_EQ(::send(fd, p, n, MSG_NOSIGNAL), ssize_t(n)); }

    void Decode(const RectHeader& r)
    {
        DecodeContext ctx{*in, fb, damage};
        switch (r.encoding) {
        case enc::Raw: {
            // Raw and CopyRect belong to the session; done inline here.
            std::vector<uint8_t> row(size_t(r.w) * size_t(fb.bytesPerPixel()));
            for (int y = 0; y < r.h; ++y) {
                in->readBlock(row.data(), int(row.size()));
                if (fb.Contains(r.x, r.y, r.w, r.h))
                    fb.PutRow(r.x, r.y + y, r.w, row.data());
            }
            return;
        }
        case enc::CopyRect: {
            int sx = in->readU16(), sy = in->readU16();
            fb.CopyRect(sx, sy, r.x, r.y, r.w, r.h);
            return;
        }
        case enc::RRE: rre.Decode(r, ctx); return;
        case enc::Hextile: hextile.Decode(r, ctx); return;
        case enc::Tight: tight.Decode(r, ctx); return;
        case enc::ZRLE: zrle.Decode(r, ctx); return;
        default: throw rdr::Exception("encoding not asked for");
        }
    }

    int fd = -1;
    std::unique_ptr<rdr::FdInStream> in;
    Damage damage;
    RreDecoder rre{false};
    HextileDecoder hextile;
    TightDecoder tight;
    ZrleDecoder zrle;
};

struct Difference {
    int maxDiff = 0;
    double meanDiff = 0;
};

Difference Compare(const QImage& a, const QImage& b)
{
    Difference d;
    if (a.size() != b.size()) {
        d.maxDiff = 999;
        return d;
    }
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (int c : {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))}) {
                d.maxDiff = std::max(d.maxDiff, c);
                sum += c;
            }
        }
    d.meanDiff = sum / (3.0 * a.width() * a.height());
    return d;
}

struct PeerCase {
    const char* name;
    std::vector<uint32_t> encodings;
    uint32_t expect;       // the encoding that must have carried pixels
    bool lossless;
};

class XvncDecoders : public ::testing::TestWithParam<PeerCase> {};

constexpr uint32_t Quality(int q) { return 0xFFFFFFE0u + uint32_t(q); }

INSTANTIATE_TEST_SUITE_P(
    Encodings, XvncDecoders,
    ::testing::Values(PeerCase{"Raw", {enc::Raw}, enc::Raw, true},
                      PeerCase{"CopyRectAndRaw", {enc::CopyRect, enc::Raw}, enc::Raw, true},
                      PeerCase{"RRE", {enc::RRE}, enc::RRE, true},
                      PeerCase{"Hextile", {enc::Hextile}, enc::Hextile, true},
                      PeerCase{"TightLossless", {enc::Tight}, enc::Tight, true},
                      PeerCase{"TightJpegQuality2", {enc::Tight, Quality(2)}, enc::Tight, false},
                      PeerCase{"TightJpegQuality6", {enc::Tight, Quality(6)}, enc::Tight, false},
                      PeerCase{"TightJpegQuality9", {enc::Tight, Quality(9)}, enc::Tight, false},
                      PeerCase{"ZRLE", {enc::ZRLE}, enc::ZRLE, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

TEST_P(XvncDecoders, FramebufferEqualsTheServerScreenAndFollowsIt)
{
    const PeerCase& c = GetParam();
    QTemporaryDir tmp;
    Peer peer;
    if (QStandardPaths::findExecutable("Xvnc").isEmpty())
        GTEST_SKIP() << "Xvnc is not installed";
    ASSERT_TRUE(peer.Start()) << "Xvnc did not start";
    ASSERT_TRUE(peer.Show(Desktop(0), tmp.filePath("d0.png")));

    Client client;
    ASSERT_TRUE(client.Connect(peer.port, rfb::PixelFormat{}, c.encodings));
    client.Request(false);
    ASSERT_TRUE(client.ReadUpdate(10000)) << "no first update";
    client.Settle();

    auto check = [&](const char* when) {
        QImage server = peer.Screen(tmp.filePath("screen.png"));
        Difference d = Compare(server, client.Image());
        if (c.lossless) {
            EXPECT_EQ(d.maxDiff, 0) << when;
        } else {
            // Within JPEG rounding: small on average, bounded everywhere.
            EXPECT_LT(d.meanDiff, 6.0) << when;
            EXPECT_LT(d.maxDiff, 160) << when;
        }
        if (::testing::Test::HasFailure())
            client.Image().save(tmp.filePath("viewer.png"));
    };
    check("still picture");

    // Moving picture, scrolling text, a clock: the client keeps in step
    // through incremental updates only.
    for (int step = 1; step <= 4; ++step) {
        ASSERT_TRUE(peer.Show(Desktop(step * 3), tmp.filePath(QString("d%1.png").arg(step))));
        client.Settle();
    }
    check("after changes");
    EXPECT_TRUE(client.used.count(c.expect)) << "the server never used the encoding asked for";
}
