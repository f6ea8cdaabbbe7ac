// Reading and dispatching server messages on the reader thread, the update
// request policy, the link-speed estimate and the automatic encoding choice.

#include "syncview/connection/ClientConnection.h"
#include "syncview/connection/GuiCall.h"
#include "syncview/log/VNCLog.h"
#include "syncview/window/FrameWindow.h"

#include "syncview/rdr/MemInStream.h"

#include <QApplication>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {
uint16_t Be16(const uint8_t* b) { return uint16_t((b[0] << 8) | b[1]); }
uint32_t Be32(const uint8_t* b) { return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]; }
}

// Reads the rest of a message whose type byte is already consumed. m_typeBytesRead is 1 normally,
// so for size 4 it reads 3 bytes into hdr+1. In plugin block mode it is 0, so it reads all 4 bytes
// into hdr, which overwrites hdr[0] with the echoed type; the check below requires that echo to
// match.
void ClientConnection::ReadMsgHeader(uint8_t type, uint8_t* hdr, int size)
{
    // Through a plugin outside plugin streaming the server sends the type
    // byte alone, then the whole header again from its first byte.
    hdr[0] = type;
    ReadIn(hdr + m_typeBytesRead, size - m_typeBytesRead);
    if (hdr[0] != type)
        throw QuietException("Protocol error: message type repeated wrongly");
}

// Runs one server message on the reader thread: reads the type byte and hands it to its handler.
// Types without a handler and colour map entries end the session with a QuietException.
void ClientConnection::ProcessOneMessage()
{
    uint8_t type;
    ReadIn(&type, 1);
    // Must be set before any handler runs, because every ReadMsgHeader call relies on it to know
    // where the header starts.
    m_typeBytesRead = PluginBlockMode() ? 0 : 1;
    switch (type) {
    case rfb::rfbFramebufferUpdate:
        ReadFramebufferUpdate();
        break;
    case rfb::rfbSetColourMapEntries:
        vnclog.Print(3, "rfbSetColourMapEntries read but not supported\n");
        throw QuietException("rfbSetColourMapEntries read but not supported");
    case rfb::rfbBell:
        ReadBell();
        break;
    case rfb::rfbServerCutText:
        ReadServerCutText();
        break;
    case rfb::rfbResizeFrameBuffer:
        ReadResize();
        break;
    case rfb::rfbKeepAlive: {
        uint8_t hdr[1];
        ReadMsgHeader(type, hdr, 1);
        m_keepAliveWanted = true;
        break;
    }
    case rfb::rfbNoBodyMessage:
        break;
    case rfb::rfbNotifyPluginStreaming:
        ReadPluginStreamingNotice();
        break;
    case rfb::rfbServerState:
        ReadServerState();
        // The toolbar is rebuilt through a signal, since this code runs on the reader thread.
        emit RebuildToolbar();
        break;
    default:
        vnclog.Print(3, "Unknown message type x%02x\n", type);
        throw QuietException("Unknown message type");
    }
}

// ---------------------------------------------------------------------------

