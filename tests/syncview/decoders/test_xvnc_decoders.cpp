// The decoders against a real VNC server: a minimal protocol client asks
// Xvnc for one encoding at a time, decodes every rectangle into a
// framebuffer, and the result is compared with the server's own screen,
// first for a still picture and then while the picture changes.

#include "syncview/decoders/Encodings.h"
#include "syncview/rdr/FdInStream.h"

#include "XvncPeer.h"

#include <QColor>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QPainter>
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

using namespace xvncpeer;

namespace {

// The client side: handshake, one encoding, updates into a framebuffer.
class Client {
public:
    // Handshake supplies the socket and the screen size; the framebuffer gets that size and pf,
    // the same pixel format handed to Ask with the encodings, so decoded pixels land in the format
    // the server is told about.
    bool Connect(int port, const rfb::PixelFormat& pf, const std::vector<uint32_t>& encodings)
    {
        int w = 0, h = 0;
        fd = Handshake(port, w, h);
        if (fd < 0)
            return false;
        in = std::make_unique<rdr::FdInStream>(fd, 10000);
        fb.Create(w, h, pf);
        return Ask(fd, pf, encodings, w, h);
    }

    // One incremental request covering the whole framebuffer.
    void Request() { ASSERT_TRUE(RequestIncremental(fd, fb.width(), fb.height())); }

    // Reads server messages until an update has been decoded; false when
    // none comes within waitMs.
    bool ReadUpdate(int waitMs)
    {
        while (true) {
            // Poll only when the stream has nothing buffered: bytes already read into it would not
            // show up on the socket, and poll would wait for nothing.
            if (in->getend() == in->getptr()) {
                pollfd p{fd, POLLIN, 0};
                // Zero is a timeout and negative an error; both mean no update.
                if (poll(&p, 1, waitMs) <= 0)
                    return false;
            }
            // Type 2 is Bell with no body, 3 is ServerCutText with three padding bytes and a U32
            // text length, 0 is FramebufferUpdate; anything else, such as a colour map, throws.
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
            // Padding byte, then the rectangle count.
            in->readU8();
            int n = in->readU16();
            for (int i = 0; i < n; ++i) {
                RectHeader r;
                r.x = in->readU16(); r.y = in->readU16(); r.w = in->readU16(); r.h = in->readU16();
                r.encoding = in->readU32();
                // The LastRect pseudo-encoding ends the update before n rectangles are read.
                if (r.encoding == enc::LastRect)
                    break;
                // The decoder consumes the rectangle's payload from the stream and writes it into
                // fb.
                decoders.Decode(r, *in, fb);
                lastEncoding = r.encoding;
                // Every encoding that carried a rectangle is kept, so the test can check that the
                // one asked for was used.
                used.insert(r.encoding);
            }
            // One update per call, even one with no rectangles.
            return true;
        }
    }

