// The stream classes on memory and on a real socket pair.

#include "syncview/rdr/FdInStream.h"
#include "syncview/rdr/MemInStream.h"
#include "syncview/rdr/MemOutStream.h"
#include "syncview/rdr/ZlibInStream.h"
#include "syncview/rdr/ZlibOutStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Checks the rdr streams: FdInStream on one end of a connected AF_UNIX socket pair, MemInStream
// and MemOutStream on buffers, and a Zlib round trip through memory. SocketPair opens the pair
// when constructed, and tests write bytes on b while a stream reads a. When destroyed, it closes
// whichever ends are still open, so a test that closes an end itself must set it to -1. The tests
// cover waiting for late bytes, the item size limit, end of stream, timeouts, large blocks,
// pending restored blocks, exception text and zlib byte accounting.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair()
    {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    // The assertion requires the whole string to go out in one write call.
    void write(const std::string& s) { ASSERT_EQ(::write(b, s.data(), s.size()), ssize_t(s.size())); }
};

} // namespace

TEST(RdrStreams, Word32CompletesWhenTheLastByteArrivesLater)
{
    SocketPair sp;
    rdr::FdInStream in(sp.a);
    // Three bytes are sent now and the fourth 100 ms later. readWord32 has to wait for the last
    // byte and combines all four big-endian into 0x12345678.
    sp.write(std::string("\x12\x34\x56", 3));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sp.write("\x78");
    });
    EXPECT_EQ(in.readWord32(), 0x12345678u);
    late.join();
    EXPECT_EQ(in.pos(), 4);
    EXPECT_EQ(in.bytesReceived(), 4u);
}

TEST(RdrStreams, ItemLargerThanTheSocketBufferIsRefused)
{
    SocketPair sp;
    rdr::FdInStream in(sp.a);
    try {
        // Nothing is written, so the throw comes from the size of the request alone, not from any
        // data.
        in.ensure(8193);
        FAIL() << "no exception";
    } catch (rdr::Exception& e) {
        EXPECT_STREQ(e.str(), "rdr::Exception: FdInStream overrun: max itemSize exceeded");
    }
}

TEST(RdrStreams, MemoryStreamOverrunIsEndOfStream)
{
    const uint8_t data[3] = {1, 2, 3};
    rdr::MemInStream in(data, 3);
    EXPECT_EQ(in.readU16(), 0x0102);
    try {
        // Only 1 of the 3 bytes is left, so the 2-byte read throws EndOfStream instead of
        // returning part of a value.
        in.readU16();
        FAIL() << "no exception";
    } catch (rdr::EndOfStream& e) {
        EXPECT_STREQ(e.str(), "rdr::EndOfStream: overrun");
    }
}

TEST(RdrStreams, PeerCloseIsEndOfStreamRead)
{
    SocketPair sp;
    rdr::FdInStream in(sp.a);
    sp.write("AB");
    // The writing end is set to -1 so the destructor doesn't close it again. Bytes sent before the
    // close are still read before the end is reported.
    close(sp.b);
    sp.b = -1;
    EXPECT_EQ(in.readU8(), 'A');
    EXPECT_EQ(in.readU8(), 'B');
    try {
        in.readU8();
        FAIL() << "no exception";
    } catch (rdr::EndOfStream& e) {
        EXPECT_STREQ(e.str(), "rdr::EndOfStream: read");
    }
}

TEST(RdrStreams, TimeoutRaisesTimedOut)
{
    SocketPair sp;
    rdr::FdInStream in(sp.a, 50);
    // Nothing is ever written, so the read can only end through the timeout passed to the
    // constructor.
    EXPECT_THROW(in.readU8(), rdr::TimedOut);
}

TEST(RdrStreams, LargeBlocksBypassTheBufferAndKeepOrder)
{
    SocketPair sp;
    rdr::FdInStream in(sp.a);
    std::string payload;
    for (int i = 0; i < 5000; ++i)
        payload += char('a' + i % 26);
    // The write runs on another thread so it can block on a full socket buffer while the reader
    // drains it. The 'x', 'y' and 'z' around the block check that byte order is kept.
    std::thread writer([&] { sp.write("xy" + payload + "z"); });
    EXPECT_EQ(in.readU8(), 'x');
    EXPECT_EQ(in.readU8(), 'y');
    std::string got(5000, '\0');
    in.readBlock(got.data(), 5000);
    EXPECT_EQ(got, payload);
    EXPECT_EQ(in.readU8(), 'z');
    writer.join();
}

TEST(RdrStreams, PendingRestoredBlockIsServedBeforeTheSocket)
{
    SocketPair sp;
    rdr::FdInStream in(sp.a);
    const uint8_t block[3] = {'p', 'q', 'r'};
    // The pending block's 3 bytes are served first, and the fourth byte comes from the socket.
    in.setPendingBlock(block, 3);
    sp.write("s");
    char got[4];
    in.readBlock(got, 4);
    EXPECT_EQ(std::string(got, 4), "pqrs");
}

TEST(RdrStreams, ExceptionTextIsCutAt255Characters)
{
    std::string longText(400, 'x');
    rdr::Exception e(longText.c_str());
    // The 400 characters plus the prefix are cut to 255 in total, with the prefix kept.
    EXPECT_EQ(strlen(e.str()), 255u);
    EXPECT_EQ(std::string(e.str()).substr(0, 16), "rdr::Exception: ");
}

TEST(RdrStreams, ZlibRoundTripThroughOwedBytes)
{
    rdr::MemOutStream compressed;
    std::string text;
    for (int i = 0; i < 40000; ++i)
        text += char('A' + (i * 7) % 23);
    {
        rdr::ZlibOutStream z(&compressed);
        z.writeBlock(text.data(), int(text.size()));
        z.push();
    }
    // Trailing bytes after the compressed part belong to the outer stream.
    compressed.writeU8(0xEE);
    rdr::MemInStream outer(compressed.data(), compressed.length());
    rdr::ZlibInStream zin;
    // The zlib stream owes one byte less than the buffer holds. This leaves the trailing 0xEE for
    // the outer stream to read after flushUnderlying.
    zin.setUnderlying(&outer, compressed.length() - 1);
    std::string back(text.size(), '\0');
    zin.readBlock(back.data(), int(back.size()));
    EXPECT_EQ(back, text);
    zin.flushUnderlying();
    EXPECT_EQ(outer.readU8(), 0xEE);
}

TEST(RdrStreams, ZlibInputRunningOutOfOwedBytesIsAnError)
{
    rdr::MemOutStream compressed;
    {
        rdr::ZlibOutStream z(&compressed);
        z.writeBlock("hello", 5);
        z.push();
    }
    rdr::MemInStream outer(compressed.data(), compressed.length());
    rdr::ZlibInStream zin;
    // Every compressed byte is owed, but they decode to only 5 bytes, so asking for 10 throws.
    zin.setUnderlying(&outer, compressed.length());
    char buf[10];
    EXPECT_THROW(zin.readBlock(buf, 10), rdr::Exception);
}
