#include "CDevLogs.h"

// Placeholder until the log lands: lines are dropped.
CDevLogs& CDevLogs::Instance()
{
    static CDevLogs logs;
    return logs;
}
CDevLogs::CDevLogs() = default;
CDevLogs::~CDevLogs() = default;
void CDevLogs::WriteLog(const char*, ...) {}
std::string CDevLogs::CurrentTimeString() { return {}; }
