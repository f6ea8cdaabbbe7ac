/*
 * Keeps an INI file as a list of its text lines, so comments, blank lines and key order survive
 * each write. Reads scan that list: findSection finds the first matching header, sectionEnd the
 * next header, and findKey the first key=value line between them. Section and key names match
 * case-insensitively. Every write edits the list and then rewrites the whole file in the encoding
 * it was read with.
 */
#include "platform/IniFile.h"
#include "platform/TextFile.h"

namespace platform {

namespace {

// Returns the trimmed name between the brackets, so "[ Main ]" gives "Main"; a line that is not a
// header gives an empty name.
QString sectionName(const QString& line)
{
    QString t = line.trimmed();
    if (t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']')))
        return t.mid(1, t.size() - 2).trimmed();
    return {};
}

bool isSection(const QString& line)
{
    QString t = line.trimmed();
    return t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'));
}

// Blank lines count here too, so key scans skip them along with ';' and '#' lines.
bool isComment(const QString& line)
{
    QString t = line.trimmed();
    return t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#'));
}

} // namespace

IniFile::IniFile(const QString& path) : path_(path)
{
    reload();
}

void IniFile::reload()
{
    TextEncoding enc;
    lines_ = readLines(path_, &enc);
    // New files are UTF-8 without a mark; files read with a mark keep it.
    encoding_ = enc.bom ? enc.encoding : QStringConverter::Utf8;
    bom_ = enc.bom;
}

int IniFile::findSection(const QString& section) const
{
    for (int i = 0; i < lines_.size(); ++i)
        if (isSection(lines_[i]) && sectionName(lines_[i]).compare(section, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// Returns the index of the next header after sectionLine, or lines_.size() when the section runs
// to the end; headers at 0 and 4 give 4 for the section at 0.
int IniFile::sectionEnd(int sectionLine) const
{
    int i = sectionLine + 1;
    while (i < lines_.size() && !isSection(lines_[i]))
        ++i;
    return i;
}

int IniFile::findKey(const QString& section, const QString& key) const
{
    int s = findSection(section);
    if (s < 0)
        return -1;
    int end = sectionEnd(s);
    for (int i = s + 1; i < end; ++i) {
        if (isComment(lines_[i]))
            continue;
        // A line without '=' inside a section is not a key and is passed over; the key is the
        // trimmed text before the first '='.
        int eq = lines_[i].indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        if (lines_[i].left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

bool IniFile::valueExists(const QString& section, const QString& key) const
{
    return findKey(section, key) >= 0;
}

QString IniFile::readString(const QString& section, const QString& key, const QString& def) const
{
    int i = findKey(section, key);
    if (i < 0)
        return def;
    const QString& line = lines_[i];
    // Everything after the first '=' is the value, so a value may itself hold '=': "a = x=y" reads
    // as "x=y".
    return line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
}

int IniFile::readInteger(const QString& section, const QString& key, int def) const
{
    // An empty or missing value gives def, as does unparsable text; a "0x" prefix is read as
    // hexadecimal, so "0x1F" gives 31.
    QString s = readString(section, key);
    if (s.isEmpty())
        return def;
    bool ok = false;
    int v = s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? s.mid(2).toInt(&ok, 16) : s.toInt(&ok);
    return ok ? v : def;
}

bool IniFile::readBool(const QString& section, const QString& key, bool def) const
{
    // A stored integer: zero is false, anything else true.
    return readInteger(section, key, def ? 1 : 0) != 0;
}

QStringList IniFile::sectionKeys(const QString& section) const
{
    QStringList keys;
    int s = findSection(section);
    if (s < 0)
        return keys;
    int end = sectionEnd(s);
    for (int i = s + 1; i < end; ++i) {
        if (isComment(lines_[i]))
            continue;
        int eq = lines_[i].indexOf(QLatin1Char('='));
        if (eq >= 0)
            keys << lines_[i].left(eq).trimmed();
    }
    return keys;
}

bool IniFile::writeString(const QString& section, const QString& key, const QString& value)
{
    // A value cannot span lines in this format.
    QString v = value;
    v.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString line = key + QLatin1Char('=') + v;
    int k = findKey(section, key);
    if (k >= 0) {
        // An existing key keeps its position; its spelling becomes the one passed in.
        lines_[k] = line;
    } else {
        int s = findSection(section);
        if (s < 0) {
            // A new section goes at the end of the file, after one blank line unless the file is
            // empty or already ends in a blank line.
            if (!lines_.isEmpty() && !lines_.last().trimmed().isEmpty())
                lines_ << QString();
            lines_ << QLatin1Char('[') + section + QLatin1Char(']') << line;
        } else {
            // After the section's last key, before trailing blank lines.
            int end = sectionEnd(s);
            int at = end;
            // With the header at 2, a key at 3, a blank at 4 and the next header at 5, end is 5,
            // at steps back to 4, and the new key goes in at index 4.
            while (at > s + 1 && lines_[at - 1].trimmed().isEmpty())
                --at;
            lines_.insert(at, line);
        }
    }
    return updateFile();
}

bool IniFile::writeInteger(const QString& section, const QString& key, int value)
{
    return writeString(section, key, QString::number(value));
}

bool IniFile::writeBool(const QString& section, const QString& key, bool value)
{
    return writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

bool IniFile::deleteKey(const QString& section, const QString& key)
{
    int k = findKey(section, key);
    // An absent key counts as deleted and the file is left untouched.
    if (k < 0)
        return true;
    lines_.removeAt(k);
    return updateFile();
}

bool IniFile::updateFile()
{
    // Rewrites the whole file from lines_ with the encoding and byte-order mark that reload
    // recorded.
    return writeLines(path_, lines_, {encoding_, bom_});
}

} // namespace platform
