/*
 * Starts two copies of sleep under one random name and one copy under a second name. It then
 * checks that KillProcess ends only the first name's processes, even when the name is given in
 * other letter case with a .exe suffix.
 */
#include "common/ProcessMgt.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

// A copy of sleep under a name nobody else uses.
QString sleeperCopy(const QTemporaryDir& dir, const QString& name)
{
    const QString sleep = QStandardPaths::findExecutable("sleep");
    const QString path = dir.filePath(name);
    // An empty path, returned when sleep is missing or the copy fails, makes the caller fail the
    // test.
    if (sleep.isEmpty() || !QFile::copy(sleep, path))
        return {};
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    return path;
}

} // namespace

TEST(KillProcess, EndsOnlyProcessesWithThatNameIgnoringCase)
{
    QTemporaryDir dir;
    // Eight upper-case hex characters from a fresh UUID keep the names unique between runs.
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(8).toUpper();
    const QString target = sleeperCopy(dir, "ZKILL" + tag);          // capitals on disk
    const QString bystander = sleeperCopy(dir, "ZKEEP" + tag);
    ASSERT_FALSE(target.isEmpty());
    ASSERT_FALSE(bystander.isEmpty());

    QProcess a, b, keep;
    a.start(target, {"60"});
    b.start(target, {"60"});
    keep.start(bystander, {"60"});
    ASSERT_TRUE(a.waitForStarted());
    ASSERT_TRUE(b.waitForStarted());
    ASSERT_TRUE(keep.waitForStarted());

    KillProcess("zkill" + tag.toLower() + ".exe");   // the Windows name, other letter case

    EXPECT_TRUE(a.waitForFinished(5000));
    EXPECT_TRUE(b.waitForFinished(5000));
    // Gives a wrongly killed bystander time to exit before its state is checked.
    QTest::qWait(200);
    EXPECT_EQ(keep.state(), QProcess::Running);
    keep.kill();
    keep.waitForFinished(5000);
}
