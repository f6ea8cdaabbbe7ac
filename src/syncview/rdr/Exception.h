#pragma once
// Errors of the stream layer. Each carries one fixed text buffer so that it can
// be thrown and copied without allocating.

namespace rdr {

class Exception {
public:
    explicit Exception(const char* detail = nullptr, const char* type = "rdr::Exception");
    virtual ~Exception() = default;
    virtual const char* str() const { return str_; }

protected:
    void append(const char* s);
    char str_[256];
};

class SystemException : public Exception {
public:
    SystemException(const char* operation, int err);
    int err;
};

class TimedOut : public Exception {
public:
    TimedOut() : Exception(nullptr, "rdr::TimedOut") {}
};

class EndOfStream : public Exception {
public:
    explicit EndOfStream(const char* detail = nullptr) : Exception(detail, "rdr::EndOfStream") {}
};

} // namespace rdr
