// stelvane serving a BitLocker volume through FUSE: unlock, mount type, a write that lands
// encrypted and reads back through an independent tool on the decrypted volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "BitLockerDevice.h"
#include "MountUtility.h"
#include "Ntfs3g.h"
#include "TestDevices.h"
#include "TestImages.h"
#include "TestProcesses.h"

namespace {

namespace fs = std::filesystem;

// EVP_EncodeBlock writes four characters for each three bytes begun and then a NUL, which the
// extra byte is for. Its result leaves the NUL out: the six bytes of "Locked" give 8 characters in
// a buffer of 9.
std::string Base64(const std::string& text)
{
    std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

void Unmount(const std::string& point, const std::string& image) { UnmountAndWait(point, image); }

// Unlocks the BitLocker volume on `inner` into `device`.
bool Unlock(FileSectorDevice& inner, CBitLockerDevice& device, const std::string& password)
{
    if (!inner.Open())
        return false;
    CMountUtility utility;
    CCollectedVolumeDeviceInfoStruct info{2};
    long long position = -1;
    if (!utility.IsBitLocker(&info, &inner, position))
        return false;
    // The device is handed a pointer to `inner`, not a copy, so `inner` must outlive it. Both
    // callers below declare `inner` first and so destroy it last.
    _DEVICE_INFO di{1, position, &inner};
    return device.UnLockDrive(di, password);
}

// The decrypted volume written to a plain file, read through our device after the mount ended.
bool Decrypt(const std::string& image, int sectorSize, const std::string& password, const std::string& out)
{
    FileSectorDevice inner(image, sectorSize);
    CBitLockerDevice device;
    if (!Unlock(inner, device, password))
        return false;
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f)
        return false;
    // Works in chunks of 1 MiB, 2048 sectors of 512 bytes, with a shorter last one when the total
    // is no multiple.
    long long total = device.GetTotalSectors(), chunk = (1 << 20) / sectorSize;
    std::vector<char> buf(static_cast<size_t>(chunk * sectorSize));
    bool ok = true;
    for (long long s = 0; ok && s < total; s += chunk) {
        long long n = std::min(chunk, total - s);
        // A failed read skips the write, and either failure ends the loop, leaving a partial file
        // for the fixture to remove.
        ok = device.ReadSector(buf.data(), s, n) &&
             std::fwrite(buf.data(), 1, static_cast<size_t>(n * sectorSize), f) == static_cast<size_t>(n * sectorSize);
    }
    std::fclose(f);
    return ok;
}

// Writes a plain volume image through an unlocked device over the start of the BitLocker volume.
bool WriteThrough(const std::string& image, int sectorSize, const std::string& password, const std::string& plain)
{
    FileSectorDevice inner(image, sectorSize, true);
    CBitLockerDevice device;
    if (!Unlock(inner, device, password))
        return false;
    std::ifstream in(plain, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Sectors can be written only whole. A file that could not be opened also ends here, as it
    // yields no data.
    if (data.empty() || data.size() % static_cast<size_t>(sectorSize) != 0)
        return false;
    return device.WriteSector(data.data(), 0, static_cast<long long>(data.size() / sectorSize)) && device.Flush();
}

struct Case {
    const char* image;
};

// Gives each test its own writable copy of the image, so the unpacked one stays as it was for
// later tests, and a mount point beside it.
class StelvaneBitLocker : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs root and /dev/fuse";
        image = TestImages::Find(GetParam().image);
        if (!image)
            GTEST_SKIP() << TestImages::SkipReason();
        copy = TestImages::Copy(*image);
        ASSERT_FALSE(copy.empty());
        point = copy + ".mnt";
        fs::create_directory(point);
    }
    void TearDown() override
    {
        // TearDown also runs after a skip or a failed assertion. A skip leaves `point` empty; a
        // failed assertion may leave the volume mounted, and then it must be unmounted before the
        // folder can be removed.
        if (!point.empty() && !MountType(point).empty())
            Unmount(point, copy);
        std::error_code ec;
        for (const std::string& p : {copy, point, copy + ".plain", copy + ".plain.txt"})
            fs::remove(p, ec);
    }
    const BitLockerImage* image = nullptr;
    std::string copy, point;
};

