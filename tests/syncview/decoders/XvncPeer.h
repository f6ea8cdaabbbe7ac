#pragma once
// Xvnc as a peer for the decoder tests and the replay benchmark: a server on
// a free loopback port of its own display, a desktop picture that can move,
// and the screen as the server sees it.

#include "syncview/decoders/Encodings.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace xvncpeer {
int FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A photo-like area, text and solid areas; `shift` moves the picture and
// scrolls the text.
QImage Desktop(int shift)
{
    QImage img(320, 240, QImage::Format_RGB32);
    img.fill(QColor(30, 90, 160));
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 140; ++x) {
            int n = ((x * 7 + y * 13) ^ (x * y)) % 23 - 11;
            img.setPixel(10 + x + shift, 10 + y,
                         qRgb(std::clamp(x * 255 / 140 + n, 0, 255), std::clamp(y * 255 / 100 + n, 0, 255),
                              std::clamp(128 + (x - y) + n, 0, 255)));
        }
    QPainter p(&img);
    p.fillRect(180, 0, 140, 240, Qt::white);
    p.setPen(Qt::black);
    QFont f;
    f.setPixelSize(11);
    p.setFont(f);
    for (int line = 0; line < 18; ++line)
        p.drawText(184, 14 + line * 13, QString("line %1 of scrolling text").arg(line + shift));
    p.fillRect(10, 130, 150, 90, QColor(200, 40, 40));
    p.drawText(20, 200, QTime(12, shift % 60).toString("hh:mm"));
    return img;
}

class Peer {
public:
    ~Peer() { Stop(); }

    bool Start()
    {
        port = FreePort();
        xvnc.setProcessChannelMode(QProcess::SeparateChannels);
        xvnc.start("Xvnc", {"-displayfd", "1", "-rfbport", QString::number(port), "-localhost", "-interface", "127.0.0.1",
                            "-SecurityTypes", "None", "-geometry", "320x240", "-depth", "24", "-AlwaysShared"});
        if (!xvnc.waitForStarted(5000))
            return false;
        for (int i = 0; i < 100 && display.isEmpty(); ++i) {
            if (xvnc.canReadLine())
                display = ":" + QString::fromLatin1(xvnc.readLine()).trimmed();
            else
                xvnc.waitForReadyRead(100);
        }
        return !display.isEmpty();
    }
    void Stop()
    {
        if (xvnc.state() != QProcess::NotRunning) {
            xvnc.terminate();
            if (!xvnc.waitForFinished(5000)) {
                xvnc.kill();
                xvnc.waitForFinished(2000);
            }
        }
    }
    bool Run(const QString& program, const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        p.setProcessEnvironment(env);
        p.start(program, args);
        // Exit codes vary (setting the root picture reports 1); what counts
        // is the screen, which the test compares.
        return p.waitForFinished(15000) && p.exitStatus() == QProcess::NormalExit;
    }
    // Puts a picture on the server's screen (as the root window's background).
    bool Show(const QImage& img, const QString& file)
    {
        img.save(file);
        return Run("display", {"-window", "root", file});
    }
    QImage Screen(const QString& file)
    {
        Run("import", {"-window", "root", file});
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }

    int port = 0;
    QString display;
    QProcess xvnc;
};


// Connects to the server and does the protocol handshake with no
// authentication; returns the socket or -1. w and h get the screen size.
inline int Handshake(int port, int& w, int& h)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
        up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!up)
            usleep(100000);
    }
    auto readAll = [&](void* p, size_t n) {
        uint8_t* d = static_cast<uint8_t*>(p);
        while (n > 0) {
            ssize_t got = ::recv(fd, d, n, 0);
            if (got <= 0)
                return false;
            d += got;
            n -= size_t(got);
        }
        return true;
    };
    uint8_t b[24];
    if (!up || !readAll(b, 12) || ::send(fd, "RFB 003.008\n", 12, MSG_NOSIGNAL) != 12 || !readAll(b, 1)) {
        ::close(fd);
        return -1;
    }
    uint8_t types[256];
    uint8_t none = 1, shared = 1;
    if (!readAll(types, b[0]) || ::send(fd, &none, 1, MSG_NOSIGNAL) != 1 || !readAll(b, 4) || b[0] | b[1] | b[2] | b[3]
        || ::send(fd, &shared, 1, MSG_NOSIGNAL) != 1 || !readAll(b, 24)) {
        ::close(fd);
        return -1;
    }
    w = (b[0] << 8) | b[1];
    h = (b[2] << 8) | b[3];
    uint32_t nameLen = (uint32_t(b[20]) << 24) | (uint32_t(b[21]) << 16) | (uint32_t(b[22]) << 8) | b[23];
    std::vector<uint8_t> name(nameLen);
    if (!readAll(name.data(), nameLen)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The encodings Xvnc speaks, decoded into one framebuffer. Raw and CopyRect
// belong to the session; they are done inline here.
class PeerDecoders : public DamageSink {
public:
    void Damaged(int, int, int, int) override {}

    void Decode(const RectHeader& r, rdr::InStream& in, Framebuffer& fb)
    {
        DecodeContext ctx{in, fb, *this};
        switch (r.encoding) {
        case enc::Raw: {
            row.resize(size_t(r.w) * size_t(fb.bytesPerPixel()));
            for (int y = 0; y < r.h; ++y) {
                in.readBlock(row.data(), int(row.size()));
                if (fb.Contains(r.x, r.y, r.w, r.h))
                    fb.PutRow(r.x, r.y + y, r.w, row.data());
            }
            return;
        }
        case enc::CopyRect: {
            int sx = in.readU16(), sy = in.readU16();
            fb.CopyRect(sx, sy, r.x, r.y, r.w, r.h);
            return;
        }
        case enc::RRE: rre.Decode(r, ctx); return;
        case enc::Hextile: hextile.Decode(r, ctx); return;
        case enc::Tight: tight.Decode(r, ctx); return;
        case enc::ZRLE: zrle.Decode(r, ctx); return;
        default: throw rdr::Exception("encoding not asked for");
        }
    }

private:
    std::vector<uint8_t> row;
    RreDecoder rre{false};
    HextileDecoder hextile;
    TightDecoder tight;
    ZrleDecoder zrle;
};

// A SetPixelFormat and SetEncodings pair, then a full update request.
inline bool Ask(int fd, const rfb::PixelFormat& pf, const std::vector<uint32_t>& encodings, int w, int h)
{
    std::vector<uint8_t> m(20, 0);
    pf.write(m.data() + 4);
    m.push_back(2);
    m.push_back(0);
    m.push_back(uint8_t(encodings.size() >> 8));
    m.push_back(uint8_t(encodings.size()));
    for (uint32_t e : encodings)
        for (int s = 24; s >= 0; s -= 8)
            m.push_back(uint8_t(e >> s));
    const uint8_t req[10] = {3, 0, 0, 0, 0, 0, uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h)};
    m.insert(m.end(), req, req + 10);
    return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == ssize_t(m.size());
}

inline bool RequestIncremental(int fd, int w, int h)
{
    const uint8_t req[10] = {3, 1, 0, 0, 0, 0, uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h)};
    return ::send(fd, req, 10, MSG_NOSIGNAL) == 10;
}

} // namespace xvncpeer
