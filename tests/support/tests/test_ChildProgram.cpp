// The tests' own way to start programs: what the child gets (arguments,
// environment, folder, input, where its output goes), what the test learns
// (start failures, exit code, output), and that no child outlives its test.

#include "ChildProgram.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace {

using testsupport::ChildProgram;
using Out = ChildProgram::Output;

struct RunCase {
    const char* name;
    const char* program;
    QStringList args;
    std::function<void(ChildProgram::Options&, const QTemporaryDir&)> setup;
    QByteArray input;            // written, then the input closed (when setup asks for it)
    bool starts;
    const char* error;           // part of Error() when it does not start
    bool normal;                 // ended by itself, not by a signal
    int code;
    std::function<QByteArray(const QTemporaryDir&)> expected;   // the output read back
    const char* outFile;         // read from this file in the folder instead of the pipe
};

QByteArray Fixed(const char* s)
{
    return QByteArray(s);
}

const RunCase kRuns[] = {
    {"absent program", "no-such-program-anywhere", {}, {}, {}, false, "not found", false, -1, nullptr, nullptr},
    {"not executable", "/etc/hostname", {}, {}, {}, false, "/etc/hostname", false, -1, nullptr, nullptr},
    {"exit code", "sh", {"-c", "exit 3"}, {}, {}, true, nullptr, true, 3, nullptr, nullptr},
    {"ended by a signal", "sh", {"-c", "kill -9 $$"}, {}, {}, true, nullptr, false, -1, nullptr, nullptr},
    {"both outputs in the pipe", "sh", {"-c", "echo out; echo err >&2"},
     [](ChildProgram::Options& o, const QTemporaryDir&) {
         o.out = Out::Pipe;
         o.err = Out::AsStdout;
     },
     {}, true, nullptr, true, 0, [](const QTemporaryDir&) { return Fixed("out\nerr\n"); }, nullptr},
    {"standard error alone in the pipe", "sh", {"-c", "echo out; echo err >&2"},
     [](ChildProgram::Options& o, const QTemporaryDir&) { o.err = Out::Pipe; }, {}, true, nullptr, true, 0,
     [](const QTemporaryDir&) { return Fixed("err\n"); }, nullptr},
    {"arguments kept apart", "printf", {"[%s]", "a b", "", "$HOME"},
     [](ChildProgram::Options& o, const QTemporaryDir&) { o.out = Out::Pipe; }, {}, true, nullptr, true, 0,
     [](const QTemporaryDir&) { return Fixed("[a b][][$HOME]"); }, nullptr},
    {"environment given", "sh", {"-c", "echo \"$CHILD_TEST_VALUE\""},
     [](ChildProgram::Options& o, const QTemporaryDir&) {
         o.env = QProcessEnvironment::systemEnvironment();
         o.env.insert("CHILD_TEST_VALUE", "given here");
         o.out = Out::Pipe;
     },
     {}, true, nullptr, true, 0, [](const QTemporaryDir&) { return Fixed("given here\n"); }, nullptr},
    {"working folder", "pwd", {},
     [](ChildProgram::Options& o, const QTemporaryDir& dir) {
         o.workDir = dir.path();
         o.out = Out::Pipe;
     },
     {}, true, nullptr, true, 0,
     [](const QTemporaryDir& dir) { return QFile::encodeName(QDir(dir.path()).canonicalPath()) + "\n"; }, nullptr},
    {"input written and closed", "cat", {},
     [](ChildProgram::Options& o, const QTemporaryDir&) {
         o.input = true;
         o.out = Out::Pipe;
     },
     "line one\nline two", true, nullptr, true, 0, [](const QTemporaryDir&) { return Fixed("line one\nline two"); },
     nullptr},
    {"output to a file", "sh", {"-c", "echo to the file; echo and this >&2"},
     [](ChildProgram::Options& o, const QTemporaryDir& dir) {
         o.out = Out::File;
         o.outFile = dir.filePath("log");
         o.err = Out::AsStdout;
     },
     {}, true, nullptr, true, 0, [](const QTemporaryDir&) { return Fixed("to the file\nand this\n"); }, "log"},
    // More than a pipe holds: waiting reads it, or the child would block.
    {"much output", "head", {"-c", "3000000", "/dev/zero"},
     [](ChildProgram::Options& o, const QTemporaryDir&) { o.out = Out::Pipe; }, {}, true, nullptr, true, 0,
     [](const QTemporaryDir&) { return QByteArray(3000000, '\0'); }, nullptr},
};

class ChildRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ChildRun, GetsWhatItIsGivenAndReportsHowItEnded)
{
    const RunCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ChildProgram::Options o;
    if (c.setup)
        c.setup(o, dir);
    ChildProgram child;
    const bool started = child.Start(c.program, c.args, o);
    ASSERT_EQ(started, c.starts) << child.Error().toStdString();
    if (!c.starts) {
        EXPECT_TRUE(child.Error().contains(c.error)) << child.Error().toStdString();
        EXPECT_FALSE(child.Running());
        return;
    }
    if (o.input) {
        EXPECT_TRUE(child.Write(c.input));
        child.CloseInput();
    }
    ASSERT_TRUE(child.Wait(20000)) << "still running";
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.ExitedNormally(), c.normal);
    EXPECT_EQ(child.ExitCode(), c.code);
    if (c.expected) {
        QByteArray got;
        if (c.outFile) {
            QFile f(dir.filePath(c.outFile));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            got = f.readAll();
        } else {
            got = child.Read();
        }
        const QByteArray want = c.expected(dir);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << got.left(200).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildRun, ::testing::ValuesIn(kRuns),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST(ChildProgram, ReadsLinesAsTheyComeAndGivesUpAfterItsTime)
{
    ChildProgram child;
    ChildProgram::Options o;
    o.out = Out::Pipe;
    ASSERT_TRUE(child.Start("sh", {"-c", "echo first; sleep 0.3; echo second; sleep 30"}, o));
    EXPECT_EQ(child.ReadLine(10000), QByteArray("first"));
    EXPECT_EQ(child.ReadLine(10000), QByteArray("second"));
    EXPECT_EQ(child.ReadLine(200), QByteArray());   // silence: no line, no hang
    EXPECT_TRUE(child.Running());
}

// Stop ends even a child that ignores SIGTERM, within its bounds.
TEST(ChildProgram, StopEndsAChildThatIgnoresTheRequest)
{
    ChildProgram child;
    ChildProgram::Options o;
    o.out = Out::Pipe;
    ASSERT_TRUE(child.Start("sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"}, o));
    ASSERT_EQ(child.ReadLine(10000), QByteArray("ready"));
    child.Stop(300);
    EXPECT_FALSE(child.Running());
    EXPECT_FALSE(child.ExitedNormally());
    child.Stop();   // again: nothing left to signal
    EXPECT_FALSE(child.Running());
}

// The test program's open files and sockets are not the child's.
TEST(ChildProgram, InheritsNoneOfTheTestProgramsFiles)
{
    const int fd = ::open("/dev/null", O_RDONLY);   // without close-on-exec
    ASSERT_GE(fd, 3);
    ChildProgram child;
    ChildProgram::Options o;
    o.out = Out::Pipe;
    ASSERT_TRUE(child.Start("sh", {"-c", "ls /proc/$$/fd"}, o));
    ASSERT_TRUE(child.Wait(10000));
    const QList<QByteArray> open = child.Read().split('\n');
    ::close(fd);
    EXPECT_TRUE(open.contains("0") && open.contains("1") && open.contains("2"));
    EXPECT_FALSE(open.contains(QByteArray::number(fd)));
}

// A child ends with the thread that started it, as it would with a test
// program that died.
TEST(ChildProgram, EndsWithTheThreadThatStartedIt)
{
    ChildProgram child;
    bool started = false;
    std::thread starter([&] { started = child.Start("sleep", {"30"}); });
    starter.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(child.Wait(10000)) << "the child outlived its starter";
    EXPECT_FALSE(child.ExitedNormally());
}

} // namespace
