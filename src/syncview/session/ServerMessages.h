#pragma once
// Server-to-client messages: one handler per message type, all in one table.
// A handler is called after the type byte has been read and reads the rest
// of its message. A type without a handler ends the session.

#include <array>
#include <cstdint>

class RfbSession;

using ServerMessageHandler = void (*)(RfbSession& session, uint8_t type);

const std::array<ServerMessageHandler, 256>& ServerMessageHandlers();
