#pragma once
#include <QString>

namespace platform {

// Ends (with exit code 0 where the platform allows it, SIGTERM on Linux) every
// process of the current user whose executable file name equals name, without
// letter case. name is this platform's file name (see programFileName). The
// calling process is never ended. Returns how many processes were signalled.
int killProcessesByName(const QString& name);

} // namespace platform
