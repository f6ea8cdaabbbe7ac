/*
 * Turns passwords into digit strings and back with a byte scrambler whose running key advances by
 * each scrambled byte. ScramblePassword draws three per-call numbers from the clock and writes
 * each one as scrambled digits under the shared header key. It then scrambles the password itself
 * under those three numbers. UnscramblePassword reads the header back to recover the numbers and
 * unscrambles the rest. The header key is one process-wide value, which the setters and
 * LoadScrambleHeaderKey replace.
 */
#include "PasswordUnit.h"

#include "platform/IniFile.h"

#include <QDateTime>
#include <QStringList>

namespace {

// Copied at the start of each scramble and unscramble, so a replacement applies to every later
// call in either direction.
TScrambleKey headerKey = DefaultScrambleHeaderKey();

// Next running key: (scrambled byte + key) * mult + add, taken modulo 2^32 and read back as
// signed.
qint32 step(qint32 key, quint8 scrambled, qint32 mult, qint32 add)
{
    // 32-bit signed arithmetic that wraps around.
    quint32 k = quint32(scrambled) + quint32(key);
    k = k * quint32(mult) + quint32(add);
    return qint32(k);
}

// Writes each byte as three zero-padded decimal digits: bytes 7 and 200 give "007200".
QString toDigits(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size() * 3);
    for (char c : bytes)
        out += QString::asprintf("%03u", unsigned(quint8(c)));
    return out;
}

// false when the text is not groups of three digits each at most 255.
bool fromDigits(QStringView digits, QByteArray& out)
{
    // "123045" gives bytes 123 and 45, while "256" or a length of 4 fails; after a failure in the
    // loop, out holds only the bytes read so far.
    if (digits.size() % 3 != 0)
        return false;
    out.clear();
    for (qsizetype i = 0; i < digits.size(); i += 3) {
        int v = 0;
        for (int j = 0; j < 3; ++j) {
            QChar c = digits[i + j];
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            v = v * 10 + (c.unicode() - '0');
        }
        if (v > 255)
            return false;
        out.append(char(v));
    }
    return true;
}

// Decodes one header field: the digits become bytes, which are unscrambled under the header key
// and must then be ASCII digits only, read as a decimal number. For example, plain "00512" gives
// 512.
bool headerNumber(QStringView digits, qint32& value)
{
    QByteArray scrambled;
    if (!fromDigits(digits, scrambled))
        return false;
    const TScrambleKey k = headerKey;
    QByteArray plain = UnscrambleBytes(scrambled, k.start, k.mult, k.add);
    if (plain.isEmpty())
        return false;
    qint32 v = 0;
    for (char c : plain) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

} // namespace

TScrambleKey DefaultScrambleHeaderKey()
{
    return {47281, 56923, 31517};
}

TScrambleKey ScrambleHeaderKey()
{
    return headerKey;
}

void SetScrambleHeaderKey(const TScrambleKey& key)
{
    headerKey = key;
}

void LoadScrambleHeaderKey(const platform::IniFile& ini)
{
    const QStringList parts = ini.readString(QStringLiteral("system"), QStringLiteral("PasswordHeaderKey"))
                                  .split(QLatin1Char(','));
    // An empty value splits into one part, so it keeps the key in force, as does any count other
    // than three.
    if (parts.size() != 3)
        return;
    bool ok1, ok2, ok3;
    TScrambleKey k{parts[0].trimmed().toInt(&ok1), parts[1].trimmed().toInt(&ok2), parts[2].trimmed().toInt(&ok3)};
    // Spaces are trimmed, so "1, 2, 3" is accepted; one part that is not an integer keeps the
    // whole old key.
    if (ok1 && ok2 && ok3)
        headerKey = k;
}

QByteArray ScrambleBytes(const QByteArray& in, qint32 key, qint32 mult, qint32 add)
{
    QByteArray out(in.size(), '\0');
    for (qsizetype i = 0; i < in.size(); ++i) {
        // The output is the input XOR bits 8 to 15 of the key: with key 0x1234 and input 0x41 that
        // is 0x41 ^ 0x12 = 0x53. The key then advances by that output byte.
        quint8 o = quint8(in[i]) ^ quint8((key >> 8) & 0xFF);
        out[i] = char(o);
        key = step(key, o, mult, add);
    }
    return out;
}

QByteArray UnscrambleBytes(const QByteArray& in, qint32 key, qint32 mult, qint32 add)
{
    QByteArray out(in.size(), '\0');
    for (qsizetype i = 0; i < in.size(); ++i) {
        // The key advances by the scrambled input byte, the same byte ScrambleBytes advanced by,
        // so both sides walk the same key sequence.
        quint8 c = quint8(in[i]);
        out[i] = char(c ^ quint8((key >> 8) & 0xFF));
        key = step(key, c, mult, add);
    }
    return out;
}

QString ScramblePassword(const QString& password)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QTime t = now.time();
    const QDate d = now.date();
    qint32 a = t.msec();
    if (a < 256)
        a += 256;                                                     // 256..999
    qint32 b = (d.dayOfYear() * 97 + d.year() % 100 * 13) % 50000 + 11 * a;  // below 61000
    qint32 c = t.msecsSinceStartOfDay() / 1000 % 80000 + 11 * a;           // below 91000
    const TScrambleKey k = headerKey;
    QString out;
    // The header fields are 3, 5 and 5 characters, which makes 9, 15 and 15 digits. That is 39 in
    // all, and UnscramblePassword splits them at 9 and 24.
    out += toDigits(ScrambleBytes(QByteArray::number(a).rightJustified(3, '0'), k.start, k.mult, k.add));
    out += toDigits(ScrambleBytes(QByteArray::number(b).rightJustified(5, '0'), k.start, k.mult, k.add));
    out += toDigits(ScrambleBytes(QByteArray::number(c).rightJustified(5, '0'), k.start, k.mult, k.add));
    // a, b and c serve as start, mult and add for the body, so the same password scrambles
    // differently from one call to the next.
    out += toDigits(ScrambleBytes(password.toLocal8Bit(), a, b, c));
    return out;
}

QString UnscramblePassword(const QString& s)
{
    // An empty password scrambles to exactly 39 digits and comes back empty here, just as a
    // malformed string does.
    if (s.size() < 39)
        return {};
    qint32 a, b, c;
    QStringView v(s);
    if (!headerNumber(v.mid(0, 9), a) || !headerNumber(v.mid(9, 15), b) || !headerNumber(v.mid(24, 15), c))
        return {};
    QByteArray body;
    if (!fromDigits(v.mid(39), body))
        return {};
    return QString::fromLocal8Bit(UnscrambleBytes(body, a, b, c));
}
