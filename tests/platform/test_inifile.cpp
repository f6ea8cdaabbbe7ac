/*
 * Tests platform::IniFile against real files in a temporary directory. Sections and keys are read
 * without regard to letter case, and missing or unparsable values fall back to the given default.
 * Each write is on disk at once, and comments and unknown lines are kept. A missing file reads as
 * empty and is created by the first write. The helpers move raw bytes so the tests can check exact
 * contents, CRLF endings included.
 */
#include "platform/IniFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Returns the bytes untouched so tests can compare exact line endings and order.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// ASSERT_TRUE can only be used in a function returning void, which is why this helper returns
// nothing.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

} // namespace

TEST(IniFile, ReadsSectionsKeysAndBooleansWithoutLetterCase)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.ini");
    writeFile(path, "; comment\r\n[System]\r\nhost = 10.0.0.1:8080\r\nrememberpwd=1\r\nZTDEBUG=0\r\n"
                    "count=42\r\nbad=x\r\n[other]\r\nhost=elsewhere\r\n");
    platform::IniFile ini(path);
    EXPECT_EQ(ini.readString("system", "HOST"), "10.0.0.1:8080");
    EXPECT_EQ(ini.readString("other", "host"), "elsewhere");
    EXPECT_TRUE(ini.readBool("system", "rememberpwd"));
    // The default true is passed so that only the stored "0" can make this false.
    EXPECT_FALSE(ini.readBool("system", "ztdebug", true));
    EXPECT_EQ(ini.readInteger("system", "count"), 42);
    // "x" does not parse as an integer, so the default 7 comes back.
    EXPECT_EQ(ini.readInteger("system", "bad", 7), 7);
    EXPECT_EQ(ini.readInteger("system", "absent", 5), 5);
    EXPECT_EQ(ini.readString("nosection", "host", "def"), "def");
    // Keys come back in file order with their original case, so "ZTDEBUG" stays upper case.
    EXPECT_EQ(ini.sectionKeys("system"), QStringList({"host", "rememberpwd", "ZTDEBUG", "count", "bad"}));
}

TEST(IniFile, EveryWriteReachesTheDiskAndKeepsUnknownLines)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("b.ini");
    writeFile(path, "; keep me\r\n[system]\r\nUnknownKey=abc\r\nUser=admin\r\n\r\n[extra]\r\nz=1\r\n");
    platform::IniFile ini(path);
    ASSERT_TRUE(ini.writeString("system", "user", "bob"));
    ASSERT_TRUE(ini.writeBool("system", "rememberpwd", true));
    ASSERT_TRUE(ini.writeInteger("newsec", "n", 90));

    // A second reader sees every value at once, without any explicit flush.
    platform::IniFile again(path);
    EXPECT_EQ(again.readString("system", "User"), "bob");
    EXPECT_EQ(again.readString("system", "rememberpwd"), "1");
    EXPECT_EQ(again.readInteger("newsec", "n"), 90);
    EXPECT_EQ(again.readString("system", "UnknownKey"), "abc");
    EXPECT_EQ(again.readString("extra", "z"), "1");

    const QByteArray text = readAll(path);
    // The existing "User" line is replaced in place as "user=bob", and the new key follows it
    // inside the same section.
    EXPECT_TRUE(text.startsWith("; keep me\r\n[system]\r\nUnknownKey=abc\r\nuser=bob\r\nrememberpwd=1\r\n")) << text.constData();
    ASSERT_TRUE(ini.writeBool("system", "rememberpwd", false));
    EXPECT_EQ(platform::IniFile(path).readString("system", "rememberpwd"), "0");
    // Nothing but the file itself is left in the folder (the temporary was renamed).
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"b.ini"}));
}

TEST(IniFile, MissingFileIsEmptyAndCreatedOnFirstWrite)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("new.ini");
    platform::IniFile ini(path);
    EXPECT_EQ(ini.readString("system", "host", "none"), "none");
    EXPECT_FALSE(QFile::exists(path));
    ASSERT_TRUE(ini.writeString("system", "host", "h"));
    // A new file gets a section header and CRLF endings.
    EXPECT_EQ(readAll(path), QByteArray("[system]\r\nhost=h\r\n"));
}

TEST(IniFile, ValueWithLineBreakCannotInjectKeys)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("c.ini");
    platform::IniFile ini(path);
    ASSERT_TRUE(ini.writeString("system", "host", "a\r\nPasswd=evil"));
    platform::IniFile again(path);
    EXPECT_FALSE(again.valueExists("system", "Passwd"));
}

TEST(IniFile, UnwritableFileReportsFailure)
{
    QTemporaryDir dir;
    // The folder "missing-folder" is never created, so the write must fail.
    const QString path = dir.filePath("missing-folder/x.ini");
    platform::IniFile ini(path);
    EXPECT_FALSE(ini.writeString("system", "k", "v"));
}
