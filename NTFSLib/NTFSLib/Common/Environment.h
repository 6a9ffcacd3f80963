#pragma once
// The Windows-flavoured base the engine is written against: UTF-16 string
// helpers, _SYSTEMTIME, critical sections, trace functions.
#include <pthread.h>

#include "Common/Errors.h"
#include "VolumeTypes.h"

struct _SYSTEMTIME {
    unsigned short wYear;  // from 1900
    unsigned short wMonth; // 0 to 11
    unsigned short wDayOfWeek;
    unsigned short wDay;
    unsigned short wHour;
    unsigned short wMinute;
    unsigned short wSecond;
    unsigned short wMilliseconds;
};

using _LARGE_INTEGER = long long;
using CRITICAL_SECTION = pthread_mutex_t;

int lstrlenW(const unsigned short* s);
int lstrlen(const char* s);
unsigned short* lstrcpyW(unsigned short* d, const unsigned short* s);
unsigned short* lstrcatW(unsigned short* d, const unsigned short* s);
int lstrcmpiW(const unsigned short* a, const unsigned short* b);
int UnicodeStringCompare(const unsigned short* a, const unsigned short* b);
int UnicodeStringCompare(const unsigned short* a, const unsigned short* b, int n);
void UpcaseStringW(unsigned short* s);
void UpcaseString(char* s);
unsigned short* StringCharW(const unsigned short* s, unsigned short c);
char* StringChar(const char* s, char c);
unsigned short* StringRCharW(const unsigned short* s, unsigned short c);
char* StringRChar(const char* s, char c);

void GetSystemTime(_SYSTEMTIME* st);
int FileTimeToSystemTime(const _FILETIME* ft, _SYSTEMTIME* st);
int SystemTimeToFileTime(const _SYSTEMTIME* st, _FILETIME* ft);

// The engine runs on one thread; these only mark where a lock would go.
inline void InitializeCriticalSection(CRITICAL_SECTION*) {}
inline void DeleteCriticalSection(CRITICAL_SECTION*) {}
inline void EnterMutexSection(CRITICAL_SECTION*) {}
inline void LeaveMutexSection(CRITICAL_SECTION*) {}
inline int TryEnterMutexSection(CRITICAL_SECTION*) { return 1; }

inline void DebugPrint(const char*, ...) {}
inline void DebugBreak(const char*, ...) {}
// Lets an error path name its reason and return its number in one statement.
inline unsigned int __ErrorOutWithErrorCode(const char*, unsigned int code, ...) { return code; }
