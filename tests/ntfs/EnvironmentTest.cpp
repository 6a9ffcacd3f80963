/*
 * Checks the UTF-16 string helpers, the file time conversions and the growable array on plain
 * values, with no volume involved. W builds the zero-terminated strings for the string tests. The
 * time test changes the time zone of the whole process and clears it at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "Common/Array.h"
#include "Common/Environment.h"

namespace {
std::vector<unsigned short> W(const char* s)
{
    std::vector<unsigned short> v;
    // Without the cast, a byte above 0x7F could be sign-extended to 0xFFxx.
    for (; *s; ++s)
        v.push_back(static_cast<unsigned char>(*s));
    v.push_back(0);
    return v;
}
} // namespace

TEST(Environment, CaseInsensitiveCompareFoldsOnlyAtoZ)
{
    struct Row {
        std::vector<unsigned short> a, b;
        bool equal;
    } rows[] = {
        {W("Hello.TXT"), W("hELLO.txt"), true},
        {W("a b"), W("a"), false},
        {{0xE9, 0}, {0xC9, 0}, false},  // e-acute vs E-acute: outside a to z
        {W(""), W(""), true},
    };
    for (auto& r : rows)
        EXPECT_EQ(lstrcmpiW(r.a.data(), r.b.data()) == 0, r.equal);
    // Holds only if case is folded first: by plain code 'a' (0x61) comes after 'A' (0x41).
    EXPECT_LT(lstrcmpiW(W("abc").data(), W("ABD").data()), 0);
}

TEST(Environment, StringCompareAndSearch)
{
    // The two differ only behind the zero. A count of 4 compares past it; without a count the
    // comparison stops there.
    unsigned short a[] = {'a', 'b', 0, 'x'}, b[] = {'a', 'b', 0, 'y'};
    EXPECT_EQ(UnicodeStringCompare(a, b), 0);
    EXPECT_NE(UnicodeStringCompare(a, b, 4), 0);
    EXPECT_EQ(UnicodeStringCompare(a, b, 3), 0);
    EXPECT_EQ(UnicodeStringCompare(a, b, 0), 0);
    EXPECT_LT(UnicodeStringCompare(W("ab").data(), W("abc").data()), 0);

    auto s = W("a/b/c");
    EXPECT_EQ(StringCharW(s.data(), '/'), s.data() + 1);
    EXPECT_EQ(StringRCharW(s.data(), '/'), s.data() + 3);
    // Unlike strchr, a search for the terminator finds nothing.
    EXPECT_EQ(StringCharW(s.data(), 0), nullptr);
    EXPECT_EQ(StringRCharW(nullptr, '/'), nullptr);
    EXPECT_EQ(lstrlenW(nullptr), 0);

    unsigned short buf[16] = {0};
    lstrcatW(buf, W("ab").data());
    lstrcatW(buf, W("cd").data());
    EXPECT_EQ(UnicodeStringCompare(buf, W("abcd").data()), 0);
    UpcaseStringW(buf);
    EXPECT_EQ(UnicodeStringCompare(buf, W("ABCD").data()), 0);
}

TEST(Environment, FileTimeRoundTripKeepsWholeSeconds)
{
    // A zone with summer time, so that the two dates have different offsets from UTC and a
    // local-time slip would show.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // 2021-07-15 12:34:56 UTC (summer time) and 2021-01-10 08:00:00 UTC, with sub-second ticks.
    for (long long unix : {1626352496LL, 1610265600LL}) {
        // A tick is 100 ns, so 1234567 of them are about 0.12 s, which the round trip drops.
        _FILETIME ft = TicksToFileTime(unix * 10000000LL + kFileTimeUnixEpochTicks + 1234567);
        _SYSTEMTIME st;
        ASSERT_EQ(FileTimeToSystemTime(&ft, &st), 1);
        EXPECT_EQ(st.wMilliseconds, 0);
        _FILETIME back;
        ASSERT_EQ(SystemTimeToFileTime(&st, &back), 1);
        EXPECT_EQ(FileTimeToTicks(back), unix * 10000000LL + kFileTimeUnixEpochTicks);
    }
    unsetenv("TZ");
    tzset();
}

TEST(AutoArray, InsertPositionsAndRemoval)
{
    // In an empty array each of these indexes, even one past the end, puts the item first.
    for (int index : {0, 5, -1}) {
        CAutoArray<long long> a;
        long long v = 7;
        a.InsertItem(index, &v);
        ASSERT_EQ(a.GetCount(), 1);
        EXPECT_EQ(a[0], 7);
    }
    CAutoArray<long long> a;
    for (long long v : {1LL, 2LL, 3LL})
        a.InsertItem(a.GetCount(), &v);
    EXPECT_FALSE(a.RemoveItem(3));
    EXPECT_FALSE(a.RemoveItem(-1));
    EXPECT_TRUE(a.RemoveItem(1));
    // Removal keeps the storage: two items are left in room for three.
    EXPECT_EQ(a.GetCapacity(), 3);
    long long front = 9;
    // -1 inserts at the front, giving 9, 1, 3; index 0 below then gives 9, 5, 1, 3.
    a.InsertItem(-1, &front);
    ASSERT_EQ(a.GetCount(), 3);
    EXPECT_EQ(a[0], 9);
    EXPECT_EQ(a[1], 1);
    EXPECT_EQ(a[2], 3);
    long long mid = 5;
    a.InsertItem(0, &mid); // after position 0
    EXPECT_EQ(a[1], 5);
    long long three = 3;
    // Given a pointer, RemoveItem matches by content, since this variable is not an element of the
    // array.
    EXPECT_TRUE(a.RemoveItem(&three));
    EXPECT_FALSE(a.RemoveItem(&three));
    int idx = a.SearchContent([](void* e, void* p) { return *static_cast<long long*>(e) == *static_cast<long long*>(p) ? 1 : 0; }, &mid);
    EXPECT_EQ(idx, 1);
}
