// Byte-range I/O over whole-sector devices: heads and tails by read-modify-write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "ExFatEngine.h"
#include "ExFatTestSupport.h"

namespace {
// Checks the engine's byte-range reads and writes over a device that transfers whole sectors, at
// several sector sizes. SetUp fills an image file with a known pattern and opens an exfat_dev over
// an ImageFileDevice on it. The parameterized tests then send ranges through the exfat_dev and
// compare the results with the in-memory content, the image file, or the device's log of sectors
// read and count of writes.
class ExFatDeviceIo : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        path = dir.File("dev.img");
        content = Pattern(64 * 1024, 7);
        WriteAll(path, content);
        device = std::make_unique<ImageFileDevice>(path, GetParam(), true);
        ASSERT_TRUE(device->Open());
        dev.reset(exfat_open(device.get(), EXFAT_MODE_RW));
        ASSERT_NE(dev, nullptr);
    }
    TempDir dir;
    std::string path;
    std::vector<uint8_t> content;
    std::unique_ptr<ImageFileDevice> device;
    // Declared after device so that it is destroyed first: it was opened on device's raw pointer.
    std::unique_ptr<exfat_dev> dev;
};

TEST_P(ExFatDeviceIo, RandomRangesMatchTheFile)
{
    std::mt19937 rng(static_cast<unsigned>(GetParam()));
    for (int i = 0; i < 300; i++) {
        size_t size = rng() % 20000;
        // The size is at most 19999 of 65536 bytes, so the divisor is never zero and the range
        // ends inside the image.
        int64_t offset = int64_t(rng() % (content.size() - size));
        // One round in three writes and mirrors the data in content, so later reads also catch
        // damage to the neighbours of a partly written sector.
        if (i % 3 == 0) {
            std::vector<uint8_t> data = Pattern(size, unsigned(i));
            ASSERT_EQ(exfat_pwrite(dev.get(), data.data(), size, offset), ssize_t(size));
            std::copy(data.begin(), data.end(), content.begin() + offset);
        } else {
            std::vector<uint8_t> got(size);
            ASSERT_EQ(exfat_pread(dev.get(), got.data(), size, offset), ssize_t(size));
            ASSERT_TRUE(std::equal(got.begin(), got.end(), content.begin() + offset)) << offset << "+" << size;
        }
    }
    EXPECT_TRUE(ReadAll(path) == content);
    uint8_t b;
    // A range past the end, even by one byte, or before the start fails whole with -1, not with a
    // short count.
    EXPECT_EQ(exfat_pread(dev.get(), &b, 1, int64_t(content.size())), -1);
    EXPECT_EQ(exfat_pread(dev.get(), &b, 2, int64_t(content.size()) - 1), -1);
    EXPECT_EQ(exfat_pwrite(dev.get(), &b, 1, -1), -1);
}

TEST_P(ExFatDeviceIo, SectorsTouched)
{
    const int s = GetParam();
    struct Row {
        int64_t offset;
        size_t size;
        std::vector<long long> sectors;  // first sector of each device read
    };
    // With 512-byte sectors, 1024 bytes at 100 end at byte 1123: part of sector 0, all of 1, part
    // of 2, hence three reads.
    const std::vector<Row> rows = {
        {100, 10, {0}},
        {0, size_t(s), {0}},                      // no sector before the first
        {100, size_t(s) * 2, {0, 1, 2}},          // head, whole sector, tail
        {int64_t(s), size_t(s) * 3, {1}},         // aligned: one transfer
        {int64_t(s) - 1, 2, {0, 1}},
    };
    for (const Row& r : rows) {
        // Later rows expect sector 0 again, so a plain read must not keep it in memory.
        device->readSectors.clear();
        std::vector<uint8_t> got(r.size);
        ASSERT_EQ(exfat_pread(dev.get(), got.data(), r.size, r.offset), ssize_t(r.size));
        EXPECT_EQ(device->readSectors, r.sectors) << r.offset << "+" << r.size;
    }
    device->readSectors.clear();
    long long writes = device->writes;
    uint8_t small[32] = {};
    // Only 32 bytes of sector 1 change, so the rest must be read before the single sector write.
    ASSERT_EQ(exfat_pwrite(dev.get(), small, 32, s), 32);
    EXPECT_EQ(device->readSectors, std::vector<long long>{1});
    EXPECT_EQ(device->writes, writes + 1);
}

TEST_P(ExFatDeviceIo, WrittenSectorsAreReadBackWithoutTheDevice)
{
    const int s = GetParam();
    const std::vector<uint8_t> small(32, 0x5A);
    ASSERT_EQ(exfat_pwrite(dev.get(), small.data(), 32, s), 32);
    device->readSectors.clear();
    // The sector just written needs no device read, neither to change it again nor to read it.
    ASSERT_EQ(exfat_pwrite(dev.get(), small.data(), 32, s + 64), 32);
    std::vector<uint8_t> got(size_t(s), 0);
    ASSERT_EQ(exfat_pread(dev.get(), got.data(), size_t(s), s), ssize_t(s));
    EXPECT_TRUE(device->readSectors.empty());
    const std::vector<uint8_t> image = ReadAll(path);
    // The copy in memory must match the file also in the bytes neither small write touched.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + s));

    // A file's data is not kept.
    const std::vector<uint8_t> data = Pattern(size_t(s), 3);
    ASSERT_EQ(exfat_pwrite_data(dev.get(), data.data(), size_t(s), 2 * s), ssize_t(s));
    ASSERT_EQ(exfat_pread(dev.get(), got.data(), size_t(s), 2 * s), ssize_t(s));
    // The log was still empty before the write, so this also shows that writing a whole sector
    // reads nothing first.
    EXPECT_EQ(device->readSectors, std::vector<long long>{2});
    EXPECT_EQ(got, data);

    // After a failed write the device alone knows what the sector holds.
    device->failWritesAfter = device->writeCalls;
    // The limit equals the calls made so far, so this write fails.
    EXPECT_EQ(exfat_pwrite(dev.get(), small.data(), 32, s + 128), -1);
    device->failWritesAfter = -1;
    device->readSectors.clear();
    ASSERT_EQ(exfat_pread(dev.get(), got.data(), size_t(s), s), ssize_t(s));
    EXPECT_EQ(device->readSectors, std::vector<long long>{1});
}

// SectorsTouched reaches four sectors into the 64 KiB image, so a size above 16384 would need a
// larger one.
INSTANTIATE_TEST_SUITE_P(SectorSizes, ExFatDeviceIo, testing::Values(512, 4096, 8192));

TEST(ExFatDeviceOpen, RefusesOddDevices)
{
    TempDir dir;
    std::string path = dir.File("odd.img");
    WriteAll(path, Pattern(256 * 1024, 1));
    // 768 is no power of two; 131072 is one, and the image holds exactly two such sectors.
    for (int sector : {768, 128 * 1024}) {
        ImageFileDevice d(path, sector, true);
        ASSERT_TRUE(d.Open());
        EXPECT_EQ(exfat_open(&d, EXFAT_MODE_RW), nullptr) << sector;
    }
    EXPECT_EQ(exfat_open(nullptr, EXFAT_MODE_RW), nullptr);
}
}  // namespace
