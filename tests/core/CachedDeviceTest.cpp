/*
 * Runs the block-caching device over a scratch image file and compares three things: what the
 * device returns, what the image file holds, and what it ought to hold. The cache works in blocks
 * of 256 sectors; reads bring blocks in, while writes only update blocks already there and
 * otherwise go to the file. The tests therefore read a sector first whenever they want a later
 * write to stay in memory. Flush, eviction and destruction are then each shown to bring the file
 * up to date.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CBlockCachedStorageDevice.h"
#include "TestSupport.h"

namespace {

constexpr size_t kSector = 512;

// `expected` is the content the image must have once all writes have reached it. A test that
// writes through the device repeats the change with Fill, and then compares reads with Sectors and
// the file with OnDisk.
class CachedDevice : public testing::Test {
protected:
    void SetUp() override
    {
        image = dir.File("disk.img");
        Reset(700);  // not a multiple of the 256-sector block
    }
    void Reset(long long sectors)
    {
        expected = PatternBytes(static_cast<size_t>(sectors) * kSector);
        WriteFileBytes(image, expected);
    }
    std::vector<unsigned char> Sectors(long long first, long long count)
    {
        return std::vector<unsigned char>(expected.begin() + first * kSector,
                                          expected.begin() + (first + count) * kSector);
    }
    void Fill(long long first, long long count, unsigned char value)
    {
        std::fill(expected.begin() + first * kSector, expected.begin() + (first + count) * kSector, value);
    }
    std::vector<unsigned char> OnDisk() { return ReadFileBytes(image); }

    TempDir dir;
    std::string image;
    std::vector<unsigned char> expected;
};

TEST_F(CachedDevice, ReadsMatchTheMediumAcrossBlocks)
{
    CBlockCachedStorageDevice device(image.c_str());
    ASSERT_TRUE(device.Open());
    EXPECT_EQ(device.GetTotalSectors(), 700);
    EXPECT_STREQ(device.GetBSDName(), image.c_str());
    // The first case loads all three blocks, since sectors 250 to 549 touch each of them, so the
    // block count stays at 3 afterwards. The last block holds only 700 - 512 = 188 sectors, which
    // makes 512 with a count of 188 the longest read allowed there.
    struct Case {
        long long first, count;
        bool ok;
        size_t blocksAfter;
    } cases[] = {
        {250, 300, true, 3},  // blocks 0, 256 and 512
        {0, 1, true, 3},
        {699, 1, true, 3},    // inside the short last block
        {512, 188, true, 3},
        {699, 2, false, 3},   // past the end, although the last block is cached
        {700, 1, false, 3},
        {0, 0, false, 3},
        {-1, 1, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // At least one sector is allocated, so the case with count 0 is refused for its count and
        // not for a null buffer.
        std::vector<unsigned char> buffer(std::max<long long>(c.count, 1) * kSector);
        EXPECT_EQ(device.ReadSector(buffer.data(), c.first, c.count), c.ok);
        if (c.ok) {
            EXPECT_EQ(buffer, Sectors(c.first, c.count));
        }
        EXPECT_EQ(device.CachedBlockCount(), c.blocksAfter);
    }
    EXPECT_FALSE(device.ReadSector(nullptr, 0, 1));
}

TEST_F(CachedDevice, WritesToCachedBlocksWaitForFlushAndOthersGoStraightThrough)
{
    CBlockCachedStorageDevice device(image.c_str());
    ASSERT_TRUE(device.Open());
    std::vector<unsigned char> sector(kSector);
    ASSERT_TRUE(device.ReadSector(sector.data(), 10, 1));  // caches block 0 only
    auto before = OnDisk();

    // Sectors 200..599: 200..255 land in cached block 0, 256..599 pass through.
    std::vector<unsigned char> data(400 * kSector, 0xC3);
    ASSERT_TRUE(device.WriteSector(data.data(), 200, 400));
    Fill(200, 400, 0xC3);
    EXPECT_EQ(device.CachedBlockCount(), 1u) << "writes never bring blocks into the cache";
    auto now = OnDisk();
    // The file must still hold the old bytes in sectors 200 to 255, because block 0 was cached by
    // the read above.
    EXPECT_TRUE(std::equal(now.begin() + 200 * kSector, now.begin() + 256 * kSector, before.begin() + 200 * kSector))
        << "the cached part waits for write-back";
    EXPECT_TRUE(std::equal(now.begin() + 256 * kSector, now.begin() + 600 * kSector, expected.begin() + 256 * kSector))
        << "the uncached part is on the medium at once";

    // Reads see the newest data whichever way it went.
    std::vector<unsigned char> back(500 * kSector);
    // Sectors 100 to 599 join unflushed data from block 0 with data that is already in the file.
    ASSERT_TRUE(device.ReadSector(back.data(), 100, 500));
    EXPECT_EQ(back, Sectors(100, 500));

    EXPECT_TRUE(device.Flush());
    EXPECT_EQ(OnDisk(), expected);
}

TEST_F(CachedDevice, CloseWritesDirtyBlocksBack)
{
    // Both passes use the same image, and each writes its own value, so the second cannot succeed
    // on what the first left behind.
    for (bool armed : {false, true}) {
        SCOPED_TRACE(armed);
        {
            CBlockCachedStorageDevice device(image.c_str());
            ASSERT_TRUE(device.Open());
            if (armed)
                device.StartCache();  // the write-back thread must not hold up the close
            std::vector<unsigned char> buffer(3 * kSector);
            // Without this read the block would not be cached, the write would go straight to the
            // file, and the close would have nothing to write back.
            ASSERT_TRUE(device.ReadSector(buffer.data(), 300, 3));
            std::fill(buffer.begin(), buffer.end(), armed ? 0x77 : 0x66);
            ASSERT_TRUE(device.WriteSector(buffer.data(), 300, 3));
            Fill(300, 3, armed ? 0x77 : 0x66);
        }
        // The device went out of scope just before, so its destructor alone has to have written
        // the block.
        EXPECT_EQ(OnDisk(), expected);
    }
}

TEST_F(CachedDevice, EvictionWritesTheOldestDirtyBlockBack)
{
    // 129 blocks, one more than the cache holds.
    Reset(129 * 256);
    CBlockCachedStorageDevice device(image.c_str());
    ASSERT_TRUE(device.Open());
    std::vector<unsigned char> buffer(kSector);
    ASSERT_TRUE(device.ReadSector(buffer.data(), 5, 1));
    std::fill(buffer.begin(), buffer.end(), 0x99);
    ASSERT_TRUE(device.WriteSector(buffer.data(), 5, 1));
    Fill(5, 1, 0x99);
    // Together with block 0, read above, blocks 1 to 127 fill the cache to its 128 without
    // evicting anything, so the change to sector 5 is still missing from the file.
    for (long long block = 1; block < 128; ++block)
        ASSERT_TRUE(device.ReadSector(buffer.data(), block * 256, 1));
    EXPECT_EQ(device.CachedBlockCount(), 128u);
    EXPECT_NE(OnDisk(), expected);
    ASSERT_TRUE(device.ReadSector(buffer.data(), 128 * 256, 1));  // the 129th block
    EXPECT_EQ(device.CachedBlockCount(), 128u);
    EXPECT_EQ(OnDisk(), expected) << "block 0 was written back when it was evicted";
    // Block 0 is no longer cached, so this read has to fetch the changed sector from the file
    // again.
    ASSERT_TRUE(device.ReadSector(buffer.data(), 5, 1));
    EXPECT_EQ(buffer, Sectors(5, 1));
}

TEST_F(CachedDevice, ReadOnlyRefusesWrites)
{
    CBlockCachedStorageDevice device(image.c_str(), true);
    ASSERT_TRUE(device.Open());
    std::vector<unsigned char> buffer(kSector);
    ASSERT_TRUE(device.ReadSector(buffer.data(), 0, 1));
    // Sector 0 lies in the cached block and sector 400 in one that is not, so both ways a write
    // can take are refused.
    EXPECT_FALSE(device.WriteSector(buffer.data(), 0, 1));
    EXPECT_FALSE(device.WriteSector(buffer.data(), 400, 1));
    EXPECT_TRUE(device.Flush());
    device.Close();
    // Compared after the close, so a write-back at that point would show too.
    EXPECT_EQ(OnDisk(), expected);
}

// A device whose open failed refuses reads, writes and flushes, yet closing it still succeeds.
TEST(CachedDeviceOpen, FailsLikeTheRawDevice)
{
    CBlockCachedStorageDevice missing("/nonexistent/disk.img");
    EXPECT_FALSE(missing.Open());
    std::vector<unsigned char> buffer(kSector);
    EXPECT_FALSE(missing.ReadSector(buffer.data(), 0, 1));
    EXPECT_FALSE(missing.WriteSector(buffer.data(), 0, 1));
    EXPECT_FALSE(missing.Flush());
    EXPECT_TRUE(missing.Close());
}

}  // namespace
