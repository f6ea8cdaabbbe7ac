/*
 * Tests three helpers: splitting a string on a separator, mapping an OS version record to a
 * Windows generation, and the debug log. The log test points the temporary folder at a fresh
 * directory, then checks that nothing is written while debug mode is off and that enabled lines
 * are stamped and stored as UTF-16LE with CRLF endings.
 */
#include "common/CommonUnit.h"
#include "common/DebugLog.h"
#include "common/WindowsVersionUnit.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(SplitString, PartsWithAndWithoutEmpties)
{
    struct Case {
        const char* text;
        const char* sep;
        bool keepEmpty;
        QStringList parts;
    };
    // With keepEmpty, the parts between two separators and the empty part before a leading
    // separator are kept. An input of "" gives no parts at all. A multi-character separator counts
    // as one unit, so "::::" in "1::2::::3" leaves exactly one empty part.
    const Case cases[] = {
        {"a,b,c", ",", false, {"a", "b", "c"}},
        {"a,,b,", ",", false, {"a", "b"}},
        {"a,,b,", ",", true, {"a", "", "b"}},          // an empty rest is never added
        {",a", ",", true, {"", "a"}},
        {"", ",", true, {}},
        {"abc", ",", false, {"abc"}},
        {"1::2::::3", "::", false, {"1", "2", "3"}},
        {"1::2::::3", "::", true, {"1", "2", "", "3"}},
        {"name=vm1&id=7", "&", false, {"name=vm1", "id=7"}},
    };
    for (const Case& c : cases) {
        // out starts non-empty so the check also shows that SplitString replaces the list rather
        // than appending to it.
        QStringList out{"stale"};
        SplitString(c.text, c.sep, out, c.keepEmpty);
        EXPECT_EQ(out, c.parts) << c.text << " keepEmpty=" << c.keepEmpty;
    }
}

TEST(WindowsVersion, TableOfGenerations)
{
    using platform::OsFamily;
    struct Case {
        OsFamily family;
        int major, minor;
        const char* sp;
        TWinVersion result;
    };
    // Win9x 4.10 is split by the service-pack text: " A " gives wvWin98SE and "" gives wvWin98.
    // For NT, 6.1 and 10.0 both give wvWinVista while 5.2 gives wvUnknown, and the Other family is
    // always wvUnknown here.
    const Case cases[] = {
        {OsFamily::Win9x, 4, 0, "", wvWin95},
        {OsFamily::Win9x, 4, 10, " A ", wvWin98SE},
        {OsFamily::Win9x, 4, 10, "", wvWin98},
        {OsFamily::Win9x, 4, 90, "", wvWinME},
        {OsFamily::Win9x, 4, 20, "", wvUnknown},
        {OsFamily::WinNT, 4, 0, "", wvWinNT},
        {OsFamily::WinNT, 3, 51, "", wvWinNT},
        {OsFamily::WinNT, 5, 0, "", wvWin2000},
        {OsFamily::WinNT, 5, 1, "", wvWinXP},
        {OsFamily::WinNT, 5, 2, "", wvUnknown},
        {OsFamily::WinNT, 6, 1, "", wvWinVista},
        {OsFamily::WinNT, 10, 0, "", wvWinVista},
        {OsFamily::Other, 6, 1, "", wvUnknown},
    };
    for (const Case& c : cases) {
        platform::OsVersionInfo info;
        info.family = c.family;
        info.major = c.major;
        info.minor = c.minor;
        info.servicePack = c.sp;
        info.ok = true;
        EXPECT_EQ(WinVersionFrom(info), c.result) << c.major << "." << c.minor;
    }
    // Unlike the table cases, ok is not set to true here, and the result must be wvUnknown even
    // though WinNT 10 would otherwise give wvWinVista.
    platform::OsVersionInfo failed;
    failed.family = OsFamily::WinNT;
    failed.major = 10;
    EXPECT_EQ(WinVersionFrom(failed), wvUnknown);
#ifndef Q_OS_WIN
    EXPECT_EQ(GetWinVersion(), wvUnknown);
    EXPECT_EQ(RdpTemplateName(), QString("zantro-xp.rdp"));
#endif
}

TEST(WriteLog, OnlyInDebugModeAsUtf16LeLines)
{
    QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    SetDebugMode(false);
    WriteLog("not written");
    EXPECT_FALSE(QFile::exists(DebugLogPath()));
    EXPECT_TRUE(DebugLogPath().startsWith(GetTempDir()));
    EXPECT_TRUE(DebugLogPath().endsWith("/zantro-client.log"));

    SetDebugMode(true);
    WriteLog("VoltariServicesSessionTimeout");
    WriteLog("第二行");
    SetDebugMode(false);
    QFile f(DebugLogPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray raw = f.readAll();
    ASSERT_FALSE(raw.startsWith("\xFF\xFE"));   // no byte-order mark
    QStringDecoder dec(QStringConverter::Utf16LE);
    const QString text = dec.decode(raw);
    // Every line ends in CRLF, so two writes split into three parts, the last of them empty.
    const QStringList lines = text.split("\r\n");
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[2], QString());
    // Each line is "[yyyy-MM-dd hh:mm:ss] " followed by the message.
    const QRegularExpression stamp("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ");
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("] VoltariServicesSessionTimeout"));
    EXPECT_TRUE(lines[1].endsWith("] 第二行"));
}
