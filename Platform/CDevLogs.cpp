/*
 * Appends timestamped lines to one log file through a process-wide object that opens it on first
 * use and keeps the descriptor until exit. If the file is refused or cannot be opened, the
 * descriptor stays -1 and logging silently does nothing. Each message is formatted, cleaned of
 * control characters and written as a single line, with the caller's errno preserved.
 */
#include "CDevLogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

CDevLogs& CDevLogs::Instance()
{
    // A function-local static is built once, even when several threads arrive together.
    static CDevLogs logs;
    return logs;
}

CDevLogs::CDevLogs() : m_fd(OpenLogFile(kLogPath)) {}

CDevLogs::~CDevLogs()
{
    if (m_fd >= 0)
        close(m_fd);
}

int CDevLogs::OpenLogFile(const char* path)
{
    if (!path)
        return -1;
    // O_NONBLOCK keeps a planted FIFO from blocking the open; it is cleared once the
    // descriptor is known to be a regular file.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    // Only a regular file owned by root with a single name is accepted. O_NOFOLLOW already refuses
    // a symbolic link, and the link count refuses a second hard link to some other file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string CDevLogs::FormatTime(const struct tm& when)
{
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", when.tm_year + 1900, when.tm_mon + 1,
             when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    return text;
}

std::string CDevLogs::CurrentTimeString()
{
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return FormatTime(local);
}

std::string CDevLogs::FormatLine(const struct tm& when, const char* message)
{
    std::string line = "[fuse]" + FormatTime(when) + "    ";
    size_t length = message ? strlen(message) : 0;
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r'))
        --length;  // the line break is the log's own
    for (const char* p = message; p && p < message + length; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A line break inside the message becomes '?', so one message cannot pass for two entries.
        // Bytes from 0x80 up are kept, which leaves UTF-8 text intact.
        line += (c < 0x20 && c != '\t') || c == 0x7f ? '?' : static_cast<char>(c);
    }
    line += '\n';
    return line;
}

void CDevLogs::WriteLog(const char* format, ...)
{
    if (!format || m_fd < 0)
        return;
    int saved = errno;  // callers log after a failure and still look at errno
    char small[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        errno = saved;
        return;
    }
    std::vector<char> large;
    const char* message = small;
    // vsnprintf returns the full length without the terminator, so 1024 characters already
    // overflow the small buffer and need 1025 bytes. The arguments were consumed by the first pass
    // and must be started again.
    if (static_cast<size_t>(n) >= sizeof small) {
        large.resize(static_cast<size_t>(n) + 1);
        va_start(args, format);
        vsnprintf(large.data(), large.size(), format, args);
        va_end(args);
        message = large.data();
    }
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    std::string line = FormatLine(local, message);
    // One write per line: with O_APPEND, lines of several processes never mix.
    size_t done = 0;
    while (done < line.size()) {
        ssize_t w = write(m_fd, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        // On failure the rest of the line is dropped, as there is nowhere to report it.
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    errno = saved;
}
