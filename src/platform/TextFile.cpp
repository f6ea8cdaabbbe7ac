/*
 * Reads and writes line-based text while keeping its encoding. decodeText strips a UTF-8 or UTF-16
 * byte-order mark and reports it. readLines turns CR LF and lone CR into LF before splitting.
 * writeLines ends every line with CR LF and passes the text to writeText. writeText writes through
 * QSaveFile, so the target is replaced only on a successful commit.
 */
#include "platform/TextFile.h"
#include "platform/PrivateFile.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <cstdio>

namespace platform {

QString decodeText(const QByteArray& data, TextEncoding* detected)
{
    TextEncoding enc;
    QByteArray body = data;
    if (data.startsWith("\xEF\xBB\xBF")) {
        enc = {QStringConverter::Utf8, true};
        body = data.mid(3);
    } else if (data.startsWith("\xFF\xFE")) {
        enc = {QStringConverter::Utf16LE, true};
        body = data.mid(2);
    } else if (data.startsWith("\xFE\xFF")) {
        enc = {QStringConverter::Utf16BE, true};
        body = data.mid(2);
    }
    if (detected)
        *detected = enc;
    // With no mark, enc keeps its defaults (system encoding, no BOM), so the file is written back
    // the same way.
    QStringDecoder dec(enc.encoding);
    return dec.decode(body);
}

QByteArray encodeText(const QString& text, const TextEncoding& enc)
{
    QStringEncoder encoder(enc.encoding, enc.bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
    return encoder.encode(text);
}

QStringList readLines(const QString& path, TextEncoding* detected)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        // An unreadable file reports the same default encoding as a file without a mark.
        if (detected)
            *detected = {};
        return {};
    }
    QString text = decodeText(f.readAll(), detected);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (text.isEmpty())
        return {};
    // Only one trailing newline is dropped: "a\nb\n" gives [a, b], while "a\n\n" gives [a, ""].
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

bool writeText(const QString& path, const QString& text, const TextEncoding& enc)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(f.errorString()));
        return false;
    }
    QByteArray bytes = encodeText(text, enc);
    // The flush is checked on its own: a commit after a failed flush would
    // replace the file with the part that was written.
    if (f.write(bytes) != bytes.size() || !f.flush() || !f.commit()) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(f.errorString()));
        return false;
    }
    return true;
}

bool writeLines(const QString& path, const QStringList& lines, const TextEncoding& enc)
{
    QString text;
    for (const QString& l : lines) {
        text += l;
        text += QLatin1String("\r\n");
    }
    return writeText(path, text, enc);
}

bool restrictToOwner(const QString& path)
{
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QFile f(path);
    // A missing file is first created empty with owner-only permissions, so setPermissions has a
    // file to act on.
    if (!f.exists()) {
        if (!f.open(QIODevice::WriteOnly, owner))
            return false;
        f.close();
    }
    return f.setPermissions(owner);
}

} // namespace platform
