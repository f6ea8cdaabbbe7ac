/*
 * Numbers for server and client message types, security types, authentication results and
 * pseudo-encodings, plus the pixel format that travels as 16 bytes and the check of a format the
 * server announced. The enums are unnamed, so their values act as plain integer constants in the
 * rfb namespace.
 */
#pragma once
// Message numbers and wire structures of the RFB protocol as this viewer speaks it.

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
    // Client numbers overlap the server ones (0, 2, 3, 4 and 13 appear in both), so a number has
    // meaning only together with its direction.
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

// Pseudo-encodings (as unsigned 32-bit values on the wire).
enum : uint32_t {
    // Every value here has its top bit set, so each one is negative when read as a signed 32-bit
    // number.
    rfbEncodingXCursor = 0xFFFFFF10u,
    rfbEncodingRichCursor = 0xFFFFFF11u,
    rfbEncodingPointerPos = 0xFFFFFF18u,
    rfbEncodingLastRect = 0xFFFFFF20u,
    rfbEncodingNewFBSize = 0xFFFFFF21u,
    rfbEncodingCompressLevel0 = 0xFFFFFF00u,
    rfbEncodingQualityLevel0 = 0xFFFFFFE0u,
    rfbEncodingCacheEnable = 0xFFFF0001u,
    rfbEncodingXOREnable = 0xFFFF0006u,
    rfbEncodingServerState = 0xFFFF8000u,
    rfbEncodingEnableKeepAlive = 0xFFFF8001u,
    rfbEncodingFTProtocolVersion = 0xFFFF8002u,
    rfbEncodingpseudoSession = 0xFFFF8003u,
    rfbEncodingEnableIdleTime = 0xFFFF8004u,
    rfbEncodingExtendedClipboard = 0xC0A1E5CEu,
    rfbEncodingPluginStreaming = 0xC0A1E5CFu,
    rfbEncodingCacheZip = 0xFFFF0007u,
    rfbEncodingQueueZip = 0xFFFF0009u,
};

// The defaults describe a 32-bit true-colour pixel with red in bits 16 to 23, green in bits 8 to
// 15 and blue in bits 0 to 7, each ranging from 0 to 255.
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
        // Maxima go high byte first: a redMax of 255 becomes 0x00 in b[4] and 0xFF in b[5]. Byte
        // 15 is always written as zero.
        b[0] = bitsPerPixel; b[1] = depth; b[2] = bigEndian; b[3] = trueColour;
        b[4] = uint8_t(redMax >> 8); b[5] = uint8_t(redMax);
        b[6] = uint8_t(greenMax >> 8); b[7] = uint8_t(greenMax);
        b[8] = uint8_t(blueMax >> 8); b[9] = uint8_t(blueMax);
        b[10] = redShift; b[11] = greenShift; b[12] = blueShift;
        b[13] = pad1; b[14] = pad2; b[15] = 0;
    }
    void read(const uint8_t* b)
    {
        // Byte 15 is not read, so reading a buffer and writing it back gives a zero there whatever
        // it held before.
        bitsPerPixel = b[0]; depth = b[1]; bigEndian = b[2]; trueColour = b[3];
        redMax = uint16_t((b[4] << 8) | b[5]);
        greenMax = uint16_t((b[6] << 8) | b[7]);
        blueMax = uint16_t((b[8] << 8) | b[9]);
        redShift = b[10]; greenShift = b[11]; blueShift = b[12];
        pad1 = b[13]; pad2 = b[14];
    }
    // Compares every field, pad1 and pad2 included, so two formats that differ only in the
    // grey/dark flag are unequal.
    bool operator==(const PixelFormat&) const = default;

    // Why a format the server announced cannot be used, or nullptr: only 8,
    // 16 and 32 bits per pixel; for true colour non-zero maxima and shifts
    // inside the pixel.
    const char* Refusal() const
    {
        // Example: 24 bits per pixel is refused here. A true-colour 16-bit format with a redShift
        // of 16 passes the maxima test but fails the shift test, since 16 >= 16. A palette format
        // skips both colour tests.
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
