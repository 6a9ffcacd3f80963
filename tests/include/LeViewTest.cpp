#include "LeView.h"

#include <array>
#include <cstdint>
#include <cstddef>
#include <gtest/gtest.h>

namespace {

// Each width read at the last offset that fits, and one byte later, from a buffer of 10 bytes.
struct Edge {
    size_t width;
    size_t lastFit;
};

uint64_t ReadAt(const LeView& v, size_t width, size_t off, bool& fits)
{
    uint8_t a = 0xAA;
    uint16_t b = 0xAAAA;
    uint32_t c = 0xAAAAAAAA;
    uint64_t d = 0xAAAAAAAAAAAAAAAAull;
    switch (width) {
    case 1: fits = v.u8(off, a); return a;
    case 2: fits = v.u16(off, b); return b;
    case 4: fits = v.u32(off, c); return c;
    default: fits = v.u64(off, d); return d;
    }
}

TEST(LeView, ReadsLittleEndianAndFailsPastTheEnd)
{
    const std::array<uint8_t, 10> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    const LeView v(bytes.data(), bytes.size());
    EXPECT_EQ(v.u16(0), 0x0201u);
    EXPECT_EQ(v.u32(1), 0x05040302u);
    EXPECT_EQ(v.u64(2), 0x0A09080706050403ull);
    EXPECT_TRUE(v.ok());

    for (const Edge e : {Edge{1, 9}, Edge{2, 8}, Edge{4, 6}, Edge{8, 2}}) {
        SCOPED_TRACE(e.width);
        bool fits = false;
        ReadAt(v, e.width, e.lastFit, fits);
        EXPECT_TRUE(fits);
        // Past the end: false, and the caller's value stays as it was.
        const uint64_t untouched = ReadAt(v, e.width, e.lastFit + 1, fits);
        EXPECT_FALSE(fits);
        EXPECT_EQ(untouched & 0xFF, 0xAAu);
        // An offset so large that offset + width wraps around is refused too.
        ReadAt(v, e.width, SIZE_MAX - 1, fits);
        EXPECT_FALSE(fits);
    }
}

TEST(LeView, ValueReadsAnswerZeroAndRememberTheFailure)
{
    const std::array<uint8_t, 4> bytes{0xFF, 0xFF, 0xFF, 0xFF};
    const LeView v(bytes.data(), bytes.size());
    EXPECT_EQ(v.u32(0), 0xFFFFFFFFu);
    EXPECT_TRUE(v.ok());
    EXPECT_EQ(v.u32(1), 0u);
    EXPECT_FALSE(v.ok());
    EXPECT_EQ(v.u16(0), 0xFFFFu);  // later reads that fit still read
    EXPECT_FALSE(v.ok());          // but the record stays marked

    EXPECT_FALSE(LeView(nullptr, 100).has(0, 1));
    EXPECT_FALSE(v.sub(2, 3).has(0, 1));
    EXPECT_EQ(v.sub(2, 2).u16(0), 0xFFFFu);
}

TEST(LeWriter, StoresLittleEndianAndDropsWhatDoesNotFit)
{
    std::array<uint8_t, 6> bytes{};
    LeWriter w(bytes.data(), 4);
    EXPECT_TRUE(w.u32(0, 0x11223344u));
    EXPECT_TRUE(w.ok());
    EXPECT_FALSE(w.u16(3, 0xBBAA));
    EXPECT_FALSE(w.u64(0, 1));
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(bytes, (std::array<uint8_t, 6>{0x44, 0x33, 0x22, 0x11, 0x00, 0x00}));

    std::array<uint8_t, 8> field{};
    PutLe64(field.data(), 0x0102030405060708ull);  // a checked place: the caller sized it
    EXPECT_EQ(GetLe64(field.data()), 0x0102030405060708ull);
    EXPECT_EQ(GetLe16(field.data() + 1), 0x0607u);
}

} // namespace
