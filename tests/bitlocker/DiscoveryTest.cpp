// BitLocker To Go discovery volumes and mounting through the mount utility.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "MountUtility.h"
#include "TestDevices.h"
#include "TestImages.h"

namespace {

namespace fs = std::filesystem;

// A FAT volume like a To Go discovery volume: a file named *.BL whose bytes 16, 24 and 32 hold
// the metadata offsets.
TEST(Discovery, OffsetsComeFromTheBlFile)
{
    if (std::system("command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null") != 0)
        GTEST_SKIP() << "dosfstools or mtools missing";
    std::string base = fs::temp_directory_path() / ("tw-discovery-" + std::to_string(getpid()));
    std::string image = base + ".img", file = base + ".bl";
    std::vector<uint8_t> content(512, 0);
    // The zero in the middle stands for no offset and has to be dropped, so two values are
    // expected. Both lie beyond this 8 MiB volume, so they are reported as found in the file.
    uint64_t offsets[3] = {0x2100000, 0, 0x3739000};
    std::memcpy(content.data() + 16, offsets, sizeof(offsets));
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    // One sector per cluster gives 8 MiB roughly 16000 clusters, enough for FAT16. README.TXT has
    // the same content as the .BL file, so taking offsets from it as well would lengthen the
    // result.
    std::string cmd = "mkfs.fat -C -F 16 -s 1 '" + image + "' 8192 >/dev/null && mcopy -i '" + image + "' '" + file +
                      "' ::/COV0000.BL && mcopy -i '" + image + "' '" + file + "' ::/README.TXT";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    FileSectorDevice device(image, 512);
    ASSERT_TRUE(device.Open());
    IVolume* probe = OpenFATVolume(&device);
    if (!probe) {
        fs::remove(image);
        fs::remove(file);
        GTEST_SKIP() << "no FAT engine yet";
    }
    // The probe is unmounted and deleted before the utility works on the same device.
    probe->Umount();
    delete probe;

    CMountUtility utility;
    // The leftover 12345 must be gone afterwards: the call replaces the list and does not append
    // to it.
    std::vector<uint64_t> found{12345};
    EXPECT_TRUE(utility.GetBitLockerMetaDataPosition(&device, found));
    EXPECT_EQ(found, (std::vector<uint64_t>{0x2100000, 0x3739000}));
    fs::remove(image);
    fs::remove(file);
}

// The mount utility reports a failed unlock and, separately, a volume that no engine takes.
TEST(MountDevice, ReportsUnlockAndEngineFailures)
{
    const BitLockerImage* image = TestImages::Find("bitlk-togo-aes-xts-128");
    if (!image)
        GTEST_SKIP() << TestImages::SkipReason();
    FileSectorDevice device(image->path, 512);
    ASSERT_TRUE(device.Open());
    CMountUtility utility;
    CCollectedVolumeDeviceInfoStruct info{2};
    long long position = -1;
    ASSERT_TRUE(utility.IsBitLocker(&info, &device, position));
    _DEVICE_INFO di{1, position, &device};
    EXPECT_EQ(utility.MountDevice(di, "wrong password"), nullptr);
    EXPECT_EQ(utility.GetLastError(), CMountUtility::kUnlockFailed);

    // The failed attempt can leave the inner device closed, so it is opened again before the right
    // password is tried.
    ASSERT_TRUE(device.Open());
    IVolume* volume = utility.MountDevice(di, image->password.c_str());
    // Either outcome is accepted, but not a failed unlock, because the password is right this
    // time.
    if (volume) {
        // The error code has to be cleared by success, since the earlier attempt left
        // kUnlockFailed in it.
        EXPECT_EQ(utility.GetLastError(), 0u);
        EXPECT_EQ(volume->GetVolumeType(), VOLUME_TYPE_FAT);
        volume->Umount();
        delete volume;
    } else {
        EXPECT_EQ(utility.GetLastError(), CMountUtility::kNoEngine);
    }
}

}  // namespace
