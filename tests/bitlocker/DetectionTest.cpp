// Detection of BitLocker volumes and the choice of metadata copy, on synthetic and real volumes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "BitLockerDevice.h"
#include "BitLockerFormat.h"
#include "MountUtility.h"
#include "ImageCopyTest.h"
#include "TestDevices.h"
#include "TestImages.h"
#include "metadata/Datum.h"
#include "metadata/Metadata.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sector numbers, not byte offsets: 35213312 / 512 = 68776. IsBitLocker reports positions in
// sectors, so its answers compare directly with these constants, while Read and Patch take bytes
// and need them multiplied by 512 again.
constexpr long long kM = 35213312 / 512;
constexpr long long kMeta2 = 46256128 / 512;
constexpr long long kMeta3 = 57909248 / 512;

// Overwrites bytes inside an existing file. Mode "r+b" keeps the rest of the image, where "wb"
// would cut it to nothing first, and fails when the file is absent.
void Patch(const std::string& path, long long offset, const Bytes& bytes)
{
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fseek(f, offset, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

Bytes Read(const std::string& path, long long offset, size_t n)
{
    Bytes out(n);
    FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, offset, SEEK_SET);
    // Shrinks the result to what was really read, so a range that runs past the end of the file
    // gives a shorter vector instead of zero padding.
    out.resize(std::fread(out.data(), 1, n, f));
    std::fclose(f);
    return out;
}

// Sector 0 variants on a small file: none of them is BitLocker, and detection ends.
TEST(Detection, RefusesWhatIsNotBitLocker)
{
    struct Row {
        const char* what;
        std::function<void(Bytes&)> make;
    } rows[] = {
        {"plain NTFS", [](Bytes& s) { std::memcpy(s.data() + 3, "NTFS    ", 8), s[510] = 0x55, s[511] = 0xAA; }},
        {"no boot signature", [](Bytes& s) { std::memcpy(s.data() + 3, "-FVE-FS-", 8); }},
        {"offsets pointing at sector 0 and past the end",
         [](Bytes& s) {
             std::memcpy(s.data() + 3, "-FVE-FS-", 8);
             s[510] = 0x55, s[511] = 0xAA;
             // The third offset is the highest multiple of 512 that fits in 64 bits. It is sector
             // aligned, so alignment alone does not rule it out, and adding 512 to it wraps round
             // to 0.
             uint64_t offsets[3] = {0, 0, ~0ull - 511};
             std::memcpy(s.data() + 0xB0, offsets, sizeof(offsets));
         }},
        {"To Go layout with garbage offsets",
         [](Bytes& s) {
             s[510] = 0x55, s[511] = 0xAA;
             // Sectors 1 and 2 lie inside the 1 MiB file but hold only zeros, so they can be read
             // and have to be refused by content. The third offset is far past the end.
             uint64_t offsets[3] = {512, 1024, 1ull << 40};
             std::memcpy(s.data() + 0x1B8, offsets, sizeof(offsets));
         }},
    };
    std::string path = std::filesystem::temp_directory_path() / ("tw-detect-" + std::to_string(getpid()));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes volume(1 << 20, 0);
        Bytes sector(512, 0);
        row.make(sector);
        std::memcpy(volume.data(), sector.data(), 512);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(volume.data(), 1, volume.size(), f);
        // Closing flushes the buffered bytes. The device opens the same path next and has to find
        // the whole volume there.
        std::fclose(f);
        FileSectorDevice device(path, 512);
        ASSERT_TRUE(device.Open());
        CMountUtility utility;
        CCollectedVolumeDeviceInfoStruct info{2};
        // An odd starting value shows that a refusal leaves the caller's position untouched,
        // rather than setting it to 0 or -1.
        long long position = -7;
        EXPECT_FALSE(utility.IsBitLocker(&info, &device, position));
        EXPECT_EQ(position, -7);
        // Caps the read count, so a detection that gives the right answer only after stepping
        // through the volume still fails.
        EXPECT_LT(device.reads, 40);
    }
    std::filesystem::remove(path);
}

class CopyFixture : public ImageCopyTest {
protected:
    // The result can be dropped here: a skip or fatal failure raised during SetUp keeps gtest from
    // running the test body.
    void SetUp() override { (void)Use("bitlk-aes-xts-128"); }
    // Closing the BitLocker device closes the inner one, so it is opened again afterwards.
    bool Unlocks(IStorageDevice* inner, long long position, const std::string& password)
    {
        // Declared outside the inner block because the BitLocker device has to be destroyed before
        // inner is reopened. If it lived on to the end of the function, it would close the freshly
        // opened inner device.
        bool ok = false;
        {
            _DEVICE_INFO info{1, position, inner};
            CBitLockerDevice device;
            Bytes boot(512);
            // Unlocking alone is not enough for true: sector 0 must also read and carry the NTFS
            // name at byte 3, which a wrong volume key would not produce.
            ok = device.UnLockDrive(info, password) && device.ReadSector(boot.data(), 0, 1) &&
                 std::memcmp(boot.data() + 3, "NTFS    ", 8) == 0;
        }
        inner->Close();
        inner->Open();
        return ok;
    }
    // Offset in the file of the wrapped FVEK's payload in the copy at sector s.
    long long FvekPayload(long long s)
    {
        // Takes the whole 64 KiB region, since the view and the datum point into this buffer. That
        // is what lets the pointer difference below turn into a file offset.
        Bytes block = Read(copy, s * 512, 65536);
        bl::DatasetView ds;
        bl::Datum fvek;
        if (!get_dataset(block.data(), block.size(), ds) ||
            !get_next_datum(ds, bl::TYPE_FVEK, bl::DATUM_AES_CCM, nullptr, fvek))
            return -1;
        // Region start, plus the datum's place in the region, plus its 36-byte header. A change at
        // this offset hits encrypted key bytes and leaves the size and type fields readable, so
        // the datum is still found but fails its check.
        return s * 512 + (fvek.p - block.data()) + 36;
    }
};

