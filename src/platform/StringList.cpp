/*
 * Reads and updates "name=value" lines split at the first "=". Lookups compare names without
 * letter case and take the first match; lines with no "=" never match.
 */
#include "platform/StringList.h"

namespace platform {

QString nameOf(const QString& line)
{
    int eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : line.left(eq);
}

QString valueOf(const QString& line)
{
    int eq = line.indexOf(QLatin1Char('='));
    // For "a=b=c" the value is "b=c"; for "a" it is empty.
    return eq < 0 ? QString() : line.mid(eq + 1);
}

int indexOfName(const QStringList& list, const QString& name)
{
    for (int i = 0; i < list.size(); ++i) {
        int eq = list[i].indexOf(QLatin1Char('='));
        if (eq >= 0 && QStringView(list[i]).left(eq).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QString value(const QStringList& list, const QString& name)
{
    int i = indexOfName(list, name);
    return i < 0 ? QString() : valueOf(list[i]);
}

void setValue(QStringList& list, const QString& name, const QString& value)
{
    int i = indexOfName(list, name);
    // The caller's spelling replaces the old one: setValue(list, "Host", "x") over "host=1" gives
    // "Host=x".
    QString line = name + QLatin1Char('=') + value;
    if (i < 0)
        list << line;
    else
        list[i] = line;
}

} // namespace platform
