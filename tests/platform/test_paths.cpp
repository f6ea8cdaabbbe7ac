/*
 * Checks the path and version helpers. Application data follows XDG_DATA_HOME, with any trailing
 * slash removed. The private temporary folder is a direct child of TMPDIR, with mode 0700 and
 * owned by the effective user. A loose mode on the usual folder is tightened, and a planted
 * symbolic link under that name is avoided. Windows program file names map to lower-case names
 * without ".exe". The version string and its four numbers match the build's declared version.
 */
#include "platform/Paths.h"
#include "platform/Version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

TEST(Paths, LocalAppDataFollowsXdgDataHomeWithoutTrailingSeparator)
{
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", (dir.path() + "/data/").toLocal8Bit());
    EXPECT_EQ(platform::localAppDataPath(), dir.path() + "/data");
    // An empty value counts as unset, so the path falls back to .local/share under the home
    // folder.
    qputenv("XDG_DATA_HOME", "");
    EXPECT_EQ(platform::localAppDataPath(), QDir::homePath() + "/.local/share");
}

TEST(Paths, TempDirIsAPrivateFolderInsideTmpdir)
{
    QTemporaryDir parent;
    qputenv("TMPDIR", parent.path().toLocal8Bit());
    const QString t = platform::tempDir();
    ASSERT_TRUE(t.endsWith('/'));
    QFileInfo fi(t);
    EXPECT_TRUE(fi.isDir());
    EXPECT_NE(QDir(t).canonicalPath(), QDir(parent.path()).canonicalPath());
    // For a path ending in '/', absolutePath() gives the folder itself, and section(..., -2) drops
    // its last part. For example, TMPDIR/x/ becomes TMPDIR/x and then TMPDIR, so the folder must
    // sit exactly one level under TMPDIR.
    EXPECT_EQ(QDir(fi.absolutePath()).canonicalPath().section('/', 0, -2), QDir(parent.path()).canonicalPath());
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(t).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST(Paths, TempDirTightensLooseModeAndAvoidsForeignFolders)
{
    QTemporaryDir parent;
    qputenv("TMPDIR", parent.path().toLocal8Bit());
    const QString usual = parent.path() + "/zantro-" + QString::number(geteuid());
    // mkdir's mode is reduced by the umask, so chmod afterwards makes the folder really
    // world-writable before tempDir() is asked to tighten it.
    ASSERT_EQ(mkdir(QFile::encodeName(usual).constData(), 0777), 0);
    chmod(QFile::encodeName(usual).constData(), 0777);
    const QString t = platform::tempDir();
    EXPECT_EQ(t, usual + "/");
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(usual).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A symbolic link planted under the usual name is not followed.
    QTemporaryDir parent2, elsewhere;
    qputenv("TMPDIR", parent2.path().toLocal8Bit());
    const QString planted = parent2.path() + "/zantro-" + QString::number(geteuid());
    // QFile::link makes planted a symbolic link pointing to the elsewhere folder.
    ASSERT_TRUE(QFile::link(elsewhere.path(), planted));
    const QString t2 = platform::tempDir();
    EXPECT_NE(t2, planted + "/");
    EXPECT_TRUE(t2.startsWith(parent2.path()));
    // chopped(1) strips the trailing '/', so isSymLink looks at the entry itself rather than at
    // what it points to.
    EXPECT_FALSE(QFileInfo(t2.chopped(1)).isSymLink());
}

TEST(Paths, ProgramNamesMapToThisPlatform)
{
    struct Case {
        const char* windows;
        const char* here;
    };
    for (const Case& c : {Case{"syncview.exe", "syncview"}, Case{"Portmoor.EXE", "portmoor"},
                          Case{"ductlink.exe", "ductlink"}, Case{"wakedesk", "wakedesk"}})
        EXPECT_EQ(platform::programFileName(c.windows), c.here) << c.windows;
    // The trailing slash is given on purpose: the expected result shows no doubled separator. An
    // empty value then restores the application's own folder.
    platform::setProgramDir("/opt/zantro/bin/");
    EXPECT_EQ(platform::siblingProgram("cumulodesk.exe"), "/opt/zantro/bin/cumulodesk");
    platform::setProgramDir({});
    EXPECT_EQ(platform::programDir(), QCoreApplication::applicationDirPath());
}

TEST(Version, FourNumbersOfTheBuild)
{
    // The project's version as the build declares it.
    EXPECT_EQ(platform::appVersionString(), QString(EXPECTED_VERSION));
    const platform::VersionNumbers n = platform::appVersion();
    EXPECT_EQ(QString("%1.%2.%3.%4").arg(n.major).arg(n.minor).arg(n.release).arg(n.build), QString(EXPECTED_VERSION));
}
