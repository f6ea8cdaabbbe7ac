/*
 * Maps operating-system version information onto the TWinVersion generations, either for the
 * running system or for given values.
 */
#include "WindowsVersionUnit.h"

TWinVersion WinVersionFrom(const platform::OsVersionInfo& info)
{
    if (!info.ok)
        return wvUnknown;
    switch (info.family) {
    case platform::OsFamily::Win9x:
        if (info.major == 4 && info.minor == 0)
            return wvWin95;
        // Windows 98 SE is told apart by an 'A' as the second character of the service-pack text:
        // " A" gives wvWin98SE, while an empty text gives wvWin98.
        if (info.major == 4 && info.minor == 10)
            return info.servicePack.size() >= 2 && info.servicePack[1] == QLatin1Char('A') ? wvWin98SE : wvWin98;
        if (info.major == 4 && info.minor == 90)
            return wvWinME;
        return wvUnknown;
    case platform::OsFamily::WinNT:
        // Any major version of 4 or below counts as NT.
        if (info.major <= 4)
            return wvWinNT;
        if (info.major == 5 && info.minor == 0)
            return wvWin2000;
        if (info.major == 5 && info.minor == 1)
            return wvWinXP;
        // Every major version from 6 upward reports wvWinVista, so 10.0 does too; 5.2 falls
        // through to wvUnknown.
        if (info.major >= 6)
            return wvWinVista;
        return wvUnknown;
    case platform::OsFamily::Other:
        break;
    }
    return wvUnknown;
}

TWinVersion GetWinVersion()
{
    return WinVersionFrom(platform::osVersion());
}
