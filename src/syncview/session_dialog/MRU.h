#pragma once
// Recently used targets, most recent first, kept in the options file
// (section "connection"): "index" holds one key letter per entry, each
// letter key ("A".."Z") the target text as typed.

#include <QString>
#include <QStringList>

class MRU {
public:
    static constexpr int kMax = 26;

    // Reads the index from the file at path (the options file by default).
    explicit MRU(const QString& path = QString());
    virtual ~MRU() = default;

    void ReadIndex();
    void WriteIndex();
    int NumItems() const { return int(m_index.size()); }
    // Empty when i is out of range.
    QString GetItem(int i) const;
    QStringList Items() const;
    // Moves an existing equal text to the front; otherwise stores the text
    // under the lowest free letter. A full list drops its oldest entry.
    void AddItem(const QString& text);
    void RemoveItem(int i);
    const QString& Index() const { return m_index; }

private:
    QString m_path;
    QString m_index;
};
