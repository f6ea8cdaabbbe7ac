#pragma once
// Helpers for lists of "name=value" lines, read the way the original string
// lists read them: the name is everything before the first "=", compared
// without letter case.

#include <QString>
#include <QStringList>

namespace platform {

QString nameOf(const QString& line);
QString valueOf(const QString& line);                 // text after the first "=" (empty without one)
int indexOfName(const QStringList& list, const QString& name);   // -1 when absent
QString value(const QStringList& list, const QString& name);      // empty when absent
// Replaces the first line with that name or appends "name=value".
void setValue(QStringList& list, const QString& name, const QString& value);

} // namespace platform
