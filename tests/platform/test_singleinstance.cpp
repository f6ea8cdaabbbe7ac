/*
 * Starts the single-instance helper (SI_HELPER) as real separate processes to check what a second
 * start does. Each test gets its own TMPDIR and a fresh braced upper-case UUID as the mapping
 * name, so separate runs never meet. The helpers append lines such as "running", "handed-over" and
 * "restored ..." to one shared log, which the tests poll. A second start with the same mapping
 * exits with 0 and makes the first restore its window and end with 0. A killed first instance, or
 * a different mapping name, leaves the next start running as the instance itself.
 */
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <gtest/gtest.h>

#include "GTestQtWait.h"

namespace {

// Two real processes of the helper, with a mapping name and a temporary
// folder of this test's own.
class SingleInstanceProcesses : public ::testing::Test {
protected:
    // The offscreen platform lets the helper create and restore its window without a display.
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        mapping = "{" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + "}";
        logPath = tmp.filePath("log.txt");
        env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", tmp.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
    }
    void TearDown() override
    {
        // Any helper still running is killed and waited for, so no process outlives the test. Each
        // QProcess is deleted here because start() creates it with new and records it in procs.
        for (QProcess* p : procs) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
    }

    QProcess* start(const QStringList& extra = {})
    {
        auto* p = new QProcess;
        p->setProcessEnvironment(env);
        // The helper receives the mapping name, then the log path, then any extras such as
        // "hidden".
        p->start(SI_HELPER, QStringList{mapping, logPath} + extra);
        procs << p;
        return p;
    }
    QStringList log() const
    {
        QFile f(logPath);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // SkipEmptyParts drops the empty piece after the final newline, so "running\n" gives one
        // entry. A log that does not exist yet gives an empty list.
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir tmp;
    QString mapping;
    QString logPath;
    QProcessEnvironment env;
    QList<QProcess*> procs;
};

} // namespace

TEST_F(SingleInstanceProcesses, SecondStartRaisesTheFirstAndEndsWithZero)
{
    QProcess* first = start();
    QTRY_VERIFY_WITH_TIMEOUT(log().contains("running"), 15000);

    QProcess* second = start();
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);

    // The first one was asked to come forward and restored its window.
    ASSERT_TRUE(first->waitForFinished(15000));
    EXPECT_EQ(first->exitCode(), 0);
    // The two processes write in either order once the hand-over happens.
    QStringList lines = log();
    // After sorting, the three lines always come out as handed-over, restored..., running,
    // whichever process wrote first.
    lines.sort();
    EXPECT_EQ(lines.join(';').toStdString(), "handed-over;restored minimized=0 visible=1;running");

    // With nobody running, the next start runs as the instance itself.
    QProcess* third = start();
    QTRY_VERIFY_WITH_TIMEOUT(log().count("running") == 2, 15000);
    EXPECT_EQ(third->state(), QProcess::Running);
}

TEST_F(SingleInstanceProcesses, AnInstanceThatDiedDoesNotBlockTheNextStart)
{
    QProcess* first = start();
    QTRY_VERIFY_WITH_TIMEOUT(log().contains("running"), 15000);
    first->kill();   // no chance to clear the shared block
    ASSERT_TRUE(first->waitForFinished(5000));

    QProcess* next = start();
    QTRY_VERIFY_WITH_TIMEOUT(log().count("running") == 2, 15000);
    EXPECT_FALSE(log().contains("handed-over"));
    EXPECT_EQ(next->state(), QProcess::Running);
}

TEST_F(SingleInstanceProcesses, DifferentMappingNamesDoNotMeet)
{
    start();
    QTRY_VERIFY_WITH_TIMEOUT(log().contains("running"), 15000);
    const QString firstMapping = mapping;
    // Changing the member before start() gives the second helper a new name, while the first keeps
    // the old one.
    mapping = "{" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + "}";
    QProcess* other = start();
    QTRY_VERIFY_WITH_TIMEOUT(log().count("running") == 2, 15000);
    EXPECT_EQ(other->state(), QProcess::Running);
    EXPECT_FALSE(log().contains("handed-over"));
}

TEST_F(SingleInstanceProcesses, AWindowHiddenOnPurposeStaysHidden)
{
    QProcess* first = start({"hidden"});
    QTRY_VERIFY_WITH_TIMEOUT(log().contains("running"), 15000);
    QProcess* second = start();
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitCode(), 0);
    ASSERT_TRUE(first->waitForFinished(15000));
    // Either minimized state is accepted; what matters is that visible stays 0 for a window
    // started hidden.
    EXPECT_TRUE(log().contains("restored minimized=0 visible=0") || log().contains("restored minimized=1 visible=0"))
        << log().join(';').toStdString();
}
