// Text chat on the wire (type 11, both directions): 3 padding bytes, a
// 32-bit length, then that many text bytes. Three length values are
// commands: open, close, finished.

#include "syncview/session/ClientMessages.h"
#include "syncview/session/RfbSession.h"
#include "syncview/log/VNCLog.h"

void RfbSession::ReadTextChat()
{
    uint8_t hdr[8];
    ReadMsgHeader(rfb::rfbTextChat, hdr, 8);
    const uint32_t len = rfb::GetBE32(hdr + 4);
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
        const uint32_t wireLen = hasText ? uint32_t(n) : length;
        s.SendMessage(clientmsg::TextChat(wireLen, text.constData(), size_t(n)));
    });
}
