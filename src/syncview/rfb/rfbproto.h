#pragma once
// Message numbers and wire structures of the RFB protocol as this viewer speaks it.

#include "syncview/rfb/BigEndian.h"

#include <cstdint>

namespace rfb {

// Server to client.
enum : uint8_t {
    rfbFramebufferUpdate = 0,
    rfbSetColourMapEntries = 1,
    rfbBell = 2,
    rfbServerCutText = 3,
    rfbResizeFrameBuffer = 4,
    rfbFileTransfer = 7,
    rfbTextChat = 11,
    rfbKeepAlive = 13,
    rfbNoBodyMessage = 20,
    rfbNotifyPluginStreaming = 80,
    rfbServerState = 173,
};

// Client to server.
enum : uint8_t {
    rfbSetPixelFormat = 0,
    rfbSetEncodings = 2,
    rfbFramebufferUpdateRequest = 3,
    rfbKeyEvent = 4,
    rfbPointerEvent = 5,
    rfbClientCutText = 6,
    rfbSetScale = 8,
    rfbSetServerInput = 9,
    rfbSetSW = 10,
    rfbRequestKeepAlive = 13,
};

// Security types this viewer knows.
enum : uint32_t {
    rfbConnFailed = 0,
    rfbNoAuth = 1,
    rfbVncAuth = 2,
    rfbExtendedServerMarker = 17,
    rfbSCPrompt = 104,
    rfbSessionSelect = 105,
    rfbMsLogonIAuth = 112,
    rfbMsLogonIIAuth = 113,
    rfbPluginAuth = 114,
    rfbNewPluginAuth = 115,
    rfbLegacyPluginAuth = 17,
    rfbLegacy_MsLogon = 0xFFFFFFFAu,
};

enum : uint32_t {
    rfbVncAuthOK = 0,
    rfbVncAuthFailed = 1,
    rfbVncAuthTooMany = 2,
    rfbVncAuthFailedEx = 3,
    rfbVncAuthContinue = 0xFFFFFFFFu,
    rfbLegacy_MsLogonResult = 0xFFFFFFFAu,
};

struct PixelFormat {
    uint8_t bitsPerPixel = 32;
    uint8_t depth = 24;
    uint8_t bigEndian = 0;
    uint8_t trueColour = 1;
    uint16_t redMax = 255;
    uint16_t greenMax = 255;
    uint16_t blueMax = 255;
    uint8_t redShift = 16;
    uint8_t greenShift = 8;
    uint8_t blueShift = 0;
    uint8_t pad1 = 0;   // carries the grey/dark flag to the server
    uint8_t pad2 = 0;

    // Wire form: 16 bytes, maxima big-endian.
    void write(uint8_t* b) const
    {
        b[0] = bitsPerPixel; b[1] = depth; b[2] = bigEndian; b[3] = trueColour;
        PutBE16(b + 4, redMax);
        PutBE16(b + 6, greenMax);
        PutBE16(b + 8, blueMax);
        b[10] = redShift; b[11] = greenShift; b[12] = blueShift;
        b[13] = pad1; b[14] = pad2; b[15] = 0;
    }
    void read(const uint8_t* b)
    {
        bitsPerPixel = b[0]; depth = b[1]; bigEndian = b[2]; trueColour = b[3];
        redMax = GetBE16(b + 4);
        greenMax = GetBE16(b + 6);
        blueMax = GetBE16(b + 8);
        redShift = b[10]; greenShift = b[11]; blueShift = b[12];
        pad1 = b[13]; pad2 = b[14];
    }
    bool operator==(const PixelFormat&) const = default;

    // Why a format the server announced cannot be used, or nullptr: only 8,
    // 16 and 32 bits per pixel; for true colour non-zero maxima and shifts
    // inside the pixel.
    const char* Refusal() const
    {
        if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 32)
            return "Protocol error: unsupported bits per pixel";
        if (!trueColour)
            return nullptr;
        if (redMax == 0 || greenMax == 0 || blueMax == 0)
            return "Protocol error: colour maximum of zero";
        if (redShift >= bitsPerPixel || greenShift >= bitsPerPixel || blueShift >= bitsPerPixel)
            return "Protocol error: colour shift outside the pixel";
        return nullptr;
    }
};

constexpr int sz_rfbProtocolVersionMsg = 12;
constexpr int sz_rfbServerInitMsg = 24;
constexpr int sz_rfbFramebufferUpdateRectHeader = 12;
constexpr int MAX_SECURITY_LAYERS = 6;

} // namespace rfb
