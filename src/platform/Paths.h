#pragma once
// Places on disk and program file names.

#include <QString>

namespace platform {

// The per-user local application-data folder (XDG data folder on Linux,
// honouring XDG_DATA_HOME), without a trailing separator.
QString localAppDataPath();

// A private per-user temporary folder, created with mode 0700 on first use
// inside the system's temporary folder (TMPDIR on Linux), with a trailing
// separator. Never the shared temporary folder itself.
QString tempDir();

// The folder of the running program, without a trailing separator.
QString programDir();
// Tests point programDir somewhere else; empty goes back to the real one.
void setProgramDir(const QString& dir);

// Maps a Windows program file name ("syncview.exe") to this platform's name
// for the same program ("syncview" on Linux, unchanged on Windows).
QString programFileName(const QString& windowsName);
// programDir() + "/" + programFileName(windowsName).
QString siblingProgram(const QString& windowsName);

} // namespace platform
