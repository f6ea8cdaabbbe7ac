// The programs started on damaged settings and data files: they come up,
// and what they could not read is not thrown away.
#include "ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>

namespace {

QString binDir()
{
    const QByteArray env = qgetenv("ZANTRO_BIN_DIR");
    return env.isEmpty() ? QStringLiteral(ZANTRO_BIN_DIR) : QString::fromLocal8Bit(env);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

struct Damage {
    const char* name;
    QByteArray bytes;
};

const QList<Damage>& damages()
{
    static const QList<Damage> list{
        {"binary", QByteArray("\x7f" "ELF\x02\x01\x01\x00\x00\x00", 10) + QByteArray(3000, '\xfe')},
        {"zeros", QByteArray(4096, '\0')},
        {"cut UTF-16", QByteArray("\xff\xfe[\x00S\x00y\x00s", 9)},
        {"one long line", "[System]\r\nPowerOnComputerNumOneTime=" + QByteArray(1 << 20, '9')},
        {"odd lines", "=\r\n[\r\n]]]\r\n==x==\r\nKeyWithoutValue\r\n[System\r\nport=-99999999999999999999\r\n"},
    };
    return list;
}

// Runs program for a few seconds in a home of its own; true when it was still
// running then (it did not crash or give up on the files).
bool runsOn(const QString& program, const QTemporaryDir& home, QString* output)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("TMPDIR", home.filePath("tmp"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QDir().mkpath(home.filePath("tmp"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    testsupport::endWithTestProgram(p);
    p.start(binDir() + "/" + program, {});
    if (!p.waitForStarted(10000))
        return false;
    const bool finished = p.waitForFinished(4000);
    if (!finished) {
        p.terminate();
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
    *output = QString::fromLocal8Bit(p.readAll());
    return !finished;
}

}  // namespace

// The wake-and-connect tool's lists: read as far as they go, never written
// back by a start.
TEST(SettingsFaults, WakeToolStartsOnDamagedListsAndKeepsThem)
{
    for (const Damage& d : damages()) {
        QTemporaryDir home;
        const QString hosts = home.filePath("data/wakedesk/wakedeskhosts.txt");
        const QString macs = home.filePath("data/wakedesk/wakedeskmacs.txt");
        writeFile(hosts, d.bytes);
        writeFile(macs, d.bytes);
        QString output;
        EXPECT_TRUE(runsOn("wakedesk", home, &output)) << d.name << ": " << output.toStdString();
        EXPECT_EQ(readFile(hosts), d.bytes) << d.name;
        EXPECT_EQ(readFile(macs), d.bytes) << d.name;
    }
}

// The console's settings: it comes up with its defaults; the lines it could
// not use are still in the file afterwards.
TEST(SettingsFaults, ConsoleStartsOnADamagedSettingsFile)
{
    for (const Damage& d : damages()) {
        QTemporaryDir home;
        const QString ini = home.filePath("data/cumulodesk/cumulodesk.ini");
        writeFile(ini, d.bytes);
        QString output;
        EXPECT_TRUE(runsOn("cumulodesk", home, &output)) << d.name << ": " << output.toStdString();
        const QByteArray after = readFile(ini);
        if (QByteArray(d.name) == "odd lines") {
            for (const QByteArray& line : d.bytes.split('\n'))
                EXPECT_TRUE(after.contains(line.trimmed())) << d.name << ": lost " << line.toStdString();
        }
        EXPECT_FALSE(after.isEmpty()) << d.name;
    }
}

// The viewer's options file: it comes up (the connection dialog, prefilled
// from what it could read), does not rewrite the file, and creates nothing
// beside the program, which may be the installation folder.
TEST(SettingsFaults, ViewerStartsOnADamagedOptionsFileAndKeepsIt)
{
    const QString besideProgram = binDir() + "/options.vnc";
    ASSERT_FALSE(QFile::exists(besideProgram)) << "a stray options file beside the program";
    for (const Damage& d : damages()) {
        QTemporaryDir home;
        const QString options = home.filePath("data/Lumaview/options.vnc");
        writeFile(options, d.bytes);
        QString output;
        EXPECT_TRUE(runsOn("syncview", home, &output)) << d.name << ": " << output.toStdString();
        EXPECT_EQ(readFile(options), d.bytes) << d.name;
        EXPECT_FALSE(QFile::exists(besideProgram)) << d.name;
    }
}
