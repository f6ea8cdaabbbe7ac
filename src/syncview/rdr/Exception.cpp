/*
 * Builds exception text in the fixed buffer as the type name, then ": " and the detail when one is
 * given. A system exception appends the operation, the error text for its number and the number
 * itself in brackets.
 */
#include "syncview/rdr/Exception.h"

#include <cstdio>
#include <cstring>

namespace rdr {

Exception::Exception(const char* detail, const char* type)
{
    str_[0] = 0;
    append(type);
    if (detail && *detail) {
        append(": ");
        append(detail);
    }
}

void Exception::append(const char* s)
{
    size_t have = strlen(str_);
    // Text beyond the buffer is cut off, always keeping one byte for the terminator.
    size_t room = sizeof(str_) - 1 - have;
    size_t n = strlen(s);
    if (n > room)
        n = room;
    memcpy(str_ + have, s, n);
    str_[have + n] = 0;
}

SystemException::SystemException(const char* operation, int err_)
    : Exception(nullptr, "rdr::SystemException"), err(err_)
{
    append(": ");
    append(operation);
    append(": ");
    append(strerror(err_));
    char num[24];
    snprintf(num, sizeof num, " (%d)", err_);
    append(num);
}

} // namespace rdr
