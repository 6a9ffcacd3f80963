#pragma once
#include <ctime>
#include <string>

// The mount service's log: one line per event appended to "/tmp/mounter-log.log".
// The file lives in a world-writable directory, so it is used only when it is a regular,
// root-owned file with a single link; otherwise every line is dropped.
class CDevLogs {
public:
    static CDevLogs& Instance();
    void WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    static std::string CurrentTimeString();

    static constexpr const char* kLogPath = "/tmp/mounter-log.log";

    // Opens `path` for appending under the rules above; -1 when it must not be used.
    static int OpenLogFile(const char* path);
    // "[fuse]" + time + four spaces + message + newline; a message's own trailing line breaks
    // are dropped and other control characters become '?', so it never forges a line.
    static std::string FormatLine(const struct tm& when, const char* message);
    static std::string FormatTime(const struct tm& when);

private:
    CDevLogs();
    ~CDevLogs();
    CDevLogs(const CDevLogs&) = delete;
    CDevLogs& operator=(const CDevLogs&) = delete;
    int m_fd = -1;
};
