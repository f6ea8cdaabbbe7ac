// Server messages on the network thread: the framebuffer update with its
// rectangles, the update-request policy, the framebuffer's geometry, the
// link-speed estimate and the automatic encoding choice, and the small
// messages. Which handler reads which message type is in ServerMessages.cpp.

#include "syncview/decoders/Encodings.h"
#include "syncview/session/ClientMessages.h"
#include "syncview/session/RfbSession.h"
#include "syncview/session/ServerMessages.h"
#include "syncview/log/VNCLog.h"

#include "syncview/rdr/MemInStream.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

namespace {
using rfb::GetBE16;
using rfb::GetBE32;

// Rectangle payloads read through the session's message reads (one restored
// block per read while a plugin frames the link).
class SessionInStream : public rdr::InStream {
public:
    explicit SessionInStream(RfbSession& s) : s(s) {}
    void readBlock(void* data, int length) override { s.ReadIn(data, length); }
    int64_t pos() override { return 0; }

protected:
    int refill(int itemSize, int nItems) override
    {
        if (itemSize > int(sizeof buf))
            throw rdr::Exception("item too large");
        s.ReadIn(buf, itemSize);
        ptr = buf;
        end = buf + itemSize;
        (void)nItems;
        return 1;
    }

private:
    RfbSession& s;
    uint8_t buf[16];
};

// Keeps the soft cursor out of one rectangle for as long as it is decoded,
// also when the decoder throws.
class CursorLift {
public:
    CursorLift(SoftCursor& c, int x, int y, int w, int h) : c(c) { c.BeginRect(x, y, w, h); }
    ~CursorLift() { c.EndRect(); }
    CursorLift(const CursorLift&) = delete;
    CursorLift& operator=(const CursorLift&) = delete;

private:
    SoftCursor& c;
};
}

void RfbSession::ReadMsgHeader(uint8_t type, uint8_t* hdr, int size)
{
    // Through a plugin outside plugin streaming the server sends the type
    // byte alone, then the whole header again from its first byte.
    hdr[0] = type;
    ReadIn(hdr + m_typeBytesRead, size - m_typeBytesRead);
    if (hdr[0] != type)
        throw ProtocolException("Protocol error: message type repeated wrongly");
}

void RfbSession::ProcessOneMessage()
{
    RunCommands();
    uint8_t type;
    ReadIn(&type, 1);
    m_typeBytesRead = PluginBlockMode() ? 0 : 1;
    // A scale change waits for a message boundary (commands also run while
    // the type byte is awaited).
    ApplyPendingServerScale();
    ServerMessageHandler handler = ServerMessageHandlers()[type];
    if (!handler) {
        vnclog.Print(3, "Unknown message type x%02x\n", type);
        throw ProtocolException("Unknown message type");
    }
    handler(*this, type);
}

// ---------------------------------------------------------------------------

