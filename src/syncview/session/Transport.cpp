// Sending and receiving on the connection: batching into TCP-sized segments
// under the writer lock, exact reads, and the growable network buffer.

#include "syncview/session/RfbSession.h"
#include "syncview/log/VNCLog.h"
#include "syncview/plugin/DSMPlugin.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {
// The batch buffer is filled to this size before a full segment goes out.
constexpr int kBatchSize = 1452;          // one TCP segment of payload
constexpr int kMaxNetworkBuffer = 104857600;
}

// Retries on EINTR. On failure it returns the partial count if any bytes went out, otherwise
// send's own result (0 or -1). MSG_NOSIGNAL avoids SIGPIPE when the peer has gone.
int RfbSession::SendRaw(const uint8_t* buf, int len)
{
    int fd = m_sock.load();
    if (fd < 0)
        return -1;
    int sent = 0;
    while (sent < len) {
        ssize_t n = ::send(fd, buf + sent, size_t(len - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return sent > 0 ? sent : int(n);
        sent += int(n);
    }
    return sent;
}

void RfbSession::WriteExact(const void* data, int bytes, bool holdBack, bool useTimeout, int timeoutSeconds)
{
    std::lock_guard<std::mutex> guard(m_writerLock);
    WriteLocked(data, bytes, holdBack, useTimeout, timeoutSeconds);
}

// Called with the writer lock held.
void RfbSession::WriteLocked(const void* data, int bytes, bool holdBack, bool useTimeout, int timeoutSeconds)
{
    const uint8_t* buf = static_cast<const uint8_t*>(data);
    // A negative count is treated as zero.
    if (bytes < 0)
        bytes = 0;
    // With a plugin the transformed bytes are what is batched; the lock keeps
    // the plugin's view of the stream in wire order.
    QByteArray transformed;
    if (bytes > 0 && m_fUsePlugin) {
        // A plugin that is switched off at this moment gets nothing: the
        // bytes must not go out in clear.
        if (!m_pDSMPlugin || !m_pDSMPlugin->IsEnabled())
            return;
        try {
            PluginTransform(buf, bytes, transformed);
        } catch (Exception&) {
            // A broken plugin ends the link; the reader then closes or reconnects.
            m_running = false;
            // Batched bytes are discarded, and the shutdown makes a reader blocked on the socket
            // return.
            m_batchFill = 0;
            int fd = m_sock.load();
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
            return;
        }
        buf = reinterpret_cast<const uint8_t*>(transformed.constData());
        bytes = int(transformed.size());
    }
    WriteBatched(buf, bytes, holdBack, useTimeout, timeoutSeconds);
}

void RfbSession::WriteExactClear(const void* data, int bytes)
{
    std::lock_guard<std::mutex> guard(m_writerLock);
    // Bypasses the plugin but still goes through the batch, so any held-back bytes are sent ahead
    // of these.
    WriteBatched(static_cast<const uint8_t*>(data), std::max(bytes, 0), false, false, 0);
}

void RfbSession::WriteBatched(const uint8_t* buf, int bytes, bool holdBack, bool useTimeout, int timeoutSeconds)
{
    // A zero-byte write without holdBack flushes whatever is pending; otherwise an empty write
    // does nothing.
    if (bytes == 0 && (holdBack || m_batchFill == 0))
        return;

    auto sendChunk = [&](const uint8_t* p, int n) -> bool {
        if (useTimeout) {
            pollfd pfd{m_sock.load(), POLLOUT, 0};
            if (poll(&pfd, 1, timeoutSeconds * 1000) <= 0)
                return true;   // not writable in time: nothing sent
        }
        int r = SendRaw(p, n);
        m_lastSendTick = TickCount();
        m_lastWriteTick = m_lastSendTick;
        // After a failure, the session stops and the batch is emptied, and the caller's remaining
        // bytes are not sent.
        if (r <= 0) {
            int err = errno;
            vnclog.Print(0, "Socket error %d: %s\n", err, strerror(err));
            m_running = false;
            m_batchFill = 0;
            return false;
        }
        m_bytesSent += uint64_t(r);
        return true;
    };

    // Loops while the batch would reach a full segment. For example, with a fill of 1000 and 600
    // new bytes, 452 are taken, 1452 are sent, and the remaining 148 become the new fill.
    while (m_batchFill + bytes > kBatchSize - 1) {
        int take = kBatchSize - m_batchFill;
        memcpy(m_batch + m_batchFill, buf, size_t(take));
        buf += take;
        bytes -= take;
        m_batchFill = 0;
        if (!sendChunk(m_batch, kBatchSize))
            return;
    }
    if (bytes > 0)
        memcpy(m_batch + m_batchFill, buf, size_t(bytes));
    m_batchFill += bytes;
    // With holdBack, the bytes wait in the batch so the next write joins them in one segment.
    if (!holdBack && m_batchFill > 0) {
        int n = m_batchFill;
        m_batchFill = 0;
        sendChunk(m_batch, n);
    }
}

void RfbSession::WriteExactMsg(const void* buf, int bytes, uint8_t msgType, bool holdBack)
{
    // Through a plugin outside plugin streaming the type byte goes first as a
    // block of its own, then the whole message. Both go under one hold of the
    // writer lock so that no other writer comes between them.
    std::lock_guard<std::mutex> guard(m_writerLock);
    if (m_fUsePlugin && !m_fPluginStreamingOut)
        WriteLocked(&msgType, 1, true, false, 0);
    WriteLocked(buf, bytes, holdBack, false, 0);
}

void RfbSession::SendMessage(const std::vector<uint8_t>& message, bool holdBack)
{
    // The first byte of an encoded message is its type.
    WriteExactMsg(message.data(), int(message.size()), message.front(), holdBack);
}

bool RfbSession::PluginBlockMode() const
{
    // In block mode every read is decoded through the plugin; in streaming mode the input stream
    // is read directly.
    return m_fUsePlugin && !m_fPluginStreamingIn;
}

void RfbSession::ReadFully(void* buf, int bytes)
{
    if (bytes <= 0)
        return;
    try {
        if (!fis)
            throw rdr::EndOfStream("read");
        if (PluginBlockMode())
            ReadPluginBlock(static_cast<uint8_t*>(buf), bytes);
        else
            fis->readBlock(buf, bytes);
    } catch (rdr::Exception& e) {
        vnclog.Print(0, "rdr::Exception (2): %s\n", e.str());
        // Any stream exception becomes ErrorException(ServerClosed) after recording whether the
        // peer ended the connection.
        m_peerEnded = PeerEnded(e);
        SetStatus(QStringLiteral("Connection closed (1)"));
        throw ErrorException(msg::ServerClosed);
    }
}

void RfbSession::ReadClear(void* buf, int bytes)
{
    if (bytes <= 0)
        return;
    try {
        if (!fis)
            throw rdr::EndOfStream("read");
        // Reads bypass the plugin even in block mode.
        fis->readBlock(buf, bytes);
    } catch (rdr::Exception& e) {
        vnclog.Print(0, "rdr::Exception (2): %s\n", e.str());
        m_peerEnded = PeerEnded(e);
        SetStatus(QStringLiteral("Connection closed (1)"));
        throw ErrorException(msg::ServerClosed);
    }
}

void RfbSession::ReadIn(void* buf, int bytes)
{
    if (PluginBlockMode())
        ReadFully(buf, bytes);
    else if (bytes > 0)
        fis->readBlock(buf, bytes);
}

void RfbSession::SkipIn(int64_t bytes)
{
    if (!PluginBlockMode()) {
        while (bytes > 0) {
            // Outside block mode, the stream discards in steps of up to 1 MiB.
            int chunk = int(std::min<int64_t>(bytes, 1 << 20));
            fis->discard(chunk);
            bytes -= chunk;
        }
        return;
    }
    // In block mode the skipped bytes must still be decoded, so they are read through a scratch
    // buffer of at most 64 KiB. For example, 100000 bytes are read as 65536 and then 34464.
    std::vector<uint8_t> scratch(size_t(std::min<int64_t>(bytes, 1 << 16)));
    while (bytes > 0) {
        int chunk = int(std::min<int64_t>(bytes, int64_t(scratch.size())));
        ReadFully(scratch.data(), chunk);
        bytes -= chunk;
    }
}

uint8_t RfbSession::ReadU8()
{
    uint8_t b;
    ReadFully(&b, 1);
    return b;
}

uint16_t RfbSession::ReadU16()
{
    uint8_t b[2];
    ReadFully(b, 2);
    return rfb::GetBE16(b);
}

uint32_t RfbSession::ReadU32()
{
    uint8_t b[4];
    ReadFully(b, 4);
    return rfb::GetBE32(b);
}

// The same as ReadU32, but little-endian.
uint32_t RfbSession::ReadU32LE()
{
    uint8_t b[4];
    ReadFully(b, 4);
    return rfb::GetLE32(b);
}

void RfbSession::EnsureNetworkBuffer(int size)
{
    if (size < 0 || size > kMaxNetworkBuffer)
        throw ErrorException("Insufficient memory to allocate network buffer.");
    // The buffer only grows. With m_netbufsize at 1280, a request for 1200 keeps it, while a
    // request for 2000 allocates 2256 bytes without keeping the old contents.
    if (size < m_netbufsize)
        return;
    try {
        m_netbuf.reset(new uint8_t[size_t(size) + 256]);
    } catch (std::bad_alloc&) {
        // The size is zeroed together with the buffer, so m_netbufsize never describes freed
        // memory.
        m_netbuf.reset();
        m_netbufsize = 0;
        throw ErrorException("Insufficient memory to allocate network buffer.");
    }
    m_netbufsize = size + 256;
    vnclog.Print(4, "bufsize expanded to %d\n", m_netbufsize);
}
