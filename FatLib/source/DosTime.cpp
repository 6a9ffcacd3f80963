/*
 * Converts between packed 16-bit DOS date and time words and 64-bit FILETIME ticks by way of the C
 * library's local time. Both directions meet in std::tm: one unpacks the fields and lets mktime
 * find the second, while the others fill it with localtime_r and share one packer.
 */
#include "DosTime.h"

#include <ctime>

namespace {
// Ticks of 100 ns from 1601 to 1970, so Unix second 0 becomes exactly this value.
constexpr long long kEpochTicks = 116444736000000000LL;

bool FromTm(const std::tm& t, uint16_t& date, uint16_t& time)
{
    if (t.tm_year < 80 || t.tm_year > 207) return false;
    // 15 March 2024 has tm_year 124 and tm_mon 2, giving 44 << 9 | 3 << 5 | 15 = 22639.
    date = static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    return true;
}
} // namespace

long long DOS_TIME::DosDateTimeToFileTime(uint16_t date, uint16_t time)
{
    std::tm t{};
    t.tm_sec = (time & 31) * 2;
    t.tm_min = (time >> 5) & 63;
    t.tm_hour = time >> 11;
    t.tm_mday = date & 31;
    t.tm_mon = ((date >> 5) & 15) - 1;
    t.tm_year = (date >> 9) + 80;
    // A negative flag makes mktime work out itself whether daylight saving applied on that date.
    t.tm_isdst = -1;
    const time_t secs = mktime(&t);
    return static_cast<long long>(secs) * 10000000LL + kEpochTicks;
}

bool DOS_TIME::CurrentDosTime(uint16_t& date, uint16_t& time)
{
    const time_t now = ::time(nullptr);
    std::tm t{};
    if (!localtime_r(&now, &t)) return false;
    return FromTm(t, date, time);
}

bool DOS_TIME::FileTimeToDosDateTime(long long ticks, uint16_t& date, uint16_t& time)
{
    const time_t secs = static_cast<time_t>((ticks - kEpochTicks) / 10000000LL);
    std::tm t{};
    if (!localtime_r(&secs, &t)) return false;
    // Outside what the fields hold: the nearest they do, as other systems store it.
    if (t.tm_year < 80) {
        date = (1 << 5) | 1;
        time = 0;
        return true;
    }
    if (t.tm_year > 207) {
        date = (127 << 9) | (12 << 5) | 31;
        time = (23 << 11) | (59 << 5) | 29;
        return true;
    }
    return FromTm(t, date, time);
}
