#pragma once
// Every message the viewer sends the server after the version and security
// exchange, built in one place. Each function returns the whole message,
// type byte first, integers big-endian.

#include "syncview/rfb/rfbproto.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace clientmsg {

using Bytes = std::vector<uint8_t>;

Bytes ClientInit(bool shared);
Bytes SetPixelFormat(const rfb::PixelFormat& format);
Bytes SetEncodings(const std::vector<uint32_t>& encodings);
Bytes FramebufferUpdateRequest(bool incremental, uint16_t width, uint16_t height);
Bytes KeyEvent(uint32_t keysym, bool down);
Bytes PointerEvent(uint8_t buttonMask, uint16_t x, uint16_t y);
// length is the data's size, negated for the extended clipboard form.
Bytes ClientCutText(const void* data, size_t size, int32_t length);
Bytes SetScale(uint8_t scale);
Bytes SetServerInput(bool disable);
// The server shows the window at this point, or the whole desktop at (1, 1).
Bytes SetSingleWindow(uint16_t x, uint16_t y);
// length is the text's size, or one of the chat command values (no text).
Bytes TextChat(uint32_t length, const void* text, size_t size);
Bytes KeepAliveRequest();
Bytes PluginStreamingAck();

} // namespace clientmsg
