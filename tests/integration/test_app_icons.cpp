// Each program's windows carry the icon the package installs: the build puts
// the icons beside the programs, where the programs look first.

#include "common/AppIcon.h"
#include "platform/Paths.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class AppIcon : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override
    {
        platform::setProgramDir({});
        QApplication::setWindowIcon(QIcon());
    }
};

TEST_P(AppIcon, ProgramGetsThePackagesIconFromBesideIt)
{
    const QString program = QLatin1String(GetParam());
    const QString packaged = QStringLiteral(ZANTRO_SOURCE_DIR "/packaging/icons/zantro-") + program + ".svg";
    ASSERT_TRUE(QFile::exists(packaged));
    ASSERT_TRUE(QFile::exists(platform::programDir() + "/zantro-" + program + ".svg")) << "not copied beside the programs";

    ApplyAppIcon(*qApp, program);
    const QIcon icon = QApplication::windowIcon();
    ASSERT_FALSE(icon.isNull());
    // The same picture as the packaged file, not a blank or generic one.
    const QImage shown = icon.pixmap(48, 48).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage expected = QIcon(packaged).pixmap(48, 48).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(expected.isNull()) << "the SVG image plugin is missing (libqt6svg6)";
    EXPECT_EQ(shown, expected);
}

INSTANTIATE_TEST_SUITE_P(Programs, AppIcon,
                         ::testing::Values("cumulodesk", "portmoor", "wakedesk", "deskhub", "syncview"));

TEST(AppIconMissing, WithoutAnIconTheWindowsKeepTheGenericOne)
{
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    platform::setProgramDir(empty.path());
    QApplication::setWindowIcon(QIcon());
    ApplyAppIcon(*qApp, QStringLiteral("no-such-program"));
    EXPECT_TRUE(QApplication::windowIcon().isNull());
    platform::setProgramDir({});
}

} // namespace
