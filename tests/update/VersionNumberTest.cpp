/*
 * Two table-driven tests pin down version comparison: one checks the order of well-formed versions
 * in both directions, the other that malformed text is refused by validation, comparison and the
 * newer-than check alike.
 */
#include <gtest/gtest.h>

#include "VersionNumber.h"

using platform::CompareVersions;

TEST(VersionNumber, ComparesPartByPartWithMissingPartsZero)
{
    struct Row {
        const char* a;
        const char* b;
        int order;
    } rows[] = {
        {"1.2.10", "1.2.9", 1}, {"1.10", "1.9", 1},         {"1.2.10", "1.2.10", 0}, {"10.13", "10.13.0", 0},
        {"1", "1.0.0.0", 0},    {"3.9.2", "3.10.4", -1},    {"0.0.1", "0", 1},        {"999999999", "1.0", 1},
        {"01.2", "1.2", 0},     {"1.2.3.4", "1.2.3.5", -1}, {"2", "1.99.99.99", 1},
    };
    for (const Row& row : rows) {
        auto order = CompareVersions(row.a, row.b);
        ASSERT_TRUE(order.has_value()) << row.a << " vs " << row.b;
        EXPECT_EQ(*order, row.order) << row.a << " vs " << row.b;
        // Swapping the arguments must negate the result: "1.2.10" against "1.2.9" gives 1, and the
        // other way round -1.
        EXPECT_EQ(*CompareVersions(row.b, row.a), -row.order) << row.b << " vs " << row.a;
    }
}

TEST(VersionNumber, AnythingElseIsNotAVersion)
{
    for (const char* text : {"", "abc", "1..2", "1.2.3.4.5", "9999999999", "1.2 ", " 1.2", ".1", "1.", "v1.2",
                             "1.2-1", "1,2", "-1", "+1", "1.2.3a", "1e3", "0x10"}) {
        EXPECT_FALSE(platform::IsVersion(text)) << '"' << text << '"';
        EXPECT_FALSE(CompareVersions(text, "1.0").has_value()) << text;
        EXPECT_FALSE(platform::IsNewerVersion(text, "0")) << text;
        EXPECT_FALSE(platform::IsNewerVersion("99", text)) << text;
    }
    // Nine digits in one part are accepted, while the ten of "9999999999" above are not.
    EXPECT_TRUE(platform::IsVersion("123456789.0.0.0"));
}