void RfbSession::ReadFramebufferUpdate()
{
    bool preemptive = m_opts.m_preemptiveUpdates && !m_needNewFormat && !m_newOptions && !m_fullNeeded;
    if (preemptive && m_dormant != 1)
        SendFramebufferUpdateRequest(true);

    if (fis->timeWaited() > 10000) {
        fis->setTimedKbits(unsigned(uint64_t(fis->timedKbits()) * 10000 / fis->timeWaited()));
        fis->setTimeWaited(10000);
    }
    fis->startTiming();

    uint8_t hdr[4];
    ReadMsgHeader(rfb::rfbFramebufferUpdate, hdr, 4);
    int nRects = GetBE16(hdr + 2);
    UpdateDamage& damage = m_damage;
    damage.region = QRegion();
    bool estimated = false;
    SessionInStream sessionIn(*this);

    for (int i = 0; i < nRects; ++i) {
        uint8_t rh[12];
        ReadIn(rh, 12);
        RectHeader rect;
        rect.x = GetBE16(rh);
        rect.y = GetBE16(rh + 2);
        rect.w = GetBE16(rh + 4);
        rect.h = GetBE16(rh + 6);
        rect.encoding = GetBE32(rh + 8);
        const uint32_t number = rect.encoding;

        if (enc::Has(number, enc::CursorUpdate)) {
            rdr::InStream& in = PluginBlockMode() ? static_cast<rdr::InStream&>(sessionIn) : *fis;
            DecodeContext ctx{in, m_fb, damage, m_myFormat, m_myBytesPerPixel};
            // "Don't show remote cursor": shapes are read and dropped.
            // Otherwise they become the window's pointer cursor.
            ctx.cursor = m_opts.m_ignoreShapeUpdates ? nullptr : &m_cursorRelay;
            m_cursorShapes.Decode(rect, ctx);
            continue;
        }
        if (number == enc::LastRect)
            break;
        if (number == enc::DesktopSize) {
            // More rectangles may follow in the same update; they are read
            // against the new size.
            ApplyFramebufferGeometry(rect.w / std::max(1, m_serverScale), rect.h / std::max(1, m_serverScale));
            damage.Damaged(0, 0, m_fbWidth, m_fbHeight);
            continue;
        }

        Decoder* decoder = m_decoders.Find(number);
        if (!decoder) {
            vnclog.Print(0, "Unknown encoding %d - not supported!\n", int(number));
            DrainInput();
            break;
        }

        // Through a plugin outside plugin streaming these payloads come as one
        // length-prefixed block; the decoder reads from that block.
        std::unique_ptr<rdr::MemInStream> block;
        rdr::InStream* in = PluginBlockMode() ? static_cast<rdr::InStream*>(&sessionIn) : fis.get();
        if (PluginBlockMode() && enc::Has(number, enc::PluginBlock)) {
            // The link is timed up to the payload; waiting for the block is
            // not part of the sample.
            fis->stopTiming();
            UpdateLinkSpeed(fis->timedKbits(), fis->timeWaited());
            estimated = true;
            uint8_t lenBytes[4];
            ReadIn(lenBytes, 4);
            uint32_t len = GetBE32(lenBytes);
            if (len > 104857600u)
                throw ProtocolException("Protocol error: plugin block too long");
            EnsureNetworkBuffer(int(len));
            ReadIn(NetworkBuffer(), int(len));
            block = std::make_unique<rdr::MemInStream>(NetworkBuffer(), int(len));
            in = block.get();
        }

        DecodeContext ctx{*in, m_fb, damage, m_myFormat, m_myBytesPerPixel};
        ctx.zywrleLevel = ZywrleLevel(m_opts.m_enableJpegCompression, m_opts.m_jpegQualityLevel);
        ctx.cache = m_opts.m_fEnableCache ? &m_cache : nullptr;
        {
            // Rectangle lists and queued rectangles draw outside their header's area.
            const bool anywhere = enc::Has(number, enc::DrawsAnywhere);
            CursorLift lift(m_cursor, anywhere ? 0 : rect.x, anywhere ? 0 : rect.y,
                            anywhere ? m_fb.width() : rect.w, anywhere ? m_fb.height() : rect.h);
            if (ctx.cache && SavesToCache(number)) {
                // Taken after the cursor is lifted, so the cache never holds it.
                QMutexLocker lock(&m_fb.bitmapLock);
                m_cache.Save(m_fb, rect.x, rect.y, rect.w, rect.h);
            }
            decoder->Decode(rect, ctx);
        }
        m_lastEncoding = int(number);
    }

    std::optional<QString> label;
    if (m_lastEncoding >= 0) {
        const std::string l = EncodingLabel(uint32_t(m_lastEncoding), m_opts.m_fEnableCache);
        if (!l.empty() && l != m_lastLabel) {
            m_lastLabel = l;
            label = QString::fromStdString(l);
        }
    }
    if (label)
        UpdateInfo([&](SessionInfo& i) { i.encodingLabel = *label; }, false);
    if (!damage.region.isEmpty() || label) {
        Mail([&](GuiMail& m) {
            UpdateDamage::Add(m.damage, damage.region);
            if (label)
                m.info = true;
        });
    }
    damage.region = QRegion();

    fis->stopTiming();
    if (!estimated)
        UpdateLinkSpeed(fis->timedKbits(), fis->timeWaited());
    AutoSelectEncoding();
    if (!preemptive || m_newOptions)
        FinishUpdate();
}

