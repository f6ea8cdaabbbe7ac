#pragma once
#include <QString>

namespace platform {

enum class OsFamily { Other, Win9x, WinNT };

struct OsVersionInfo {
    OsFamily family = OsFamily::Other;
    int major = 0;
    int minor = 0;
    QString servicePack;
    bool ok = false;   // false when the query failed
};

// The running Windows version; family Other everywhere else.
OsVersionInfo osVersion();

} // namespace platform
