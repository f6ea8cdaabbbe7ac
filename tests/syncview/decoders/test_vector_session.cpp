// The recorded ZYWRLE updates once more, this time through the whole session:
// a loopback server of the test's own does the handshake, sends the
// recording's ServerInit and, once asked, its update. The viewer runs with
// the user's defaults plus the encoding and quality the recording was made
// with (the quality decides the wavelet level on both sides).

#include "ViewerTestUtil.h"

#include "../support/XvncPeer.h"
#include "platform/ScriptedPrompter.h"

#include <QImage>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

std::filesystem::path DataDir()
{
    // Built from the source-tree directory given at build time, so the recordings are found
    // whatever the working directory.
    return std::filesystem::path(ZANTRO_SOURCE_DIR) / "tests" / "syncview" / "decoders" / "data" / "zywrle";
}

// One connection: version 3.8, security None, the recording's ServerInit,
// its update after the first FramebufferUpdateRequest, then silence until
// the viewer leaves.
class ReplayServer {
public:
    // The port and the listening socket exist before the constructor returns, so the viewer can
    // connect to port at once; data is moved in before the thread starts, since Serve reads it.
    explicit ReplayServer(std::vector<uint8_t> recording) : data(std::move(recording))
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so sin_port is 0 and the kernel picks a free port, which getsockname then
        // reports.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::listen(listener, 1);
        // Serve runs on its own thread while the test drives the viewer on the calling one.
        thread = std::thread([this] { Serve(); });
    }
    // Shutting the sockets down wakes Serve out of a blocking accept or recv so that join returns;
    // the descriptors are closed only after the thread has ended.
    ~ReplayServer()
    {
        ::shutdown(listener, SHUT_RDWR);
        if (conn >= 0)
            ::shutdown(conn, SHUT_RDWR);
        thread.join();
        ::close(listener);
        if (conn >= 0)
            ::close(conn);
    }

    int port = 0;
    // Written by the server thread and polled by the test thread, hence atomic; true only when the
    // whole update went out in one send.
    std::atomic<bool> sent{false};
    // Names the step at which Serve gave up; stays empty when the update was sent.
    std::string error;

private:
    // recv may return fewer bytes than asked, so it loops; a closed peer (0), an error or the
    // 20-second receive timeout (-1) gives false.
    bool Read(void* p, size_t n)
    {
        auto* d = static_cast<uint8_t*>(p);
        while (n > 0) {
            const ssize_t got = ::recv(conn, d, n, 0);
            if (got <= 0)
                return false;
            d += got;
            n -= size_t(got);
        }
        return true;
    }
    // MSG_NOSIGNAL keeps a viewer that already hung up from raising SIGPIPE in the test process; a
    // short write counts as failure.
    bool Send(const void* p, size_t n) { return ::send(conn, p, n, MSG_NOSIGNAL) == ssize_t(n); }

    void Serve()
    {
        // The 20-second limit bounds accept on the listener and, once set again on the connection,
        // every recv.
        timeval tv{20, 0};
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        conn = ::accept(listener, nullptr, nullptr);
        if (conn < 0)
            return;
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t b[64];
        // none offers one security type, type 1, which the client must choose back; ok is a zero
        // SecurityResult.
        const uint8_t none[] = {1, 1}, ok[] = {0, 0, 0, 0};
        // Version out, 12-byte version in, security offer, choice, result, one-byte ClientInit,
        // then the first 35 bytes of the recording as ServerInit; everything after byte 35 is the
        // update.
        if (!Send("RFB 003.008\n", 12) || !Read(b, 12) || !Send(none, 2) || !Read(b, 1) || b[0] != 1 || !Send(ok, 4)
            || !Read(b, 1) || !Send(data.data(), 35)) {
            error = "handshake";
            return;
        }
        // Client messages until the first update request (bounded).
        for (int i = 0; i < 64; ++i) {
            // Each client message is read by its type byte and its body skipped, for up to 64
            // messages, until a FramebufferUpdateRequest arrives.
            if (!Read(b, 1)) {
                error = "no update request";
                return;
            }
            switch (b[0]) {
            // SetPixelFormat: 3 padding bytes and a 16-byte pixel format.
            case 0: Read(b, 19); break;
            case 2: {
                Read(b, 3);
                // The count is big-endian in b[1] and b[2] after a padding byte; 3 encodings mean
                // 12 more bytes.
                std::vector<uint8_t> list(size_t((b[1] << 8) | b[2]) * 4);
                Read(list.data(), list.size());
                break;
            }
            case 3:
                Read(b, 9);
                // Only the first request is answered, with every byte after the ServerInit in a
                // single send.
                sent = Send(data.data() + 35, data.size() - 35);
                // Hold the connection; later requests are read and dropped.
                while (Read(b, 1)) {
                }
                // Reached only once Read fails: the viewer closed, the destructor shut the socket
                // down, or 20 seconds passed with nothing.
                return;
            case 4: Read(b, 7); break;
            case 5: Read(b, 5); break;
            case 6: {
                Read(b, 7);
                // b[3..6] hold the length after three padding bytes; it is read as signed, its
                // magnitude taken and then only its low 20 bits kept, so -12 means 12 bytes and at
                // most 1048575 are read.
                const int32_t n = int32_t((uint32_t(b[3]) << 24) | (b[4] << 16) | (b[5] << 8) | b[6]);
                std::vector<uint8_t> text(size_t(n < 0 ? -n : n) & 0xFFFFF);
                Read(text.data(), text.size());
                break;
            }
            default:
                // An unknown message has an unknown length, so the stream cannot be followed any
                // further.
                error = "unexpected client message " + std::to_string(b[0]);
                return;
            }
        }
    }

    std::vector<uint8_t> data;
    int listener = -1, conn = -1;
    std::thread thread;
};

