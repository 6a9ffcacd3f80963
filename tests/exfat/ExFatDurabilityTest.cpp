// The volume-dirty flag, read-only devices, devices that vanish, and devices that are
// not exFAT at all.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

#include "ExFatTestSupport.h"

namespace {
uint16_t VolumeFlags(const std::string& image)
{
    auto bytes = ReadAll(image);
    return bytes.size() > 0x6B ? uint16_t(bytes[0x6A] | (bytes[0x6B] << 8)) : 0xFFFF;
}

class ExFatDurability : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTool("mkfs.exfat")) GTEST_SKIP() << "exfatprogs not installed";
        image = dir.File("d.img");
        ASSERT_TRUE(MakeExfatImage(image, 16ull << 20, "4k"));
    }
    TempDir dir;
    std::string image;
};

// The flag goes on, durably, with the first change, and off once the volume settles or unmounts
// with everything on the medium; a mount that changes nothing writes nothing of it.
TEST_F(ExFatDurability, DirtyWhileChangesAreUnsettledAndClearedOnlyAfterGoodFlush)
{
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        EXPECT_FALSE(VolumeFlags(image) & 2) << "marked dirty before any change";
        const long long flushes = m.device.flushes;
        ASSERT_TRUE(WriteWhole(m.volume, "/x", Pattern(100, 1)));
        EXPECT_TRUE(VolumeFlags(image) & 2);
        EXPECT_GT(m.device.flushes, flushes) << "the flag was not made durable before the change";
        EXPECT_NE(m.volume->DirtyWrites(), 0u);
        // Settled while mounted: clean on the medium, dirty again with the next change.
        EXPECT_TRUE(m.volume->SettleVolume());
        EXPECT_FALSE(VolumeFlags(image) & 2);
        EXPECT_EQ(m.volume->DirtyWrites(), 0u);
        ASSERT_TRUE(WriteWhole(m.volume, "/x2", Pattern(100, 3)));
        EXPECT_TRUE(VolumeFlags(image) & 2);
    }
    EXPECT_FALSE(VolumeFlags(image) & 2);
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        EXPECT_TRUE(Exists(m.volume, "/x"));
        const long long writes = m.device.writes;
        m.Unmount();
        EXPECT_EQ(m.device.writes, writes) << "a mount that changed nothing wrote at its unmount";
    }

    // The medium never confirms the writes: the change is refused, and the volume is left
    // marked dirty.
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        m.device.failFlush = true;
        EXPECT_FALSE(WriteWhole(m.volume, "/y", Pattern(100, 2)));
    }
    EXPECT_TRUE(VolumeFlags(image) & 2);

    // A dirty flag found at mount: served read-only, saying why, until a checker has looked at
    // it; nothing is written, so the flag stays for the checker to see.
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        EXPECT_EQ(m.volume->ReadOnlyReason(), IVolume::kUncleanReason);
        EXPECT_FALSE(WriteWhole(m.volume, "/z", Pattern(100, 4)));
        EXPECT_EQ(m.volume->LastErrno(), EROFS);
        std::vector<uint8_t> got;
        EXPECT_TRUE(ReadWhole(m.volume, "/x", &got));
        EXPECT_TRUE(got == Pattern(100, 1));
        m.Unmount();
        EXPECT_EQ(m.device.writes, 0);
    }
    EXPECT_TRUE(VolumeFlags(image) & 2);
}

TEST_F(ExFatDurability, ReadOnlyDeviceWritesNothing)
{
    {
        Mounted m(image);
        ASSERT_TRUE(WriteWhole(m.volume, "/keep", Pattern(9000, 3)));
    }
    std::vector<uint8_t> before = ReadAll(image);
    {
        Mounted m(image, /*readOnly=*/true);
        ASSERT_NE(m.volume, nullptr);
        std::vector<uint8_t> got;
        ASSERT_TRUE(ReadWhole(m.volume, "/keep", &got));
        EXPECT_TRUE(got == Pattern(9000, 3));
        EXPECT_FALSE(WriteWhole(m.volume, "/keep", {1}));
        EXPECT_FALSE(WriteWhole(m.volume, "/new", {1}));
        auto p = EnginePath("/keep"), d = EnginePath("/dir");
        EXPECT_FALSE(m.volume->DeleteFile(p.data()));
        EXPECT_FALSE(m.volume->CreateDirectory(d.data(), 0x90));
        EXPECT_EQ(m.device.writes, 0);
    }
    EXPECT_TRUE(ReadAll(image) == before);
}

