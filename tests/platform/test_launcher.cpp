// The checked program start: a program that cannot be started or that ends
// with an error at once is reported with its name and why; one that keeps
// running (or ends well) is a success and is left alone.
#include "platform/Launcher.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>

#include "GTestQtWait.h"

namespace {

QString writeScript(const QTemporaryDir& dir, const QString& name, const QByteArray& body, bool executable = true)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n" + body);
    f.close();
    QFile::Permissions p = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        p |= QFile::ExeOwner;
    f.setPermissions(p);
    return path;
}

} // namespace

TEST(StartWatched, FailuresNameTheProgramAndSayWhy)
{
    QTemporaryDir tmp, bin;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    struct Case {
        const char* name;
        QString program;
        QStringList expected;   // every piece appears in the message
    } cases[] = {
        {"missing", bin.filePath("no-such-client"), {"找不到程序", "no-such-client"}},
        {"missing on PATH", "zantro-no-such-client-on-path", {"找不到程序", "zantro-no-such-client-on-path"}},
        {"not executable", writeScript(bin, "plain-file", "exit 0\n", false), {"不能执行", "plain-file"}},
        {"exits with an error",
         writeScript(bin, "rdp-fails", "echo \"ERROR: connection to $1 failed\" >&2\nexit 1\n"),
         {"rdp-fails", "退出代码 1", "ERROR: connection to host-x failed"}},
        {"killed at once", writeScript(bin, "rdp-crashes", "kill -9 $$\n"), {"rdp-crashes", "异常结束"}},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(platform::startWatched(c.program, {"host-x"}, {}, 3000, &error)) << c.name;
        for (const QString& piece : c.expected)
            EXPECT_TRUE(error.contains(piece)) << c.name << ": " << error.toStdString();
    }
    // Nothing of the watch is left in the private temporary folder.
    EXPECT_TRUE(QDir(platform::tempDir()).entryList(QDir::Files).isEmpty());
    qunsetenv("TMPDIR");
}

TEST(StartWatched, AProgramThatRunsOnOrEndsWellIsAStart)
{
    QTemporaryDir tmp, bin;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    const QString pidFile = bin.filePath("pid");
    const QString runs = writeScript(bin, "runs-on", "echo $$ > '" + pidFile.toUtf8() + "'\nexec sleep 30\n");
    const QString endsWell = writeScript(bin, "hands-over", "echo handed over\nexit 0\n");

    QString error;
    EXPECT_TRUE(platform::startWatched(endsWell, {}, {}, 3000, &error)) << error.toStdString();
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(platform::startWatched(runs, {}, {}, 500, &error)) << error.toStdString();
    EXPECT_GE(t.elapsed(), 450);   // watched for the whole window
    QFile f(pidFile);
    QTRY_VERIFY(f.exists() && f.size() > 0);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(f.readAll().trimmed().toInt());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);   // still running, left alone
    ::kill(pid, SIGKILL);
    // Once the program has ended, the object that watched it goes too.
    QTRY_VERIFY(::kill(pid, 0) != 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qunsetenv("TMPDIR");
}

TEST(StartWatched, RecordingLauncherGivesItsScriptedFailure)
{
    platform::RecordingLauncher l;
    l.result = false;
    l.failure = QStringLiteral("程序 \"x\" 不能启动。");
    QString error;
    EXPECT_FALSE(platform::Launcher::current().startChecked("x", {"a"}, &error));
    EXPECT_EQ(error, l.failure);
    ASSERT_EQ(l.starts.size(), 1);
    EXPECT_FALSE(platform::Launcher::current().openUrlChecked(QUrl("http://127.0.0.1:1/"), &error));
    EXPECT_EQ(l.urls.size(), 1);
}