// What to ask for after an update: new format and encodings when something
// changed them, a full update only when the content is unknown, else the
// next incremental one.
void RfbSession::FinishUpdate()
{
    // Commands that came in while the update was read (new options among
    // them) count for this request.
    RunCommands();
    if (m_newOptions) {
        VNCOptions o = std::move(*m_newOptions);
        m_newOptions.reset();
        // Where the session connects stays as it is.
        o.m_host_options = m_opts.m_host_options;
        o.m_port = m_opts.m_port;
        m_opts = std::move(o);
        m_needNewFormat = true;
    }
    if (m_needNewFormat) {
        m_needNewFormat = false;
        const rfb::PixelFormat before = m_myFormat;
        ChoosePixelFormat();
        SendFormatAndEncodings();
        if (!(before == m_myFormat) || m_fb.format() != m_myFormat || m_fb.width() != m_fbWidth
            || m_fb.height() != m_fbHeight) {
            CreateFramebuffer();
            m_fullNeeded = true;
        }
    }
    if (m_fullNeeded) {
        m_fullNeeded = false;
        SendFramebufferUpdateRequest(false);
        return;
    }
    if (m_dormant != 1)
        SendFramebufferUpdateRequest(true);
    if (m_dormant == 2)
        m_dormant = 1;
}

void RfbSession::ApplyFramebufferGeometry(int width, int height)
{
    int bytes = (m_myFormat.bitsPerPixel + 7) / 8;
    if (!Framebuffer::SizeAllowed(width, height, bytes == 3 ? 4 : bytes)) {
        vnclog.Print(0, "Framebuffer of %d x %d at %d bits per pixel refused\n", width, height, m_myFormat.bitsPerPixel);
        throw ProtocolException("Protocol error: the server's screen size is too large or the pixel format unusable");
    }
    m_fbWidth = uint16_t(width);
    m_fbHeight = uint16_t(height);
    bool same;
    {
        QMutexLocker lock(&m_fb.bitmapLock);
        same = m_fb.valid() && m_fb.width() == width && m_fb.height() == height && m_fb.format() == m_myFormat;
    }
    if (!same)
        CreateFramebuffer();
}

void RfbSession::CreateFramebuffer()
{
    {
        QMutexLocker lock(&m_fb.bitmapLock);
        // Neither what the cursor covered nor the cache belongs to the new bitmap.
        m_cursor.Forget();
        m_cache.Clear();
        if (!m_fb.Create(m_fbWidth, m_fbHeight, m_myFormat))
            throw ProtocolException("Protocol error: framebuffer too large");
    }
    const int w = m_fbWidth, h = m_fbHeight;
    UpdateInfo([&](SessionInfo& i) {
        i.width = w;
        i.height = h;
        i.pixelFormat = m_myFormat;
    });
    Mail([w, h](GuiMail& m) {
        m.resized = std::make_pair(w, h);
        // What was damaged belongs to the old bitmap.
        m.damage = QRegion();
    });
}

