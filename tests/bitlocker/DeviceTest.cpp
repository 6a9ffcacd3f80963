// The BitLocker device over copies of the Windows-made volumes: sector map, refused writes, round trips.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "BitLockerDevice.h"
#include "MountUtility.h"
#include "ImageCopyTest.h"
#include "TestDevices.h"
#include "UnlockedImage.h"
#include "TestImages.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Geometry of bitlk-aes-xts-128 (512-byte sectors), as cryptsetup bitlkDump lists it.
constexpr long long kM = 35213312 / 512;        // first metadata copy
// Sectors 90344 and 113104. Each copy takes up kRegion sectors from its start, so the last one
// ends at 113231.
constexpr long long kMeta2 = 46256128 / 512;
constexpr long long kMeta3 = 57909248 / 512;
constexpr long long kRegion = 65536 / 512;      // sectors per metadata region
// Sector 68904, which is kM + kRegion: the backup area follows the first metadata region without a
// gap. One read of kRegion + kB sectors from kM therefore covers both.
constexpr long long kK = 35278848 / 512;        // boot-sector backup area
// Logical sectors 0 to 15 are stored at kK to kK + 15, and requests that cross from 15 to 16 have
// to be split.
constexpr long long kB = 16;                    // relocated boot sectors

using Opened = Unlocked;

