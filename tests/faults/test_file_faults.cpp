// Settings and data files written while the disk is full.
#include "platform/IniFile.h"
#include "platform/TextFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace {

// Files this process writes cannot grow past limit bytes while it lives, as
// on a full disk.
class FullDisk {
public:
    explicit FullDisk(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit r{limit, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FullDisk()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// A data list or a settings file that cannot be written whole is not
// written at all: the old file stays, nothing is left beside it, and the
// caller hears of the failure.
TEST(FileFaults, FullDiskKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString list = dir.filePath("hosts.txt");
    QStringList hosts;
    for (int i = 0; i < 50; ++i)
        hosts << QString("host-%1=192.0.2.%1").arg(i);
    ASSERT_TRUE(platform::writeLines(list, hosts));
    const QByteArray oldList = readFile(list);

    const QString ini = dir.filePath("settings.ini");
    {
        platform::IniFile f(ini);
        ASSERT_TRUE(f.writeString("Main", "Server", "127.0.0.1:8080"));
    }
    const QByteArray oldIni = readFile(ini);

    {
        FullDisk full(64);
        hosts << QString(4000, 'x');
        EXPECT_FALSE(platform::writeLines(list, hosts));
        platform::IniFile f(ini);
        EXPECT_FALSE(f.writeString("Main", "Note", QString(4000, 'n')));
    }
    EXPECT_EQ(readFile(list), oldList);
    EXPECT_EQ(readFile(ini), oldIni);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"hosts.txt", "settings.ini"}));
    // Once there is room again, the next save goes through.
    platform::IniFile f(ini);
    EXPECT_TRUE(f.writeString("Main", "Note", "short"));
    EXPECT_EQ(f.readString("Main", "Note"), "short");
}