// name is the file stem of both the .rfb recording and its .expected.png; args are appended to the
// viewer's command line.
struct Recording {
    const char* name;
    const char* args;
};

class RecordedUpdateThroughTheSession : public ::testing::TestWithParam<Recording> {};

TEST_P(RecordedUpdateThroughTheSession, ViewerShowsTheExpectedPictureExactly)
{
    const Recording& r = GetParam();
    std::ifstream file(DataDir() / (std::string(r.name) + ".rfb"), std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Also fails when the file is missing, since the vector is then empty.
    ASSERT_GT(data.size(), 79u);
    QImage expected(QString::fromStdString((DataDir() / (std::string(r.name) + ".expected.png")).string()));
    ASSERT_FALSE(expected.isNull());
    // Both sides are converted to RGB32 so that the picture comparison is not thrown off by
    // format.
    expected = expected.convertToFormat(QImage::Format_RGB32);

    ReplayServer server(data);
    VNCOptions o{VNCOptions::NoFile{}};
    // The double colon gives the server's port rather than a display number.
    o.ParseCommandLine(QStringLiteral("127.0.0.1::%1 ").arg(server.port) + r.args);
    platform::ScriptedPrompter prompter;
    ClientConnection cc(nullptr, o);
    cc.StartSession();
    RfbSession& s = *cc.session;
    // Copies the whole framebuffer while holding its bitmapLock, so a snapshot never overlaps
    // another holder of that lock.
    auto shown = [&] {
        const Framebuffer& fb = s.Frame();
        QMutexLocker lock(&fb.bitmapLock);
        return fb.ToImage(QRect(0, 0, fb.width(), fb.height())).convertToFormat(QImage::Format_RGB32);
    };
    // Polls every 50 ms for up to 15 s until the update was sent and the picture equals the
    // expected one exactly.
    EXPECT_TRUE(WaitFor([&] { return server.sent && shown() == expected; }, 15000, 50))
        << "server: " << (server.error.empty() ? "sent the update" : server.error);
    const QImage got = shown();
    int wrong = 0;
    // Counts differing pixels over the common area, ignoring alpha, so a size mismatch still
    // reports pixel errors, with the size checked separately below.
    for (int y = 0; y < std::min(got.height(), expected.height()); ++y)
        for (int x = 0; x < std::min(got.width(), expected.width()); ++x)
            wrong += (got.pixel(x, y) & 0xFFFFFF) != (expected.pixel(x, y) & 0xFFFFFF);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(got.size(), expected.size());
    // Decoding the update must leave the session running.
    EXPECT_TRUE(s.IsRunning()) << "the session ended";
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, RecordedUpdateThroughTheSession,
    ::testing::Values(Recording{"zywrle-level1-q6", "/noauto /encoding zywrle /quality 6"},
                      Recording{"zywrle-level2-q5", "/noauto /encoding zywrle /quality 5"},
                      Recording{"zywrle-level3-q2", "/noauto /encoding zywrle /quality 2"},
                      Recording{"zrle-control", "/noauto /encoding zrle /quality 6"},
                      Recording{"zywrle-odd-level1-q6", "/noauto /encoding zywrle /quality 6"},
                      Recording{"zywrle-odd-level2-q5", "/noauto /encoding zywrle /quality 5"},
                      Recording{"zywrle-odd-level3-q2", "/noauto /encoding zywrle /quality 2"},
                      Recording{"zrle-odd-control", "/noauto /encoding zrle /quality 6"}),
    [](const auto& info) {
        // Test names may not contain hyphens, so zywrle-level1-q6 becomes zywrle_level1_q6.
        std::string n = info.param.name;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

} // namespace
