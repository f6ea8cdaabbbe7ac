/*
 * Keeps a process-wide debug flag. While it is on, WriteLog appends timestamped UTF-16LE lines to
 * a file in the temporary folder, opening and closing the file on every call.
 */
#include "DebugLog.h"
#include "CommonUnit.h"

#include <QDateTime>
#include <QFile>
#include <QStringEncoder>

namespace {
bool debugMode = false;
}

void SetDebugMode(bool on)
{
    debugMode = on;
}

bool DebugMode()
{
    return debugMode;
}

QString DebugLogPath()
{
    return GetTempDir() + QStringLiteral("zantro-client.log");
}

void WriteLog(const QString& text)
{
    if (!debugMode)
        return;
    QFile f(DebugLogPath());
    // A file that cannot be opened drops the line silently.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QString line = QDateTime::currentDateTime().toString(QStringLiteral("[yyyy-MM-dd hh:mm:ss] "))
                         + text + QStringLiteral("\r\n");
    QStringEncoder enc(QStringConverter::Utf16LE);
    f.write(enc.encode(line));
}
