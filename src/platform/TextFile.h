#pragma once
// Line-oriented text files (host lists and the like): read with or without a
// byte-order mark, written back in the encoding they were read in, lines ended
// by CR LF, replaced atomically through a temporary file and a rename.

#include <QString>
#include <QStringConverter>
#include <QStringList>

namespace platform {

struct TextEncoding {
    QStringConverter::Encoding encoding = QStringConverter::System;
    bool bom = false;
};

// Lines of the file; an empty list when it does not exist or cannot be read.
// A final line ending does not make an extra empty line (as a string list reads it).
QStringList readLines(const QString& path, TextEncoding* detected = nullptr);
// Decodes bytes the same way readLines does.
QString decodeText(const QByteArray& data, TextEncoding* detected = nullptr);
QByteArray encodeText(const QString& text, const TextEncoding& enc);

// Writes every line followed by CR LF. False on failure (reported on stderr).
bool writeLines(const QString& path, const QStringList& lines, const TextEncoding& enc = {});
// Writes text as it is, atomically.
bool writeText(const QString& path, const QString& text, const TextEncoding& enc = {});

} // namespace platform