// Reading a file neither writes nor flushes the device, on opening, reading or closing. Its access
// time moves as Linux's relatime moves it (one not after the last change, or a day old) and is
// written with the next flush of the volume, here the unmount.
TEST_F(ExFatDurability, ReadingWritesNothingAndAccessTimesWaitForTheFlush)
{
    const time_t written = 946684800;   // 2000-01-01
    const time_t accessed = 978307200;  // 2001-01-01: after the change, but long ago
    const char* names[] = {"/a", "/b", "/c"};
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        for (const char* name : names) {
            ASSERT_TRUE(WriteWhole(m.volume, name, Pattern(5000, 7)));
            auto p = EnginePath(name);
            void* h = m.volume->CreateFile(p.data(), 0x80, OPEN_EXISTING, 27);
            ASSERT_NE(h, nullptr);
            _FILETIME a = UnixSecondsToFileTime(accessed), w = UnixSecondsToFileTime(written);
            ASSERT_TRUE(m.volume->UpdateFileTime(h, &a, &w));
            ASSERT_TRUE(m.volume->CloseFileHandle(h));
        }
    }
    auto accessSeconds = [](IVolume* v, const char* name) {
        _FIND_FILE_DATA record{};
        return Exists(v, name, &record) ? FileTimeToUnixSeconds(record.ftLastAccessTime) : -1;
    };
    const time_t before = time(nullptr);
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        const long long writes = m.device.writeCalls, flushes = m.device.flushes;
        for (int round = 0; round < 2; ++round)
            for (const char* name : names) {
                std::vector<uint8_t> got;
                ASSERT_TRUE(ReadWhole(m.volume, name, &got));
                EXPECT_TRUE(got == Pattern(5000, 7));
            }
        EXPECT_EQ(m.device.writeCalls, writes);
        EXPECT_EQ(m.device.flushes, flushes);
        EXPECT_GE(accessSeconds(m.volume, "/a"), before);
    }
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        for (const char* name : names) {
            EXPECT_GE(accessSeconds(m.volume, name), before - 2) << name;  // two-second steps on disk
            std::vector<uint8_t> got;
            ASSERT_TRUE(ReadWhole(m.volume, name, &got));
        }
        const long long writes = m.device.writeCalls;
        // Read again within the day, after the last change: nothing to write even at the flush.
        ASSERT_TRUE(m.volume->FlushFileBuffers(nullptr));
        EXPECT_EQ(m.device.writeCalls, writes);
    }
    ExpectOraclesClean(image);
}

// After a close the file is on the medium: pulling the device out before unmount loses
// nothing of it, and the volume stays consistent.
TEST_F(ExFatDurability, UnpluggedAfterCloseLosesNothing)
{
    if (InspectTool().empty()) GTEST_SKIP() << "no exfat-inspect in " TW_ORACLE_TOOLS;
    auto data = Pattern(50000, 4);
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        auto d = EnginePath("/dir");
        ASSERT_TRUE(m.volume->CreateDirectory(d.data(), 0x90));
        ASSERT_TRUE(WriteWhole(m.volume, "/dir/closed.bin", data));
        ASSERT_TRUE(WriteWhole(m.volume, "/gone", Pattern(20000, 5)));
        auto g = EnginePath("/gone");
        ASSERT_TRUE(m.volume->DeleteFile(g.data()));
        m.device.Unplug();
    }
    auto manifest = InspectManifest(image);
    EXPECT_EQ(manifest["/dir/closed.bin"], Sha256Hex(data));
    EXPECT_EQ(manifest.count("/gone"), 0u);
    std::string out;
    EXPECT_TRUE(InspectClean(image, &out, /*requireClean=*/false)) << out;
    EXPECT_NE(out.find("dirty yes"), std::string::npos) << out;
}

TEST_F(ExFatDurability, OtherVolumesAreNotTouched)
{
    struct Row {
        const char* what;
        std::string command;
    };
    std::vector<Row> rows = {{"zeros", "truncate -s 8M IMG"}};
    if (HaveTool("mkfs.fat")) rows.push_back({"FAT32", "truncate -s 40M IMG && mkfs.fat -F 32 IMG"});
    if (HaveTool("mkntfs")) rows.push_back({"NTFS", "truncate -s 8M IMG && mkntfs -q -F -f IMG"});
    for (const Row& r : rows) {
        std::string other = dir.File(std::string("other-") + r.what);
        std::string cmd = r.command;
        for (size_t at; (at = cmd.find("IMG")) != std::string::npos;) cmd.replace(at, 3, "'" + other + "'");
        ASSERT_EQ(RunCommand(cmd).status, 0) << r.what;
        std::vector<uint8_t> before = ReadAll(other);
        {
            Mounted m(other);
            EXPECT_EQ(m.volume, nullptr) << r.what;
            EXPECT_EQ(m.device.writes, 0) << r.what;
        }
        EXPECT_TRUE(ReadAll(other) == before) << r.what;
    }
}

// Devices whose sectors are larger than the volume's, up to 8 KiB.
TEST_F(ExFatDurability, LargeDeviceSectors)
{
    for (int sector : {4096, 8192}) {
        auto data = Pattern(12345, unsigned(sector));
        std::string name = "/s" + std::to_string(sector);
        {
            Mounted m(image, false, sector);
            ASSERT_NE(m.volume, nullptr) << sector;
            ASSERT_TRUE(WriteWhole(m.volume, name, data)) << sector;
        }
        Mounted m(image);
        std::vector<uint8_t> got;
        ASSERT_TRUE(ReadWhole(m.volume, name, &got));
        EXPECT_TRUE(got == data) << sector;
    }
    if (HaveTool("fsck.exfat")) {
        bool clean = false;
        std::string out = FsckOutput(image, &clean);
        EXPECT_TRUE(clean) << out;
    }
}
}  // namespace
