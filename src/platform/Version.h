#pragma once
#include <QString>

namespace platform {

struct VersionNumbers {
    int major, minor, release, build;
};

// The version the programs were built with.
VersionNumbers appVersion();
// "%d.%d.%d.%d" of appVersion().
QString appVersionString();

} // namespace platform
