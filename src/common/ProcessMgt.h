#pragma once
#include <QString>

// Ends every process of the current user whose executable is exeName (a
// Windows file name such as "ductlink.exe"), ignoring letter case.
void KillProcess(const QString& exeName);
