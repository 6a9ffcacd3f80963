#include <gtest/gtest.h>

#include "SSUtility.h"

TEST(SSUtility, SizeTextsStepByThousandsFromOneThousandAndOne)
{
    struct Row {
        uint64_t bytes;
        const char* text;
    } rows[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1000, "1000 bytes"},
        {1001, "1 KB"},
        {1500, "1.50 KB"},
        {1000000, "1000 KB"},
        {1000001, "1 MB"},
        {1000000000ull, "1000 MB"},
        {1500000000ull, "1.50 GB"},
        {1100000000000ull, "1.10 TB"},
        {UINT64_MAX, "18.45 EB"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SSUtility::size2string(row.bytes), row.text) << row.bytes;
}
