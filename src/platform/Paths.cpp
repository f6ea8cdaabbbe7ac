/*
 * Works out the per-user data folder, a private temporary folder, and where sibling programs live.
 * tempDir caches its folder under a mutex, keyed by the system temporary path. On Unix it builds
 * the folder with makeTempDir, which checks ownership and mode through privateFolderOk. programDir
 * and siblingProgram honour an override set by setProgramDir.
 */
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QStandardPaths>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace {
// Set by setProgramDir; empty means the application's own folder.
QString programDirOverride;
}

QString localAppDataPath()
{
#ifdef Q_OS_WIN
    QString p = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
    // The XDG data folder: XDG_DATA_HOME when set to an absolute path.
    QString p = qEnvironmentVariable("XDG_DATA_HOME");
    if (p.isEmpty() || !QDir::isAbsolutePath(p))
        p = QDir::homePath() + QStringLiteral("/.local/share");
#endif
    p = QDir::cleanPath(p);
    // Trailing slashes are removed, but a lone "/" is kept.
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p;
}

#ifdef Q_OS_UNIX
namespace {

// A folder that exists, is ours, is a real folder and only we can use.
bool privateFolderOk(const QByteArray& path)
{
    struct stat st;
    // lstat does not follow links, so a symlink in the folder's place fails the directory test.
    if (lstat(path.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    // Group and other permission bits are cleared, so 0755 becomes 0700. If they cannot be
    // changed, the folder is rejected.
    if ((st.st_mode & 077) != 0 && chmod(path.constData(), 0700) != 0)
        return false;
    return true;
}

QString makeTempDir()
{
    QString parent = QDir::tempPath();
    QByteArray base = QFile::encodeName(parent + QStringLiteral("/zantro-") + QString::number(geteuid()));
    // EEXIST accepts a folder left by an earlier run, as long as privateFolderOk still approves
    // it.
    if (mkdir(base.constData(), 0700) == 0 || errno == EEXIST) {
        if (privateFolderOk(base))
            return QFile::decodeName(base) + QLatin1Char('/');
    }
    // Someone else holds the usual name: take a fresh unique folder for this run.
    QByteArray templ = base + "-XXXXXX";
    if (mkdtemp(templ.data()))
        return QFile::decodeName(templ) + QLatin1Char('/');
    std::fprintf(stderr, "cannot create a private temporary folder in %s: %s\n", qPrintable(parent),
                 std::strerror(errno));
    return parent + QLatin1Char('/');
}

} // namespace
#endif

QString tempDir()
{
    static QMutex lock;
    static QString cachedFor;
    static QString cached;
    QMutexLocker guard(&lock);
    // Recomputed when TMPDIR changes (tests isolate themselves that way).
    const QString parent = QDir::tempPath();
    // The cached folder is reused only while the temporary path is unchanged and the folder still
    // exists, so a deleted folder is created again.
    if (!cached.isEmpty() && cachedFor == parent && QDir(cached).exists())
        return cached;
#ifdef Q_OS_UNIX
    cached = makeTempDir();
#else
    QString dir = parent + QStringLiteral("/zantro");
    QDir().mkpath(dir);
    cached = QDir::toNativeSeparators(dir + QLatin1Char('/'));
#endif
    cachedFor = parent;
    return cached;
}

QString programDir()
{
    if (!programDirOverride.isEmpty())
        return programDirOverride;
    return QCoreApplication::applicationDirPath();
}

void setProgramDir(const QString& dir)
{
    QString d = dir;
    // Both kinds of separator are trimmed, so "C:\tools\" becomes "C:\tools", while a single "/"
    // stays.
    while (d.size() > 1 && (d.endsWith(QLatin1Char('/')) || d.endsWith(QLatin1Char('\\'))))
        d.chop(1);
    programDirOverride = d;
}

QString programFileName(const QString& windowsName)
{
#ifdef Q_OS_WIN
    return windowsName;
#else
    QString n = windowsName;
    // "SyncView.EXE" becomes "syncview".
    if (n.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        n.chop(4);
    return n.toLower();
#endif
}

QString siblingProgram(const QString& windowsName)
{
    return programDir() + QLatin1Char('/') + programFileName(windowsName);
}

} // namespace platform
