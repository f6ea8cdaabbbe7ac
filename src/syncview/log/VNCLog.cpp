/*
 * Implements the process-wide logger: Print filters by level, formats into a fixed buffer and
 * then, under one mutex, stores the text as the last message and writes it to each sink set in the
 * mode bits.
 */
#include "syncview/log/VNCLog.h"

#include <cstdarg>

VNCLog vnclog;

VNCLog::~VNCLog()
{
    if (file)
        fclose(file);
}

void VNCLog::SetMode(int m)
{
    std::lock_guard<std::mutex> g(lock);
    mode = m;
}

bool VNCLog::SetFile(const std::string& path, bool append)
{
    std::lock_guard<std::mutex> g(lock);
    if (file)
        fclose(file);
    file = fopen(path.c_str(), append ? "a" : "w");
    if (!file)
        return false;
    mode |= ToFile;
    return true;
}

void VNCLog::Print(int lvl, const char* format, ...)
{
    // Smaller numbers pass more easily: at level 0 only level-0 messages are printed.
    if (lvl > level)
        return;
    char buf[kMaxMessage + 1];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 1023 characters.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);

    std::lock_guard<std::mutex> g(lock);
    last = buf;
    if ((mode & ToFile) && file) {
        fputs(buf, file);
        fflush(file);
    }
    if (mode & ToConsole) {
        fputs(buf, stdout);
        fflush(stdout);
    }
    if (mode & ToStderr)
        fputs(buf, stderr);
}

std::string VNCLog::LastMessage()
{
    std::lock_guard<std::mutex> g(lock);
    return last;
}