    // Keeps asking until the server has nothing more to send.
    void Settle()
    {
        // An incremental request is answered only when something changed, so 700 ms of silence
        // means the client has caught up; 40 rounds bound the loop if the screen keeps changing.
        for (int i = 0; i < 40; ++i) {
            Request();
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
    int fd = -1;
    std::unique_ptr<rdr::FdInStream> in;
    PeerDecoders decoders;
};

struct Difference {
    int maxDiff = 0;
    double meanDiff = 0;
};

// Per-channel absolute differences of red, green and blue: the largest, and the mean over 3 x
// width x height values; (10,20,30) against (12,20,27) gives 2, 0 and 3, so max 3 and a sum of 5.
Difference Compare(const QImage& a, const QImage& b)
{
    Difference d;
    if (a.size() != b.size()) {
        // A size mismatch reports 999, above every tolerance used and above any real channel
        // difference, which is at most 255.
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

// encodings is the list sent to the server; lossless selects exact comparison; sixteenBit selects
// Format565 instead of the default pixel format.
struct PeerCase {
    const char* name;
    std::vector<uint32_t> encodings;
    uint32_t expect;       // the encoding that must have carried pixels
    bool lossless;
    bool sixteenBit = false;
};

// Red in the top 5 bits, green in the middle 6, blue in the low 5: white is 0xFFFF, pure green
// 0x07E0.
rfb::PixelFormat Format565()
{
    rfb::PixelFormat pf;
    pf.bitsPerPixel = 16; pf.depth = 16;
    pf.redMax = 31; pf.greenMax = 63; pf.blueMax = 31;
    pf.redShift = 11; pf.greenShift = 5; pf.blueShift = 0;
    return pf;
}

class XvncDecoders : public ::testing::TestWithParam<PeerCase> {};

// The JPEG quality pseudo-encodings: 0xFFFFFFE0 plus q, i.e. -32 + q when signed, so Quality(6) is
// 0xFFFFFFE6, or -26.
constexpr uint32_t Quality(int q) { return 0xFFFFFFE0u + uint32_t(q); }

// The last three cases repeat lossless encodings at 16 bits per pixel.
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
                      PeerCase{"ZRLE", {enc::ZRLE}, enc::ZRLE, true},
                      PeerCase{"Hextile16", {enc::Hextile}, enc::Hextile, true, true},
                      PeerCase{"TightLossless16", {enc::Tight}, enc::Tight, true, true},
                      PeerCase{"ZRLE16", {enc::ZRLE}, enc::ZRLE, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

TEST_P(XvncDecoders, FramebufferEqualsTheServerScreenAndFollowsIt)
{
    const PeerCase& c = GetParam();
    QTemporaryDir tmp;
    Peer peer;
    // The peer object exists first, but nothing is started before Xvnc is known to be installed.
    if (QStandardPaths::findExecutable("Xvnc").isEmpty())
        GTEST_SKIP() << "Xvnc is not installed";
    ASSERT_TRUE(peer.Start()) << "Xvnc did not start";
    // The first picture is on the server's screen before the client connects, so the first update
    // carries it.
    ASSERT_TRUE(peer.Show(Desktop(0), tmp.filePath("d0.png")));

    Client client;
    ASSERT_TRUE(client.Connect(peer.port, c.sixteenBit ? Format565() : rfb::PixelFormat{}, c.encodings));
    // Up to 10 s for the first update, then requests until the server goes quiet.
    ASSERT_TRUE(client.ReadUpdate(10000)) << "no first update";
    client.Settle();

    auto check = [&](const char* when) {
        QImage server = peer.Screen(tmp.filePath("screen.png"));
        Difference d = Compare(server, client.Image());
        // A 5-bit channel moves in steps of 8 in 8-bit terms, and the bound of 8 allows one such
        // step.
        if (c.lossless && c.sixteenBit) {
            // The server drops the low bits; scaling back up rounds.
            EXPECT_LE(d.maxDiff, 8) << when;
        } else if (c.lossless) {
            EXPECT_EQ(d.maxDiff, 0) << when;
        } else {
            // Within JPEG rounding: small on average, bounded everywhere.
            EXPECT_LT(d.meanDiff, 6.0) << when;
            EXPECT_LT(d.maxDiff, 160) << when;
        }
        // HasFailure also counts failures from earlier checks; the viewer's picture is saved
        // beside the server's screen.png.
        if (::testing::Test::HasFailure())
            client.Image().save(tmp.filePath("viewer.png"));
    };
    check("still picture");

    // Moving picture, scrolling text, a clock: the client keeps in step
    // through incremental updates only.
    for (int step = 1; step <= 4; ++step) {
        // Desktop numbers 3, 6, 9 and 12, each followed by a settle, so only incremental updates
        // bring the changes.
        ASSERT_TRUE(peer.Show(Desktop(step * 3), tmp.filePath(QString("d%1.png").arg(step))));
        client.Settle();
    }
    check("after changes");
    // used holds only encodings of decoded rectangles, so a server that answered with another
    // encoding fails here.
    EXPECT_TRUE(client.used.count(c.expect)) << "the server never used the encoding asked for";
}
