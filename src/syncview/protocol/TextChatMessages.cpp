// Text chat on the wire (type 11, both directions): 3 padding bytes, a
// 32-bit length, then that many text bytes. Three length values are
// commands: open, close, finished.

#include "syncview/protocol/RfbSession.h"
#include "syncview/log/VNCLog.h"

void RfbSession::ReadTextChat()
{
    uint8_t hdr[8];
    ReadMsgHeader(rfb::rfbTextChat, hdr, 8);
    const uint32_t len = (uint32_t(hdr[4]) << 24) | (uint32_t(hdr[5]) << 16) | (uint32_t(hdr[6]) << 8) | hdr[7];
    if (len == kChatOpen || len == kChatClose || len == kChatFinished || len == 0) {
        Mail([len](GuiMail& m) { m.chat.push_back(ChatMessage{len, QByteArray()}); }, true);
        return;
    }
    if (len > kChatMaxText) {
        // Skipped, so the stream stays in step.
        vnclog.Print(0, "Chat message of %u bytes is beyond the limit; dropped\n", len);
        SkipIn(len);
        return;
    }
    QByteArray text(int(len), Qt::Uninitialized);
    ReadIn(text.data(), int(len));
    Mail([&](GuiMail& m) {
        m.chatBytes += size_t(text.size());
        m.chat.push_back(ChatMessage{len, std::move(text)});
    }, true);
}

void RfbSession::PostTextChat(uint32_t length, const QByteArray& text)
{
    Post([length, text](RfbSession& s) {
        const bool hasText = length <= kChatMaxText;
        const int n = hasText ? int(std::min<qsizetype>(text.size(), kChatMaxText)) : 0;
        std::vector<uint8_t> m(8 + size_t(n));
        m[0] = rfb::rfbTextChat;
        const uint32_t wireLen = hasText ? uint32_t(n) : length;
        m[4] = uint8_t(wireLen >> 24);
        m[5] = uint8_t(wireLen >> 16);
        m[6] = uint8_t(wireLen >> 8);
        m[7] = uint8_t(wireLen);
        if (n)
            memcpy(m.data() + 8, text.constData(), size_t(n));
        s.WriteExactMsg(m.data(), int(m.size()), rfb::rfbTextChat);
    });
}
