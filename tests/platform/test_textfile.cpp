/*
 * Tests the text file and name=value list helpers. Lines are written with CRLF endings in the
 * local encoding and read back the same. Reading accepts LF, CRLF and a last line without an
 * ending, and a missing file gives an empty list. A UTF-8 or UTF-16LE byte order mark is reported
 * through TextEncoding and written again when that encoding is passed back. Names match without
 * regard to case, and values split at the first '='.
 */
#include "platform/StringList.h"
#include "platform/TextFile.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace

TEST(TextFile, LinesEndInCrLfAndReadBackTheSame)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("t.txt");
    const QStringList lines{"pc1", "", "电脑-2"};
    ASSERT_TRUE(platform::writeLines(path, lines));
    // The empty line becomes a bare CRLF, and the last line gets a CRLF too.
    EXPECT_EQ(readAll(path), QByteArray("pc1\r\n\r\n") + QString("电脑-2").toLocal8Bit() + "\r\n");
    EXPECT_EQ(platform::readLines(path), lines);
}

TEST(TextFile, ReadsAnyLineEndingAndMissingFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("m.txt");
    EXPECT_TRUE(platform::readLines(path).isEmpty());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a\nb\r\nc");
    f.close();
    EXPECT_EQ(platform::readLines(path), QStringList({"a", "b", "c"}));
}

TEST(TextFile, ByteOrderMarkIsKeptOnWriteBack)
{
    struct Case {
        QByteArray bom;
        QStringConverter::Encoding enc;
    };
    // Each case writes the mark and the text by hand in the matching encoding, so the input does
    // not depend on writeLines.
    for (const Case& c : {Case{"\xEF\xBB\xBF", QStringConverter::Utf8}, Case{"\xFF\xFE", QStringConverter::Utf16LE}}) {
        QTemporaryDir dir;
        const QString path = dir.filePath("bom.txt");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QStringEncoder e(c.enc);
        f.write(c.bom + QByteArray(e.encode(QStringLiteral("主机\r\npc\r\n"))));
        f.close();

        platform::TextEncoding enc;
        QStringList lines = platform::readLines(path, &enc);
        ASSERT_EQ(lines, QStringList({"主机", "pc"}));
        EXPECT_TRUE(enc.bom);
        lines << "new";
        ASSERT_TRUE(platform::writeLines(path, lines, enc));
        const QByteArray back = readAll(path);
        EXPECT_TRUE(back.startsWith(c.bom));
        EXPECT_EQ(platform::readLines(path), QStringList({"主机", "pc", "new"}));
    }
}

TEST(StringList, NameValueLines)
{
    QStringList list{"name=vm1", "ID=7", "status=", "noequals", "url=a=b"};
    EXPECT_EQ(platform::value(list, "id"), "7");
    EXPECT_EQ(platform::value(list, "url"), "a=b");
    EXPECT_EQ(platform::value(list, "status"), "");
    // A line with no '=' has no name, so it is never found.
    EXPECT_EQ(platform::indexOfName(list, "noequals"), -1);
    EXPECT_EQ(platform::indexOfName(list, "STATUS"), 2);
    platform::setValue(list, "status", "running");
    platform::setValue(list, "cpu", "2");
    // setValue replaces an existing entry in place and appends a new name at the end.
    EXPECT_EQ(list, QStringList({"name=vm1", "ID=7", "status=running", "noequals", "url=a=b", "cpu=2"}));
    EXPECT_EQ(platform::nameOf("url=a=b"), "url");
    EXPECT_EQ(platform::valueOf("url=a=b"), "a=b");
}