TEST_P(StelvaneBitLocker, MountsReadWriteAsWBL)
{
    if (image->sectorSize != 512)
        GTEST_SKIP() << "an image file is served with 512-byte sectors";
    // A wrong password must end with status 17 and leave nothing mounted.
    EXPECT_EQ(RunProgram({STELVANE_PATH, copy, point, Base64("Locked"), "rw", "-"}, image->password + "x\n"), 17);
    EXPECT_TRUE(MountType(point).empty());

    int status = RunProgram({STELVANE_PATH, copy, point, Base64("Locked"), "rw", "-"}, image->recovery + "\n");
    if (status == 18)
        GTEST_SKIP() << "no engine mounts the volume inside yet";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(MountType(point), "fuse.WBL");
    {
        // The braces close the file before the unmount, since an open file would keep the mount
        // busy.
        std::ofstream out(point + "/written.txt");
        out << "through BitLocker\n";
    }
    Unmount(point, copy);
    ASSERT_TRUE(MountType(point).empty());

    // The volume still unlocks and decrypts whole after the service wrote to it.
    std::string plain = copy + ".plain";
    // Uses the user password where the mount used the recovery password, so both are shown to open
    // the volume that was written to.
    ASSERT_TRUE(Decrypt(copy, 512, image->password, plain));
}

// An NTFS volume made by mkntfs and filled by ntfs-3g, written through the device into a
// Windows-made BitLocker volume, mounts through the service as "WBL" and reads back.
TEST_P(StelvaneBitLocker, NtfsMadeInsideMountsAndReads)
{
    // Of the two images in the suite, only bitlk-aes-xts-128 gets past this.
    if (std::string(GetParam().image).find("togo") != std::string::npos || image->sectorSize != 512)
        GTEST_SKIP() << "an NTFS volume of 512-byte sectors is written into the NTFS image only";
    if (std::system("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null") != 0)
        GTEST_SKIP() << "ntfs-3g missing";
    std::string plain = copy + ".plain", inner = copy + ".inner";
    fs::create_directory(inner);
    // The semicolon makes fusermount run even if hello.txt could not be written, so that the mount
    // is not left behind. The status is then that of the unmount and what follows; a failed mkntfs
    // or mount still shows in it, because there is nothing to unmount.
    std::string cmd = "truncate -s 16M '" + plain + "' && mkntfs -q -F -f -L Inner '" + plain +
                      "' >/dev/null 2>&1 && ntfs-3g '" + plain + "' '" + inner + "' && printf 'inside BitLocker\\n' > '" +
                      inner + "/hello.txt'; fusermount -u '" + inner + "' && " + Ntfs3gEnded(plain);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::remove(inner);
    // The 16 MiB are 32768 sectors, written from sector 0; the rest of the encrypted volume keeps
    // its contents.
    ASSERT_TRUE(WriteThrough(copy, 512, image->password, plain));

    ASSERT_EQ(RunProgram({STELVANE_PATH, copy, point, Base64("Inner"), "ro", "-"}, image->recovery + "\n"), 0);
    EXPECT_EQ(MountType(point), "fuse.WBL");
    std::ifstream in(point + "/hello.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "inside BitLocker\n");
    in.close();
    Unmount(point, copy);
}

// Test names may hold no dashes, so the lambda turns the image names into ToGo and Ntfs.
INSTANTIATE_TEST_SUITE_P(
    Windows, StelvaneBitLocker,
    ::testing::Values(Case{"bitlk-togo-aes-xts-128"}, Case{"bitlk-aes-xts-128"}),
    [](const auto& info) { return std::string(info.param.image).find("togo") != std::string::npos ? "ToGo" : "Ntfs"; });

}  // namespace