Opened Open(const std::string& path, int sectorSize, const std::string& password, bool writable)
{
    return UnlockImage(path, sectorSize, password, writable);
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
Bytes Random(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Reads the image file itself, past the BitLocker device, so on an encrypted volume it returns
// ciphertext. A file that cannot be opened gives an empty vector and a short read a shorter one;
// callers can tell from the size.
Bytes RawRead(const std::string& path, long long offset, size_t n)
{
    Bytes out(n);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    std::fseek(f, offset, SEEK_SET);
    size_t got = std::fread(out.data(), 1, n, f);
    std::fclose(f);
    out.resize(got);
    return out;
}

using CopyFixture = ImageCopyTest;

class SectorMap : public CopyFixture {};

TEST_F(SectorMap, RelocatedBootSectorsAndHiddenAreas)
{
    if (!Use("bitlk-aes-xts-128"))
        return;
    Opened o = Open(copy, 512, image->password, false);
    ASSERT_TRUE(o.device);
    // Sector 0 is the decrypted physical sector K.
    Bytes logical(512), physical(512);
    ASSERT_TRUE(o.device->ReadSector(logical.data(), 0, 1));
    ASSERT_TRUE(o.inner->ReadSector(physical.data(), kK, 1));
    // Decrypts in place, and the offset is the physical one, 35278848, not logical 0. The
    // ciphertext is bound to where it lies on the disk, so passing 0 would give noise.
    ASSERT_TRUE(o.device->DecryptData(kK * 512, reinterpret_cast<char*>(physical.data()), 512));
    EXPECT_EQ(logical, physical);
    // The equality above would also hold if both paths decrypted wrongly in the same way; the NTFS
    // name settles that the result is real plaintext.
    EXPECT_EQ(std::memcmp(logical.data() + 3, "NTFS    ", 8), 0);

    // Metadata regions and the backup area read as zeros, also inside a larger read.
    Bytes zeros(512 * (kRegion + kB), 0);
    // Filled with 0xEE so that a read which reports success without touching the buffer does not
    // pass as zeros.
    Bytes whole(zeros.size(), 0xEE);
    ASSERT_TRUE(o.device->ReadSector(whole.data(), kM, kRegion + kB));
    EXPECT_EQ(whole, zeros);
    // The first sector of the second region and the last of the third, to catch a range that is
    // off by one at either edge.
    for (long long s : {kMeta2, kMeta3 + kRegion - 1}) {
        Bytes one(512, 0xEE);
        ASSERT_TRUE(o.device->ReadSector(one.data(), s, 1));
        EXPECT_EQ(one, Bytes(512, 0));
    }
}

// Writes that touch metadata or the backup area are refused before anything is written.
TEST_F(SectorMap, WritesOverHiddenAreasAreRefusedWhole)
{
    if (!Use("bitlk-aes-xts-128"))
        return;
    Opened o = Open(copy, 512, image->password, true);
    ASSERT_TRUE(o.device);
    // The rows sit on the borders. {kM - 1, 2} starts outside and ends inside metadata, {kK - 2,
    // 4} runs from metadata into the backup area, and {0, kB + 2} covers 18 sectors, 16 relocated
    // and 2 stored in place. The single sectors just before and after the hidden areas must stay
    // writable.
    struct Row {
        long long first;
        long long count;
        bool ok;
    } rows[] = {
        {kM, 1, false},          {kM + 1, 1, false},      {kM + 2, 1, false},  {kM - 1, 2, false},
        {kM + kRegion - 1, 1, false}, {kK, 1, false},      {kK - 2, 4, false},  {kK + kB - 1, 1, false},
        {kMeta2, 1, false},      {kMeta3 + kRegion - 1, 1, false},
        {kK + kB, 1, true},      {kM - 1, 1, true},        {0, kB + 2, true},   {kMeta3 + kRegion, 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.first) + "+" + std::to_string(row.count));
        Bytes data = Random(static_cast<size_t>(row.count) * 512, static_cast<uint32_t>(row.first));
        // A row such as {kM - 1, 2} begins with a sector that is writable on its own. An unchanged
        // counter shows that the whole range was checked before the first write went out.
        int before = o.inner->writes;
        EXPECT_EQ(o.device->WriteSector(data.data(), row.first, row.count), row.ok);
        if (!row.ok) {
            EXPECT_EQ(o.inner->writes, before) << "a refused write reached the disk";
        }
    }
}

// Write then read through the device equals, the disk holds ciphertext, and a fresh unlock
// (and cryptsetup) still read the volume.
class RoundTrip : public CopyFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(RoundTrip, WrittenSectorsReadBackAfterUnlockingAgain)
{
    if (!Use(GetParam().c_str()))
        return;
    int ss = image->sectorSize;
    long long total;
    struct Piece {
        long long first;
        long long count;
        Bytes data;
    };
    std::vector<Piece> pieces;
    {
        // The block closes the first device before the same file is opened again below.
        Opened o = Open(copy, ss, image->password, true);
        ASSERT_TRUE(o.device);
        total = o.device->GetTotalSectors();
        // The relocated start, the 1 MiB mark, a place further in, and the last nine sectors,
        // which end exactly at the volume's end. The divisions keep byte positions equal across
        // sector sizes: 5000 * 512 / 4096 = 625.
        long long firsts[] = {0, (1 << 20) / ss, 5000 * 512 / ss, total - 9};
        uint32_t seed = 1;
        for (long long first : firsts) {
            // The first piece is 20480 bytes, 40 sectors of 512, so it runs past the 16 relocated
            // sectors into those stored in place.
            long long count = first == 0 ? 40 * 512 / ss : 9;
            // Each piece gets its own seed, so data that lands at the wrong piece's place is
            // noticed.
            pieces.push_back({first, count, Random(static_cast<size_t>(count * ss), seed++)});
            ASSERT_TRUE(o.device->WriteSector(pieces.back().data.data(), first, count));
            Bytes back(pieces.back().data.size());
            ASSERT_TRUE(o.device->ReadSector(back.data(), first, count));
            EXPECT_EQ(back, pieces.back().data);
        }
        // Uses the third piece because its logical and file offsets agree. The first piece would
        // not do, as its opening sectors are stored elsewhere in the file.
        EXPECT_NE(RawRead(copy, pieces[2].first * ss, ss),
                  Bytes(pieces[2].data.begin(), pieces[2].data.begin() + ss))
            << "plaintext reached the disk";
        ASSERT_TRUE(o.device->Flush());
    }
    // Written under the user password, read under the recovery password: both must still lead to
    // the same volume key after the writes.
    Opened again = Open(copy, ss, image->recovery, false);
    ASSERT_TRUE(again.device);
    for (const auto& p : pieces) {
        Bytes back(p.data.size());
        ASSERT_TRUE(again.device->ReadSector(back.data(), p.first, p.count));
        // Finds the first differing byte so the failure message can say where the damage starts;
        // reaching the full size means the piece is equal.
        size_t diff = 0;
        while (diff < back.size() && back[diff] == p.data[diff])
            ++diff;
        EXPECT_EQ(diff, back.size()) << "piece at sector " << p.first << " differs from byte " << diff;
    }
    // An optional check by an independent reader of the metadata. Without cryptsetup it is left
    // out and the test still counts.
    if (std::system("command -v cryptsetup >/dev/null 2>&1") == 0) {
        std::string cmd = "cryptsetup bitlkDump '" + copy + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, RoundTrip, ::testing::ValuesIn(TestImages::VolumeNames()),
                         [](const auto& info) { return TestImages::TestName(info.param); });

// A FAT volume made by mkfs.fat and mtools, written through the device, reads back identically
// and passes fsck.fat.
class FatThroughDevice : public CopyFixture {};

TEST_F(FatThroughDevice, WholeVolumeRoundTrip)
{
    if (std::system("command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null && command -v fsck.fat >/dev/null") != 0)
        GTEST_SKIP() << "dosfstools or mtools missing";
    if (!Use("bitlk-aes-cbc-elephant-128"))
        return;
    std::string dir = TestImages::TempDir();
    std::string fat = copy + ".fat", out = copy + ".out", file = copy + ".txt";
    // mkfs.fat counts in KiB, so 16384 makes the 16 MiB file that is read below. The steps are
    // joined with &&, so a failure in one makes the whole command fail.
    std::string cmd = "mkfs.fat -C -F 16 -S 512 -i 1234ABCD '" + fat + "' 16384 >/dev/null && head -c 300000 /dev/urandom > '" +
                      file + "' && mcopy -i '" + fat + "' '" + file + "' ::/DATA.BIN";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Bytes volume = RawRead(fat, 0, 16384 * 1024);
    // RawRead may return less than asked, and the sector count below is derived from this size:
    // 32768 sectors of 512 bytes.
    ASSERT_EQ(volume.size(), 16384u * 1024);
    long long sectors = static_cast<long long>(volume.size() / 512);
    {
        Opened o = Open(copy, 512, image->password, true);
        ASSERT_TRUE(o.device);
        ASSERT_TRUE(o.device->WriteSector(volume.data(), 0, sectors));
        ASSERT_TRUE(o.device->Flush());
    }
    Opened o = Open(copy, 512, image->recovery, false);
    ASSERT_TRUE(o.device);
    Bytes back(volume.size());
    ASSERT_TRUE(o.device->ReadSector(back.data(), 0, sectors));
    // Compared as a plain bool, so a mismatch does not print the contents of two 16 MiB buffers.
    EXPECT_TRUE(back == volume);
    FILE* f = std::fopen(out.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(back.data(), 1, back.size(), f);
    std::fclose(f);
    // The -n option checks without repairing, so the file that mcopy reads next is still exactly
    // what the device returned.
    EXPECT_EQ(std::system(("fsck.fat -n '" + out + "' >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(std::system(("mcopy -n -i '" + out + "' ::/DATA.BIN '" + out + ".bin' && cmp -s '" + out + ".bin' '" +
                           file + "'").c_str()),
              0);
    // TearDown removes only the image copy; these side files are this test's own to delete.
    for (const std::string& p : {fat, out, file, out + ".bin"})
        std::filesystem::remove(p);
}

}  // namespace
