/*
 * Dispatches each server message to its handler by the message's type byte, using a 256-entry
 * table that is built once on first use. Entries that are never assigned stay null. The file also
 * holds the session's file-transfer handler under m_ftLock. ReadFileTransfer hands the message to
 * that handler, or reads past it when none is set.
 */
#include "syncview/session/ServerMessages.h"
#include "syncview/session/RfbSession.h"
#include "syncview/log/VNCLog.h"

// A friend of the session: its handlers are the session's own steps.
std::array<ServerMessageHandler, 256> BuildServerMessageTable()
{
    // Value-initialised, so all 256 entries start out as null pointers.
    std::array<ServerMessageHandler, 256> t{};
    // One line per message type.
    t[rfb::rfbFramebufferUpdate] = [](RfbSession& s, uint8_t) { s.ReadFramebufferUpdate(); };
    // This handler throws instead of reading the message body, so the body is left unread.
    t[rfb::rfbSetColourMapEntries] = [](RfbSession&, uint8_t) {
        vnclog.Print(3, "rfbSetColourMapEntries read but not supported\n");
        throw ProtocolException("rfbSetColourMapEntries read but not supported");
    };
    t[rfb::rfbBell] = [](RfbSession& s, uint8_t) { s.ReadBell(); };
    t[rfb::rfbServerCutText] = [](RfbSession& s, uint8_t) { s.ReadServerCutText(); };
    t[rfb::rfbResizeFrameBuffer] = [](RfbSession& s, uint8_t) { s.ReadResize(); };
    t[rfb::rfbFileTransfer] = [](RfbSession& s, uint8_t) { s.ReadFileTransfer(); };
    t[rfb::rfbKeepAlive] = [](RfbSession& s, uint8_t) { s.ReadKeepAlive(); };
    // Nothing follows the type byte for this message.
    t[rfb::rfbNoBodyMessage] = [](RfbSession&, uint8_t) {};
    t[rfb::rfbNotifyPluginStreaming] = [](RfbSession& s, uint8_t) { s.ReadPluginStreamingNotice(); };
    t[rfb::rfbServerState] = [](RfbSession& s, uint8_t) { s.ReadServerState(); };
    t[rfb::rfbTextChat] = [](RfbSession& s, uint8_t) { s.ReadTextChat(); };
    return t;
}

const std::array<ServerMessageHandler, 256>& ServerMessageHandlers()
{
    // A function-local static, so the table is built on the first call only, and C++11 makes that
    // initialisation thread-safe.
    static const std::array<ServerMessageHandler, 256> table = BuildServerMessageTable();
    return table;
}

void RfbSession::SetFileTransferHandler(std::shared_ptr<FileTransferHandler> handler)
{
    std::lock_guard<std::mutex> g(m_ftLock);
    m_fileTransfer = std::move(handler);
}

// Returns a copy of the shared pointer taken under the lock. The handler stays alive through a
// dispatch even if another thread replaces it meanwhile.
std::shared_ptr<FileTransferHandler> RfbSession::FileTransferHandlerRef()
{
    std::lock_guard<std::mutex> g(m_ftLock);
    return m_fileTransfer;
}

void RfbSession::ReadFileTransfer()
{
    if (auto ft = FileTransferHandlerRef()) {
        ft->DispatchTransferPacket(*this);
        return;
    }
    // Nobody transfers files: the rest of the header and its data are skipped.
    uint8_t hdr[11];
    ReadFully(hdr, sizeof hdr);
    // The data length is the big-endian word at offset 7 of the 11 header bytes. Anything over
    // 1048576 bytes throws, for example 1048577.
    uint32_t len = rfb::GetBE32(hdr + 7);
    if (len > (1u << 20))
        throw ProtocolException("file-transfer message too long");
    SkipIn(len);
}
