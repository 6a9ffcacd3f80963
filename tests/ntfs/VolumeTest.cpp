/*
 * Tests boot sector parsing on hand-made sectors and mounting on a real image from mkntfs. The
 * fixture makes one small image for the whole suite, keeps it in memory, and gives each mount a
 * changed copy written to a file behind an ImageDevice. Tests alter raw bytes of that copy, then
 * look at whether the volume mounts and in which state.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LeView.h"
#include "IVolume.h"
#include "ImageDevice.h"
#include "Library/FullFileRecord.h"
#include "NTFSVolumeWapper.h"

namespace {
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A fresh volume from mkntfs, made once for the suite.
class VolumeTest : public ::testing::Test {
protected:
    // Any failure here leaves s_image empty, and SetUp then skips the tests instead of failing
    // them.
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/ntfs-volume-test.XXXXXX";
        if (!mkdtemp(dir))
            return;
        s_dir = dir;
        std::string image = s_dir + "/fresh.img";
        std::string cmd = "truncate -s 16M " + image + " && mkntfs -q -F -f -L Fresh " + image + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0)
            s_image = ReadFile(image);
    }
    static void TearDownTestSuite()
    {
        // s_dir is set only once mkdtemp has succeeded, so the command is never built without a
        // directory.
        if (!s_dir.empty())
            std::system(("rm -rf " + s_dir).c_str());
    }
    void SetUp() override
    {
        if (s_image.empty())
            GTEST_SKIP() << "mkntfs is not available";
    }

    // Mounts a copy of the fresh image changed by `change`; null when it does not mount.
    IVolume* MountChanged(const std::function<void(std::vector<uint8_t>&)>& change)
    {
        // The shared image stays as mkntfs made it. Each call rewrites the same file and replaces
        // m_device, so a volume from an earlier call must be deleted before the next one.
        std::vector<uint8_t> copy = s_image;
        change(copy);
        m_path = s_dir + "/changed.img";
        WriteFile(m_path, copy);
        m_device = std::make_unique<ImageDevice>(m_path);
        if (!m_device->Open())
            return nullptr;
        return OpenNtfsVolume(m_device.get());
    }

    static long long MftOffset(const std::vector<uint8_t>& img)
    {
        // First MFT cluster times bytes per sector times sectors per cluster, for example 4 * 512
        // * 8 = 16384. The byte at 0x0D is taken as a plain count, the form it has up to 0x80.
        return static_cast<long long>(GetLe64(&img[0x30])) * GetLe16(&img[0x0B]) * img[0x0D];
    }

    static std::string s_dir;
    static std::vector<uint8_t> s_image;
    std::string m_path;
    std::unique_ptr<ImageDevice> m_device;
};
std::string VolumeTest::s_dir;
std::vector<uint8_t> VolumeTest::s_image;
} // namespace

TEST(BootSector, GeometryRules)
{
    // Describes 100000 sectors with the MFT at cluster 4 and its mirror at cluster 8. Size codes
    // are a cluster count when positive and a negated power of two when negative: 0xF6 is -10, so
    // 1024 bytes, while 2 means two clusters.
    auto make = [](uint16_t bps, uint8_t spc, uint32_t recordCode, uint32_t indexCode) {
        std::vector<uint8_t> s(512, 0);
        std::memcpy(&s[3], "NTFS    ", 8);
        PutLe16(&s[0x0B], bps);
        s[0x0D] = spc;
        PutLe64(&s[0x28], 100000);
        PutLe64(&s[0x30], 4);
        PutLe64(&s[0x38], 8);
        PutLe32(&s[0x40], recordCode);
        PutLe32(&s[0x44], indexCode);
        PutLe16(&s[0x1FE], 0xAA55);
        return s;
    };
    // A zero `err` means the sector is accepted; the sizes of refused rows are not compared. For
    // clusters by exponent, 0xF4 gives 256 - 244 = 12, so 4096 sectors of 512 bytes make 2 MiB,
    // the largest size accepted here. 0xF3 doubles that and is refused.
    struct Row {
        const char* what;
        std::vector<uint8_t> sector;
        unsigned int deviceSector;
        unsigned int err, recordSize, clusterSize;
    } rows[] = {
        {"1 KiB records by exponent", make(512, 8, 0xF6, 0xF4), 512, 0, 1024, 4096},
        {"1 KiB records as two clusters", make(512, 1, 2, 0xF4), 512, 0, 1024, 512},
        {"2 KiB records", make(512, 8, 0xF5, 0xF4), 512, 0, 2048, 4096},
        {"2 KiB index records", make(512, 8, 0xF6, 0xF5), 512, ERROR_UNRECOGNIZED_VOLUME, 0, 0},
        {"sector size unlike the device's", make(512, 8, 0xF6, 0xF4), 4096, ERROR_UNRECOGNIZED_VOLUME, 0, 0},
        {"clusters not a power of two", make(512, 3, 0xF6, 0xF4), 512, ERROR_UNRECOGNIZED_VOLUME, 0, 0},
        {"64 KiB clusters", make(512, 128, 0xF6, 0xF4), 512, 0, 1024, 65536},
        // Above 0x80 the byte is an exponent: 2 to the power of 256 minus it sectors.
        {"128 KiB clusters by exponent", make(512, 0xF8, 0xF6, 0xF4), 512, 0, 1024, 128 << 10},
        {"2 MiB clusters by exponent", make(512, 0xF4, 0xF6, 0xF4), 512, 0, 1024, 2 << 20},
        {"2 MiB clusters of 4 KiB sectors", make(4096, 0xF7, 0xF4, 0xF4), 4096, 0, 4096, 2 << 20},
        {"4 MiB clusters", make(512, 0xF3, 0xF6, 0xF4), 512, ERROR_UNRECOGNIZED_VOLUME, 0, 0},
        {"exponent past any cluster", make(512, 0x81, 0xF6, 0xF4), 512, ERROR_UNRECOGNIZED_VOLUME, 0, 0},
        {"no sectors per cluster", make(512, 0, 0xF6, 0xF4), 512, ERROR_UNRECOGNIZED_VOLUME, 0, 0},
        {"record size 512", make(512, 8, 0xF7, 0xF4), 512, ERROR_UNRECOGNIZED_VOLUME, 0, 0},
    };
    for (auto& r : rows) {
        NtfsGeometry g;
        EXPECT_EQ(ParseBootSector(r.sector.data(), r.deviceSector, 200000, &g), r.err) << r.what;
        if (!r.err) {
            EXPECT_EQ(g.fileRecordSize, r.recordSize) << r.what;
            EXPECT_EQ(g.clusterSize, r.clusterSize) << r.what;
            EXPECT_EQ(g.sectorsPerCluster * g.sectorSize, r.clusterSize) << r.what;
        }
    }
    // The sector claims 100000 sectors, which cannot fit on a device of 50000.
    auto beyond = make(512, 8, 0xF6, 0xF4);
    NtfsGeometry g;
    EXPECT_EQ(ParseBootSector(beyond.data(), 512, 50000, &g), ERROR_UNRECOGNIZED_VOLUME);
    // 100000 sectors of 8 per cluster give clusters 0 to 12499, so an MFT at 12500 lies just past
    // the end.
    PutLe64(&beyond[0x30], 100000 / 8);
    EXPECT_EQ(ParseBootSector(beyond.data(), 512, 200000, &g), ERROR_UNRECOGNIZED_VOLUME);
}

TEST_F(VolumeTest, FreshVolumeMountsWritableWithItsLabel)
{
    IVolume* v = MountChanged([](auto&) {});
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetVolumeType(), 16);
    // Room for three letters and the terminator, so the label Fresh comes back cut to Fre.
    unsigned short label[4];
    ASSERT_TRUE(v->GetVolLabel(label, 4));
    EXPECT_EQ(label[0], 'F');
    EXPECT_EQ(label[2], 'e');
    EXPECT_EQ(label[3], 0);
    auto* adapter = static_cast<CNTFSVolumeWapper*>(v);
    EXPECT_FALSE(adapter->GetVolume()->IsReadOnly()) << adapter->GetVolume()->GetReadOnlyReason();
    EXPECT_GT(v->GetUsedClusterCount(), 0u);
    _FIND_FILE_DATA fd{};
    // 0xF022 stands before each path component, where a separator would be.
    unsigned short root[] = {0xF022, '*', 0};
    EXPECT_EQ(v->FindFirstFile(root, &fd), nullptr);  // metadata files are never listed
    unsigned short mft[] = {0xF022, '$', 'M', 'F', 'T', 0};
    EXPECT_EQ(v->FindFirstFile(mft, &fd), nullptr);
    EXPECT_EQ(v->CreateFile(mft, 0x80, 3, 9), nullptr);
    // The volume goes before the fixture destroys the device it reads from.
    delete v;
}

TEST_F(VolumeTest, DirtyVolumeMountsReadOnly)
{
    // Find $Volume's $VOLUME_INFORMATION in record 3 and set the dirty bit.
    IVolume* v = MountChanged([](std::vector<uint8_t>& img) {
        long long rec = MftOffset(img) + 3 * 1024;
        // The update sequence must come off before the record is edited and go back on afterwards,
        // or the stride tails would not match when the engine reads it. The offset assumes
        // 1024-byte records.
        CRecord::FixupRecord(reinterpret_cast<_RECORD_HEADER*>(&img[rec]), 1024);
        uint32_t pos = GetLe16(&img[rec + 0x14]);
        // Each attribute has its type at 0 and its length at 4, so adding the length leads to the
        // next. The walk relies on the record holding type 0x70.
        while (GetLe32(&img[rec + pos]) != 0x70)
            pos += GetLe32(&img[rec + pos + 4]);
        uint16_t value = GetLe16(&img[rec + pos + 0x14]);
        // `value` is the offset of the attribute's value, and the flags are 10 bytes into it. Bit
        // 0 is the dirty flag; the write replaces the whole 16-bit word.
        PutLe16(&img[rec + pos + value + 10], 1);
        CRecord::GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(&img[rec]), 1024);
    });
    ASSERT_NE(v, nullptr);
    auto* adapter = static_cast<CNTFSVolumeWapper*>(v);
    EXPECT_TRUE(adapter->GetVolume()->IsReadOnly());
    EXPECT_EQ(adapter->GetVolume()->GetReadOnlyReason(), "it is marked dirty");
    delete v;
}

TEST_F(VolumeTest, DamagedPrimaryBootSectorMountsFromTheBackup)
{
    // Turns the sector size 0x0200 into 0x0203, which is not a power of two, so the primary sector
    // cannot be used.
    IVolume* v = MountChanged([](std::vector<uint8_t>& img) { img[0x0B] = 0x03; });
    ASSERT_NE(v, nullptr);
    delete v;
    v = MountChanged([](std::vector<uint8_t>& img) {
        img[0x0B] = 0x03;
        // The total sector count is also the number of the backup sector, since the backup lies
        // just behind the counted sectors. Spoiling the first letter of its NTFS signature leaves
        // neither copy usable.
        long long backup = static_cast<long long>(GetLe64(&img[0x28]));
        img[backup * 512 + 3] = 'X';
    });
    EXPECT_EQ(v, nullptr);
}

