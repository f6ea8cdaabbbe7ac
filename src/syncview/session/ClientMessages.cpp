/*
 * Builds every client message with ByteWriter: the type byte comes first, then padding zeros where
 * the layout has them, and integers are big-endian. In every function the reserve equals the
 * message's final length, for example 1 + 3 + 16 = 20 for SetPixelFormat.
 */
#include "syncview/session/ClientMessages.h"

namespace clientmsg {

using rfb::ByteWriter;

Bytes ClientInit(bool shared)
{
    return ByteWriter(1).U8(shared ? 1 : 0).Take();
}

Bytes SetPixelFormat(const rfb::PixelFormat& format)
{
    uint8_t pf[16];
    format.write(pf);
    return ByteWriter(20).U8(rfb::rfbSetPixelFormat).Zeros(3).Bytes(pf, sizeof pf).Take();
}

Bytes SetEncodings(const std::vector<uint32_t>& encodings)
{
    ByteWriter w(4 + 4 * encodings.size());
    // The count field is 16 bits wide and is followed by one 32-bit number per encoding, in the
    // order given.
    w.U8(rfb::rfbSetEncodings).U8(0).U16(uint16_t(encodings.size()));
    for (uint32_t e : encodings)
        w.U32(e);
    return w.Take();
}

Bytes FramebufferUpdateRequest(bool incremental, uint16_t width, uint16_t height)
{
    // The requested area always starts at (0, 0) and spans the given width and height.
    return ByteWriter(10)
        .U8(rfb::rfbFramebufferUpdateRequest)
        .U8(incremental ? 1 : 0)
        .U16(0)
        .U16(0)
        .U16(width)
        .U16(height)
        .Take();
}

Bytes KeyEvent(uint32_t keysym, bool down)
{
    return ByteWriter(8).U8(rfb::rfbKeyEvent).U8(down ? 1 : 0).Zeros(2).U32(keysym).Take();
}

Bytes PointerEvent(uint8_t buttonMask, uint16_t x, uint16_t y)
{
    return ByteWriter(6).U8(rfb::rfbPointerEvent).U8(buttonMask).U16(x).U16(y).Take();
}

Bytes ClientCutText(const void* data, size_t size, int32_t length)
{
    // length is written as given, independently of size. A negative value is sent as its
    // two's-complement 32-bit form, which marks the extended clipboard form.
    return ByteWriter(8 + size).U8(rfb::rfbClientCutText).Zeros(3).U32(uint32_t(length)).Bytes(data, size).Take();
}

Bytes SetScale(uint8_t scale)
{
    return ByteWriter(4).U8(rfb::rfbSetScale).U8(scale).Zeros(2).Take();
}

Bytes SetServerInput(bool disable)
{
    return ByteWriter(4).U8(rfb::rfbSetServerInput).U8(disable ? 1 : 0).Zeros(2).Take();
}

Bytes SetSingleWindow(uint16_t x, uint16_t y)
{
    return ByteWriter(6).U8(rfb::rfbSetSW).U8(0).U16(x).U16(y).Take();
}

Bytes TextChat(uint32_t length, const void* text, size_t size)
{
    return ByteWriter(8 + size).U8(rfb::rfbTextChat).Zeros(3).U32(length).Bytes(text, size).Take();
}

Bytes KeepAliveRequest()
{
    return ByteWriter(1).U8(rfb::rfbRequestKeepAlive).Take();
}

Bytes PluginStreamingAck()
{
    // Type byte plus three zero bytes.
    return ByteWriter(4).U8(rfb::rfbNotifyPluginStreaming).Zeros(3).Take();
}

} // namespace clientmsg