void RfbSession::DrainInput()
{
    // Throw away what is buffered, then whatever keeps arriving until the
    // line has been quiet for a while (bounded in time).
    int buffered = int(fis->getend() - fis->getptr());
    if (buffered > 0)
        fis->discard(buffered);
    int fd = m_sock.load();
    int quiet = 0;
    char scratch[8192];
    for (int rounds = 0; quiet < 3 && rounds < 200 && !m_abort; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, 500);
        if (n > 0) {
            ssize_t r = ::recv(fd, scratch, sizeof scratch, 0);
            if (r <= 0)
                throw rdr::EndOfStream("read");
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    vnclog.Print(0, "Buffer cleared, sync should be back OK..Continue \n");
}

void RfbSession::UpdateLinkSpeed(unsigned kbits, unsigned timeWaited)
{
    if (timeWaited == 0)
        return;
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

void RfbSession::AutoSelectEncoding()
{
    if (!m_opts.m_autoDetect || m_kbitsPerSecond == 0)
        return;
    int64_t now = TickCount();
    if (m_autoCheckInterval != 0 && now - m_lastAutoCheck < m_autoCheckInterval)
        return;
    m_autoCheckInterval = 60000;
    m_lastAutoCheck = now;

    int s = m_kbitsPerSecond;
    int mode = 0, encoding = -1;
    if (s > 10000) {
        mode = 1; encoding = rfbEncodingHextile;
    } else if (s > 256 && s < 10000) {
        mode = 2; encoding = int(enc::ForServer(enc::Luma2, m_extendedServer));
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
    m_needNewFormat = true;
}

// ---------------------------------------------------------------------------
// Requests

void RfbSession::SendFramebufferUpdateRequest(bool incremental)
{
    if (m_sock.load() < 0)
        return;
    if (TransferExclusive()) {
        // Owed once the transfer window lets go.
        if (!incremental)
            m_fullNeeded = true;
        return;
    }
    SendMessage(clientmsg::FramebufferUpdateRequest(incremental, m_fbWidth, m_fbHeight));
}

void RfbSession::SendServerScale()
{
    SendMessage(clientmsg::SetScale(uint8_t(m_serverScale)));
}

// ---------------------------------------------------------------------------
// Small messages

void RfbSession::ReadBell()
{
    uint8_t hdr[1];
    ReadMsgHeader(rfb::rfbBell, hdr, 1);
    vnclog.Print(6, "Bell!\n");
    // A server that rings without pause gets a few bells a second.
    const int64_t now = TickCount();
    if (now - m_lastBellTick < kBellIntervalMs) {
        ++m_bellsDropped;
        return;
    }
    m_lastBellTick = now;
    Mail([](GuiMail& m) { m.bell = true; });
}

void RfbSession::ReadKeepAlive()
{
    uint8_t hdr[1];
    ReadMsgHeader(rfb::rfbKeepAlive, hdr, 1);
    m_keepAliveWanted = true;
}

void RfbSession::ReadResize()
{
    uint8_t hdr[6];
    ReadMsgHeader(rfb::rfbResizeFrameBuffer, hdr, 6);
    ApplyFramebufferGeometry(GetBE16(hdr + 2), GetBE16(hdr + 4));
    m_needNewFormat = true;
    m_fullNeeded = true;
}

void RfbSession::ReadServerState()
{
    uint8_t hdr[12];
    ReadMsgHeader(rfb::rfbServerState, hdr, 12);
    uint32_t state = GetBE32(hdr + 4);
    uint32_t value = GetBE32(hdr + 8);
    vnclog.Print(2, "ServerState (%u, %u)\n", state, value);
    switch (state) {
    case 1:
        m_remoteInputEnabled = value != 0;
        vnclog.Print(2, "New input state %u\n", value);
        break;
    case 2: {
        int seconds = int(std::min<uint32_t>(value, 3600));
        if (seconds > m_opts.m_FTTimeout - 1)
            seconds = m_opts.m_FTTimeout - 1;
        m_opts.m_keepAliveInterval = seconds;
        m_keepAliveSeconds = seconds;
        vnclog.Print(2, "New keepalive interval %u\n", value);
        break;
    }
    case 3:
        m_idleSeconds = int(std::min<uint32_t>(value, 2000000));
        vnclog.Print(2, "New IdleTiler interval %u\n", value);
        break;
    default:
        vnclog.Print(2, "Ignoring unsupported state %u\n", state);
    }
    UpdateInfo([this](SessionInfo& i) {
        i.remoteInputEnabled = m_remoteInputEnabled;
        i.idleSeconds = m_idleSeconds;
    });
}

void RfbSession::ReadPluginStreamingNotice()
{
    uint8_t hdr[4];
    ReadMsgHeader(rfb::rfbNotifyPluginStreaming, hdr, 4);
    m_fPluginStreamingIn = true;
    EnablePluginRestore();
    // Acknowledged (still framed), then plain messages both ways.
    SendMessage(clientmsg::PluginStreamingAck());
    m_fPluginStreamingOut = true;
    UpdateInfo([](SessionInfo& i) { i.pluginStreamingIn = i.pluginStreamingOut = true; });
}
