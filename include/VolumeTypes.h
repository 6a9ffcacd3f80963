#pragma once
#include <cstdint>
#include <ctime>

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

// With the 100-nanosecond ticks kept: tv_nsec is a multiple of 100, and a time before 1970
// has a negative tv_sec with a positive tv_nsec, as timespec wants it.
inline timespec FileTimeToTimespec(const _FILETIME& ft)
{
    long long ticks = FileTimeToTicks(ft) - kFileTimeUnixEpochTicks;
    long long seconds = ticks / 10000000LL;
    long long rest = ticks % 10000000LL;
    if (rest < 0) {
        rest += 10000000LL;
        --seconds;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

// Nanoseconds below 100 are dropped (rounded towards the past).
inline _FILETIME TimespecToFileTime(const timespec& ts)
{
    return TicksToFileTime(static_cast<long long>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 + kFileTimeUnixEpochTicks);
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
    // What only some engines keep: dwExtraFields tells which of the fields below were filled.
    uint32_t dwExtraFields;   // FIND_DATA_* bits
    _FILETIME ftChangeTime;   // FIND_DATA_CHANGE_TIME: the last change of the entry itself (its record)
    uint32_t nNumberOfLinks;  // FIND_DATA_LINKS: the file's names; a long name and its 8.3 form are one
    uint32_t dwReparseTag;    // the reparse tag of an entry with FILE_ATTRIBUTE_REPARSE_POINT, else 0
    uint64_t AllocatedBytes;  // FIND_DATA_ALLOCATION: bytes the volume holds for the data (holes take none)
};

constexpr uint32_t FIND_DATA_CHANGE_TIME = 0x1;
constexpr uint32_t FIND_DATA_LINKS = 0x2;
constexpr uint32_t FIND_DATA_ALLOCATION = 0x4;

// Windows file attribute bits.
constexpr unsigned int FILE_ATTRIBUTE_READONLY = 0x01;
constexpr unsigned int FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr unsigned int FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr unsigned int FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr unsigned int FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr unsigned int FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr unsigned int FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
constexpr unsigned int FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

// Reparse tags of the entries other systems show as symbolic links.
constexpr uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;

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
