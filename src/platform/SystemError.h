#pragma once
// The system's error texts in the programs' language (Chinese), for the
// error numbers that sockets and program starts give; other numbers get the
// system's own text after the number.

#include <QString>

namespace platform {

// errno on POSIX, WSAGetLastError()/GetLastError() on Windows.
QString systemErrorText(int code);

} // namespace platform
