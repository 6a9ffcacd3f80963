/*
 * Asks the device manager for devices by path and checks which kind comes back, when the answer is
 * null, and what is logged. Without a password the manager hands out a raw or a block-cached
 * device; with one it expects a BitLocker volume and gives a device that reads decrypted sectors.
 * Each device obtained is handed back with ReleaseDevice. Log checks take a LogMark before the
 * call and look only at what was added since, and they are skipped without a private /tmp.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CBlockCachedStorageDevice.h"
#include "CMiniDeviceManager.h"
#include "CStorageDevice.h"
#include "TestSupport.h"

namespace {

using Messages = std::vector<std::string>;

class DeviceManager : public testing::Test {
protected:
    void SetUp() override
    {
        image = dir.File("zero.img");
        // 64 sectors of zeros: large enough to open, but with no BitLocker signature to find.
        WriteFileBytes(image, std::vector<unsigned char>(64 * 512));
    }
    // Log lines can only be looked at with a private /tmp.
    void ExpectLog(const LogMark& mark, const Messages& lines)
    {
        if (HasPrivateTmp()) {
            EXPECT_EQ(mark.NewMessages(), lines);
        }
    }
    TempDir dir;
    std::string image;
    // The one instance is shared by all tests in the process, unlike the directory and image,
    // which are new for each test.
    CMiniDeviceManager& manager = CMiniDeviceManager::Instance();
};

TEST_F(DeviceManager, OpensRawOrCachedDevices)
{
    LogMark mark;
    IStorageDevice* raw = manager.GetDeviceFromPath(image.c_str(), nullptr, 0);
    ASSERT_NE(raw, nullptr);
    // The third argument of GetDeviceFromPath selects the class: 0 gives the raw device, 1 the
    // cached one.
    EXPECT_NE(dynamic_cast<CStorageDevice*>(raw), nullptr);
    EXPECT_EQ(raw->GetTotalSectors(), 64);
    EXPECT_STREQ(raw->GetBSDName(), image.c_str());
    manager.ReleaseDevice(raw);

    IStorageDevice* cached = manager.GetDeviceFromPath(image.c_str(), nullptr, 1);
    ASSERT_NE(cached, nullptr);
    EXPECT_NE(dynamic_cast<CBlockCachedStorageDevice*>(cached), nullptr);
    manager.ReleaseDevice(cached);
    ExpectLog(mark, {});
}

TEST_F(DeviceManager, ReadOnlyDevicesRefuseWrites)
{
    for (signed char cached : {0, 1}) {
        IStorageDevice* device = manager.GetDeviceFromPath(image.c_str(), nullptr, cached, true);
        ASSERT_NE(device, nullptr);
        std::vector<unsigned char> sector(512, 0xAB);
        EXPECT_TRUE(device->ReadSector(sector.data(), 1, 1));
        // The read filled the buffer with the image's zeros; refilling it makes sure that a write
        // let through would change the file.
        std::fill(sector.begin(), sector.end(), 0xAB);
        EXPECT_FALSE(device->WriteSector(sector.data(), 1, 1));
        manager.ReleaseDevice(device);
    }
    EXPECT_EQ(ReadFileBytes(image), std::vector<unsigned char>(64 * 512));
}

TEST_F(DeviceManager, FailuresAnswerNullWithTheirLogLine)
{
    std::string missing = dir.File("missing.img");
    struct Case {
        const char* path;
        const char* password;
        // The log lines the call must add, exactly and in order; a null path adds none, with or
        // without a password.
        Messages lines;
    } cases[] = {
        {nullptr, nullptr, {}},
        {nullptr, "secret", {}},
        {missing.c_str(), nullptr, {"Open device error, name = " + missing + ", err:"}},
        // The device does not open, so no BitLocker detection runs.
        {missing.c_str(), "secret", {"Open device error, name = " + missing + ", err:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        LogMark mark;
        EXPECT_EQ(manager.GetDeviceFromPath(c.path, c.password, 0), nullptr);
        ExpectLog(mark, c.lines);
    }
}

TEST_F(DeviceManager, PasswordForAnUnencryptedVolumeIsRefused)
{
    LogMark mark;
    EXPECT_EQ(manager.GetDeviceFromPath(image.c_str(), "secret", 0), nullptr);
    if (HasPrivateTmp()) {
        Messages lines = mark.NewMessages();
        ASSERT_FALSE(lines.empty());
        // Detection may log lines of its own first, so only the last one is fixed, while the
        // password is looked for in all of them.
        EXPECT_EQ(lines.back(), "not a bitlocker device:" + image);
        for (const auto& line : lines)
            EXPECT_EQ(line.find("secret"), std::string::npos) << "a password reached the log";
    }
    CStorageDevice raw(image.c_str());
    // Each of these three calls leaves out a different argument, and any one missing is enough for
    // a null answer.
    EXPECT_EQ(manager.GetBitLockerDevice(image.c_str(), nullptr, "secret"), nullptr);
    EXPECT_EQ(manager.GetBitLockerDevice(nullptr, &raw, "secret"), nullptr);
    EXPECT_EQ(manager.GetBitLockerDevice(image.c_str(), &raw, nullptr), nullptr);
}

}  // namespace

namespace {

// Volumes encrypted by Windows, with the password "anaconda".
TEST(DeviceManagerBitLocker, UnlocksWithTheRightPasswordOnly)
{
    TempDir dir;
    const std::string xts = "bitlk-aes-xts-128.img", togo = "bitlk-togo-aes-xts-128.img";
    if (!UnpackBitLockerImages(dir.Path(), {xts, togo}))
        GTEST_SKIP() << "BitLocker test volumes not found in " TW_TEST_DATA;
    CMiniDeviceManager& manager = CMiniDeviceManager::Instance();
    // Two volumes, each tried with the right password and a wrong one: the first differs only in
    // the case of its last letter, the second is empty. An empty password still counts as one
    // given, so it must end in a failed unlock and not in a raw device.
    struct Case {
        std::string image;
        const char* password;
        const char* bootName;  // the decrypted boot sector's OEM name, null when refused
    } cases[] = {
        {xts, "anaconda", "NTFS    "},
        {xts, "anacondA", nullptr},
        {togo, "anaconda", "MSDOS5.0"},
        {togo, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image + " / " + c.password);
        std::string path = dir.File(c.image);
        struct stat before {};
        // Taken before the open, to be compared at the end: neither a successful nor a refused
        // unlock may touch the image's modification time.
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        LogMark mark;
        IStorageDevice* device = manager.GetDeviceFromPath(path.c_str(), c.password, 0);
        EXPECT_EQ(device != nullptr, c.bootName != nullptr);
        if (device) {
            std::vector<unsigned char> sector(static_cast<size_t>(device->GetSectorSize()));
            ASSERT_TRUE(device->ReadSector(sector.data(), 0, 1));
            // The OEM name is the eight bytes from offset 3 of a boot sector; it reads correctly
            // only if the sector was really decrypted.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(sector.data()) + 3, 8), c.bootName);
            EXPECT_STREQ(device->GetBSDName(), path.c_str());
            // The unlocked device spans the whole image: its sectors times their size give the
            // file's length.
            EXPECT_EQ(device->GetTotalSectors() * device->GetSectorSize(), static_cast<long long>(before.st_size));
            manager.ReleaseDevice(device);
        }
        if (HasPrivateTmp()) {
            std::string log = mark.NewText();
            if (!c.bootName) {
                EXPECT_NE(log.find("unlock drive failed, " + path), std::string::npos) << log;
            }
            // An empty password would be found in any text, so it is left out of this check.
            if (*c.password) {
                EXPECT_EQ(log.find(c.password), std::string::npos) << "a password reached the log";
            }
        }
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "opening wrote to the volume";
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "opening wrote to the volume";
    }
}

}  // namespace
