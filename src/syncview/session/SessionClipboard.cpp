// The session's side of the clipboard: ServerCutText in both forms, the
// caps answer, and the local clipboard going out.

#include "syncview/session/RfbSession.h"
#include "syncview/log/VNCLog.h"

#include <vector>

namespace {

// The actions advertised in the viewer's own caps message, sent by SendClipboardCaps.
constexpr uint32_t kOwnActions = extclip::Request | extclip::Peek | extclip::Notify | extclip::Provide;

} // namespace

// When the clipboard is disallowed, all five limits are zero. The caps then advertise no sizes,
// and the same zeros are the bounds handed to ParseProvide.
extclip::Sizes RfbSession::OwnClipboardSizes() const
{
    return ClipboardAllowed() ? OwnSendSizes() : extclip::Sizes{0, 0, 0, 0, 0};
}

extclip::Sizes RfbSession::OwnSendSizes()
{
    // Text gets the text limit, RTF and HTML share the rich limit, and the last two formats get
    // zero.
    return extclip::Sizes{extclip::kTextLimit, extclip::kRichLimit, extclip::kRichLimit, 0, 0};
}

void RfbSession::ReadServerCutText()
{
    vnclog.Print(6, "Read remote clipboard change\n");
    uint8_t hdr[8];
    ReadMsgHeader(rfb::rfbServerCutText, hdr, 8);
    // A negative length marks the extended form, and its magnitude is the payload size. For
    // example, 0xFFFFFFF0 is -16, which gives 16 bytes. Negating in 64 bits keeps INT32_MIN
    // representable as 2147483648.
    int32_t len = int32_t(rfb::GetBE32(hdr + 4));
    if (len < 0) {
        ReadExtendedClipboard(uint32_t(-int64_t(len)));
        return;
    }
    if (len > extclip::kMaxClassicText) {
        vnclog.Print(0, "Server cut text of %d bytes is beyond the limit; dropped\n", len);
        // The text is skipped rather than left unread, so the next message starts in the right
        // place.
        SkipIn(len);
        return;
    }
    QByteArray text(len, '\0');
    if (len)
        ReadIn(text.data(), len);
    vnclog.Print(6, "Read a %d-byte string\n", len);
    // The text is read even when the clipboard is disallowed, so the stream stays in step, and
    // only then discarded.
    if (!ClipboardAllowed())
        return;
    m_localClip = extclip::Content{extclip::FromClassic(text), {}, {}};
    // Marking this content as sent makes PostClipboard ignore it when the local clipboard echoes
    // it back unchanged.
    m_localClipSent = true;
    // Only the newest content matters to the local clipboard.
    Mail([&](GuiMail& m) {
        m.cutText = text;
        m.clipboard = GuiMail::Clip{m_localClip.text, {}, {}};
    });
}

void RfbSession::ReadExtendedClipboard(uint32_t length)
{
    vnclog.Print(6, "Read remote extended clipboard change\n");
    // Fewer than 4 bytes cannot hold the flags word.
    if (length < 4 || int64_t(length) > extclip::kMaxExtendedMessage) {
        vnclog.Print(0, "Extended clipboard message of %u bytes refused; dropped\n", length);
        SkipIn(length);
        return;
    }
    std::vector<uint8_t> buf(length);
    ReadIn(buf.data(), int(length));
    // Any accepted extended message switches outgoing clipboard traffic to the extended form, as
    // PostClipboard checks this flag.
    m_extClipboard = true;
    UpdateInfo([](SessionInfo& i) { i.extendedClipboard = true; }, false);
    uint32_t flags = rfb::GetBE32(buf.data());
    const uint8_t* rest = buf.data() + 4;
    size_t restLen = length - 4;
    QString error;
    // Actions are tested in this order, so a message carrying several is handled only as the first
    // one matched: Caps, then Request, Peek, Notify, Provide.
    if (flags & extclip::Caps) {
        extclip::Sizes sizes;
        if (!extclip::ParseCaps(rest, restLen, flags, sizes, error)) {
            vnclog.Print(0, "Extended clipboard caps dropped: %s\n", qPrintable(error));
            return;
        }
        m_serverClipFlags = flags;
        m_serverClipSizes = sizes;
        SendClipboardCaps();
    } else if (flags & extclip::Request) {
        // Asked for: the sizes in the server's caps are for data sent
        // unasked, so only our own bounds apply here.
        SendClipboardProvide(flags & extclip::FormatMask, OwnSendSizes());
    } else if (flags & extclip::Peek) {
        // A Peek is answered with a Notify listing the formats currently held. The message is
        // built first, but it is only sent when the clipboard is allowed.
        QByteArray m = extclip::ExtendedMessage(extclip::FlagsPayload(extclip::Notify | m_localClip.formats()));
        if (ClipboardAllowed())
            WriteExactMsg(m.constData(), int(m.size()), rfb::rfbClientCutText);
    } else if (flags & extclip::Notify) {
        m_serverClipFormats = flags & extclip::FormatMask;
        // Ask at once for what we take, so the local clipboard follows.
        uint32_t want = m_serverClipFormats & (extclip::Text | extclip::Rtf | extclip::Html);
        if (want && ClipboardAllowed()) {
            QByteArray m = extclip::ExtendedMessage(extclip::FlagsPayload(extclip::Request | want));
            WriteExactMsg(m.constData(), int(m.size()), rfb::rfbClientCutText);
        }
    } else if (flags & extclip::Provide) {
        if (!ClipboardAllowed())
            return;
        extclip::Content c;
        // The incoming data is bounded by the viewer's own sizes, not by the server's caps.
        if (!extclip::ParseProvide(rest, restLen, flags, OwnClipboardSizes(), c, error)) {
            vnclog.Print(0, "Extended clipboard data dropped: %s\n", qPrintable(error));
            return;
        }
        // What the server just gave us is not sent back.
        m_localClip = c;
        m_localClipSent = true;
        Mail([&](GuiMail& m) {
            m.cutText.reset();
            m.clipboard = GuiMail::Clip{c.text, c.rtf, c.html};
        });
    } else {
        vnclog.Print(1, "Extended clipboard action 0x%08x ignored\n", flags & extclip::ActionMask);
    }
}

