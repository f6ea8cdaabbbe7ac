#include "platform/OsVersion.h"

#include <QOperatingSystemVersion>

namespace platform {

OsVersionInfo osVersion()
{
    OsVersionInfo info;
#ifdef Q_OS_WIN
    QOperatingSystemVersion v = QOperatingSystemVersion::current();
    info.family = OsFamily::WinNT;   // Qt 6 runs on the NT family only
    info.major = v.majorVersion();
    info.minor = v.minorVersion();
    info.ok = true;
#endif
    return info;
}

} // namespace platform
