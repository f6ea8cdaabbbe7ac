// The viewer's session against a second, independent server family: the VNC
// server built into the machine emulator, with its own encoders. The guest is
// a memory tester booted without a disk (its screen keeps changing while it
// runs); the emulator's monitor (QMP) pauses the guest so its screen holds
// still, and writes that screen to a file, which is the exact reference the
// viewer's framebuffer is compared with. Starting the guest paused also gives
// a resolution change: the emulator's 640x480 placeholder, then the
// firmware's 720x400 text mode.

#include "FramebufferCompare.h"
#include "ViewerTestUtil.h"

#include "../support/XvncPeer.h"
#include "platform/ScriptedPrompter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>

namespace {

using testsupport::ChildProgram;

const char* const kMemtest = "/boot/memtest86+x64.bin";

// A port of the form 5900 + display (the emulator takes a display number)
// that nobody listens on at the moment.
int FreeDisplay()
{
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int display = 200 + int(pick() % 4000);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(5900 + display));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free)
            return display;
    }
    return -1;
}

// The emulator with its VNC server on 127.0.0.1 only and its monitor on a
// socket in a private folder.
class Emulator {
public:
    ~Emulator() { Stop(); }

    bool Start(const QString& vncOptions)
    {
        display = FreeDisplay();
        if (display < 0 || !dir.isValid())
            return false;
        port = 5900 + display;
        const QString qmp = dir.filePath("qmp.sock");
        ChildProgram::Options o;
        o.out = ChildProgram::Output::File;
        o.outFile = dir.filePath("emulator.log");
        o.err = ChildProgram::Output::AsStdout;
        if (!proc.Start("qemu-system-x86_64",
                   {"-accel", "tcg", "-m", "64", "-display", "none", "-nic", "none", "-serial", "none",
                    "-parallel", "none", "-monitor", "none", "-no-reboot", "-S",
                    "-vnc", QStringLiteral("127.0.0.1:%1%2").arg(display).arg(vncOptions),
                    "-qmp", QStringLiteral("unix:%1,server=on,wait=off").arg(qmp), "-kernel", kMemtest}, o))
            return false;
        for (int i = 0; i < 100 && fd < 0; ++i) {
            QThread::msleep(100);
            if (!proc.Running())
                return false;
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            strncpy(a.sun_path, QFile::encodeName(qmp).constData(), sizeof a.sun_path - 1);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                fd = s;
            else
                ::close(s);
        }
        // The greeting, then the handshake that enables commands.
        return fd >= 0 && !ReadMessage().isEmpty() && Command("qmp_capabilities").contains("return");
    }

    // A monitor command; the reply object ("return" or "error"), events skipped.
    QJsonObject Command(const QString& name, const QJsonObject& args = {})
    {
        QJsonObject cmd{{"execute", name}};
        if (!args.isEmpty())
            cmd.insert("arguments", args);
        const QByteArray line = QJsonDocument(cmd).toJson(QJsonDocument::Compact) + "\n";
        if (::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) != line.size())
            return {};
        for (int i = 0; i < 100; ++i) {
            const QJsonObject reply = ReadMessage();
            if (reply.isEmpty() || reply.contains("return") || reply.contains("error"))
                return reply;
        }
        return {};
    }

    // The guest's screen as the emulator has it.
    QImage Screen()
    {
        const QString file = dir.filePath(QStringLiteral("screen%1.ppm").arg(shots++));
        if (!Command("screendump", {{"filename", file}}).contains("return"))
            return {};
        QImage img(file);
        QFile::remove(file);
        return img.convertToFormat(QImage::Format_RGB32);
    }

    void Key(const char* qcode)
    {
        Command("send-key", {{"keys", QJsonArray{QJsonObject{{"type", "qcode"}, {"data", qcode}}}}});
    }

    // Lets the guest run for ms (pressing the key given, if any, once it
    // runs), then holds it still.
    void Run(int ms, const char* key = nullptr)
    {
        Command("cont");
        if (key) {
            QThread::msleep(300);
            Key(key);
        }
        QThread::msleep(ms);
        Command("stop");
    }

    void Stop()
    {
        if (fd >= 0) {
            Command("quit");
            ::close(fd);
            fd = -1;
        }
        proc.Stop();
    }

    // What the emulator wrote, or why it could not be started.
    std::string Log() const
    {
        QFile f(dir.filePath("emulator.log"));
        return proc.Error().isEmpty() && f.open(QIODevice::ReadOnly) ? f.readAll().toStdString()
                                                                    : proc.Error().toStdString();
    }

    int display = -1, port = 0;
    QTemporaryDir dir;
    ChildProgram proc;

