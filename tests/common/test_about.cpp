/*
 * Checks the about box's texts, the link's look and the link click through a recording launcher,
 * and that Escape and the close button both end exec() with 2.
 */
#include "common/AboutUnit.h"
#include "common/CommonUnit.h"
#include "platform/Launcher.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

TEST(AboutBox, ShowsTitleVersionAndOpensTheHomePage)
{
    platform::RecordingLauncher launcher;
    TfrmAbout box;
    box.setTitle("Zantro远程管理系统集成版");
    EXPECT_EQ(box.windowTitle(), QString("关于系统 ..."));
    EXPECT_EQ(box.findChild<QLabel*>("lblTitle")->text(), QString("Zantro远程管理系统集成版"));
    EXPECT_EQ(box.findChild<QLabel*>("lblVersion")->text(), "v" + GetAppVersionStr());
    EXPECT_EQ(box.findChild<QPushButton*>("btnClose")->text(), QString("关闭"));
    QLabel* link = box.findChild<QLabel*>("lblHomePage");
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->font().underline());
    EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(Qt::blue));
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);

    box.show();
    QTest::mouseClick(link, Qt::LeftButton);
    ASSERT_EQ(launcher.urls.size(), 1);
    // The click on the label must reach the launcher exactly once, with the home page URL.
    EXPECT_EQ(launcher.urls[0], QUrl(TfrmAbout::homePage()));
}

TEST(AboutBox, EscapeAndCloseButtonEndTheModalBox)
{
    TfrmAbout box;
    // The zero-delay timer fires inside exec()'s own event loop, after the box is shown, so the
    // key press reaches the running modal box.
    QTimer::singleShot(0, &box, [&] { QTest::keyClick(&box, Qt::Key_Escape); });
    EXPECT_EQ(box.exec(), 2);
    QTimer::singleShot(0, &box, [&] { QTest::mouseClick(box.findChild<QPushButton*>("btnClose"), Qt::LeftButton); });
    EXPECT_EQ(box.exec(), 2);
    EXPECT_FALSE(box.isVisible());
}
