/*
 * Converts between the remote protocol's byte records and Entry values, and formats sizes, dates,
 * drive types and history lines for display. Folders are shown as "[ name ]", and Bracket and
 * Unbracket are the two halves of that convention, which the window uses to tell folders from
 * files. Remote paths are handled as backslash-separated strings, while local names are checked
 * before any path is built from them.
 */
#include "syncview/filetransfer/FtFormat.h"

#include <QDir>
#include <QTimeZone>
#include <QtEndian>

namespace ft {

QString Entry::RowText() const { return folder ? Bracket(name) : name; }

QString Bracket(const QString& name) { return QStringLiteral("[ ") + name + QStringLiteral(" ]"); }

// Returns the inner text only for the exact "[ " prefix and " ]" suffix; plain file names give
// nullopt.
std::optional<QString> Unbracket(const QString& text)
{
    if (text.size() >= 4 && text.startsWith(QLatin1String("[ ")) && text.endsWith(QLatin1String(" ]")))
        return text.mid(2, text.size() - 4);
    return std::nullopt;
}

// The fraction is truncated, not rounded: 1536 gives "1.50 Kb" (1536 / 1024 = 1, 512 * 100 / 1024
// = 50). Limits are inclusive, so 1024 is still "1024 bytes".
QString SizeText(uint64_t size)
{
    constexpr uint64_t K = 1024, M = K * 1024, G = M * 1024;
    auto fmt = [](uint64_t v, uint64_t unit, const char* suffix) {
        return QString::asprintf("%llu.%2.2llu %s", (unsigned long long)(v / unit),
                                 (unsigned long long)((v % unit) * 100 / unit), suffix);
    };
    if (size <= K)
        return QString::asprintf("%llu bytes", (unsigned long long)size);
    if (size <= M)
        return fmt(size, K, "Kb");
    if (size <= G)
        return fmt(size, M, "Mb");
    return fmt(size, G, "Gb");
}

// Always prints 16 characters in UTC, the fixed layout that ParseDateText reads back.
QString DateText(const QDateTime& utc)
{
    QDateTime t = utc.toUTC();
    return QString::asprintf("%2.2d/%2.2d/%4.4d %2.2d:%2.2d", t.date().month(), t.date().day(), t.date().year(),
                             t.time().hour(), t.time().minute());
}

std::optional<QDateTime> ParseDateText(const QString& text)
{
    // Only the first 16 characters are read; anything after them is ignored. Out-of-range fields,
    // such as month 13, fail QDate or QTime validation and give nullopt.
    if (text.size() < 16 || text[2] != '/' || text[5] != '/' || text[10] != ' ' || text[13] != ':')
        return std::nullopt;
    bool ok[5];
    int mo = text.mid(0, 2).toInt(&ok[0]), d = text.mid(3, 2).toInt(&ok[1]), y = text.mid(6, 4).toInt(&ok[2]);
    int h = text.mid(11, 2).toInt(&ok[3]), mi = text.mid(14, 2).toInt(&ok[4]);
    for (bool b : ok)
        if (!b)
            return std::nullopt;
    QDate date(y, mo, d);
    QTime time(h, mi);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

QString DriveTypeText(char type)
{
    switch (type) {
    case 'l': return QStringLiteral("Local Disk");
    case 'f': return QStringLiteral("Removable");
    case 'c': return QStringLiteral("CD-ROM");
    case 'n': return QStringLiteral("Network");
    default: return QStringLiteral("Unknown");
    }
}

namespace {
constexpr qint64 kFiletimeEpoch = 116444736000000000LL;   // 1601 -> 1970 in 100 ns
constexpr int kNameOffset = 44;

QDateTime FromFiletime(uint64_t ft)
{
    // Values before the 1970 offset or past the upper limit give an invalid QDateTime. Otherwise
    // the 100 ns count is divided by 10000 to give milliseconds.
    if (ft < uint64_t(kFiletimeEpoch) || ft > uint64_t(kFiletimeEpoch) + 253402300799ULL * 10000000ULL)
        return {};
    return QDateTime::fromMSecsSinceEpoch(qint64((ft - kFiletimeEpoch) / 10000), Qt::UTC);
}
} // namespace

// The layout holds attributes at byte 0 (bit 0x10 means folder), the time at 20, and the high and
// low 32 bits of the size at 28 and 32. The name is NUL-terminated from byte 44, and it is
// searched only within kMaxPath bytes or the data that remains. A size with the top bit set, a
// missing terminator or an empty name rejects the record.
std::optional<Entry> ParseEntry(const QByteArray& data)
{
    if (data.size() <= kNameOffset || data.size() > kMaxEntry)
        return std::nullopt;
    const uchar* p = reinterpret_cast<const uchar*>(data.constData());
    Entry e;
    e.folder = qFromLittleEndian<quint32>(p) & 0x10;
    e.modified = FromFiletime(qFromLittleEndian<quint64>(p + 20));
    e.size = qint64((uint64_t(qFromLittleEndian<quint32>(p + 28)) << 32) | qFromLittleEndian<quint32>(p + 32));
    if (e.size < 0)
        return std::nullopt;
    int maxName = std::min<int>(kMaxPath, data.size() - kNameOffset);
    QByteArray raw(data.constData() + kNameOffset, maxName);
    int nul = raw.indexOf('\0');
    if (nul < 0)
        return std::nullopt;            // the name was cut off
    e.name = FromWire(raw.left(nul));
    if (e.name.isEmpty())
        return std::nullopt;
    return e;
}

// The same time is written at offsets 4, 12 and 20, and an invalid time writes 0. The name is cut
// to kMaxPath - 1 bytes, one less than the span ParseEntry scans for its terminating NUL.
QByteArray BuildEntry(const Entry& e)
{
    QByteArray b(kEntryLayout, '\0');
    uchar* p = reinterpret_cast<uchar*>(b.data());
    qToLittleEndian<quint32>(e.folder ? 0x10 : 0x20, p);
    uint64_t ft = e.modified.isValid() ? uint64_t(e.modified.toMSecsSinceEpoch()) * 10000 + kFiletimeEpoch : 0;
    for (int off : {4, 12, 20})
        qToLittleEndian<quint64>(ft, p + off);
    qToLittleEndian<quint32>(quint32(uint64_t(e.size) >> 32), p + 28);
    qToLittleEndian<quint32>(quint32(e.size), p + 32);
    QByteArray name = Wire(e.name).left(kMaxPath - 1);
    memcpy(p + kNameOffset, name.constData(), name.size());
    return b;
}

// Each 4-byte record is a letter, a ':' and a type code, and the fourth byte is not read. Records
// that fail the check are skipped, so "c:l" plus one byte gives "C:" with "Local Disk".
QList<Entry> ParseDriveList(const QByteArray& data)
{
    QList<Entry> out;
    for (int i = 0; i + 4 <= data.size(); i += 4) {
        char letter = data[i];
        if (!QChar::isLetter(uchar(letter)) || data[i + 1] != ':')
            continue;
        Entry e;
        e.name = QString(QChar(letter).toUpper()) + QLatin1Char(':');
        e.folder = true;
        e.typeText = DriveTypeText(data[i + 2]);
        out.push_back(e);
    }
    return out;
}

// Without a backslash the whole string is returned; with a trailing one the result is empty.
QString RemoteLeaf(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('\\')) + 1); }

