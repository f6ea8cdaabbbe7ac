/*
 * Tests how RDP(host) starts a remote desktop session. A fixture points the temporary and program
 * folders at fresh directories, writes template files into the program folder, and reads back the
 * file RDP writes. The program and arguments RDP asked to start are read from the recording
 * launcher. Other tests check that the shipped templates in the source tree contain the host line
 * and the drive and printer settings, and that they are copied unchanged beside the built
 * programs. A last test checks the error text when the client program cannot start or fails at
 * once.
 */
#include "FailingProgram.h"

#include "common/CommonUnit.h"
#include "platform/Launcher.h"
#include "platform/Paths.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class RdpTest : public ::testing::Test {
protected:
    // Each test gets its own temporary folder, no client override from the environment, and a
    // program folder where RDP looks for its templates.
    void SetUp() override
    {
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        qunsetenv("ZANTRO_RDP_CLIENT");
        platform::setProgramDir(progDir.path());
    }
    // Cleared so later tests do not look for templates in a folder that is deleted with this
    // fixture.
    void TearDown() override { platform::setProgramDir({}); }

    void writeTemplate(const QString& name, const QByteArray& text)
    {
        QFile f(progDir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // An open failure is not checked here; the result is then just an empty array.
    static QByteArray readAll(const QString& path)
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

    QTemporaryDir tmp, progDir;
    platform::RecordingLauncher launcher;
};

} // namespace

TEST_F(RdpTest, WritesFileWithEveryHostReplacedAndStartsTheClient)
{
    // Only the xp template's text is expected in the written file, even though a win7 template
    // exists as well.
    writeTemplate("zantro-xp.rdp", "full address:s:$HOST\r\nalternate shell:s:\r\nusername:s:$HOST\\u$HOST\r\n");
    writeTemplate("zantro-win7.rdp", "win7 $HOST\r\n");
    const QString written = RDP("10.0.0.5:3389");

    // The output name is fixed, so each launch overwrites the same file.
    EXPECT_EQ(written, GetTempDir() + "zantro.rdp");
    EXPECT_EQ(readAll(written),
              QByteArray("full address:s:10.0.0.5:3389\r\nalternate shell:s:\r\nusername:s:10.0.0.5:3389\\u10.0.0.5:3389\r\n"));
    ASSERT_EQ(launcher.starts.size(), 1);
    EXPECT_EQ(launcher.starts[0].program, QString("xfreerdp"));
    EXPECT_EQ(launcher.starts[0].args, QStringList({written, "/admin"}));

    // Written again on every launch.
    RDP("pc-2");
    // The first 20 bytes show the new host, which proves the file was rewritten rather than left
    // from the first call.
    EXPECT_EQ(readAll(written).left(20), QByteArray("full address:s:pc-2\r"));
}

TEST_F(RdpTest, ClientFromEnvironmentGetsItsConsoleSwitch)
{
    writeTemplate("zantro-xp.rdp", "full address:s:$HOST\r\n");
    qputenv("ZANTRO_RDP_CLIENT", "/opt/rdp/mstsc.exe");
    const QString written = RDP("h");
    qputenv("ZANTRO_RDP_CLIENT", "/usr/local/bin/wlfreerdp");
    RDP("h");
    // Unset so later tests start the default client again.
    qunsetenv("ZANTRO_RDP_CLIENT");
    ASSERT_EQ(launcher.starts.size(), 2);
    EXPECT_EQ(launcher.starts[0].program, QString("/opt/rdp/mstsc.exe"));
    EXPECT_EQ(launcher.starts[0].args, QStringList({written, "/console"}));
    EXPECT_EQ(launcher.starts[1].program, QString("/usr/local/bin/wlfreerdp"));
    EXPECT_EQ(launcher.starts[1].args, QStringList({written, "/admin"}));
}

