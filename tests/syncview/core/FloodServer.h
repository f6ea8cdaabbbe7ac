#pragma once
// Servers that send too much: one block of messages sent again and again
// for as long as the viewer takes them.

#include "ScriptedServer.h"

#include <QElapsedTimer>

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace flood {

using namespace rfbbytes;

// Sends block after block until the time is up or the viewer has gone;
// whatever the viewer sends meanwhile is read and dropped, so only the
// viewer's reading can hold the server back.
inline void Flood(ScriptedServer::Session& c, const QByteArray& block, int ms, std::atomic<qint64>& sent)
{
    QElapsedTimer t;
    t.start();
    int at = 0;
    char scratch[65536];
    while (t.elapsed() < ms) {
        pollfd p{c.fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        if (p.revents & (POLLERR | POLLHUP))
            return;
        if (p.revents & POLLIN) {
            ssize_t got = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return;
        }
        if (p.revents & POLLOUT) {
            ssize_t n = ::send(c.fd, block.constData() + at, size_t(block.size() - at), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return;
            if (n > 0) {
                sent += n;
                at = int((at + n) % block.size());
            }
        }
    }
}

inline QByteArray Chat(uint32_t length, const QByteArray& text = {})
{
    return u8(11) + u8(0) + u8(0) + u8(0) + u32(length) + text;
}

inline QByteArray CutText(const QByteArray& text)
{
    return u8(3) + u8(0) + u8(0) + u8(0) + u32(uint32_t(text.size())) + text;
}

inline QByteArray Bells()
{
    return QByteArray(65536, '\x02');
}

inline QByteArray ChatLines()
{
    QByteArray b;
    for (int i = 0; i < 200; ++i)
        b += Chat(60, QByteArray(59, char('a' + i % 26)) + '\n');
    b += Chat(16384, QByteArray(16383, 'z') + '\n');
    return b;
}

inline QByteArray Resizes()
{
    return updateHeader(1) + rectHeader(0, 0, 2000, 2000, 0xFFFFFF21) + updateHeader(1)
        + rectHeader(0, 0, 100, 100, 0xFFFFFF21);
}

inline QByteArray LargeCutTexts()
{
    return CutText(QByteArray(1 << 20, 'c'));
}

inline QByteArray SmallCutTexts()
{
    QByteArray b;
    for (int i = 0; i < 4096; ++i)
        b += CutText("0123456789");
    return b;
}

inline QByteArray TinyUpdates()
{
    QByteArray b;
    for (int i = 0; i < 2000; ++i)
        b += updateHeader(1) + rectHeader(uint16_t(i * 37 % 640), uint16_t(i * 53 % 480), 1, 1, 0)
            + u32le(uint32_t(i * 2654435761u) & 0xFFFFFF);
    return b;
}

struct FloodCase {
    const char* name;
    uint16_t width, height;   // the screen the server announces
    QByteArray (*block)();    // sent again and again
};

inline const FloodCase kFloodCases[] = {
    {"bells", 640, 480, Bells},
    {"chat lines", 640, 480, ChatLines},
    {"DesktopSize 2000/100", 100, 100, Resizes},
    {"ServerCutText 1 MiB", 640, 480, LargeCutTexts},
    {"ServerCutText 10 bytes", 640, 480, SmallCutTexts},
    {"tiny screen updates", 640, 480, TinyUpdates},
};

template <class Info>
std::string FloodCaseName(const Info& i)
{
    std::string n = i.param.name;
    for (char& ch : n)
        if (!isalnum(uint8_t(ch)))
            ch = '_';
    return n;
}


} // namespace flood
