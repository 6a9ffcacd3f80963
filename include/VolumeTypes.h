#pragma once
#include <cstdint>

// 100-nanosecond ticks since 1601-01-01 00:00:00 UTC.
struct _FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};
static_assert(sizeof(_FILETIME) == 8);

inline long long FileTimeToTicks(const _FILETIME& ft)
{
    return static_cast<long long>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

inline _FILETIME TicksToFileTime(long long ticks)
{
    uint64_t v = static_cast<uint64_t>(ticks);
    return _FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

constexpr long long kFileTimeUnixEpochTicks = 116444736000000000LL;
constexpr long long kFileTimeUnixEpochSeconds = 11644473600LL;

// Sub-second parts are dropped in both directions.
inline long long FileTimeToUnixSeconds(const _FILETIME& ft)
{
    return FileTimeToTicks(ft) / 10000000LL - kFileTimeUnixEpochSeconds;
}

inline _FILETIME UnixSecondsToFileTime(long long seconds)
{
    return TicksToFileTime(seconds * 10000000LL + kFileTimeUnixEpochTicks);
}

// The record an engine fills for one directory entry; callers zero it before every call.
struct _FIND_FILE_DATA {
    uint32_t dwFileAttributes;
    _FILETIME ftCreationTime;
    _FILETIME ftLastAccessTime;
    _FILETIME ftLastWriteTime;
    uint32_t nFileSizeHigh;
    uint32_t nFileSizeLow;
    uint64_t FileId;
    unsigned short cFileName[512];
    unsigned short cAlternateFileName[28];
};

// Windows file attribute bits.
constexpr unsigned int FILE_ATTRIBUTE_READONLY = 0x01;
constexpr unsigned int FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr unsigned int FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr unsigned int FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr unsigned int FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr unsigned int FILE_ATTRIBUTE_NORMAL = 0x80;

// Windows creation dispositions.
constexpr unsigned int CREATE_NEW = 1;
constexpr unsigned int CREATE_ALWAYS = 2;
constexpr unsigned int OPEN_EXISTING = 3;
constexpr unsigned int OPEN_ALWAYS = 4;
constexpr unsigned int TRUNCATE_EXISTING = 5;

// Access bits of CreateFile.
constexpr unsigned int ACCESS_READ = 1;
constexpr unsigned int ACCESS_WRITE = 2;
constexpr unsigned int ACCESS_DELETE_ON_CLOSE = 4;

// SetFilePointer methods.
constexpr unsigned int FILE_BEGIN = 0;
constexpr unsigned int FILE_CURRENT = 1;
constexpr unsigned int FILE_END = 2;

// Engine paths: UTF-16, absolute, U+F022 as separator. The kernel hands over paths of up to
// 4,095 bytes and longer ones below a deep working folder; the bound is the longest path the
// volumes' own system names (32,767 units). A name holds at most 255 units on every engine.
constexpr unsigned short kEnginePathSeparator = 0xF022;
constexpr int kEnginePathMaxUnits = 32767;
constexpr int kEngineNameMaxUnits = 255;

// Volume type codes.
constexpr int VOLUME_TYPE_NTFS = 16;
constexpr int VOLUME_TYPE_FAT = 18;
constexpr int VOLUME_TYPE_EXFAT = 19;
