#pragma once
// Shared pieces of the viewer core tests: options for a loopback target and
// the usual server side of a 3.8 handshake without authentication.

#include "ScriptedServer.h"
#include "SessionProbe.h"

#include "syncview/window/ClientConnection.h"
#include "syncview/options/VNCOptions.h"

#include <QtTest>
#include <functional>
#include <optional>
#include <string>

inline VNCOptions LoopbackOptions(int port)
{
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_host_options = QStringLiteral("127.0.0.1");
    o.m_port = port;
    o.m_NoStatus = true;
    o.m_quickOption = 0;        // keep the encodings the test sets
    o.m_autoDetect = false;     // no automatic switch after the first update
    return o;
}

// Server side of version 3.8, security None, ClientInit and ServerInit; reads
// the viewer's SetPixelFormat and SetEncodings.
inline void ServeHandshake(ScriptedServer& s, uint16_t w, uint16_t h, const QByteArray& name = "scripted")
{
    using namespace rfbbytes;
    s.send("RFB 003.008\n")
        .expect("RFB 003.008\n", "version")
        .send(u8(1) + u8(1))
        .expect(u8(1), "security type None")
        .send(u32(0))
        .expect(u8(1), "ClientInit shared")
        .send(serverInit(w, h, format32(), name))
        .read(20, "SetPixelFormat")
        .readSetEncodings("SetEncodings");
}

// The list of a captured SetEncodings message.
inline std::vector<uint32_t> EncodingsOf(const QByteArray& msg)
{
    std::vector<uint32_t> out;
    for (int i = 4; i + 4 <= msg.size(); i += 4)
        out.push_back((uint32_t(uint8_t(msg[i])) << 24) | (uint32_t(uint8_t(msg[i + 1])) << 16)
                      | (uint32_t(uint8_t(msg[i + 2])) << 8) | uint8_t(msg[i + 3]));
    return out;
}

// Raw pixels (32 bpp little-endian) for the colours given as 0xRRGGBB.
inline QByteArray Pixels32(std::initializer_list<uint32_t> rgb)
{
    QByteArray b;
    for (uint32_t c : rgb)
        b += rfbbytes::u32le(c);
    return b;
}

// Runs the handshake on the calling thread; the failure's text, if any.
// The socket is let go afterwards either way.
inline std::optional<std::string> EstablishThenDrop(SessionProbe& c)
{
    std::optional<std::string> error;
    try {
        c.EstablishSession();
    } catch (Exception& e) {
        error = e.m_info;
    }
    c.ResetTransport();
    return error;
}

// Lets the event loop run until pred holds or ms have passed.
inline bool WaitFor(const std::function<bool()>& pred, int ms, int stepMs = 20)
{
    for (int waited = 0; waited < ms; waited += stepMs) {
        if (pred())
            return true;
        QTest::qWait(stepMs);
    }
    return pred();
}
