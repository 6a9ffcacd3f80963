/*
 * Checks the conversions between Unix seconds and 100-nanosecond file time ticks, and the array
 * sizes of the name buffers in a find record.
 */
#include <gtest/gtest.h>

#include "VolumeTypes.h"

TEST(FileTime, ConvertsBothWaysDroppingSubSeconds)
{
    struct Row { long long unixSeconds; long long ticks; };
    const Row rows[] = {
        {0, 116444736000000000LL},
        {1700000000, 116444736000000000LL + 1700000000LL * 10000000LL},
        {-11644473600LL, 0},
    };
    for (const Row& r : rows) {
        _FILETIME ft = UnixSecondsToFileTime(r.unixSeconds);
        EXPECT_EQ(FileTimeToTicks(ft), r.ticks);
        EXPECT_EQ(FileTimeToUnixSeconds(ft), r.unixSeconds);
    }
    // 9999999 ticks are one short of a full second, so the result stays 0.
    EXPECT_EQ(FileTimeToUnixSeconds(TicksToFileTime(116444736000000000LL + 9999999)), 0);
}

TEST(FindFileData, LayoutHoldsNameBuffers)
{
    _FIND_FILE_DATA d{};
    EXPECT_EQ(sizeof(d.cFileName) / sizeof(d.cFileName[0]), 512u);
    EXPECT_EQ(sizeof(d.cAlternateFileName) / sizeof(d.cAlternateFileName[0]), 28u);
}
