#include <gtest/gtest.h>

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
    CMiniDeviceManager& manager = CMiniDeviceManager::Instance();
};

TEST_F(DeviceManager, OpensRawOrCachedDevices)
{
    LogMark mark;
    IStorageDevice* raw = manager.GetDeviceFromPath(image.c_str(), nullptr, 0);
    ASSERT_NE(raw, nullptr);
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
        EXPECT_EQ(lines.back(), "not a bitlocker device:" + image);
        for (const auto& line : lines)
            EXPECT_EQ(line.find("secret"), std::string::npos) << "a password reached the log";
    }
    CStorageDevice raw(image.c_str());
    EXPECT_EQ(manager.GetBitLockerDevice(image.c_str(), nullptr, "secret"), nullptr);
    EXPECT_EQ(manager.GetBitLockerDevice(nullptr, &raw, "secret"), nullptr);
    EXPECT_EQ(manager.GetBitLockerDevice(image.c_str(), &raw, nullptr), nullptr);
}

}  // namespace
