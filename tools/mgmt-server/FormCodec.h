#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <optional>
#include <string_view>

namespace mgmt {

// One decoded name=value pair of a form body or query string, kept in the
// order in which it arrived.
using Field = QPair<QString, QString>;
using Fields = QList<Field>;

// Decodes "%XX" escapes and "+" (a blank in form encoding). A "%" that is not
// followed by two hex digits makes the whole text malformed.
std::optional<QString> percentDecode(std::string_view text);

// Splits an application/x-www-form-urlencoded text at "&" and "=". Empty
// segments are skipped; a segment without "=" is a name with an empty value.
std::optional<Fields> decodeForm(std::string_view body);

// The value of the first field with this name, or nothing.
std::optional<QString> fieldValue(const Fields& fields, const QString& name);

// The fields as a log may show them: the values of password fields ("p",
// "pass", "pwd", "passwd", "password", any letter case) become "***".
Fields maskSecrets(const Fields& fields);

QByteArray percentEncode(const QString& text);
QByteArray encodeForm(const Fields& fields);

}  // namespace mgmt
