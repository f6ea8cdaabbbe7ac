#pragma once
// Failures of a connection. Quiet ones end it silently; warnings and errors
// are shown to the user in the information dialog.

#include <string>

class Exception {
public:
    explicit Exception(const char* info = nullptr, int error_code = -1);
    explicit Exception(const std::string& info, int error_code = -1) : Exception(info.c_str(), error_code) {}
    virtual ~Exception() = default;
    virtual void Report() const;
    const char* what() const { return m_info.c_str(); }

    std::string m_info;
    int m_error_code;
};

class QuietException : public Exception {
public:
    using Exception::Exception;
    void Report() const override;
};

class WarningException : public Exception {
public:
    using Exception::Exception;
    void Report() const override;
};

class ErrorException : public Exception {
public:
    using Exception::Exception;
    void Report() const override;
};

// A server that broke the protocol (or asked for something refused, such as
// an absurd framebuffer): the session ends and the program exits with a
// failure status. Reported like an error when the handshake fails; during a
// session only logged.
class ProtocolException : public ErrorException {
public:
    using ErrorException::ErrorException;
};

// The information dialog ("同步桌面信息"); safe to call from any thread.
void ShowInfoDialog(const std::string& text);
// How many information dialogs are up now: the program does not end under
// a message the user has not read.
int InfoDialogsShowing();
