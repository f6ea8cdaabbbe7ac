/*
 * Returns the build-time version macros as four numbers and as a dotted string.
 */
#include "platform/Version.h"

namespace platform {

VersionNumbers appVersion()
{
    return {ZANTRO_VERSION_MAJOR, ZANTRO_VERSION_MINOR, ZANTRO_VERSION_PATCH, ZANTRO_VERSION_TWEAK};
}

QString appVersionString()
{
    VersionNumbers v = appVersion();
    return QString::asprintf("%d.%d.%d.%d", v.major, v.minor, v.release, v.build);
}

} // namespace platform
