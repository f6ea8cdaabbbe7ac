#pragma once
// The viewer's process-wide log: messages at or below the configured level go
// to a file, a console (standard output) and/or standard error.

#include <cstdio>
#include <mutex>
#include <string>

class VNCLog {
public:
    enum Mode { ToFile = 1, ToConsole = 2, ToStderr = 4 };
    static constexpr int kMaxMessage = 1023;

    VNCLog() = default;
    ~VNCLog();

    void SetMode(int mode);
    int GetMode() const { return mode; }
    void SetLevel(int level) { this->level = level; }
    int GetLevel() const { return level; }
    // Appends to the file; false when it cannot be opened.
    bool SetFile(const std::string& path, bool append = true);

    void Print(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The last message formatted (for tests and the status window).
    std::string LastMessage();

private:
    std::mutex lock;
    int mode = ToStderr;
    int level = 0;
    FILE* file = nullptr;
    std::string last;
};

extern VNCLog vnclog;

// Levels used across the viewer.
enum { LL_ALL = 0, LL_STATE = 0, LL_CLIENTS = 1, LL_CONNERR = 0, LL_SOCKERR = 4, LL_INTERR = 0,
       LL_INTWARN = 8, LL_INTINFO = 9, LL_ERROR = 0 };
