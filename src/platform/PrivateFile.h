#pragma once
#include <QString>

namespace platform {

// Makes path readable and writable by its owner only, creating it empty when
// missing, so that what is written there next is never readable by others
// (an atomic rewrite keeps the permissions of the file it replaces).
bool restrictToOwner(const QString& path);

} // namespace platform
