#pragma once
// File-transfer wire constants, list rows, texts, and the mapping between
// the remote side's Windows paths and local names. No Qt Widgets here.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QTimeZone>
#include <QString>

#include <cstdint>
#include <optional>

namespace ft {

enum ContentType : uint8_t {
    DirRequest = 1, DirPacket = 2, DownloadRequest = 3, FileHeader = 4, FilePacket = 5, EndOfFile = 6,
    Abort = 7, UploadOffer = 8, UploadAnswer = 9, Command = 10, CommandAnswer = 11, Checksums = 12,
    AccessAnswer = 14, WindowOpened = 15, WindowClosed = 16, ProtocolVersion = 17,
};
enum CommandParam : uint8_t { CmdCreate = 1, CmdDelete = 4, CmdRename = 5 };
enum AnswerParam : uint8_t { AnsCreated = 4, AnsDeleted = 7, AnsRenamed = 8 };

inline constexpr int kHeaderSize = 12;
inline constexpr int kBlockSize = 8192;
inline constexpr int kBlockSizeV1 = 4096;
inline constexpr int kMaxEntry = 324;
inline constexpr int kEntryLayout = 320;
inline constexpr int kMaxDriveList = 256;
inline constexpr int kMaxPath = 260;
inline constexpr const char* kPartPrefix = "!LMVWPFT-";
inline constexpr const char* kDirPrefix = "!LMVWDIR-";

// One row of a list: folders, drives and special folders in the bracket form.
struct Entry {
    QString name;          // plain name ("C:" for a drive)
    bool folder = false;
    qint64 size = 0;
    QDateTime modified;    // UTC; invalid when unknown
    QString typeText;      // drives: their type text
    QString RowText() const;
};

QString Bracket(const QString& name);
// The name inside "[ name ]", or nothing when text is not in that form.
std::optional<QString> Unbracket(const QString& text);
// "%u bytes", "%u.%2.2lu Kb", ...
QString SizeText(uint64_t size);
// "MM/DD/YYYY hh:mm" of a UTC time, and back (nothing when malformed).
QString DateText(const QDateTime& utc);
std::optional<QDateTime> ParseDateText(const QString& text);
QString DriveTypeText(char type);

// One directory entry in the fixed little-endian layout; nothing when the
// data is too short to hold the fields and a name.
std::optional<Entry> ParseEntry(const QByteArray& data);
QByteArray BuildEntry(const Entry& e);        // the same layout (test peers)
QList<Entry> ParseDriveList(const QByteArray& data);

// Remote (Windows) paths: folders end in "\".
QString RemoteLeaf(const QString& path);      // after the last "\"
QString RemoteParent(const QString& dir);     // "C:\a\b\" -> "C:\a\"
// A name received from the server may become one local file name: not
// empty, no separator, no "." or "..", no control characters.
bool SafeLocalName(const QString& name);
// Local folder + name, or nothing when the name is not a safe local name.
std::optional<QString> LocalChild(const QString& dir, const QString& name);

// A history line as the drop-down shows it: " > MM/DD/YY hh:mm:ss - text".
QString HistoryLine(const QDateTime& local, const QString& text);

// Both ends of the wire carry texts as UTF-8.
inline QByteArray Wire(const QString& s) { return s.toUtf8(); }
inline QString FromWire(const QByteArray& b) { return QString::fromUtf8(b); }

} // namespace ft

Q_DECLARE_METATYPE(ft::Entry)