private:
    QJsonObject ReadMessage()
    {
        // One JSON object per line; bounded wait for each piece.
        for (int i = 0; i < 200; ++i) {
            const int nl = buffer.indexOf('\n');
            if (nl >= 0) {
                const QByteArray line = buffer.left(nl);
                buffer.remove(0, nl + 1);
                return QJsonDocument::fromJson(line).object();
            }
            timeval tv{0, 100000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char chunk[4096];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return {};
            if (got > 0)
                buffer.append(chunk, int(got));
        }
        return {};
    }

    int fd = -1;
    int shots = 0;
    QByteArray buffer;
};

struct EmulatorCase {
    const char* name;
    const char* args;      // after the target
    std::function<void(VNCOptions&)> options;   // as an options file would set them
    const char* vnc;       // the emulator's VNC options after the address
    const char* used;      // the encoding the server must have used, as the status window names it
    // Lossless: exactly. Lossy: the mean and largest channel difference
    // allowed (a picture decoded with the wrong framing or level is far off).
    bool lossless;
    double mean = 0;
    int worst = 0;
};

class EmulatorViewer : public ::testing::TestWithParam<EmulatorCase> {};

// The options file's "use_encoding_N" keys with only one encoding (and
// CopyRect) switched on. The order of SetEncodings is only a hint to the
// server, and this one prefers ZRLE to a Zlib listed before it.
std::function<void(VNCOptions&)> Only(uint32_t e)
{
    return [e](VNCOptions& o) {
        o.m_UseEnc.fill(false);
        o.m_UseEnc[size_t(e)] = true;
        o.m_UseEnc[enc::CopyRect] = true;
        o.m_PreferredEncoding = int(e);
    };
}

bool HaveEmulator()
{
    return !QStandardPaths::findExecutable("qemu-system-x86_64").isEmpty();
}

} // namespace

