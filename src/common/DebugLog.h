#pragma once
#include <QString>

// Debug mode, off until a program switches it on from its settings.
void SetDebugMode(bool on);
bool DebugMode();
// The log file: "zantro-client.log" in the private temporary folder.
QString DebugLogPath();
// In debug mode appends "[yyyy-mm-dd hh:nn:ss] " + text + CR LF, as UTF-16LE
// without a byte-order mark; does nothing otherwise.
void WriteLog(const QString& text);
