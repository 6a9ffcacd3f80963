/*
 * Checks CStorageDevice against image files, odd paths and loop devices: what opens, how many
 * sectors it reports, which transfers it takes and what reaches the image. The I/O tests start
 * from a patterned image and keep its bytes in memory, so a misplaced or unwanted transfer shows
 * as a difference. A device has to be opened before it transfers, and written data is judged by
 * reading the image file itself, not through the device. The last test swaps the plain image for a
 * loop device, where the sector size varies.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <memory>

#include "CStorageDevice.h"
#include "TestSupport.h"

namespace {

constexpr size_t kSector = 512;

TEST(RawDevice, OpensBlockDevicesAndImageFilesOnly)
{
    TempDir dir;
    WriteFileBytes(dir.File("empty.img"), {});
    WriteFileBytes(dir.File("short.img"), std::vector<unsigned char>(511));
    WriteFileBytes(dir.File("ragged.img"), std::vector<unsigned char>(3 * kSector + 100));
    mkdir(dir.File("directory").c_str(), 0700);
    mkfifo(dir.File("fifo").c_str(), 0600);
    // With a directory path of 19 bytes the name gets 127 - 19 - 1 = 107 letters; the 1 is the
    // slash that File() puts in between.
    std::string longName(127 - dir.Path().size() - 1, 'n');  // a path of exactly 127 bytes
    WriteFileBytes(dir.File(longName), std::vector<unsigned char>(kSector));
    std::string tooLong = dir.File(longName + "x");
    // The 128-byte path exists and holds a full sector, so only its length can be the cause of the
    // refusal.
    WriteFileBytes(tooLong, std::vector<unsigned char>(kSector));

    struct Case {
        std::string path;
        bool opens;
        long long sectors;
    } cases[] = {
        {dir.File("missing.img"), false, 0},
        {dir.File("empty.img"), false, 0},
        {dir.File("short.img"), false, 0},  // less than one sector
        {dir.File("ragged.img"), true, 3},  // the partial tail sector is not part of the device
        {dir.File("directory"), false, 0},
        {dir.File("fifo"), false, 0},       // refused without waiting for a writer
        {"/dev/null", false, 0},            // character devices are not sector devices
        {dir.File(longName), true, 1},
        {tooLong, false, 0},                // would not fit the path field; never cut
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (bool readOnly : {false, true}) {
            CStorageDevice device(c.path.c_str(), readOnly);
            EXPECT_EQ(device.Open(), c.opens);
            if (c.opens) {
                EXPECT_EQ(device.GetSectorSize(), 512);
                EXPECT_EQ(device.GetTotalSectors(), c.sectors);
                EXPECT_STREQ(device.GetBSDName(), c.path.c_str());
            }
            // Close must succeed after a refused Open as well, and a second time in a row.
            EXPECT_TRUE(device.Close());
            EXPECT_TRUE(device.Close());
        }
    }
    CStorageDevice nullPath(nullptr);
    EXPECT_FALSE(nullPath.Open());
    EXPECT_STREQ(nullPath.GetBSDName(), "");
}

class RawDeviceIo : public testing::Test {
protected:
    void SetUp() override
    {
        image = dir.File("disk.img");
        // Sixteen sectors, 8192 bytes. Sector k starts with the byte 7k + 1 (sector 2 with 15), so
        // data from a wrong sector can't pass for the right one.
        original = PatternBytes(16 * kSector);
        WriteFileBytes(image, original);
    }
    TempDir dir;
    std::string image;
    std::vector<unsigned char> original;
};

TEST_F(RawDeviceIo, TransfersAreWholeOrRefused)
{
    CStorageDevice device(image.c_str());
    ASSERT_TRUE(device.Open());
    std::vector<unsigned char> buffer(20 * kSector, 0xEE);
    // The bounds have to hold without wrapping: LLONG_MAX / 2 times 512 does not fit in 64 bits,
    // and neither does 1 + LLONG_MAX as an end sector.
    struct Case {
        const char* name;
        void* buffer;
        long long first;
        long long count;
        bool ok;
    } cases[] = {
        {"first sector", buffer.data(), 0, 1, true},
        {"whole device", buffer.data(), 0, 16, true},
        {"last sector", buffer.data(), 15, 1, true},
        {"null buffer", nullptr, 0, 1, false},
        {"count 0", buffer.data(), 0, 0, false},
        {"negative count", buffer.data(), 0, -1, false},
        {"negative first", buffer.data(), -1, 1, false},
        {"runs past the end", buffer.data(), 15, 2, false},
        {"starts at the end", buffer.data(), 16, 1, false},
        {"offset would overflow", buffer.data(), LLONG_MAX / 2, 1, false},
        {"length would overflow", buffer.data(), 1, LLONG_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes what the previous case read, which could otherwise satisfy the comparison below.
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        EXPECT_EQ(device.ReadSector(c.buffer, c.first, c.count), c.ok);
        if (c.ok) {
            EXPECT_EQ(0, memcmp(buffer.data(), original.data() + c.first * kSector, c.count * kSector));
        }
        // Writes back what was just read, so the image stays equal to `original` for the next
        // case. Writing before reading would put 0xEE on it.
        EXPECT_EQ(device.WriteSector(c.buffer, c.first, c.count), c.ok);
    }
    EXPECT_TRUE(device.Flush());
    device.Close();
    // Refused writes past the end never grew the image.
    EXPECT_EQ(ReadFileBytes(image).size(), original.size());
    // The range is valid and the buffer is large enough, which leaves the closed state as the
    // reason for the refusal.
    std::vector<unsigned char> sector(kSector);
    EXPECT_FALSE(device.ReadSector(sector.data(), 0, 1)) << "closed device";
}

TEST_F(RawDeviceIo, WritesLandAtTheirSectors)
{
    {
        CStorageDevice device(image.c_str());
        ASSERT_TRUE(device.Open());
        std::vector<unsigned char> data(3 * kSector, 0x5A);
        ASSERT_TRUE(device.WriteSector(data.data(), 4, 3));
        ASSERT_TRUE(device.Flush());
    }
    auto bytes = ReadFileBytes(image);
    std::vector<unsigned char> expected = original;
    // Sectors 4 to 6 are bytes 2048 to 3583. Comparing the whole image also catches a write that
    // spills into sectors 3 or 7.
    std::fill(expected.begin() + 4 * kSector, expected.begin() + 7 * kSector, 0x5A);
    EXPECT_EQ(bytes, expected);
}

TEST_F(RawDeviceIo, ReadOnlyDeviceChangesNoByte)
{
    chmod(image.c_str(), 0444);
    CStorageDevice device(image.c_str(), true);
    ASSERT_TRUE(device.Open());
    EXPECT_TRUE(device.IsReadOnly());
    std::vector<unsigned char> data(kSector, 0x11);
    EXPECT_TRUE(device.ReadSector(data.data(), 2, 1));
    // The read replaced the 0x11 bytes with the sector's own content; writing that back would
    // change nothing, and the final comparison would miss it.
    std::fill(data.begin(), data.end(), 0x11);
    EXPECT_FALSE(device.WriteSector(data.data(), 2, 1));
    EXPECT_TRUE(device.Flush());
    device.Close();
    EXPECT_EQ(ReadFileBytes(image), original);
}

// Runs a shell command and answers its first output line.
std::string Shell(const std::string& command)
{
    // pclose runs on each return path and waits for the command to end; a null pipe is not passed
    // to it.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return {};
    char line[256] = {};
    if (!fgets(line, sizeof line, pipe.get()))
        return {};
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// A loop device stands in for a disk partition: geometry comes from the block-device ioctls.
TEST_F(RawDeviceIo, BlockDeviceGeometry)
{
    // 262144 bytes divide evenly by both sizes: 512 sectors of 512 bytes or 64 of 4096. From here
    // on `original` no longer matches the image.
    WriteFileBytes(image, PatternBytes(64 * 4096));
    for (int sectorSize : {512, 4096}) {
        SCOPED_TRACE(sectorSize);
        std::string loop = Shell("losetup --sector-size " + std::to_string(sectorSize) + " -f --show '" + image +
                                 "' 2>/dev/null");
        // A failed losetup prints nothing here, so the string is empty and the test is skipped.
        if (loop.rfind("/dev/loop", 0) != 0)
            GTEST_SKIP() << "no loop device available";
        // Detaches the loop device even when an ASSERT leaves the test early. Declared before
        // `device`, it is destroyed after it.
        struct Detach {
            std::string node;
            ~Detach() { std::system(("losetup -d " + node).c_str()); }
        } detach{loop};
        CStorageDevice device(loop.c_str());
        ASSERT_TRUE(device.Open());
        EXPECT_EQ(device.GetSectorSize(), sectorSize);
        EXPECT_EQ(device.GetTotalSectors(), 64 * 4096 / sectorSize);
        std::vector<unsigned char> buffer(2 * sectorSize);
        ASSERT_TRUE(device.ReadSector(buffer.data(), 3, 2));
        auto expected = PatternBytes(64 * 4096);
        EXPECT_EQ(0, memcmp(buffer.data(), expected.data() + 3 * sectorSize, buffer.size()));
        // Starts on the last sector and asks for one more than is left, 511 + 2 > 512 or 63 + 2 >
        // 64.
        EXPECT_FALSE(device.ReadSector(buffer.data(), device.GetTotalSectors() - 1, 2));
    }
}

}  // namespace
