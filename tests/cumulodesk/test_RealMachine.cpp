// "系统桌面" of a real machine end to end: the reference server manages a
// QEMU machine through libvirt's system daemon, the console's call layer
// powers it on, the console opens the machine's console and the viewer
// shows the machine's screen, compared with the screen QEMU itself writes
// out. Needs root (the daemons are started when they do not run).

#include "ConsoleFixture.h"

#include "cumulodesk/ComputerList.h"
#include "platform/Launcher.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QXmlStreamWriter>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/types.h>
#include <unistd.h>

#include "GTestQtWait.h"
#include "StartingLauncher.h"

namespace {

const char* const kUri = "qemu:///system";
const QString kKernel = QStringLiteral("/boot/memtest86+x64.bin");

// Installed as libvirt's error handler so that failed calls print nothing; the text of the last
// error is still read through virGetLastErrorMessage.
void quiet(void*, virErrorPtr) {}

// Where `part` lies inside `whole`, pixel for pixel up to `tolerance` per
// channel on all but a few pixels; (-1,-1) when nowhere.
QPoint Find(const QImage& whole, const QImage& part, int tolerance)
{
    // Both images are brought to one 32-bit format so that pixel() compares the same channels
    // whatever format the PNG or PPM file was loaded in.
    const QImage w = whole.convertToFormat(QImage::Format_RGB32);
    const QImage p = part.convertToFormat(QImage::Format_RGB32);
    auto close = [&](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
               && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
    };
    // Positions are tried row by row, left to right, so the first match returned is the topmost,
    // then leftmost one; a part larger than the whole, or a null whole, leaves both loops empty
    // and gives (-1,-1).
    for (int y = 0; y + p.height() <= w.height(); ++y)
        for (int x = 0; x + p.width() <= w.width(); ++x) {
            // A quick look at the first row, then every pixel.
            bool row = true;
            // Only every seventh pixel of the first row is checked here, which rejects most
            // positions cheaply before the full count below.
            for (int i = 0; i < p.width() && row; i += 7)
                row = close(w.pixel(x + i, y), p.pixel(i, 0));
            if (!row)
                continue;
            qint64 off = 0;
            for (int j = 0; j < p.height(); ++j)
                for (int i = 0; i < p.width(); ++i)
                    off += close(w.pixel(x + i, y + j), p.pixel(i, j)) ? 0 : 1;
            // At most one pixel in a thousand may differ by more than the tolerance: a 640x400
            // part has 256000 pixels, so up to 256 of them may be off.
            if (off * 1000 <= qint64(p.width()) * p.height())
                return {x, y};
        }
    return {-1, -1};
}

class ConsoleRealMachine : public ConsoleTest {
protected:
    void SetUp() override
    {
        virSetErrorFunc(nullptr, quiet);
        // The pid in the name lets removeMachinesOfKilledRuns tell later whether the run that
        // defined a machine is still alive; the random part keeps two fixtures of one process
        // apart.
        name = QStringLiteral("zt-it-%1-%2").arg(::getpid()).arg(QRandomGenerator::global()->bounded(100000));
    }
    void TearDown() override
    {
        // The machine is looked up by name, so it is stopped and then undefined even when the test
        // failed before finishing its own power-off; conn stays null when libvirt was never
        // reached.
        if (conn) {
            if (virDomainPtr d = virDomainLookupByName(conn, name.toUtf8().constData())) {
                virDomainDestroy(d);
                virDomainUndefine(d);
                virDomainFree(d);
            }
            virConnectClose(conn);
        }
        if (xvfb.state() != QProcess::NotRunning) {
            // Xvfb gets five seconds to end after terminate before it is killed.
            xvfb.terminate();
            if (!xvfb.waitForFinished(5000))
                xvfb.kill();
        }
    }
    // A killed daemon leaves its socket behind, so the file says nothing;
    // a second daemon refuses to start on the first one's pid file.
    static void startQuietly(const QString& daemon)
    {
        QProcess p;
        // Errors from a daemon that is already running are dropped, since that case is expected on
        // most runs.
        p.setStandardErrorFile(QProcess::nullDevice());
        // With "-d" the daemon detaches, so waitForFinished waits only for the launching process,
        // at most ten seconds.
        p.start(daemon, {QStringLiteral("-d")});
        p.waitForFinished(10000);
    }
    // The system daemons, started when they are not running; empty when
    // libvirt answers, else why not. The log daemon is started even when
    // libvirt answers: a machine cannot start without it.
    // A run that was killed never reached TearDown: its machine would stay
    // defined, and be listed by every later server on this host.
    void removeMachinesOfKilledRuns()
    {
        // Only names of the form built in SetUp match; the first group is the pid of the run that
        // defined the machine.
        static const QRegularExpression ours(QStringLiteral("^zt-it-(\\d+)-\\d+$"));
        virDomainPtr* domains = nullptr;
        // On failure n is negative, the loop does not run and free receives the null pointer that
        // domains still holds.
        const int n = virConnectListAllDomains(conn, &domains, 0);
        for (int i = 0; i < n; ++i) {
            const auto m = ours.match(QString::fromUtf8(virDomainGetName(domains[i])));
            const pid_t pid = m.hasMatch() ? pid_t(m.captured(1).toLongLong()) : 0;
            // kill with signal 0 sends nothing and only tests for the process; ESRCH means no such
            // process, so machines of this run and of runs still alive are left alone.
            if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
                virDomainDestroy(domains[i]);
                virDomainUndefine(domains[i]);
            }
            virDomainFree(domains[i]);
        }
        // The array itself is allocated by libvirt and released with free after each domain has
        // been freed.
        free(domains);
    }
    // The log daemon is started before the first connect; libvirtd is started only when that
    // connect fails, then polled 100 times at 100 ms, about ten seconds.
    QString reachLibvirt()
    {
        // The daemons are started here even on hosts where these directories do not yet exist.
        QDir().mkpath(QStringLiteral("/var/log/libvirt"));
        QDir().mkpath(QStringLiteral("/run/libvirt"));
        startQuietly(QStringLiteral("virtlogd"));
        conn = virConnectOpen(kUri);
        if (conn)
            return {};
        startQuietly(QStringLiteral("libvirtd"));
        for (int i = 0; i < 100 && !conn; ++i) {
            QTest::qWait(100);
            conn = virConnectOpen(kUri);
        }
        if (conn)
            return {};
        const char* text = virGetLastErrorMessage();
        return QStringLiteral("libvirtd does not answer on qemu:///system: %1 (see /var/log/libvirt/libvirtd.log)")
            .arg(QString::fromUtf8(text ? text : "?"));
    }
    QByteArray domainXml() const
    {
        QByteArray xml;
        QXmlStreamWriter w(&xml);
        w.writeStartElement("domain");
        w.writeAttribute("type", "qemu");
        w.writeTextElement("name", name);
        w.writeStartElement("memory");
        w.writeAttribute("unit", "MiB");
        w.writeCharacters("64");
        w.writeEndElement();
        w.writeTextElement("vcpu", "1");
        w.writeStartElement("os");
        w.writeStartElement("type");
        w.writeAttribute("arch", "x86_64");
        w.writeAttribute("machine", "pc");
        w.writeCharacters("hvm");
        w.writeEndElement();
        w.writeTextElement("kernel", kKernel);
        w.writeEndElement();
        w.writeStartElement("devices");
        w.writeStartElement("graphics");
        w.writeAttribute("type", "vnc");
        w.writeAttribute("autoport", "yes");
        w.writeAttribute("listen", "127.0.0.1");
        w.writeEndElement();
        w.writeEndElement();
        w.writeEndElement();
        return xml;
    }
    bool startXvfb()
    {
        xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        // "-displayfd 1" makes Xvfb write the number of its display to standard output, and
        // "-noreset" keeps the server from resetting when its last client disconnects.
        xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        if (!xvfb.waitForStarted(5000))
            return false;
        // The display number is read for at most 100 waits of 100 ms; the ":" prefix turns a line
        // such as "1" into ":1".
        for (int i = 0; i < 100 && display.isEmpty(); ++i) {
            xvfb.waitForReadyRead(100);
            const QByteArray line = xvfb.readAllStandardOutput().trimmed();
            if (!line.isEmpty())
                display = QStringLiteral(":") + QString::fromLatin1(line);
        }
        return !display.isEmpty();
    }
    QImage grabDisplay()
    {
        const QString file = dataHome_.filePath(QStringLiteral("display.png"));
        // The old file is removed first so that a failed capture yields a null image rather than
        // the previous screen.
        QFile::remove(file);
        // ImageMagick's import writes the whole root window of the Xvfb display to the file.
        QProcess::execute(QStringLiteral("import"), {"-display", display, "-window", "root", file});
        return QImage(file);
    }
    QImage qemuScreen()
    {
        const QString file = dataHome_.filePath(QStringLiteral("qemu.ppm"));
        // Removed for the same reason as in grabDisplay: a screenshot that fails must not leave an
        // earlier one to compare against.
        QFile::remove(file);
        QProcess::execute(QStringLiteral("virsh"), {"-q", "-c", kUri, "screenshot", name, file});
        return QImage(file);
    }
    QString statusInList(TfrmMain& w, const QString& session)
    {
        // The machine list is fetched through the console's own call layer, with the session of
        // the logged-in admin.
        const auto reply = w.services().Call(QStringLiteral("listvm"),
                                             PostValues({{QStringLiteral("sessionid"), session},
                                                         {QStringLiteral("user"), QStringLiteral("admin")}}));
        // "?" stands for a failed call and "absent" for a list without this machine, so neither
        // can be taken for the "0" or "1" the test waits for.
        if (!reply)
            return QStringLiteral("?");
        for (const auto& v : reply->value(QStringLiteral("data")).toArray())
            if (v.toObject().value(QStringLiteral("name")).toString() == name)
                return v.toObject().value(QStringLiteral("status")).toString();
        return QStringLiteral("absent");
    }

