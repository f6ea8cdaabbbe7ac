#include "common/PasswordUnit.h"
#include "platform/IniFile.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Reads a header field back by hand: groups of three digits, unscrambled with
// the header key.
int headerField(const QString& s, int from, int len, const TScrambleKey& k)
{
    QByteArray bytes;
    for (int i = from; i < from + len; i += 3)
        bytes.append(char(s.mid(i, 3).toInt()));
    bool ok = false;
    int v = UnscrambleBytes(bytes, k.start, k.mult, k.add).toInt(&ok);
    return ok ? v : -1;
}

} // namespace

TEST(Password, SamePasswordTwiceGivesTwoStringsThatBothReadBack)
{
    const QString a = ScramblePassword("s3cret!");
    QTest::qWait(5);
    const QString b = ScramblePassword("s3cret!");
    EXPECT_NE(a, b);
    EXPECT_EQ(UnscramblePassword(a), QString("s3cret!"));
    EXPECT_EQ(UnscramblePassword(b), QString("s3cret!"));
}

TEST(Password, LayoutIsHeaderOfThirtyNineDigitsThenThreeDigitsPerByte)
{
    for (const QString& pw : {QString(), QString("x"), QString("密码pass"), QString(255, 'z')}) {
        const QString s = ScramblePassword(pw);
        EXPECT_TRUE(QRegularExpression("^\\d+$").match(s).hasMatch() || s.isEmpty());
        EXPECT_EQ(s.size(), 39 + 3 * pw.toLocal8Bit().size());
        const TScrambleKey k = DefaultScrambleHeaderKey();
        const int a = headerField(s, 0, 9, k);
        EXPECT_GE(a, 256);
        EXPECT_LE(a, 999);
        EXPECT_GE(headerField(s, 9, 15, k), 11 * a);
        EXPECT_LE(headerField(s, 9, 15, k), 99999);
        EXPECT_GE(headerField(s, 24, 15, k), 11 * a);
        EXPECT_LE(headerField(s, 24, 15, k), 99999);
        EXPECT_EQ(UnscramblePassword(s), pw);
    }
}

TEST(Password, EmptyPasswordStoresOnlyTheHeader)
{
    const QString s = ScramblePassword(QString());
    EXPECT_EQ(s.size(), 39);
    EXPECT_EQ(UnscramblePassword(s), QString());
}

TEST(Password, ScramblerKeyAdvancesWithTheScrambledByte)
{
    // Worked by hand: K=0x1234, M=3, D=5. Byte 'A' (0x41) XOR 0x12 = 0x53;
    // K = (0x53 + 0x1234) * 3 + 5 = 0x379A; next byte 'B' (0x42) XOR 0x37 = 0x75.
    EXPECT_EQ(ScrambleBytes("AB", 0x1234, 3, 5), QByteArray("\x53\x75"));
    EXPECT_EQ(UnscrambleBytes("\x53\x75", 0x1234, 3, 5), QByteArray("AB"));
    // Wrap-around stays within 32 bits and still reverses.
    const QByteArray text("long enough text to wrap the key several times");
    EXPECT_EQ(UnscrambleBytes(ScrambleBytes(text, 999, 1048575, 1048575), 999, 1048575, 1048575), text);
}

TEST(Password, CorruptStringsReadBackEmpty)
{
    const QString good = ScramblePassword("abc");
    const QString cases[] = {
        QString(),
        "123",
        good.left(38),                       // header cut short
        good + "1",                          // not groups of three
        good.left(39) + "25a",               // not a digit
        good.left(39) + "256",               // not a byte
        QString(39, '9') + "000",            // header groups above 255
        QString(39, '0'),                    // header that is not a number
        "abc" + good.mid(3),
    };
    for (const QString& c : cases)
        EXPECT_EQ(UnscramblePassword(c), QString()) << c.toStdString();
}

TEST(Password, HeaderKeyIsASettingWithTheBuiltInDefault)
{
    QTemporaryDir dir;
    platform::IniFile ini(dir.filePath("s.ini"));
    const QString withDefault = ScramblePassword("pw");

    LoadScrambleHeaderKey(ini);   // nothing set: the built-in key stays
    EXPECT_EQ(ScrambleHeaderKey().start, DefaultScrambleHeaderKey().start);
    EXPECT_EQ(UnscramblePassword(withDefault), QString("pw"));

    ini.writeString("system", "PasswordHeaderKey", "12345, 777, 4242");
    LoadScrambleHeaderKey(ini);
    EXPECT_EQ(ScrambleHeaderKey().start, 12345);
    EXPECT_EQ(ScrambleHeaderKey().mult, 777);
    EXPECT_EQ(ScrambleHeaderKey().add, 4242);
    const QString withOther = ScramblePassword("pw");
    EXPECT_EQ(UnscramblePassword(withOther), QString("pw"));
    EXPECT_NE(withOther.left(39), withDefault.left(39));

    ini.writeString("system", "PasswordHeaderKey", "garbage");
    LoadScrambleHeaderKey(ini);   // malformed: unchanged
    EXPECT_EQ(ScrambleHeaderKey().start, 12345);
    SetScrambleHeaderKey(DefaultScrambleHeaderKey());
    EXPECT_EQ(UnscramblePassword(withDefault), QString("pw"));
}