void RfbSession::SendClipboardCaps()
{
    // DIB is advertised alongside the three text formats.
    const uint32_t formats = extclip::Text | extclip::Rtf | extclip::Html | extclip::Dib;
    QByteArray m = extclip::ExtendedMessage(extclip::CapsPayload(formats, kOwnActions, OwnClipboardSizes()));
    WriteExactMsg(m.constData(), int(m.size()), rfb::rfbClientCutText);
}

void RfbSession::SendClipboardProvide(uint32_t formats, const extclip::Sizes& limits)
{
    if (!ClipboardAllowed())
        return;
    QByteArray payload = extclip::ProvidePayload(m_localClip, formats, limits);
    if (payload.isEmpty())
        return;
    QByteArray m = extclip::ExtendedMessage(payload);
    WriteExactMsg(m.constData(), int(m.size()), rfb::rfbClientCutText);
    vnclog.Print(6, "Sent extended clipboard\n");
}

void RfbSession::PostClipboard(const extclip::Content& content)
{
    Post([content](RfbSession& s) {
        // These checks run on the session thread when the task executes, not when it is posted.
        if (!s.ClipboardAllowed() || !s.m_running)
            return;
        if (s.TransferExclusive()) {
            vnclog.Print(6, "Ignoring SendClientCutText due to in-progress file transfer\n");
            return;
        }
        if (s.m_localClipSent && content == s.m_localClip) {
            vnclog.Print(6, "Ignoring SendClientCutText due to identical data\n");
            return;
        }
        s.m_localClip = content;
        s.m_localClipSent = true;
        if (s.m_extClipboard) {
            // Without server caps, every bit is treated as accepted. A server that takes Notify is
            // only told the formats and fetches the data later with a Request.
            uint32_t serverTakes = (s.m_serverClipFlags & extclip::Caps) ? s.m_serverClipFlags : 0xFFFFFFFFu;
            uint32_t formats = content.formats() & serverTakes & extclip::FormatMask;
            if (serverTakes & extclip::Notify) {
                QByteArray m = extclip::ExtendedMessage(extclip::FlagsPayload(extclip::Notify | formats));
                s.WriteExactMsg(m.constData(), int(m.size()), rfb::rfbClientCutText);
            } else if (serverTakes & extclip::Provide) {
                s.SendClipboardProvide(formats, s.m_serverClipSizes);
            }
            return;
        }
        // The classic form carries plain text only, converted by ToClassic.
        QByteArray latin1 = extclip::ToClassic(content.text);
        QByteArray m = extclip::ClassicMessage(latin1);
        s.WriteExactMsg(m.constData(), int(m.size()), rfb::rfbClientCutText);
        vnclog.Print(6, "Sent %d bytes of clipboard\n", int(latin1.size()));
    });
}

void RfbSession::PostClipboardRequest()
{
    // Asks for all four formats; the reply arrives as a Provide through ReadExtendedClipboard.
    Post([](RfbSession& s) {
        if (!s.m_extClipboard || !s.ClipboardAllowed())
            return;
        QByteArray m = extclip::ExtendedMessage(
            extclip::FlagsPayload(extclip::Request | extclip::Text | extclip::Rtf | extclip::Html | extclip::Dib));
        s.WriteExactMsg(m.constData(), int(m.size()), rfb::rfbClientCutText);
    });
}
