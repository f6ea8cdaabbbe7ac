#pragma once
// Windows INI files: [sections], key=value lines, "1"/"0" booleans.
// Section and key names compare without letter case. Every write is saved
// at once through a temporary file and a rename, so an interrupted write never
// leaves half a file; lines the program does not know are kept as they were.

#include <QString>
#include <QStringConverter>
#include <QStringList>

namespace platform {

class IniFile {
public:
    // Reads the file when it exists; a missing file is an empty one.
    explicit IniFile(const QString& path);

    const QString& fileName() const { return path_; }

    QString readString(const QString& section, const QString& key, const QString& def = {}) const;
    int readInteger(const QString& section, const QString& key, int def = 0) const;
    bool readBool(const QString& section, const QString& key, bool def = false) const;
    bool valueExists(const QString& section, const QString& key) const;
    QStringList sectionKeys(const QString& section) const;

    // Each write saves the file; false when it could not be written.
    bool writeString(const QString& section, const QString& key, const QString& value);
    bool writeInteger(const QString& section, const QString& key, int value);
    bool writeBool(const QString& section, const QString& key, bool value);
    bool deleteKey(const QString& section, const QString& key);

    // Re-reads the file from disk.
    void reload();
    // Saves the current contents; false on failure (reported on stderr).
    bool updateFile();

private:
    int findSection(const QString& section) const;     // line index of "[section]" or -1
    int findKey(const QString& section, const QString& key) const;
    int sectionEnd(int sectionLine) const;

    QString path_;
    QStringList lines_;
    QStringConverter::Encoding encoding_ = QStringConverter::Utf8;
    bool bom_ = false;
};

} // namespace platform
