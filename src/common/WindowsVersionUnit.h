#pragma once
#include "platform/OsVersion.h"

enum TWinVersion { wvUnknown, wvWin95, wvWin98, wvWin98SE, wvWinNT, wvWinME, wvWin2000, wvWinXP, wvWinVista };

// The generation for given version information (the table behind GetWinVersion).
TWinVersion WinVersionFrom(const platform::OsVersionInfo& info);
// The running Windows generation; wvUnknown on other systems.
TWinVersion GetWinVersion();
