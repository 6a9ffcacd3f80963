/*
 * Provides string helpers for zero-terminated 8-bit and 16-bit text, and conversions between file
 * times, calendar fields and the C library's time functions. Case folding covers only a to z and
 * goes through one template, so comparison and upcasing agree. The calendar functions share FromTm
 * and work in local time in both directions.
 */
#include "Common/Environment.h"

#include <ctime>

namespace {
// Counts units before the terminator, so a UTF-16 surrogate pair counts as two; a null pointer has
// length 0.
template <typename T>
int Length(const T* s)
{
    if (!s)
        return 0;
    int n = 0;
    while (s[n])
        ++n;
    return n;
}

// Letters outside a to z, such as accented ones, come back unchanged.
template <typename T>
T FoldAZ(T c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<T>(c - 'a' + 'A') : c;
}
} // namespace

int lstrlenW(const unsigned short* s) { return Length(s); }
int lstrlen(const char* s) { return Length(s); }

unsigned short* lstrcpyW(unsigned short* d, const unsigned short* s)
{
    int i = 0;
    // Testing after the copy makes the terminator part of it, so d needs room for the length plus
    // one unit.
    do {
        d[i] = s[i];
    } while (s[i++]);
    return d;
}

unsigned short* lstrcatW(unsigned short* d, const unsigned short* s)
{
    lstrcpyW(d + lstrlenW(d), s);
    return d;
}

// The result is the difference of the first folded units that differ: "abC" against "ABd" gives
// 'C' - 'D' = -1. A shorter string sorts first because its terminator is 0.
int lstrcmpiW(const unsigned short* a, const unsigned short* b)
{
    for (int i = 0;; ++i) {
        int ca = FoldAZ(a[i]), cb = FoldAZ(b[i]);
        if (ca != cb)
            return ca - cb;
        if (!ca)
            return 0;
    }
}

// Orders by raw unit value without folding, so 'Z' comes before 'a'.
int UnicodeStringCompare(const unsigned short* a, const unsigned short* b)
{
    for (int i = 0;; ++i) {
        if (a[i] != b[i])
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
        if (!a[i])
            return 0;
    }
}

// Compares exactly n units and does not stop at a zero, so both buffers must hold n units; n of 0
// gives equality.
int UnicodeStringCompare(const unsigned short* a, const unsigned short* b, int n)
{
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    return 0;
}

void UpcaseStringW(unsigned short* s)
{
    for (; s && *s; ++s)
        *s = FoldAZ(*s);
}

void UpcaseString(char* s)
{
    for (; s && *s; ++s)
        *s = FoldAZ(*s);
}

// The loop ends at the terminator before comparing it, so a search for 0 finds nothing; a null
// string also gives null.
unsigned short* StringCharW(const unsigned short* s, unsigned short c)
{
    for (; s && *s; ++s)
        if (*s == c)
            return const_cast<unsigned short*>(s);
    return nullptr;
}

char* StringChar(const char* s, char c)
{
    for (; s && *s; ++s)
        if (*s == c)
            return const_cast<char*>(s);
    return nullptr;
}

// Scans the whole string and remembers the latest match.
unsigned short* StringRCharW(const unsigned short* s, unsigned short c)
{
    const unsigned short* found = nullptr;
    for (; s && *s; ++s)
        if (*s == c)
            found = s;
    return const_cast<unsigned short*>(found);
}

char* StringRChar(const char* s, char c)
{
    const char* found = nullptr;
    for (; s && *s; ++s)
        if (*s == c)
            found = s;
    return const_cast<char*>(found);
}

namespace {
// Keeps the C library's conventions: March 2024 is stored as year 124, month 2.
void FromTm(const struct tm& t, _SYSTEMTIME* st)
{
    st->wYear = static_cast<unsigned short>(t.tm_year);
    st->wMonth = static_cast<unsigned short>(t.tm_mon);
    st->wDayOfWeek = static_cast<unsigned short>(t.tm_wday);
    st->wDay = static_cast<unsigned short>(t.tm_mday);
    st->wHour = static_cast<unsigned short>(t.tm_hour);
    st->wMinute = static_cast<unsigned short>(t.tm_min);
    st->wSecond = static_cast<unsigned short>(t.tm_sec);
    st->wMilliseconds = 0;
}
} // namespace

void GetSystemTime(_SYSTEMTIME* st)
{
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    FromTm(t, st);
}

int FileTimeToSystemTime(const _FILETIME* ft, _SYSTEMTIME* st)
{
    // A tick is 100 ns, so 15,000,000 ticks after the Unix epoch become one second; the fraction
    // is dropped and wMilliseconds is 0.
    time_t secs = static_cast<time_t>((FileTimeToTicks(*ft) - kFileTimeUnixEpochTicks) / 10000000LL);
    struct tm t {};
    localtime_r(&secs, &t);
    FromTm(t, st);
    return 1;
}

// Reverses FileTimeToSystemTime to whole seconds; weekday and milliseconds are not read.
int SystemTimeToFileTime(const _SYSTEMTIME* st, _FILETIME* ft)
{
    struct tm t {};
    t.tm_year = st->wYear;
    t.tm_mon = st->wMonth;
    t.tm_mday = st->wDay;
    t.tm_hour = st->wHour;
    t.tm_min = st->wMinute;
    t.tm_sec = st->wSecond;
    // A negative value lets mktime decide whether daylight saving time applies, since _SYSTEMTIME
    // does not record it.
    t.tm_isdst = -1;
    time_t secs = mktime(&t);
    *ft = TicksToFileTime(static_cast<long long>(secs) * 10000000LL + kFileTimeUnixEpochTicks);
    return 1;
}
