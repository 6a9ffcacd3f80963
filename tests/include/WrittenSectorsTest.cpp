// The copy of written sectors: what it holds is exactly what was last written, a failed write
// leaves nothing behind, and it never holds more than its room.
#include <gtest/gtest.h>

#include <vector>

#include "WrittenSectors.h"

namespace {
constexpr unsigned kSector = 512;

std::vector<uint8_t> Sectors(long long count, uint8_t fill)
{
    return std::vector<uint8_t>(static_cast<size_t>(count) * kSector, fill);
}

bool Holds(const CWrittenSectors& c, long long first, long long count, uint8_t fill)
{
    std::vector<uint8_t> out = Sectors(count, 0);
    return c.Read(first, count, out.data()) && out == Sectors(count, fill);
}
} // namespace

TEST(WrittenSectors, HoldsWhatWasLastWritten)
{
    struct Step {
        const char* what;
        long long first, count;
        uint8_t fill;
        enum { Keep, Pass, Forget } kind;
    };
    // Each row is applied in turn; then `holds` lists what must read back, and `missing` what must not.
    const std::vector<Step> steps = {
        {"kept", 10, 4, 1, Step::Keep},
        {"a data write over part of it changes what is held", 12, 4, 2, Step::Pass},
        {"a data write elsewhere adds nothing", 40, 2, 3, Step::Pass},
        {"a failed write over a part drops it", 11, 1, 0, Step::Forget},
    };
    CWrittenSectors c;
    c.Configure(kSector, 64 * kSector);
    for (const Step& s : steps) {
        std::vector<uint8_t> data = Sectors(s.count, s.fill);
        if (s.kind == Step::Forget)
            c.Forget(s.first, s.count);
        else
            c.Written(s.first, s.count, data.data(), s.kind == Step::Keep);
    }
    EXPECT_TRUE(Holds(c, 10, 1, 1));
    EXPECT_TRUE(Holds(c, 12, 2, 2));
    EXPECT_FALSE(Holds(c, 11, 1, 1)) << "forgotten after the failed write";
    EXPECT_FALSE(Holds(c, 10, 4, 1)) << "a read needs every sector held";
    EXPECT_FALSE(Holds(c, 14, 1, 2)) << "a data write never joins";
    EXPECT_FALSE(Holds(c, 40, 1, 3));
}

TEST(WrittenSectors, StaysWithinItsRoom)
{
    CWrittenSectors c;
    c.Configure(kSector, 8 * kSector);
    ASSERT_EQ(c.Slots(), 8u);
    for (long long s = 0; s < 20; ++s) {
        std::vector<uint8_t> data = Sectors(1, static_cast<uint8_t>(s + 1));
        c.Written(s, 1, data.data(), true);
    }
    // The oldest went first: the last eight are held, the others are not.
    for (long long s = 0; s < 20; ++s)
        EXPECT_EQ(Holds(c, s, 1, static_cast<uint8_t>(s + 1)), s >= 12) << s;
    // A write longer than the room keeps its last sectors only.
    std::vector<uint8_t> big = Sectors(12, 9);
    c.Written(100, 12, big.data(), true);
    EXPECT_TRUE(Holds(c, 104, 8, 9));
    EXPECT_FALSE(Holds(c, 100, 1, 9));
    // A long write that is not kept still changes every sector held under it.
    std::vector<uint8_t> data = Sectors(50, 7);
    c.Written(90, 50, data.data(), false);
    EXPECT_TRUE(Holds(c, 104, 8, 7));
    c.Forget(0, 1000);
    EXPECT_FALSE(Holds(c, 104, 1, 7));
}