void ClientConnection::ReadFramebufferUpdate()
{
    // A preemptive request asks for the next update before this one is decoded. It is skipped
    // while a format change is pending so that the format goes out first. In that case the request
    // is posted at the end, after AutoSelectEncoding may also have set m_needNewFormat.
    bool preemptive = m_opts.m_preemptiveUpdates && !m_needNewFormat;
    if (preemptive)
        PostRequestUpdate(-1);

    // Caps the timing window at 10000 while keeping the rate. For example, 800 kbits over 20000
    // becomes 400 kbits over 10000. The 64-bit product keeps the multiplication from overflowing.
    if (fis->timeWaited() > 10000) {
        fis->setTimedKbits(unsigned(uint64_t(fis->timedKbits()) * 10000 / fis->timeWaited()));
        fis->setTimeWaited(10000);
    }
    fis->startTiming();

    uint8_t hdr[4];
    ReadMsgHeader(rfb::rfbFramebufferUpdate, hdr, 4);
    int nRects = Be16(hdr + 2);
    QRegion updated;
    bool estimated = false;

    for (int i = 0; i < nRects; ++i) {
        uint8_t rh[12];
        ReadIn(rh, 12);
        // Each rectangle header is 12 bytes: x, y, w and h as big-endian 16-bit values, then a
        // 32-bit encoding.
        int x = Be16(rh), y = Be16(rh + 2), w = Be16(rh + 4), h = Be16(rh + 6);
        uint32_t enc = Be32(rh + 8);

        if (enc == rfb::rfbEncodingXCursor || enc == rfb::rfbEncodingRichCursor) {
            ReadCursorShape(enc, x, y, w, h);
            continue;
        }
        if (enc == rfb::rfbEncodingPointerPos)
            continue;   // the soft cursor is not drawn by this window
        // LastRect ends the update early even if nRects promised more rectangles.
        if (enc == rfb::rfbEncodingLastRect)
            break;
        if (enc == rfb::rfbEncodingNewFBSize) {
            // The new size is divided by the server scale. The divisor is clamped to at least 1,
            // so a scale of 0 leaves the size unchanged. No further rectangles are read after a
            // resize, and the whole framebuffer is marked for repaint.
            ApplyNewFramebufferSize(w / std::max(1, m_serverScale), h / std::max(1, m_serverScale));
            updated = QRegion(0, 0, m_fb.width(), m_fb.height());
            break;
        }

        // Through a plugin outside plugin streaming these payloads come as one
        // length-prefixed block; the decoder reads from that block.
        std::unique_ptr<rdr::MemInStream> block;
        m_rectIn = fis.get();
        // Only the encodings in this set have their payload wrapped in a length-prefixed block.
        // All other encodings keep reading from fis directly.
        bool blockPayload = enc == 0 || enc == 2 || (enc >= 4 && enc <= 10) || (enc >= 0xFFFF0002u && enc <= 0xFFFF0005u);
        if (PluginBlockMode() && blockPayload) {
            // The link is timed up to the payload; waiting for the block is
            // not part of the sample.
            fis->stopTiming();
            UpdateLinkSpeed(fis->timedKbits(), fis->timeWaited());
            estimated = true;
            uint8_t lenBytes[4];
            ReadIn(lenBytes, 4);
            uint32_t len = Be32(lenBytes);
            // Lengths above this cap end the session before the network buffer is grown.
            if (len > 104857600u)
                throw QuietException("Protocol error: plugin block too long");
            EnsureNetworkBuffer(int(len));
            ReadIn(NetworkBuffer(), int(len));
            // The decoder reads from m_rectIn, so while the block exists it decodes from memory
            // rather than from the socket.
            block = std::make_unique<rdr::MemInStream>(NetworkBuffer(), int(len));
            m_rectIn = block.get();
        }

        bool decoded = true;
        switch (enc) {
        case rfbEncodingRaw:
            ReadRawRect(x, y, w, h);
            break;
        case rfbEncodingCopyRect:
            ReadCopyRect(x, y, w, h);
            break;
        default:
            decoded = false;
        }
        if (!decoded) {
            vnclog.Print(0, "Unknown encoding %d - not supported!\n", int(enc));
            // After an unknown encoding the stream position inside the update is lost, so the
            // remaining input is discarded and the loop stops.
            DrainInput();
            break;
        }
        m_lastEncoding = int(enc);
        updated += QRect(x, y, w, h);
    }

    if (!updated.isEmpty())
        emit Invalidate(updated);

    fis->stopTiming();
    // When a block was read, the speed sample was already taken before the block, so it is not
    // counted twice.
    if (!estimated)
        UpdateLinkSpeed(fis->timedKbits(), fis->timeWaited());
    AutoSelectEncoding();
    if (!preemptive)
        PostRequestUpdate(-1);
}

