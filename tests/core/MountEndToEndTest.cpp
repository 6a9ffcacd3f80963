// stelvane mounting a real volume through FUSE: mount table entry, modes, teardown.
// Runs once an engine recognises the sample FAT volume; until then it is skipped.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestProcesses.h"
#include "TestSupport.h"

namespace {

// Unmounts and waits until the server has flushed and closed the device.
void UnmountAndCheck(const std::string& mountPoint, const std::string& image)
{
    EXPECT_TRUE(UnmountAndWait(mountPoint, image)) << "the server did not end after the unmount";
}

class MountEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs root and /dev/fuse";
        mountPoint = dir.File("mnt");
    }
    void MakeSample()
    {
        // A comma in the device node must stay inside fsname=; as an option, allow_root
        // would clash with allow_other and the mount would fail.
        image = dir.File("sample,allow_root.img");
        ASSERT_EQ(RunProgram({"bash", TW_SOURCE_DIR "/tests/fixtures/make-sample.sh", image}), 0);
    }
    void TearDown() override
    {
        if (!mountPoint.empty() && !MountEntry(mountPoint).empty())
            UnmountAndCheck(mountPoint, image);
    }
    void Mount(int& status, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {STELVANE_PATH, image, mountPoint, "U2FtcGxl"};
        args.insert(args.end(), extra.begin(), extra.end());
        status = RunProgram(args);
        if (status == 18)
            GTEST_SKIP() << "no engine recognises the FAT volume yet";
    }
    // The mount table line: the image as device, then the type and the mode when given.
    void ExpectEntry(const char* type, const char* mode)
    {
        std::vector<std::string> entry = MountEntry(mountPoint);
        ASSERT_EQ(entry.size(), 6u);
        EXPECT_EQ(entry[0], image);
        if (type != nullptr) {
            EXPECT_EQ(entry[2], type);
        }
        if (mode != nullptr) {
            EXPECT_EQ(entry[3].rfind(mode, 0), 0u) << entry[3];
        }
    }
    TempDir dir;
    std::string image, mountPoint;
};

TEST_F(MountEndToEnd, ReadWriteMountShowsTypeAndDevice)
{
    MakeSample();
    int status = -1;
    Mount(status);
    if (IsSkipped())
        return;
    ASSERT_EQ(status, 0);
    ExpectEntry("fuse.FAT", "rw,");
    EXPECT_EQ(ReadFileText(mountPoint + "/hello.txt"), "Hello from Tarnwell.\n");
    {
        std::ofstream out(mountPoint + "/written.txt");
        out << "written through stelvane\n";
    }
    UnmountAndCheck(mountPoint, image);
    std::string copy = dir.File("copy.txt");
    ASSERT_EQ(RunProgram({"mcopy", "-n", "-i", image, "::/written.txt", copy}), 0);
    EXPECT_EQ(ReadFileText(copy), "written through stelvane\n");
    ASSERT_EQ(RunProgram({"fsck.fat", "-n", image}), 0);
}

TEST_F(MountEndToEnd, ReadOnlyMountChangesNoByte)
{
    MakeSample();
    std::vector<unsigned char> before = ReadFileBytes(image);
    ASSERT_FALSE(before.empty());
    int status = -1;
    Mount(status, {"ro"});
    if (IsSkipped())
        return;
    ASSERT_EQ(status, 0);
    ExpectEntry(nullptr, "ro,");
    EXPECT_EQ(ReadFileText(mountPoint + "/Documents/notes.txt"), "Hello from Tarnwell.\n");
    int fd = open((mountPoint + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        close(fd);
    UnmountAndCheck(mountPoint, image);
    EXPECT_TRUE(ReadFileBytes(image) == before) << "a read-only mount changed the volume";
}

TEST_F(MountEndToEnd, OnlyLowerCaseRoIsReadOnly)
{
    MakeSample();
    int status = -1;
    Mount(status, {"RO"});
    if (IsSkipped())
        return;
    ASSERT_EQ(status, 0);
    ExpectEntry(nullptr, "rw,");
}

TEST_F(MountEndToEnd, ExFatVolumeMountsAsEFAT)
{
    image = dir.File("exfat.img");
    ASSERT_EQ(RunProgram({"truncate", "-s", "32M", image}), 0);
    ASSERT_EQ(RunProgram({"mkfs.exfat", "-L", "Label", image}), 0);
    int status = -1;
    Mount(status);
    if (IsSkipped())
        return;
    ASSERT_EQ(status, 0);
    ExpectEntry("fuse.eFAT", nullptr);
}

// The check form takes NTFS only.
TEST_F(MountEndToEnd, CheckFormRefusesFat)
{
    MakeSample();
    EXPECT_EQ(RunProgram({STELVANE_PATH, image}), 18);
}

// A BitLocker To Go volume made by Windows (FAT inside), password "anaconda".
TEST_F(MountEndToEnd, BitLockerVolumeMountsAsWBLAndReadOnlyWritesNothing)
{
    if (!UnpackBitLockerImages(dir.Path(), {"bitlk-togo-aes-xts-128.img"}))
        GTEST_SKIP() << "BitLocker test volumes not found in " TW_TEST_DATA;
    image = dir.File("bitlk-togo-aes-xts-128.img");
    struct stat before {};
    ASSERT_EQ(stat(image.c_str(), &before), 0);
    int status = -1;
    Mount(status, {"ro", "YW5hY29uZGE="});
    if (IsSkipped())
        return;
    ASSERT_EQ(status, 0);
    ExpectEntry("fuse.WBL", "ro,");
    DIR* root = opendir(mountPoint.c_str());
    ASSERT_NE(root, nullptr);
    closedir(root);
    UnmountAndCheck(mountPoint, image);
    struct stat after {};
    ASSERT_EQ(stat(image.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "a read-only mount wrote to the volume";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "a read-only mount wrote to the volume";
}

}  // namespace