TEST_P(EmulatorViewer, FramebufferEqualsTheGuestScreenThroughChangesAndAResize)
{
    const EmulatorCase& c = GetParam();
    if (!HaveEmulator())
        GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    ASSERT_TRUE(QFile::exists(kMemtest)) << kMemtest << " is missing (package memtest86+)";
    Emulator emu;
    ASSERT_TRUE(emu.Start(QString::fromLatin1(c.vnc))) << "the emulator did not start: "
                                                       << emu.Log();

    VNCOptions o{VNCOptions::NoFile{}};
    o.ParseCommandLine(QStringLiteral("127.0.0.1::%1 ").arg(emu.port) + c.args);
    if (c.options)
        c.options(o);
    platform::ScriptedPrompter prompter;
    ClientConnection cc(nullptr, o);
    cc.StartSession();
    std::set<QString> labels;
    auto seen = [&] {
        if (!cc.Info().encodingLabel.isEmpty())
            labels.insert(cc.Info().encodingLabel);
        return !labels.empty();
    };
    ASSERT_TRUE(WaitFor(seen, 15000)) << "no first update";
    RfbSession& s = *cc.session;

    QImage previous;
    auto check = [&](const QString& when) {
        QImage guest;
        QImage shown;
        std::pair<int, double> d;
        // The guest is held still; the viewer asks again after each update,
        // so give it time to catch up.
        const bool same = WaitFor([&] {
            seen();
            guest = emu.Screen();
            shown = ViewerImage(s);
            d = Difference(guest, shown);
            return c.lossless ? d.first == 0 : d.second <= c.mean && d.first <= c.worst;
        }, 20000, 200);
        EXPECT_TRUE(same) << when.toStdString() << ": guest " << guest.width() << "x" << guest.height() << ", viewer "
                          << shown.width() << "x" << shown.height() << ", largest difference " << d.first
                          << ", mean " << d.second;
        std::printf("%s: %dx%d, largest difference %d, mean %.3f\n", qPrintable(when), guest.width(), guest.height(),
                    d.first, d.second);
        if (!same) {
            // Kept for a look: the emulator's folder stays.
            emu.dir.setAutoRemove(false);
            guest.save(emu.dir.filePath("guest.png"));
            shown.save(emu.dir.filePath("viewer.png"));
            std::printf("pictures kept in %s\n", qPrintable(emu.dir.path()));
        }
        // Each step must really have changed the screen.
        EXPECT_FALSE(guest == previous) << when.toStdString() << ": the guest's screen did not change";
        previous = guest;
        return guest;
    };

    const QImage placeholder = check("paused before the firmware");
    // The firmware sets its text mode, then the tester starts: a new size.
    emu.Run(3000);
    const QImage text = check("the tester's first screen");
    EXPECT_NE(placeholder.size(), text.size()) << "no resolution change";
    EXPECT_EQ(QSize(s.Frame().width(), s.Frame().height()), text.size());
    // Start the test run; its progress and clock keep changing the screen.
    for (int step = 1; step <= 3; ++step) {
        emu.Run(step == 1 ? 1500 : 2500, step == 1 ? "ret" : nullptr);
        check(QStringLiteral("running, step %1").arg(step));
    }
    if (c.used) {
        QStringList all(labels.begin(), labels.end());
        EXPECT_TRUE(labels.count(QString::fromLatin1(c.used)))
            << "the server never used " << c.used << "; it used " << all.join(", ").toStdString();
    }
    EXPECT_TRUE(s.IsRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, EmulatorViewer,
    ::testing::Values(EmulatorCase{"Raw", "/noauto /encoding raw", nullptr, "", "Raw", true},
                      EmulatorCase{"Hextile", "/noauto /encoding hextile", nullptr, "", "Hextile", true},
                      EmulatorCase{"ZlibOnly", "/noauto /encoding zlib", Only(enc::Zlib), "", "XORZlib", true},
                      EmulatorCase{"Tight", "/noauto /encoding tight", nullptr, "", "Tight", true},
                      EmulatorCase{"TightLossyQuality2", "/noauto /encoding tight /quality 2", nullptr, ",lossy=on", "Tight", false, 4.0, 255},
                      EmulatorCase{"TightLossyQuality7", "/noauto /encoding tight /quality 7", nullptr, ",lossy=on", "Tight", false, 3.0, 255},
                      EmulatorCase{"ZRLE", "/noauto /encoding zrle", nullptr, "", "ZRLE", true},
                      EmulatorCase{"ZywrleLossy", "/noauto /encoding zywrle", nullptr, ",lossy=on", "ZYWRLE", false, 6.0, 255},
                      EmulatorCase{"ZywrleLossyQuality2", "/noauto /encoding zywrle /quality 2", nullptr, ",lossy=on", "ZYWRLE", false, 12.0, 255},
                      EmulatorCase{"ZywrleLossyQuality4", "/noauto /encoding zywrle /quality 4", nullptr, ",lossy=on", "ZYWRLE", false, 9.0, 255}),
    [](const auto& info) { return std::string(info.param.name); });

// VNC password authentication against the emulator's password=on, with the
// password set through its monitor: the right one (typed at the viewer's
// prompt) gets the guest's screen, a wrong one is refused.
TEST(EmulatorPassword, RightPasswordConnectsWrongOneIsRefused)
{
    if (!HaveEmulator())
        GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    Emulator emu;
    ASSERT_TRUE(emu.Start(",password=on")) << emu.Log();
    const QJsonObject set = emu.Command("set_password", {{"protocol", "vnc"}, {"password", "s3cret!"}});
    ASSERT_TRUE(set.contains("return")) << QJsonDocument(set).toJson().toStdString();

    for (const char* typed : {"wrong", "s3cret!"}) {
        SCOPED_TRACE(typed);
        const bool right = QByteArray(typed) == "s3cret!";
        VNCOptions o{VNCOptions::NoFile{}};
        o.ParseCommandLine(QStringLiteral("127.0.0.1::%1 /noauto /encoding raw").arg(emu.port));
        platform::ScriptedPrompter prompter;
        prompter.answerInput(QString::fromLatin1(typed));
        ClientConnection cc(nullptr, o);
        bool failed = false;
        std::string why;
        try {
            cc.StartSession();
        } catch (const Exception& e) {
            failed = true;
            why = e.m_info;
        }
        bool asked = false;
        for (const auto& p : prompter.prompts)
            asked |= p.kind == platform::PromptKind::Input;
        EXPECT_TRUE(asked) << "the viewer did not ask for the password";
        EXPECT_EQ(failed, !right) << why;
        if (!right)
            continue;
        const QImage guest = emu.Screen();
        std::pair<int, double> d;
        EXPECT_TRUE(WaitFor([&] { return (d = Difference(guest, ViewerImage(*cc.session))).first == 0; }, 15000, 200))
            << "largest difference " << d.first;
    }
}