    // Null until reachLibvirt connects; TearDown closes it only when set.
    virConnectPtr conn = nullptr;
    QString name;
    QProcess xvfb;
    QString display;
};

TEST_F(ConsoleRealMachine, SystemDesktopShowsTheRunningMachinesScreen)
{
    // Tests that cannot run on this host are skipped rather than failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: it starts libvirt's system daemons and QEMU machines";
    // The daemons usually live in sbin directories, which are often not on a normal user's PATH,
    // so those are searched too.
    for (const QString& tool : {"libvirtd", "virtlogd", "virsh", "Xvfb", "import"})
        if (QStandardPaths::findExecutable(tool).isEmpty()
            && QStandardPaths::findExecutable(tool, {"/usr/sbin", "/sbin"}).isEmpty())
            GTEST_SKIP() << tool.toStdString() << " is not installed (scripts/deps.sh installs it)";
    if (!QFile::exists(kKernel))
        GTEST_SKIP() << kKernel.toStdString() << " is missing (memtest86+)";
    const QString why = reachLibvirt();
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // Needs the connection made just above, and runs before this test defines its own machine.
    removeMachinesOfKilledRuns();
    const QByteArray xml = domainXml();
    virDomainPtr defined = virDomainDefineXML(conn, xml.constData());
    ASSERT_TRUE(defined) << virGetLastErrorMessage();
    char uuid[VIR_UUID_STRING_BUFLEN];
    // The UUID is read before the handle is freed; it is the "id" that the power calls below send.
    ASSERT_EQ(virDomainGetUUIDString(defined, uuid), 0);
    virDomainFree(defined);
    ASSERT_TRUE(startXvfb());

    const QString passwordFile = dataHome_.filePath(QStringLiteral("admin-password"));
    // A random password written to a file keeps it off the server's command line.
    const QString password = QStringLiteral("pw%1").arg(QRandomGenerator::global()->generate());
    {
        QFile f(passwordFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(password.toUtf8() + "\n");
    }
    testsupport::MgmtServerOptions options;
    options.demo = false;
    // The server manages the system libvirt instead of its demo machines and reads the admin
    // password from the file.
    options.extraArgs = {"--libvirt", kUri, "--admin-password-file", passwordFile};
    server = std::make_unique<testsupport::MgmtServer>(options);
    ASSERT_TRUE(server->isRunning()) << server->errorText().toStdString();

    // Created before the console logs in, with the Xvfb display, so that the viewer opens on the
    // screen grabDisplay photographs.
    StartingLauncher launcher(display);  // on the display, to be photographed
    auto w = loggedInMain(QStringLiteral("admin"), password);
    ASSERT_TRUE(w);
    const QString session = w->services().SessionId();
    // The newly defined machine is listed as off before anything powers it on.
    EXPECT_EQ(statusInList(*w, session), "0");

    // Powered on through the console's own call layer.
    const auto on = w->services().Call(QStringLiteral("poweron"),
                                       PostValues({{QStringLiteral("sessionid"), session},
                                                   {QStringLiteral("vmsip"), QStringLiteral("127.0.0.1")},
                                                   {QStringLiteral("id"), QString::fromLatin1(uuid)}}));
    // When the call yields nothing, the prompter's texts are printed to show what the console
    // reported.
    ASSERT_TRUE(on.has_value()) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(on->value(QStringLiteral("error")).toString(), "0");
    // The call returns before the machine is up, so the status is polled for up to 15 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(statusInList(*w, session), QStringLiteral("1"), 15000);

    // The list shows it running; "系统桌面" starts the viewer at its console.
    QTreeWidgetItem* row = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((row = rowNamed(*w, name)) && row->text(cols::Power) == QStringLiteral("开"), 20000);
    w->setDialogs(nullptr);
    clickCell(*w, row, cols::SysDesktop);
    // One click must start exactly one program, the viewer next to the console's executable, with
    // one argument that is the console's address.
    QTRY_COMPARE_WITH_TIMEOUT(launcher.starts.size(), 1, 15000);
    EXPECT_EQ(launcher.starts[0].program, platform::siblingProgram(QStringLiteral("syncview.exe")));
    ASSERT_EQ(launcher.starts[0].args.size(), 1);
    EXPECT_TRUE(launcher.starts[0].args[0].startsWith(QStringLiteral("127.0.0.1::59")))
        << launcher.starts[0].args[0].toStdString();

    // Once the memory tester has drawn its screen, the machine is paused so
    // that the screen holds still; the viewer must then show exactly it.
    QTest::qWait(3000);
    virDomainPtr d = virDomainLookupByName(conn, name.toUtf8().constData());
    ASSERT_TRUE(d);
    // Pausing freezes QEMU's screen, so the reference taken next and the viewer's picture can be
    // compared pixel for pixel.
    ASSERT_EQ(virDomainSuspend(d), 0);
    const QImage reference = qemuScreen();
    ASSERT_FALSE(reference.isNull());
    QPoint at(-1, -1);
    // The viewer needs time to connect and draw, so the display is photographed every 500 ms for
    // up to 20 seconds, allowing 8 levels per channel of difference.
    for (int i = 0; i < 40 && at.x() < 0; ++i) {
        QTest::qWait(500);
        at = Find(grabDisplay(), reference, 8);
    }
    EXPECT_GE(at.x(), 0) << "the viewer's window does not show the machine's " << reference.width() << "x"
                         << reference.height() << " screen";
    // Resumed before powering off, so the hard power-off acts on a running machine.
    ASSERT_EQ(virDomainResume(d), 0);
    virDomainFree(d);

    // Off again through the call layer.
    const auto off = w->services().Call(QStringLiteral("hardpoweroff"),
                                        PostValues({{QStringLiteral("sessionid"), session},
                                                    {QStringLiteral("vmsip"), QStringLiteral("127.0.0.1")},
                                                    {QStringLiteral("id"), QString::fromLatin1(uuid)}}));
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->value(QStringLiteral("error")).toString(), "0");
    QTRY_COMPARE_WITH_TIMEOUT(statusInList(*w, session), QStringLiteral("0"), 15000);

    // A QEMU that dies is shown as stopped, well before the next full read.
    const auto again = w->services().Call(QStringLiteral("poweron"),
                                          PostValues({{QStringLiteral("sessionid"), session},
                                                      {QStringLiteral("vmsip"), QStringLiteral("127.0.0.1")},
                                                      {QStringLiteral("id"), QString::fromLatin1(uuid)}}));
    ASSERT_TRUE(again.has_value());
    QTRY_COMPARE_WITH_TIMEOUT(statusInList(*w, session), QStringLiteral("1"), 15000);
    // libvirt writes the QEMU pid for each running machine into this file under its run directory.
    QFile pidFile(QStringLiteral("/run/libvirt/qemu/%1.pid").arg(name));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t qemu = pid_t(pidFile.readAll().trimmed().toLongLong());
    ASSERT_GT(qemu, 1);
    // SIGKILL ends QEMU without any shutdown the server could be told of, so the status must
    // change through the server noticing the death within ten seconds.
    ASSERT_EQ(::kill(qemu, SIGKILL), 0);
    QTRY_COMPARE_WITH_TIMEOUT(statusInList(*w, session), QStringLiteral("0"), 10000);
}

} // namespace
