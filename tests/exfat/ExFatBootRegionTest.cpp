// A volume whose main boot region (sectors 0 to 11) fails its checksum is served from the backup
// region (sectors 12 to 23), whose geometry alone is used; neither region is written then. Both
// regions bad, or a sector 0 that does not name exFAT, is refused.
#include <gtest/gtest.h>

#include <functional>

#include "ExFatTestSupport.h"

namespace {
constexpr size_t kSector = 512;  // mkfs.exfat's default on an image
constexpr size_t kRegion = 12 * kSector;

class ExFatBootRegion : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTool("mkfs.exfat") || !HaveTool("fsck.exfat")) GTEST_SKIP() << "exfatprogs not installed";
        image = dir.File("b.img");
        ASSERT_TRUE(MakeExfatImage(image, 8ull << 20, "4k", "Boot"));
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        ASSERT_TRUE(WriteWhole(m.volume, "/before.bin", Pattern(10000, 3)));
        m.Unmount();
        clean = ReadAll(image);
    }
    TempDir dir;
    std::string image;
    std::vector<uint8_t> clean;
};

TEST_F(ExFatBootRegion, DamagedMainRegionMountsFromTheBackup)
{
    struct Row {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
        bool mounts;
    };
    const Row rows[] = {
        {"a byte of sector 1", [](auto& b) { b[kSector + 100] ^= 0x5A; }, true},
        {"the checksum sector", [](auto& b) { b[11 * kSector + 8] ^= 1; }, true},
        // A main region that would send every read elsewhere: only the backup's geometry is used.
        {"the cluster heap offset in sector 0", [](auto& b) { b[0x58] ^= 0x10; }, true},
        {"the sector size in sector 0", [](auto& b) { b[0x6C] = 10; }, true},
        {"both regions", [](auto& b) { b[kSector + 100] ^= 0x5A; b[kRegion + kSector + 100] ^= 0x5A; }, false},
        {"sector 0 no longer names exFAT", [](auto& b) { b[3] = 'X'; }, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> spoiled = clean;
        r.spoil(spoiled);
        WriteAll(image, spoiled);
        {
            Mounted m(image);
            if (!r.mounts) {
                EXPECT_EQ(m.volume, nullptr);
                continue;
            }
            ASSERT_NE(m.volume, nullptr);
            std::vector<uint8_t> data;
            ASSERT_TRUE(ReadWhole(m.volume, "/before.bin", &data));
            EXPECT_EQ(data, Pattern(10000, 3));
            ASSERT_TRUE(m.volume->CreateDirectory(EnginePath("/dir").data(), 0x10));
            ASSERT_TRUE(WriteWhole(m.volume, "/dir/after.bin", Pattern(70000, 4)));
        }
        // Neither region was written: the damage stays for a repair tool to see.
        std::vector<uint8_t> now = ReadAll(image);
        ASSERT_GE(now.size(), 2 * kRegion);
        EXPECT_TRUE(std::equal(now.begin(), now.begin() + 2 * kRegion, spoiled.begin()));
        // With the main region restored from the backup, the volume is clean and holds both files.
        std::copy(now.begin() + kRegion, now.begin() + 2 * kRegion, now.begin());
        WriteAll(image, now);
        ExpectOraclesClean(image);
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        std::vector<uint8_t> data;
        ASSERT_TRUE(ReadWhole(m.volume, "/dir/after.bin", &data));
        EXPECT_EQ(data, Pattern(70000, 4));
    }
}
}  // namespace
