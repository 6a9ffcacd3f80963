#pragma once
// DOS dates and times (local time, two-second steps) and their FILETIME form.
#include <cstdint>

struct DOS_TIME {
    // FILETIME ticks of a DOS date and time read as local time.
    static long long DosDateTimeToFileTime(uint16_t date, uint16_t time);
    // The local time of now; false when it cannot be had (nothing is stored then).
    static bool CurrentDosTime(uint16_t& date, uint16_t& time);
    // A FILETIME as local DOS date and time, kept within 1980..2107; false when it has no local time.
    static bool FileTimeToDosDateTime(long long ticks, uint16_t& date, uint16_t& time);
};