// Without any template in the program folder, RDP throws platform::Error before anything is
// launched.
TEST_F(RdpTest, MissingTemplateRaisesAndStartsNothing)
{
    EXPECT_THROW(RDP("10.0.0.5:3389"), platform::Error);
    EXPECT_TRUE(launcher.starts.isEmpty());
}

TEST(RdpTemplates, ShippedTemplatesMarkTheHostAndSitBesideThePrograms)
{
    for (const char* name : {"zantro-win7.rdp", "zantro-xp.rdp"}) {
        QFile src(QString(ZANTRO_SOURCE_DIR) + "/src/common/rdp/" + name);
        ASSERT_TRUE(src.open(QIODevice::ReadOnly)) << name;
        const QByteArray text = src.readAll();
        EXPECT_TRUE(text.contains("full address:s:$HOST\r\n")) << name;
        QFile installed(QString(ZANTRO_BIN_DIR) + "/" + name);
        ASSERT_TRUE(installed.open(QIODevice::ReadOnly)) << name;
        EXPECT_EQ(installed.readAll(), text) << name;
    }
}

// The failing client prints an error and exits. Its error text must name the program, give exit
// code 1 and include the printed message. A client path that does not exist must be reported with
// its name.
TEST(RdpClientFailure, AClientThatCannotStartOrFailsAtOnceRaisesWithItsNameAndError)
{
    QTemporaryDir tmp, progDir, bin;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    platform::setProgramDir(progDir.path());
    {
        QFile t(progDir.filePath("zantro-xp.rdp"));
        ASSERT_TRUE(t.open(QIODevice::WriteOnly));
        t.write("full address:s:$HOST\r\n");
        QFile t7(progDir.filePath("zantro-win7.rdp"));
        ASSERT_TRUE(t7.open(QIODevice::WriteOnly));
        t7.write("full address:s:$HOST\r\n");
    }
    const QString failing = bin.filePath("rdp-client");
    ASSERT_TRUE(WriteFailingProgram(failing, "ERRCONNECT_CONNECT_FAILED: cannot reach the server"));
    const struct {
        QString client;
        QStringList pieces;
    } cases[] = {
        {failing, {"远程桌面程序启动失败", "rdp-client", "退出代码 1", "ERRCONNECT_CONNECT_FAILED"}},
        {bin.filePath("missing-client"), {"远程桌面程序启动失败", "找不到程序", "missing-client"}},
    };
    for (const auto& c : cases) {
        qputenv("ZANTRO_RDP_CLIENT", c.client.toLocal8Bit());
        try {
            RDP("127.0.0.1:1");
            // Reaching this line means RDP returned normally, but each case must throw.
            ADD_FAILURE() << "no error for " << c.client.toStdString();
        } catch (const platform::Error& e) {
            for (const QString& piece : c.pieces)
                EXPECT_TRUE(e.text.contains(piece)) << e.text.toStdString();
        }
    }
    // This test has no fixture TearDown, so it restores the environment and the program folder by
    // hand.
    qunsetenv("ZANTRO_RDP_CLIENT");
    qunsetenv("TMPDIR");
    platform::setProgramDir({});
}

TEST(RdpTemplates, DrivesAndPrintersAreOfferedSoThatTheFileTransferRightRestrictsThem)
{
    for (const char* name : {"zantro-win7.rdp", "zantro-xp.rdp"}) {
        QFile src(QString(ZANTRO_SOURCE_DIR) + "/src/common/rdp/" + name);
        ASSERT_TRUE(src.open(QIODevice::ReadOnly)) << name;
        const QByteArray text = src.readAll();
        // Both templates must redirect every drive and turn printer redirection on; an explicit
        // off setting fails the test.
        EXPECT_TRUE(text.contains("\r\ndrivestoredirect:s:*\r\n")) << name;
        EXPECT_TRUE(text.contains("\r\nredirectprinters:i:1\r\n")) << name;
        EXPECT_FALSE(text.contains("redirectprinters:i:0")) << name;
    }
}
