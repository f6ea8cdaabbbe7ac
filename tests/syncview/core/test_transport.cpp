// Output batching under the writer lock and the network buffer.

#include "ViewerTestUtil.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

class RecordingConnection : public SessionProbe {
public:
    // m_sock is set without opening any socket, since SendRaw below captures every send; the
    // destructor sets it back to -1 before the base class is torn down.
    RecordingConnection() : SessionProbe(LoopbackOptions(5900)) { m_sock = 1000; }
    ~RecordingConnection() override { m_sock = -1; }
    // Records every buffer passed to the network, failed ones included, and reports either the
    // whole length or -1. The failure test counts on the failed attempt still being recorded.
    int SendRaw(const uint8_t* buf, int len) override
    {
        sends.push_back(QByteArray(reinterpret_cast<const char*>(buf), len));
        return failSends ? -1 : len;
    }
    std::vector<QByteArray> sends;
    bool failSends = false;
};

std::vector<int> Sizes(const std::vector<QByteArray>& v)
{
    std::vector<int> s;
    for (auto& b : v)
        s.push_back(int(b.size()));
    return s;
}

} // namespace

TEST(WriteExact, LargeWriteGoesOutInSegmentsThenTheRestOnFlush)
{
    RecordingConnection c;
    QByteArray data(3000, 0);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 31);
    // The expected pieces are 1452, 1452 and the remaining 96 bytes: 2 × 1452 = 2904 of the 3000.
    c.WriteExact(data.constData(), int(data.size()));
    EXPECT_EQ(Sizes(c.sends), (std::vector<int>{1452, 1452, 96}));
    // Joining the pieces must give the input back, so no byte is dropped, repeated or reordered at
    // a piece boundary.
    EXPECT_EQ(c.sends[0] + c.sends[1] + c.sends[2], data);
    EXPECT_EQ(c.BytesSent(), 3000u);
}

TEST(WriteExact, HeldBackMessagesShareOneSegment)
{
    RecordingConnection c;
    c.WriteExact("abc", 3, true);
    c.WriteExact("defg", 4, true);
    EXPECT_TRUE(c.sends.empty());
    // A write without the hold-back flag sends the held bytes and its own as one buffer.
    c.WriteExact("h", 1);
    ASSERT_EQ(c.sends.size(), 1u);
    EXPECT_EQ(c.sends[0], QByteArray("abcdefgh"));
}

TEST(WriteExact, FlushOfPendingBytesWithNoNewData)
{
    RecordingConnection c;
    c.WriteExact("xy", 2, true);
    // A null, zero-length write is enough to push out held-back bytes.
    c.WriteExact(nullptr, 0);
    ASSERT_EQ(c.sends.size(), 1u);
    EXPECT_EQ(c.sends[0], QByteArray("xy"));
}

TEST(WriteExact, FailedSendDropsPendingOutputAndMarksTheLinkDown)
{
    RecordingConnection c;
    c.m_running = true;
    c.failSends = true;
    c.WriteExact("abc", 3);
    EXPECT_FALSE(c.m_running.load());
    c.failSends = false;
    c.WriteExact("d", 1);
    // Two recorded sends, the failed "abc" and then "d" alone, show that the failed output was
    // discarded rather than left pending.
    ASSERT_EQ(c.sends.size(), 2u);
    EXPECT_EQ(c.sends[1], QByteArray("d"));   // "abc" was not sent again
}

TEST(WriteExact, ConcurrentWritersAreNotInterleaved)
{
    RecordingConnection c;
    QByteArray a(700, 'a'), b(700, 'b');
    std::thread t1([&] { for (int i = 0; i < 50; ++i) c.WriteExact(a.constData(), 700); });
    std::thread t2([&] { for (int i = 0; i < 50; ++i) c.WriteExact(b.constData(), 700); });
    t1.join();
    t2.join();
    QByteArray all;
    for (auto& s : c.sends)
        all += s;
    ASSERT_EQ(all.size(), 70000);
    // Each 700-byte message must come out whole, so every aligned 700-byte block of the joined
    // output holds one letter. Interleaving would mix 'a' and 'b' inside a block.
    for (int i = 0; i < all.size(); i += 700)
        EXPECT_EQ(all.mid(i, 700).count(all[i]), 700) << "message at " << i << " was split";
}

TEST(NetworkBuffer, GrowsToRequestPlusSlack)
{
    RecordingConnection c;
    EXPECT_EQ(c.NetworkBufferSize(), 4352);
    // The expected sizes imply 256 bytes of slack: 5000 grows the buffer to 5256, while 4000 + 256
    // still fits in 4352.
    c.EnsureNetworkBuffer(4000);
    EXPECT_EQ(c.NetworkBufferSize(), 4352);
    c.EnsureNetworkBuffer(5000);
    EXPECT_EQ(c.NetworkBufferSize(), 5256);
}

TEST(NetworkBuffer, MoreThan100MiBIsRefused)
{
    RecordingConnection c;
    try {
        // 104857601 is one byte more than 100 MiB (100 × 1048576). The refused request must leave
        // the buffer at its old size.
        c.EnsureNetworkBuffer(104857601);
        FAIL() << "no exception";
    } catch (Exception& e) {
        EXPECT_EQ(e.m_info, "Insufficient memory to allocate network buffer.");
    }
    EXPECT_EQ(c.NetworkBufferSize(), 4352);
}
