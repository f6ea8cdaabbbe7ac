/*
 * Tests the launcher window: its caption, button texts and sizes, background colour and banner,
 * that each of three buttons starts a sibling program from the program directory with no arguments
 * and then hides the window, and that the about box opens and closes with Escape. Each test points
 * the program directory at a fresh temporary directory, so only programs the test installs can be
 * found. Launch requests are read from a RecordingLauncher held by the fixture rather than
 * observed as running processes.
 */
#include "MainUnit.h"

#include "common/AboutUnit.h"
#include "common/CommonUnit.h"
#include "platform/Launcher.h"
#include "platform/Paths.h"
#include "platform/AppTitle.h"
#include "platform/Version.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

class Deskhub : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sibling lookups now find only files this test installs; TearDown clears the setting so
        // later tests see the default again.
        ASSERT_TRUE(progDir.isValid());
        platform::setProgramDir(progDir.path());
    }
    void TearDown() override { platform::setProgramDir({}); }

    // An executable file standing in for a sibling program.
    void install(const QString& name)
    {
        // A small shell script with the owner-execute bit stands in for the program; only its
        // presence and executability matter.
        QFile f(progDir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nexit 0\n");
        f.close();
        f.setPermissions(f.permissions() | QFile::ExeOwner);
    }

    QTemporaryDir progDir;
    // Tests read launch requests, with program path and arguments, from its starts list.
    platform::RecordingLauncher launcher;
};

} // namespace

TEST_F(Deskhub, WindowShowsCaptionButtonsAndBanner)
{
    TfrmMain w;
    w.show();
    // The title is the application title plus " v" and the version; both version sources must give
    // the same string.
    EXPECT_EQ(w.windowTitle(), "Zantro远程管理系统集成版 v" + GetAppVersionStr());
    EXPECT_TRUE(w.windowTitle().endsWith(" v" + platform::appVersionString()));
    EXPECT_EQ(platform::applicationTitle(), "Zantro远程管理系统集成版");
    EXPECT_EQ(w.findChild<QPushButton*>("btnProxy")->text(),
              QString("        Zantro云端访问        \r\n（占用带宽低，建议日常使用）"));
    EXPECT_EQ(w.findChild<QPushButton*>("btnCloud")->text(),
              QString("               Zantro云端访问               \r\n（占用带宽高，建议在内网访问流媒体时使用）"));
    EXPECT_EQ(w.findChild<QPushButton*>("btnRDP")->text(), QString("直连访问"));
    EXPECT_EQ(w.findChild<QPushButton*>("btnAbout")->text(), QString("关于系统"));
    for (const char* name : {"btnProxy", "btnCloud", "btnRDP", "btnAbout"})
        EXPECT_EQ(w.findChild<QPushButton*>(name)->size(), QSize(350, 50)) << name;
    EXPECT_EQ(w.palette().color(QPalette::Window), QColor(0, 160, 227));
    QLabel* banner = w.findChild<QLabel*>("imgBanner");
    ASSERT_NE(banner, nullptr);
    EXPECT_FALSE(banner->pixmap().isNull());
    EXPECT_EQ(banner->height(), 138);
}

TEST_F(Deskhub, EachButtonStartsItsSiblingWithoutArgumentsAndCloses)
{
    struct Case {
        const char* button;
        const char* program;
    };
    // Each iteration installs its own program; files from earlier iterations stay but no button
    // names them.
    for (const Case& c : {Case{"btnProxy", "portmoor"}, Case{"btnCloud", "cumulodesk"}, Case{"btnRDP", "wakedesk"}}) {
        install(c.program);
        launcher.starts.clear();
        TfrmMain w;
        w.show();
        QTest::mouseClick(w.findChild<QPushButton*>(c.button), Qt::LeftButton);
        ASSERT_EQ(launcher.starts.size(), 1) << c.button;
        EXPECT_EQ(launcher.starts[0].program, progDir.path() + "/" + c.program);
        EXPECT_TRUE(launcher.starts[0].args.isEmpty());
        EXPECT_FALSE(w.isVisible()) << c.button;
    }
}

// Nothing is installed, so the RDP button finds no sibling, starts nothing and still hides the
// window.
TEST_F(Deskhub, MissingProgramStartsNothingAndStillCloses)
{
    TfrmMain w;
    w.show();
    QTest::mouseClick(w.findChild<QPushButton*>("btnRDP"), Qt::LeftButton);
    EXPECT_TRUE(launcher.starts.isEmpty());
    EXPECT_FALSE(w.isVisible());
}

TEST_F(Deskhub, AboutBoxShowsTheLauncherTitleAndClosesWithEscape)
{
    TfrmMain w;
    w.show();
    bool shown = false;
    // The zero-delay timer runs while the click is still being handled, so the about box must run
    // its own event loop; the timer inspects the box and closes it with Escape so the click can
    // return.
    QTimer::singleShot(0, &w, [&] {
        TfrmAbout* about = w.frmAbout;
        shown = about->isVisible();
        EXPECT_EQ(about->findChild<QLabel*>("lblTitle")->text(), QString("Zantro远程管理系统集成版"));
        EXPECT_EQ(about->findChild<QLabel*>("lblVersion")->text(), "v" + GetAppVersionStr());
        QTest::keyClick(about, Qt::Key_Escape);
        EXPECT_FALSE(about->isVisible());
    });
    QTest::mouseClick(w.findChild<QPushButton*>("btnAbout"), Qt::LeftButton);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(w.isVisible());   // the about box does not close the launcher
    EXPECT_TRUE(launcher.starts.isEmpty());
}