// "C:\Users\Docs\" gives "C:\Users\". "C:\" loses its backslash, leaving "C:", which has no
// separator, so the result is empty.
QString RemoteParent(const QString& dir)
{
    QString d = dir;
    if (d.endsWith(QLatin1Char('\\')))
        d.chop(1);
    int cut = d.lastIndexOf(QLatin1Char('\\'));
    return cut < 0 ? QString() : d.left(cut + 1);
}

// Rejects anything that could leave the folder or break a path: separators of either kind, control
// characters, ".", "..", and names over 255 characters.
bool SafeLocalName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.size() > 255)
        return false;
    for (QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

// Adds a slash only when one is missing, so "/" and "a" give "/a", and "/home" and "a" give
// "/home/a".
std::optional<QString> LocalChild(const QString& dir, const QString& name)
{
    if (!SafeLocalName(name) || dir.isEmpty())
        return std::nullopt;
    QString d = dir;
    if (!d.endsWith(QLatin1Char('/')))
        d += QLatin1Char('/');
    return d + name;
}

QString HistoryLine(const QDateTime& local, const QString& text)
{
    return QStringLiteral(" > ") + local.toString(QStringLiteral("MM/dd/yy hh:mm:ss")) + QStringLiteral(" - ") + text;
}

} // namespace ft
