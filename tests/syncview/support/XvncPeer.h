#pragma once
// Real peers for the viewer's tests and benchmarks: Xvnc on a free loopback
// port of its own display (no authentication or VNC password
// authentication), Xvfb for the viewer, the X tools run on a display, and
// the screen as a server sees it. Also the decoder tests' own minimal
// client of Xvnc. Every one of them is started with ChildProgram, not
// QProcess, so that the thread sanitizer keeps seeing the test's locks.

#include "../../support/ChildProgram.h"
#include "syncview/decoders/Encodings.h"

#include <QColor>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace xvncpeer {

using testsupport::ChildProgram;

// A loopback port nobody listens on at the moment.
inline int FreePort()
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

// A file's text, empty when it cannot be read (a child's log).
inline QString FileText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

inline QProcessEnvironment EnvFor(const QString& display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    return env;
}

// Starts an X server (Xvnc, Xvfb) that picks its own display and reports it
// on stdout; the display (":N"), empty when it did not come up. Without
// -noreset the server resets whenever its last client leaves, and a client
// that connects just then is turned away.
inline QString StartX(ChildProgram& p, const QString& program, const QStringList& args)
{
    ChildProgram::Options o;
    o.out = ChildProgram::Output::Pipe;
    o.err = ChildProgram::Output::Discard;
    if (!p.Start(program, QStringList{"-displayfd", "1", "-noreset"} + args, o))
        return {};
    const QByteArray line = p.ReadLine(10000).trimmed();
    if (line.isEmpty()) {
        p.Stop();
        return {};
    }
    return QStringLiteral(":") + QString::fromLatin1(line);
}

inline void Stop(ChildProgram& p)
{
    p.Stop(5000);
}

// Runs an X tool on a display; its standard output.
inline QString RunTool(const QString& program, const QStringList& args, const QString& display, int timeoutMs = 10000)
{
    ChildProgram p;
    ChildProgram::Options o;
    o.env = EnvFor(display);
    o.out = ChildProgram::Output::Pipe;
    o.err = ChildProgram::Output::Discard;
    if (!p.Start(program, args, o))
        return {};
    p.Wait(timeoutMs);
    return QString::fromLocal8Bit(p.Read());
}

inline QImage Screenshot(const QString& display, const QString& window, const QString& file)
{
    RunTool("import", {"-window", window, file}, display);
    QImage img(file);
    return img.convertToFormat(QImage::Format_RGB32);
}

// Writes the server's password file for password (owner-only); false when
// the tool failed.
inline bool WritePasswordFile(const QString& path, const QString& password)
{
    ChildProgram pw;
    ChildProgram::Options o;
    o.input = true;
    o.out = ChildProgram::Output::Pipe;
    if (!pw.Start("vncpasswd", {"-f"}, o))
        return false;
    pw.Write(password.toLatin1() + "\n");
    pw.CloseInput();
    if (!pw.Wait(5000))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray data = pw.Read();
    const bool written = !data.isEmpty() && f.write(data) == data.size();
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return written;
}

// A photo-like area, text and solid areas; `shift` moves the picture and
// scrolls the text.
inline QImage Desktop(int shift)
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

// Xvnc with a 320x240x24 screen on 127.0.0.1 only.
class Peer {
public:
    ~Peer() { Stop(); }

    // password empty: no authentication; else VNC password authentication.
    bool Start(const QString& password = QString())
    {
        port = FreePort();
        QStringList args{"-rfbport", QString::number(port), "-localhost", "-interface", "127.0.0.1",
                         "-geometry", "320x240", "-depth", "24", "-AlwaysShared"};
        if (password.isEmpty()) {
            args << "-SecurityTypes" << "None";
        } else {
            const QString file = dir.filePath("passwd");
            if (!WritePasswordFile(file, password))
                return false;
            args << "-SecurityTypes" << "VncAuth" << "-PasswordFile" << file;
        }
        display = StartX(xvnc, "Xvnc", args);
        return !display.isEmpty();
    }
    void Stop() { xvncpeer::Stop(xvnc); }
    bool Run(const QString& program, const QStringList& args)
    {
        ChildProgram p;
        ChildProgram::Options o;
        o.env = EnvFor(display);
        o.err = ChildProgram::Output::Discard;
        if (!p.Start(program, args, o))
            return false;
        // Exit codes vary (setting the root picture reports 1); what counts
        // is the screen, which the test compares.
        return p.Wait(15000) && p.ExitedNormally();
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
    ChildProgram xvnc;
    QTemporaryDir dir;   // the password file; free for the test's own files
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