void ClientConnection::DrainInput()
{
    // Throw away what is buffered, then whatever keeps arriving until the
    // line has been quiet for five waits in a row.
    int buffered = int(fis->getend() - fis->getptr());
    if (buffered > 0)
        fis->discard(buffered);
    int fd = m_sock.load();
    int empty = 0;
    char scratch[8192];
    // The loop ends after 5 quiet polls in a row, after 200 rounds, or when the reader is told to
    // stop. Each quiet round costs up to 500 ms of polling plus a 200 ms sleep.
    for (int rounds = 0; empty < 5 && rounds < 200 && !m_readerStop; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, 500);
        if (n > 0) {
            ssize_t r = ::recv(fd, scratch, sizeof scratch, 0);
            // A recv result of 0 or an error means the peer closed the connection or the read
            // failed, and this ends the session as end of stream.
            if (r <= 0)
                throw rdr::EndOfStream("read");
            empty = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            ++empty;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    vnclog.Print(0, "Buffer cleared, sync should be back OK..Continue \n");
}

void ClientConnection::ApplyNewFramebufferSize(int width, int height)
{
    m_fbWidth = uint16_t(width);
    m_fbHeight = uint16_t(height);
    CreateFramebuffer();
    SizeWindow();
    // The full-screen state is reapplied on the GUI thread after the framebuffer and window have
    // been rebuilt. m_frame is checked because the window may not exist.
    QMetaObject::invokeMethod(this, [this] {
        if (m_frame)
            m_frame->SetFullScreen(m_opts.m_FullScreen);
    }, Qt::QueuedConnection);
}

void ClientConnection::UpdateLinkSpeed(unsigned kbits, unsigned timeWaited)
{
    if (timeWaited == 0)
        return;
    // Blends the new sample into the running estimate. The first sample is taken as it is. A
    // sample more than 50% away from the estimate gets a quarter weight: with e=1000 and
    // sample=2000, the result is (2000+3000)/4=1250. Otherwise the two are averaged: a sample of
    // 1200 gives 1100.
    int sample = int(uint64_t(kbits) * 10000 / timeWaited);
    int e = m_kbitsPerSecond;
    int estimate;
    if (e == 0)
        estimate = sample;
    else if (sample < e / 2 || sample > e * 3 / 2)
        estimate = (sample + 3 * e) / 4;
    else
        estimate = (sample + e) / 2;
    m_kbitsPerSecond = estimate;
}

void ClientConnection::AutoSelectEncoding()
{
    if (!m_opts.m_autoDetect || m_kbitsPerSecond == 0)
        return;
    int64_t now = TickCount();
    // The first call runs at once because the interval starts at 0. After that the check repeats
    // at most once every 60000 ticks.
    if (m_autoCheckInterval != 0 && now - m_lastAutoCheck < m_autoCheckInterval)
        return;
    m_autoCheckInterval = 60000;
    m_lastAutoCheck = now;

    int s = m_kbitsPerSecond;
    int mode = 0, encoding = -1;
    // The speed picks a mode and an encoding. For example, s=300 gives mode 2 with Luma2 for an
    // extended server, otherwise ZRLE. A speed that falls in none of the ranges gives mode 0 and
    // no change.
    if (s > 10000) {
        mode = 1; encoding = rfbEncodingHextile;
    } else if (s > 256 && s < 10000) {
        mode = 2; encoding = m_extendedServer ? rfbEncodingLuma2 : rfbEncodingZRLE;
    } else if (s > 128 && s < 256) {
        mode = 2; encoding = rfbEncodingZRLE;
    } else if (s > 19 && s < 128) {
        mode = 3; encoding = rfbEncodingTight;
    } else if (s > 5 && s < 19) {
        mode = 4; encoding = rfbEncodingTight;
    }
    if (mode == 0 || mode == m_autoMode)
        return;
    m_autoMode = mode;
    m_opts.m_PreferredEncoding = encoding;
    m_opts.m_UseEnc[size_t(encoding)] = true;
    m_opts.m_fEnableCache = false;
    // Only a change of mode lands here. The next -1 request sees this flag and resends format and
    // encodings before asking for a full update.
    m_needNewFormat = true;
}

// ---------------------------------------------------------------------------
// Requests: always sent from the GUI thread (the WM_APP+3 handler).

void ClientConnection::PostRequestUpdate(int wParam)
{
    QMetaObject::invokeMethod(this, "WmApp3RequestUpdate", Qt::QueuedConnection, Q_ARG(int, wParam));
}

void ClientConnection::SendFramebufferUpdateRequest(bool incremental)
{
    // Requests the whole framebuffer from origin 0,0, with width and height as big-endian 16-bit
    // values.
    uint8_t req[10];
    req[0] = rfb::rfbFramebufferUpdateRequest;
    req[1] = incremental ? 1 : 0;
    req[2] = req[3] = req[4] = req[5] = 0;
    req[6] = uint8_t(m_fb.width() >> 8);
    req[7] = uint8_t(m_fb.width());
    req[8] = uint8_t(m_fb.height() >> 8);
    req[9] = uint8_t(m_fb.height());
    WriteExactMsg(req, sizeof req, rfb::rfbFramebufferUpdateRequest);
}

void ClientConnection::WmApp3RequestUpdate(int wParam)
{
    if (m_sock.load() < 0 || m_closing)
        return;
    // A wParam of 1 asks for an incremental update and 0 for a full one. Any other value means
    // "next update": it first applies a pending format change, otherwise it follows the dormant
    // state.
    if (wParam == 1) {
        SendFramebufferUpdateRequest(true);
    } else if (wParam == 0) {
        SendFramebufferUpdateRequest(false);
    } else if (m_needNewFormat.exchange(false)) {
        SendFormatAndEncodings();
        CreateFramebuffer();
        SizeWindow();
        SendFramebufferUpdateRequest(false);
    } else {
        // With d==1 (dormant) no request is sent. With d==2 one last incremental request is sent
        // and the state then moves to 1.
        int d = m_dormant;
        if (d != 1)
            SendFramebufferUpdateRequest(true);
        if (d == 2)
            m_dormant = 1;
    }
}

void ClientConnection::SendServerScale()
{
    uint8_t m[4] = {rfb::rfbSetScale, uint8_t(m_serverScale), 0, 0};
    WriteExactMsg(m, 4, rfb::rfbSetScale);
}

// ---------------------------------------------------------------------------
// Small messages

void ClientConnection::ReadBell()
{
    uint8_t hdr[1];
    ReadMsgHeader(rfb::rfbBell, hdr, 1);
    // The beep and window work run on the GUI thread. Un-minimizing on a bell also leaves dormant
    // mode. An incremental request is sent because dormant mode was holding requests back.
    QMetaObject::invokeMethod(this, [this] {
        QApplication::beep();
        if (m_opts.m_DeiconifyOnBell && m_frame && m_frame->isMinimized()) {
            vnclog.Print(0, "%s dormant mode\n", "Leaving");
            m_dormant = 0;
            if (m_running)
                SendFramebufferUpdateRequest(true);
            m_frame->showNormal();
        }
    }, Qt::QueuedConnection);
    vnclog.Print(6, "Bell!\n");
}

void ClientConnection::ReadServerCutText()
{
    // The text is skipped here without being kept; its length is taken
    // from the wire with its sign (negative for the extended form).
    uint8_t hdr[8];
    ReadMsgHeader(rfb::rfbServerCutText, hdr, 8);
    // Bytes 4 to 7 hold the signed length, and its absolute value is skipped. For example, -20
    // skips 20 bytes.
    int32_t len = int32_t(Be32(hdr + 4));
    SkipIn(len < 0 ? -int64_t(len) : int64_t(len));
}

void ClientConnection::ReadResize()
{
    uint8_t hdr[6];
    ReadMsgHeader(rfb::rfbResizeFrameBuffer, hdr, 6);
    ApplyNewFramebufferSize(Be16(hdr + 2), Be16(hdr + 4));
    // The next -1 request will then resend the format and ask for a full update at the new size.
    m_needNewFormat = true;
}

void ClientConnection::ReadServerState()
{
    uint8_t hdr[12];
    ReadMsgHeader(rfb::rfbServerState, hdr, 12);
    uint32_t state = Be32(hdr + 4);
    uint32_t value = Be32(hdr + 8);
    vnclog.Print(2, "ServerState (%u, %u)\n", state, value);
    switch (state) {
    case 1:
        m_remoteInputEnabled = value != 0;
        vnclog.Print(2, "New input state %u\n", value);
        break;
    case 2: {
        // The interval is clamped to 3600 and then to one below m_FTTimeout. For example, a value
        // of 100 with m_FTTimeout 30 gives 29. The log line shows the raw value, not the clamped
        // one.
        int seconds = int(std::min<uint32_t>(value, 3600));
        if (seconds > m_opts.m_FTTimeout - 1)
            seconds = m_opts.m_FTTimeout - 1;
        m_opts.m_keepAliveInterval = seconds;
        m_keepAliveSeconds = seconds;
        vnclog.Print(2, "New keepalive interval %u\n", value);
        // The keep-alive timer lives on the GUI thread, so it is started or stopped there. A value
        // below 1 stops it.
        QMetaObject::invokeMethod(this, [this, seconds] {
            if (seconds < 1)
                m_keepAliveTimer->stop();
            else
                m_keepAliveTimer->start(seconds * 1000);
        }, Qt::QueuedConnection);
        break;
    }
    case 3:
        m_idleSeconds = int(value);
        vnclog.Print(2, "New IdleTiler interval %u\n", value);
        break;
    default:
        vnclog.Print(2, "Ignoring unsupported state %u\n", state);
    }
}

void ClientConnection::ReadPluginStreamingNotice()
{
    uint8_t hdr[4];
    ReadMsgHeader(rfb::rfbNotifyPluginStreaming, hdr, 4);
    m_fPluginStreamingIn = true;
    EnablePluginRestore();
    // The server's notice is answered from the GUI thread. WmApp5PluginStreaming then sends the
    // same message type back and sets the outgoing flag.
    QMetaObject::invokeMethod(this, "WmApp5PluginStreaming", Qt::QueuedConnection);
}

void ClientConnection::WmApp5PluginStreaming()
{
    uint8_t m[4] = {rfb::rfbNotifyPluginStreaming, 0, 0, 0};
    WriteExactMsg(m, 4, rfb::rfbNotifyPluginStreaming);
    m_fPluginStreamingOut = true;
}

void ClientConnection::WmApp6KeepAlive()
{
    if (!m_running || m_keepAliveSeconds < 1)
        return;
    int64_t idle = TickCount() - m_lastWriteTick;
    int64_t interval = int64_t(m_keepAliveSeconds) * 1000;
    // A keep-alive is sent only if the server asked for one and nothing has been written for a
    // full interval; the timer is then rearmed for a whole interval. Otherwise the timer waits out
    // the remaining time: with an interval of 10000 and idle of 4000, it is rearmed for 6000. If
    // less than 100 ms remains, the timer is not restarted here.
    if (m_keepAliveWanted && idle >= interval) {
        uint8_t m = rfb::rfbRequestKeepAlive;
        WriteExactMsg(&m, 1, rfb::rfbRequestKeepAlive);
        m_keepAliveTimer->start(int(interval));
    } else if (interval - idle >= 100) {
        m_keepAliveTimer->start(int(interval - idle));
    }
}
