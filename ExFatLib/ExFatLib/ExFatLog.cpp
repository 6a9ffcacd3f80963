// Engine diagnostics go to the service log; nothing is printed.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "CDevLogs.h"
#include "ExFatEngine.h"

namespace {
// Shared by the error, warning and bug reporters. The text is formatted into 512 bytes first, so a
// longer message is cut to 511 characters and stays terminated.
void log_line(const char* prefix, const char* format, va_list ap)
{
    char text[512];
    vsnprintf(text, sizeof(text), format, ap);
    CDevLogs::Instance().WriteLog("exfat %s: %s", prefix, text);
}
}  // namespace

void exfat_error(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_line("error", format, ap);
    va_end(ap);
}

void exfat_warn(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_line("warning", format, ap);
    va_end(ap);
}

void exfat_debug(const char*, ...) {}

void exfat_bug(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_line("bug", format, ap);
    va_end(ap);
    // The message is logged before the process aborts, so a call to exfat_bug does not return.
    abort();
}
