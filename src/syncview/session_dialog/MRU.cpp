/*
 * Keeps a most-recent-first list of targets in an INI-style file. The section's "index" value
 * holds one letter per entry, and each letter is a key holding that entry's text. m_index mirrors
 * the index, and each method that touches entries opens the file anew. ReadIndex only filters what
 * it reads; AddItem and RemoveItem change letter keys and write the index back at once.
 */
#include "syncview/session_dialog/MRU.h"
#include "syncview/log/VNCLog.h"
#include "syncview/options/VNCOptions.h"

#include "platform/IniFile.h"

namespace {
const QString kSection = QStringLiteral("connection");
const QString kIndexKey = QStringLiteral("index");
// The key for an entry is its letter alone, so entry 'C' is stored under key "C".
QString Key(QChar letter) { return QString(letter); }
}

// An empty path falls back to the options file, and the index is read here, so NumItems and Index
// are valid as soon as the object exists.
MRU::MRU(const QString& path) : m_path(path.isEmpty() ? VNCOptions::OptionsFilePath() : path)
{
    ReadIndex();
}

void MRU::ReadIndex()
{
    platform::IniFile ini(m_path);
    // Reading never writes: a damaged or foreign options file stays as it is
    // until a target is added.
    if (!ini.valueExists(kSection, kIndexKey)) {
        m_index.clear();
        return;
    }
    // A damaged index (foreign characters, repeats, letters without an
    // entry, too long) keeps only what is usable; the next write repairs it.
    const QString raw = ini.readString(kSection, kIndexKey).left(kMax + 1);
    m_index.clear();
    for (QChar c : raw) {
        // A lower-case letter is kept in its upper-case form, which also counts as a difference
        // from raw below.
        c = c.toUpper();
        if (c < u'A' || c > u'Z' || m_index.contains(c) || m_index.size() >= kMax)
            continue;
        if (!ini.valueExists(kSection, Key(c)))
            continue;
        m_index.append(c);
    }
    if (m_index != raw)
        vnclog.Print(1, "Recent targets list repaired\n");
}

void MRU::WriteIndex()
{
    platform::IniFile ini(m_path);
    ini.writeString(kSection, kIndexKey, m_index);
}

QString MRU::GetItem(int i) const
{
    if (i < 0 || i >= m_index.size())
        return QString();
    platform::IniFile ini(m_path);
    return ini.readString(kSection, Key(m_index.at(i)));
}

QStringList MRU::Items() const
{
    platform::IniFile ini(m_path);
    QStringList out;
    for (QChar c : m_index)
        out << ini.readString(kSection, Key(c));
    return out;
}

void MRU::AddItem(const QString& text)
{
    if (text.isEmpty())
        return;
    platform::IniFile ini(m_path);
    // The match is exact and case-sensitive, and it only moves the letter to the front; no entry
    // text is rewritten.
    for (int i = 0; i < m_index.size(); ++i) {
        const QChar c = m_index.at(i);
        if (ini.readString(kSection, Key(c)) == text) {
            m_index.remove(i, 1);
            m_index.prepend(c);
            ini.writeString(kSection, kIndexKey, m_index);
            return;
        }
    }
    if (m_index.size() >= kMax) {
        // Full: the least recently used entry gives up its letter.
        const QChar oldest = m_index.back();
        m_index.chop(1);
        ini.deleteKey(kSection, Key(oldest));
    }
    // Takes the lowest free letter: with index "CAB", D is used and the index becomes "DCAB".
    // After the drop above at most 25 letters are in use, so the search stays within A to Z.
    QChar letter = u'A';
    while (m_index.contains(letter))
        letter = QChar(letter.unicode() + 1);
    ini.writeString(kSection, Key(letter), text);
    m_index.prepend(letter);
    ini.writeString(kSection, kIndexKey, m_index);
}

void MRU::RemoveItem(int i)
{
    if (i < 0 || i >= m_index.size())
        return;
    platform::IniFile ini(m_path);
    // The other entries keep their letters, so the items after position i each move down one
    // place.
    ini.deleteKey(kSection, Key(m_index.at(i)));
    m_index.remove(i, 1);
    ini.writeString(kSection, kIndexKey, m_index);
}
