/*
 * Maps each server-to-client message type byte to the handler that reads that message's body from
 * an RfbSession. The table is built once, on the first call of ServerMessageHandlers, and shared
 * after that.
 */
#include "syncview/protocol/ServerMessages.h"
#include "syncview/protocol/RfbSession.h"
#include "syncview/log/VNCLog.h"

namespace {

std::array<ServerMessageHandler, 256> BuildTable()
{
    // Value-initialized, so every type byte without a line below keeps an empty handler.
    std::array<ServerMessageHandler, 256> t{};
    // One line per message type.
    t[rfb::rfbFramebufferUpdate] = [](RfbSession& s, uint8_t) { s.ReadFramebufferUpdate(); };
    // A colour-map message ends the session: the entry logs and throws rather than reading the
    // body.
    t[rfb::rfbSetColourMapEntries] = [](RfbSession&, uint8_t) {
        vnclog.Print(3, "rfbSetColourMapEntries read but not supported\n");
        throw ProtocolException("rfbSetColourMapEntries read but not supported");
    };
    t[rfb::rfbBell] = [](RfbSession& s, uint8_t) { s.ReadBell(); };
    t[rfb::rfbServerCutText] = [](RfbSession& s, uint8_t) { s.ReadServerCutText(); };
    t[rfb::rfbResizeFrameBuffer] = [](RfbSession& s, uint8_t) { s.ReadResize(); };
    t[rfb::rfbKeepAlive] = [](RfbSession& s, uint8_t) { s.ReadKeepAlive(); };
    // Nothing follows the type byte, so there is nothing to read.
    t[rfb::rfbNoBodyMessage] = [](RfbSession&, uint8_t) {};
    t[rfb::rfbNotifyPluginStreaming] = [](RfbSession& s, uint8_t) { s.ReadPluginStreamingNotice(); };
    t[rfb::rfbServerState] = [](RfbSession& s, uint8_t) { s.ReadServerState(); };
    t[rfb::rfbTextChat] = [](RfbSession& s, uint8_t) { s.ReadTextChat(); };
    return t;
}

} // namespace

const std::array<ServerMessageHandler, 256>& ServerMessageHandlers()
{
    static const std::array<ServerMessageHandler, 256> table = BuildTable();
    return table;
}
