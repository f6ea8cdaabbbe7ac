/*
 * Chooses how other programs and web pages are started. Launcher::current hands out an installed
 * launcher or a static ProcessLauncher, which starts programs detached for the plain calls and
 * sends the checked calls through startWatched. startWatched resolves the program and starts it
 * with its output captured to a log in tempDir. It then runs a local event loop until the program
 * fails to start, ends, or the watch time passes. A crash or nonzero exit within that time becomes
 * an error text ending with the tail of the log. RecordingLauncher installs itself when built and
 * records calls instead of starting anything, answering with its result and failure fields.
 */
#include "platform/Launcher.h"

#include "platform/Paths.h"

#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>

namespace platform {

namespace {

QString displayName(const QString& program)
{
    // Only the last path component, so messages show "syncview" for "/opt/x/syncview".
    return QFileInfo(program).fileName();
}

// The last few non-empty lines of what the program wrote, for the message.
QString outputTail(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = f.size();
    // Reads at most the final 4096 bytes. When the file is longer, the first line read may start
    // mid-line, and it is shown only if it is among the last four non-empty lines.
    if (size > 4096)
        f.seek(size - 4096);
    const QStringList lines = QString::fromLocal8Bit(f.readAll()).split(QLatin1Char('\n'));
    QStringList kept;
    // Walks the lines from the end, skipping blank ones, until four are kept. Prepending keeps
    // them in file order, and each is cut to 200 characters.
    for (auto it = lines.crbegin(); it != lines.crend() && kept.size() < 4; ++it) {
        const QString l = it->trimmed();
        if (!l.isEmpty())
            kept.prepend(l.left(200));
    }
    return kept.join(QStringLiteral("\r\n"));
}

// Where a program named without a folder would be found; empty when nowhere.
QString resolveProgram(const QString& program)
{
    // A name with either separator is used as given, relative or absolute. A bare name is searched
    // on PATH, and the result is empty when it is not found.
    if (program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\')))
        return program;
    return QStandardPaths::findExecutable(program);
}

class ProcessLauncher : public Launcher {
public:
    // Plain start: there is no watch and no error text, only a line on stderr when it fails.
    bool start(const QString& program, const QStringList& args, const QString& workDir) override
    {
        bool ok = QProcess::startDetached(program, args, workDir);
        if (!ok)
            std::fprintf(stderr, "cannot start %s\n", qPrintable(program));
        return ok;
    }

    bool openUrl(const QUrl& url) override
    {
        bool ok = QDesktopServices::openUrl(url);
        if (!ok)
            std::fprintf(stderr, "cannot open %s\n", qPrintable(url.toString()));
        return ok;
    }

    bool startChecked(const QString& program, const QStringList& args, QString* error,
                      const QString& workDir) override
    {
        return startWatched(program, args, workDir, StartWatchMs, error);
    }

    bool openUrlChecked(const QUrl& url, QString* error) override
    {
        // With no opener program (Windows, unless ZANTRO_URL_OPENER is set) the desktop handler is
        // used and cannot be watched. Otherwise the opener is started watched, with the fully
        // encoded URL as its single argument.
        const QString opener = urlOpenerProgram();
        if (opener.isEmpty()) {
            if (openUrl(url))
                return true;
            if (error)
                *error = QStringLiteral("不能打开网页 %1：系统没有可用的浏览器。").arg(url.toString());
            return false;
        }
        return startWatched(opener, {url.toString(QUrl::FullyEncoded)}, {}, StartWatchMs, error);
    }
};

// The launcher set by install, not owned. Null means current returns the static ProcessLauncher.
Launcher* installed = nullptr;

} // namespace

// These default checked forms only wrap start and openUrl and give a generic message.
// ProcessLauncher overrides them to watch the program.
bool Launcher::startChecked(const QString& program, const QStringList& args, QString* error, const QString& workDir)
{
    const bool ok = start(program, args, workDir);
    if (!ok && error)
        *error = QStringLiteral("程序 \"%1\" 不能启动。").arg(displayName(program));
    return ok;
}

bool Launcher::openUrlChecked(const QUrl& url, QString* error)
{
    const bool ok = openUrl(url);
    if (!ok && error)
        *error = QStringLiteral("不能打开网页 %1。").arg(url.toString());
    return ok;
}

QString urlOpenerProgram()
{
    const QString opener = qEnvironmentVariable("ZANTRO_URL_OPENER").trimmed();
    if (!opener.isEmpty())
        return opener;
#ifdef Q_OS_WIN
    return {};
#else
    return QStringLiteral("xdg-open");
#endif
}

bool startWatched(const QString& program, const QStringList& args, const QString& workDir, int watchMs,
                  QString* error)
{
    const QString name = displayName(program);
    // Every failure path logs to stderr, fills *error when one is given, and returns false.
    auto fail = [&](const QString& why) {
        std::fprintf(stderr, "cannot start %s: %s\n", qPrintable(program), qPrintable(why));
        if (error)
            *error = why;
        return false;
    };
    const QString resolved = resolveProgram(program);
    const QFileInfo fi(resolved);
    // Checked before starting, so the message can tell a missing program apart from one that is
    // not an executable file.
    if (resolved.isEmpty() || !fi.exists())
        return fail(QStringLiteral("找不到程序 \"%1\"。").arg(program));
    if (!fi.isFile() || !fi.isExecutable())
        return fail(QStringLiteral("程序 \"%1\" 不能执行（不是可执行文件或没有执行权限）。").arg(resolved));

    // The log name carries the program's file name and 8 zero-padded hex digits of a random
    // number, such as start-syncview-00a3f1c2.log, so runs of the same program do not share a log.
    const QString outPath = tempDir()
        + QStringLiteral("start-%1-%2.log").arg(name).arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    // Not a child of this object tree: a program still running after the
    // watch must not end with the caller's windows or with this process.
    auto* proc = new QProcess;
    proc->setProgram(resolved);
    proc->setArguments(args);
    if (!workDir.isEmpty())
        proc->setWorkingDirectory(workDir);
    proc->setStandardInputFile(QProcess::nullDevice());
    proc->setProcessChannelMode(QProcess::MergedChannels);
    proc->setStandardOutputFile(outPath);

    // The connections and the timer use the loop as their context, so they are cut when the loop
    // goes out of scope while the process object lives on.
    QEventLoop loop;
    bool failedToStart = false;
    QObject::connect(proc, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            failedToStart = true;
            loop.quit();
        }
    });
    QObject::connect(proc, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(watchMs, &loop, &QEventLoop::quit);
    proc->start();
    // FailedToStart may already have been signalled inside start(). In that case the loop would
    // wait for nothing until the timer fired, so it is skipped.
    if (proc->state() != QProcess::NotRunning || !failedToStart)
        loop.exec();

    if (failedToStart) {
        const QString why = proc->errorString();
        delete proc;
        QFile::remove(outPath);
        return fail(QStringLiteral("程序 \"%1\" 不能启动：%2").arg(name, why));
    }
    // Ended within the watch: a normal exit with code 0 is success, and anything else is reported
    // with the log's tail appended.
    if (proc->state() == QProcess::NotRunning) {
        const bool crashed = proc->exitStatus() == QProcess::CrashExit;
        const int code = proc->exitCode();
        delete proc;
        const QString tail = outputTail(outPath);
        QFile::remove(outPath);
        if (!crashed && code == 0)
            return true;   // handed its work to another instance, for example
        QString why = crashed ? QStringLiteral("程序 \"%1\" 启动后异常结束。").arg(name)
                              : QStringLiteral("程序 \"%1\" 启动后立即退出（退出代码 %2）。").arg(name).arg(code);
        if (!tail.isEmpty())
            why += QStringLiteral("\r\n") + tail;
        return fail(why);
    }
    // Still running: leave it alone. The object goes when the program ends;
    // if this process ends first it is never destroyed, so the program runs on.
    QObject::connect(proc, &QProcess::finished, proc, &QObject::deleteLater);
#ifndef Q_OS_WIN
    QFile::remove(outPath);   // the program keeps its open file; nothing is left behind
#endif
    return true;
}

void Launcher::install(Launcher* l)
{
    installed = l;
}

Launcher& Launcher::current()
{
    // A function-local static, so the real launcher is built on first use and an installed
    // launcher always takes precedence.
    static ProcessLauncher real;
    return installed ? *installed : real;
}

RecordingLauncher::RecordingLauncher()
{
    Launcher::install(this);
}

RecordingLauncher::~RecordingLauncher()
{
    // Uninstalls only while it is still current, so a launcher installed later is not replaced by
    // the real one.
    if (&Launcher::current() == this)
        Launcher::install(nullptr);
}

bool RecordingLauncher::start(const QString& program, const QStringList& args, const QString& workDir)
{
    starts.append({program, args, workDir});
    return result;
}

bool RecordingLauncher::openUrl(const QUrl& url)
{
    urls.append(url);
    return result;
}

bool RecordingLauncher::startChecked(const QString& program, const QStringList& args, QString* error,
                                     const QString& workDir)
{
    // The checked forms record into the same lists as the plain ones, so tests see every attempt
    // whichever form was called.
    starts.append({program, args, workDir});
    if (!result && error)
        *error = failure;
    return result;
}

bool RecordingLauncher::openUrlChecked(const QUrl& url, QString* error)
{
    urls.append(url);
    if (!result && error)
        *error = failure;
    return result;
}

} // namespace platform
