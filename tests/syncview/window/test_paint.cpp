// How framebuffer changes reach the screen: damage is merged into at most
// one repaint per display frame, and after any burst of updates the window
// shows exactly the framebuffer.

#include "ViewerTestUtil.h"

#include "syncview/window/FrameWindow.h"
#include "syncview/window/RepaintPacer.h"

#include "GTestQtWait.h"

#include <QPaintEvent>
#include <QScreen>
#include <QtTest>
#include <gtest/gtest.h>

using namespace rfbbytes;

namespace {

// Records the region of every paint.
class PaintRecorder : public QWidget {
public:
    std::vector<QRegion> paints;

protected:
    void paintEvent(QPaintEvent* e) override { paints.push_back(e->region()); }
};

} // namespace

TEST(RepaintPacer, FirstChangePaintsAtOnceAndWhatFollowsWithinAFrameIsOnePaint)
{
    PaintRecorder w;
    w.resize(100, 100);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QTest::qWait(50);
    w.paints.clear();
    // A long frame keeps the second half of the test clear of the machine's load.
    RepaintPacer pacer(&w, 1500);
    pacer.Add(QRegion());   // nothing to paint: no paint, no frame started
    pacer.Add(QRect(0, 0, 10, 10));
    EXPECT_TRUE(pacer.Pending().isEmpty()) << "the first change after a quiet spell waits for nothing";
    QTRY_VERIFY_WITH_TIMEOUT(w.paints.size() == 1, 2000);
    EXPECT_TRUE(w.paints[0].contains(QRect(0, 0, 10, 10)));

    const QRect later[] = {{20, 20, 5, 5}, {50, 10, 10, 30}, {22, 22, 5, 5}, {90, 90, 10, 10}};
    for (const QRect& r : later) {
        pacer.Add(r);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(w.paints.size(), 1u) << "changes within the frame wait for its end";
    QRegion expected;
    for (const QRect& r : later)
        expected += r;
    EXPECT_EQ(pacer.Pending(), expected);
    QTRY_VERIFY_WITH_TIMEOUT(w.paints.size() == 2, 5000);
    EXPECT_TRUE(pacer.Pending().isEmpty());
    EXPECT_TRUE((expected - w.paints[1]).isEmpty()) << "one paint covers every change of the frame";
    QTest::qWait(100);
    EXPECT_EQ(w.paints.size(), 2u);
}

TEST(RepaintPacer, ScaledDamageCoversTheScaledArea)
{
    struct Case {
        QRect fb;
        int num, den;
        QRect mustCover;
    } cases[] = {
        {{10, 10, 4, 4}, 100, 100, {10, 10, 4, 4}},
        {{10, 10, 4, 4}, 50, 100, {5, 5, 2, 2}},
        {{1, 1, 3, 3}, 200, 100, {1, 1, 7, 7}},
        {{0, 0, 16384, 16384}, 150, 100, {0, 0, 24576, 24576}},   // no overflow at the largest size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.num << "/" << c.den);
        const QRegion r = ScaledDamage(QRegion(c.fb), c.num, c.den);
        EXPECT_TRUE(r.contains(c.mustCover) && (QRegion(c.mustCover) - r).isEmpty());
        if (c.num == c.den) {
            EXPECT_EQ(r, QRegion(c.fb));
        }
    }
}

namespace {

QByteArray Raw(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t rgb)
{
    QByteArray b = rectHeader(x, y, w, h, 0);
    for (int i = 0; i < w * h; ++i)
        b += u32le(rgb + uint32_t(i % 7));
    return b;
}

// Pixels that differ between two pictures; -1 when the sizes differ.
long Differences(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return -1;
    long n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += (a.pixel(x, y) & 0xFFFFFF) != (b.pixel(x, y) & 0xFFFFFF);
    return n;
}

} // namespace

// Updates that come faster than a display frame are painted together; none
// may be lost on the way: the window's pixels (what its backing store holds
// after all the partial repaints) equal the framebuffer.
TEST(Paint, WindowShowsTheFramebufferAfterABurstOfUpdates)
{
    constexpr uint16_t W = 64, H = 48;
    const QByteArray sentinel = updateHeader(1) + Raw(W - 1, H - 1, 1, 1, 0x123456);
    struct Case {
        const char* name;
        std::vector<QByteArray> burst;   // sent a few milliseconds apart
    };
    std::vector<Case> cases;
    {
        std::vector<QByteArray> b;
        for (int i = 0; i < 60; ++i)
            b.push_back(updateHeader(1) + Raw(uint16_t(i * 13 % (W - 8)), uint16_t(i * 7 % (H - 6)), 8, 6, uint32_t(0x010203 * i)));
        cases.push_back({"one small rectangle per update", b});
    }
    {
        std::vector<QByteArray> b{updateHeader(1) + Raw(0, 0, W, H, 0x204080)};
        for (int i = 0; i < 20; ++i)
            b.push_back(updateHeader(2) + Raw(uint16_t(i), uint16_t(i), 20, 10, uint32_t(0x0A0B0C * i))
                        + rectHeader(uint16_t(30 + i % 10), uint16_t(20 + i % 9), 16, 12, 1) + u16(uint16_t(i))
                        + u16(uint16_t(i)));
        cases.push_back({"overlapping rectangles and copies", b});
    }
    {
        // More rectangles in one update than a damage region keeps apart.
        QByteArray b = updateHeader(100);
        for (int i = 0; i < 100; ++i)
            b += Raw(uint16_t(i * 5 % (W - 2)), uint16_t(i * 3 % (H - 2)), 2, 2, uint32_t(0x111111 * (i % 15)));
        cases.push_back({"many rectangles in one update", {updateHeader(1) + Raw(0, 0, W, H, 0x808080), b}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer s;
        ServeHandshake(s, W, H);
        // A first picture, time for the window to settle (its first
        // paints cover everything), then the burst.
        s.expect(updateRequest(false, W, H), "first request")
            .send(updateHeader(1) + Raw(0, 0, W, H, 0xF0F0F0))
            .pause(1000);
        for (const QByteArray& u : c.burst)
            s.send(u).pause(3);
        s.send(sentinel).pause(3000);
        s.start();
        VNCOptions o = LoopbackOptions(s.port());
        o.m_ShowToolbar = false;
        ClientConnection cc(nullptr, o);
        cc.StartSession();
        ASSERT_TRUE(cc.Frame());
        cc.Frame()->show();
        ASSERT_TRUE(WaitFor([&] { return cc.session->IsRunning(); }, 5000));
        const Framebuffer& fb = cc.session->Frame();
        ASSERT_TRUE(WaitFor(
            [&] {
                QMutexLocker lock(&fb.bitmapLock);
                return fb.valid() && fb.PixelAt(W - 1, H - 1) == 0x123456u;
            },
            5000));
        QImage expected;
        {
            QMutexLocker lock(&fb.bitmapLock);
            expected = fb.ToImage(QRect(0, 0, W, H));
        }
        ViewWindow* view = cc.Frame()->View();
        QWidget* top = view->window();
        auto shown = [&] {
            const QPoint at = view->mapTo(top, QPoint(0, 0));
            return top->screen()->grabWindow(top->winId(), at.x(), at.y(), W, H).toImage().convertToFormat(QImage::Format_RGB32);
        };
        QTRY_VERIFY_WITH_TIMEOUT(Differences(shown(), expected) == 0, 3000);
        cc.CloseSession(CloseReason::ByProgram);
    }
}
