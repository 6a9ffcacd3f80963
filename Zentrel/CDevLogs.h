#pragma once
#include <string>

// The mount service's log: one flushed line per event in "/tmp/mounter-log.log".
class CDevLogs {
public:
    static CDevLogs& Instance();
    void WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    static std::string CurrentTimeString();

private:
    CDevLogs();
    ~CDevLogs();
    CDevLogs(const CDevLogs&) = delete;
    CDevLogs& operator=(const CDevLogs&) = delete;
    int m_fd = -1;
};
