#pragma once
// The exception that shared routines raise where the original routines raised
// one; callers catch it at the event-handler boundary and show its text.

#include <QString>
#include <stdexcept>

namespace platform {

class Error : public std::runtime_error {
public:
    explicit Error(const QString& message)
        : std::runtime_error(message.toStdString()), text(message) {}
    QString text;
};

} // namespace platform
