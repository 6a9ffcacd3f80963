// exFAT timestamps (local date and time fields, optionally with a UTC offset) and Unix time.
#include <ctime>

#include "ExFatEngine.h"

long exfat_timezone = 0;

namespace {
constexpr time_t kEpoch1980 = 315532800;          // 1980-01-01 00:00:00 UTC

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int(int64_t(yoe) + era * 400 + (*m <= 2));
}

// Seconds to add to a Unix time to get the time that the fields hold.
long field_offset(uint8_t tzoffset)
{
    if (tzoffset & 0x80) {
        int q = tzoffset & 0x7F;
        if (q & 0x40) q -= 0x80;  // seven-bit signed count of 15 minutes
        return long(q) * 15 * 60;
    }
    return -exfat_timezone;
}
}  // namespace

void exfat_tzset()
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    utc.tm_isdst = -1;
    exfat_timezone = long(mktime(&utc) - now);
}

time_t exfat_exfat2unix(uint16_t date, uint16_t time, uint8_t centisec, uint8_t tzoffset)
{
    unsigned day = date & 0x1F;
    unsigned month = (date >> 5) & 0x0F;
    unsigned year = 1980 + (date >> 9);
    unsigned twosec = time & 0x1F;
    unsigned min = (time >> 5) & 0x3F;
    unsigned hour = time >> 11;
    if (day == 0 || month == 0 || month > 12 || twosec >= 30 || min >= 60 || hour >= 24 || centisec >= 200)
        return 0;
    int64_t t = days_from_civil(year, month, day) * 86400 + hour * 3600 + min * 60 + twosec * 2 + centisec / 100;
    return time_t(t - field_offset(tzoffset));
}

void exfat_unix2exfat(time_t unix_time, uint16_t* date, uint16_t* time, uint8_t* centisec, uint8_t tzoffset)
{
    int64_t local = int64_t(unix_time) + field_offset(tzoffset);
    if (local < kEpoch1980) local = kEpoch1980;
    const int64_t last = days_from_civil(2107, 12, 31) * 86400 + 86399;  // the date field ends in 2107
    if (local > last) local = last;
    int64_t days = local / 86400;
    int64_t secs = local % 86400;
    int y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    *date = uint16_t(d | (m << 5) | (unsigned(y - 1980) << 9));
    *time = uint16_t((secs % 60) / 2 | ((secs / 60) % 60) << 5 | (secs / 3600) << 11);
    if (centisec) *centisec = uint8_t((secs % 2) * 100);
}

void exfat_utimes(exfat_node* node, const time_t tv[2])
{
    // The creation time stays: only access and modification follow the caller.
    node->atime = tv[0];
    node->mtime = tv[1];
    node->flags |= EXFAT_ATTRIB_DIRTY;
}

void exfat_update_atime(exfat* ef, exfat_node* node)
{
    if (ef->ro || ef->noatime) return;
    // As Linux's relatime: only an access time not after the last change, or a day old, moves.
    const time_t now = time(nullptr);
    if (node->atime > node->mtime && now - node->atime < 24 * 60 * 60 && node->atime <= now) return;
    node->atime = now;
    node->flags |= EXFAT_ATTRIB_ATIME;
}

void exfat_update_mtime(exfat_node* node)
{
    node->mtime = time(nullptr);
    node->flags |= EXFAT_ATTRIB_DIRTY;
}
