/*
 * Builds a Machine by looking up each typed field by its key in a row's property lines, and keeps
 * those lines too; the TComputerProperties overload forwards its lines.
 */
#include "cumulodesk/Machine.h"

#include "cumulodesk/ComputerList.h"
#include "platform/StringList.h"

QString Machine::property(const QString& key) const
{
    return platform::value(properties, key);
}

Machine Machine::fromProperties(const QStringList& lines)
{
    Machine m;
    // Stored first, because property() reads from this list.
    m.properties = lines;
    m.id = m.property(QStringLiteral("id"));
    m.name = m.property(QStringLiteral("name"));
    m.vmsip = m.property(QStringLiteral("vmsip"));
    m.status = m.property(QStringLiteral("status"));
    m.cpu = m.property(QStringLiteral("cpu"));
    m.mem = m.property(QStringLiteral("mem"));
    m.os = m.property(QStringLiteral("os"));
    m.backupInfo = m.property(BARKUP_INFO_PARAMNAME);
    return m;
}

Machine Machine::fromProperties(const TComputerProperties& p)
{
    return fromProperties(p.lines);
}
