/*
 * Ends processes by executable name on Linux and Windows; other platforms end nothing and return
 * 0. On Linux, each numeric /proc entry owned by the real user ID is matched on its executable
 * link and its first argument, and each match is sent SIGTERM. On Windows, a process snapshot is
 * matched on the image file name, and each match that can be opened is terminated with exit code
 * 0.
 */
#include "platform/Processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace platform {

#ifdef Q_OS_LINUX
namespace {

QString baseName(QString path)
{
    // The kernel adds " (deleted)" to the exe link when the file was replaced or removed. Those 10
    // characters are dropped so that a program whose file was replaced still matches.
    if (path.endsWith(QLatin1String(" (deleted)")))
        path.chop(10);
    int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

int killProcessesByName(const QString& name)
{
    int count = 0;
    const pid_t self = getpid();
    const uid_t me = getuid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool ok = false;
        pid_t pid = e.toInt(&ok);
        // Non-numeric entries such as "self" fail toInt and are skipped.
        if (!ok || pid <= 0 || pid == self)
            continue;
        const QByteArray dir = "/proc/" + e.toLatin1();
        struct stat st;
        // The /proc/pid folder belongs to the process's user. An entry that vanished since the
        // listing fails stat and is skipped.
        if (stat(dir.constData(), &st) != 0 || st.st_uid != me)
            continue;   // only our own processes
        // The executable's own file name; a program started through a link
        // (ductlink -> plink) is also known by the name it was started as.
        QString exe = baseName(QFile::symLinkTarget(QString::fromLatin1(dir + "/exe")));
        QString argv0;
        QFile cmd(QString::fromLatin1(dir + "/cmdline"));
        if (cmd.open(QIODevice::ReadOnly))
            argv0 = baseName(QFile::decodeName(cmd.readAll().split('\0').value(0)));
        bool match = (!exe.isEmpty() && exe.compare(name, Qt::CaseInsensitive) == 0)
                     || (!argv0.isEmpty() && argv0.compare(name, Qt::CaseInsensitive) == 0);
        // Counted only when the signal was sent successfully.
        if (match && ::kill(pid, SIGTERM) == 0)
            ++count;
    }
    return count;
}

#elif defined(Q_OS_WIN)

int killProcessesByName(const QString& name)
{
    int count = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W pe;
    pe.dwSize = sizeof(pe);
    const DWORD self = GetCurrentProcessId();
    // The snapshot gives image names with their extension, so name must include ".exe" to match
    // here.
    for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
        if (pe.th32ProcessID == self)
            continue;
        QString exe = QFileInfo(QString::fromWCharArray(pe.szExeFile)).fileName();
        if (exe.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        // Processes of other users cannot be opened for termination without
        // privileges we never ask for.
        HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pe.th32ProcessID);
        if (!h)
            continue;
        if (TerminateProcess(h, 0))
            ++count;
        CloseHandle(h);
    }
    CloseHandle(snap);
    return count;
}

#else

int killProcessesByName(const QString&)
{
    return 0;
}

#endif

} // namespace platform