class MetadataCopies : public CopyFixture {};

// An unreadable first copy moves detection on to the next one.
TEST_F(MetadataCopies, UnreadableCopyIsSkipped)
{
    FaultDevice device(copy, 512, false);
    ASSERT_TRUE(device.Open());
    // The fault is still set during the unlock below, so both finding the volume and unlocking it
    // have to manage without the first copy.
    device.FailReads(kM, kM + 1);
    CMountUtility utility;
    CCollectedVolumeDeviceInfoStruct info{2};
    long long position = -1;
    ASSERT_TRUE(utility.IsBitLocker(&info, &device, position));
    EXPECT_EQ(position, kMeta2);
    EXPECT_TRUE(Unlocks(&device, position, image->password));
}

// A copy whose FVEK fails its tag is passed over for the others; when all fail, nothing unlocks.
TEST_F(MetadataCopies, BadFvekTagTriesTheOtherCopies)
{
    FileSectorDevice file(copy, 512);
    ASSERT_TRUE(file.Open());
    long long first = FvekPayload(kM);
    // FvekPayload answers -1 when it finds no such datum, and that must not reach Read and Patch
    // as an offset.
    ASSERT_GT(first, 0);
    Bytes b = Read(copy, first, 1);
    // Flipping the lowest bit changes the byte whatever it held, whereas a fixed value might
    // happen to equal the old one.
    Patch(copy, first, {static_cast<uint8_t>(b[0] ^ 1)});
    // The position still names the damaged copy, so success here means the key came from one of
    // the other two.
    EXPECT_TRUE(Unlocks(&file, kM, image->password));
    EXPECT_TRUE(Unlocks(&file, kM, image->recovery));
    for (long long s : {kMeta2, kMeta3}) {
        long long at = FvekPayload(s);
        ASSERT_GT(at, 0);
        Bytes c = Read(copy, at, 1);
        Patch(copy, at, {static_cast<uint8_t>(c[0] ^ 1)});
    }
    EXPECT_FALSE(Unlocks(&file, kM, image->password));
}

// Paused or unfinished conversion, and a dataset without algorithm, are refused.
TEST_F(MetadataCopies, RefusedStates)
{
    struct Row {
        const char* what;
        long long offset;
        Bytes bytes;
    } rows[] = {
        {"conversion paused", 12, {5, 0}},
        {"conversion running", 12, {2, 0}},
        {"no algorithm", 64 + 36, {0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string path = TestImages::Copy(*image);
        // All three copies get the same edit. With one left intact the unlock could fall back on
        // it, and the row would not show a refusal.
        for (long long s : {kM, kMeta2, kMeta3})
            Patch(path, s * 512 + row.offset, row.bytes);
        FileSectorDevice file(path, 512);
        ASSERT_TRUE(file.Open());
        EXPECT_FALSE(Unlocks(&file, kM, image->password));
        std::filesystem::remove(path);
    }
}

// An inner device that reports no sector size is read in 512-byte sectors.
TEST_F(MetadataCopies, ZeroSectorSizeMeans512)
{
    FileSectorDevice file(copy, 0);
    ASSERT_TRUE(file.Open());
    CMountUtility utility;
    CCollectedVolumeDeviceInfoStruct info{2};
    long long position = -1;
    ASSERT_TRUE(utility.IsBitLocker(&info, &file, position));
    // Getting kM back, 68776, confirms the unit: the same byte offset counted in another sector
    // size would give another number.
    EXPECT_EQ(position, kM);
    EXPECT_TRUE(Unlocks(&file, position, image->password));
}

TEST_F(MetadataCopies, UnlockRefusesWithoutBitLockerInfo)
{
    FileSectorDevice file(copy, 512);
    ASSERT_TRUE(file.Open());
    CBitLockerDevice device;
    // Position, inner device and password are all good here, so the refusal can come only from the
    // zero in the first field. The second case keeps the 1 and takes the device away.
    _DEVICE_INFO noFlag{0, kM, &file};
    EXPECT_FALSE(device.UnLockDrive(noFlag, image->password));
    _DEVICE_INFO noDevice{1, kM, nullptr};
    EXPECT_FALSE(device.UnLockDrive(noDevice, image->password));
    // After two refused unlocks the object has no volume behind it, and sector calls must answer
    // false instead of reaching for an inner device.
    Bytes buf(512);
    EXPECT_FALSE(device.ReadSector(buf.data(), 0, 1));
    EXPECT_FALSE(device.WriteSector(buf.data(), 0, 1));
}

}  // namespace
