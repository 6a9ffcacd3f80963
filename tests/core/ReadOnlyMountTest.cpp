// Volumes and devices that take no writes, mounted through FUSE: the mount table says `ro`, writes
// answer "Read-only file system", standard error says why, and not a byte of the volume changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ReadOnlyNote.h"
#include "TestProcesses.h"
#include "TestSupport.h"

namespace {

constexpr const char* kName = "U2FtcGxl";

// A loop device over an image, read-only when asked (`losetup -r`: what a locked SD card is to
// the kernel), detached again when the test ends.
class ReadOnlyLoop {
public:
    explicit ReadOnlyLoop(const std::string& image)
    {
        if (FILE* out = popen(("losetup -r -f --show '" + image + "' 2>/dev/null").c_str(), "r")) {
            char line[256] = {};
            if (fgets(line, sizeof line, out) != nullptr)
                m_node = line;
            pclose(out);
        }
        while (!m_node.empty() && (m_node.back() == '\n' || m_node.back() == ' '))
            m_node.pop_back();
    }
    ~ReadOnlyLoop()
    {
        if (!m_node.empty())
            RunProgram({"losetup", "-d", m_node});
    }
    const std::string& Node() const { return m_node; }

private:
    std::string m_node;
};

// The mount table's options of the mount at `mountPoint`.
std::string MountOptions(const std::string& mountPoint)
{
    std::vector<std::string> entry = MountEntry(mountPoint);
    return entry.size() > 3 ? entry[3] : std::string();
}

// The errno of creating a file and of making a folder under `mountPoint` (0 when it worked).
std::pair<int, int> WriteErrors(const std::string& mountPoint)
{
    int fileError = 0, folderError = 0;
    int fd = open((mountPoint + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0)
        fileError = errno;
    else
        close(fd);
    if (mkdir((mountPoint + "/new-folder").c_str(), 0700) != 0)
        folderError = errno;
    return {fileError, folderError};
}

// Sets the dirty flag of an mkntfs volume's $Volume record ($VOLUME_INFORMATION flags, bit 0):
// what Windows leaves when it wants the volume checked.
bool MarkNtfsDirty(const std::string& image)
{
    std::vector<unsigned char> bytes = ReadFileBytes(image);
    auto u16 = [&](size_t at) { return bytes[at] | bytes[at + 1] << 8; };
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | u16(at + 2) << 16); };
    if (bytes.size() < 512)
        return false;
    const size_t cluster = static_cast<size_t>(u16(0x0B)) * bytes[0x0D];
    const size_t mft = static_cast<size_t>(u32(0x30)) * cluster;
    const signed char recordSize = static_cast<signed char>(bytes[0x40]);
    const size_t record = recordSize < 0 ? size_t{1} << -recordSize : static_cast<size_t>(recordSize) * cluster;
    const size_t volume = mft + 3 * record;
    if (volume + record > bytes.size() || memcmp(&bytes[volume], "FILE", 4) != 0)
        return false;
    for (size_t at = volume + u16(volume + 0x14); at + 8 < volume + record && u32(at) != 0xFFFFFFFF;
         at += u32(at + 4)) {
        if (u32(at + 4) == 0)
            return false;
        if (u32(at) == 0x70) {
            const size_t flags = at + u16(at + 0x14) + 10;
            if (flags % 512 >= 510)
                return false;  // under the update sequence; mkntfs never puts it there
            bytes[flags] |= 1;
            WriteFileBytes(image, bytes);
            return true;
        }
    }
    return false;
}

class ReadOnlyMount : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HasPrivateTmp() || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs root, /dev/fuse and a private /tmp to read the service log";
        if (RunProgram({"sh", "-c", "command -v mkntfs"}) != 0)
            GTEST_SKIP() << "mkntfs is missing";
        image = dir.File("ntfs.img");
        mountPoint = dir.File("mnt");
        ASSERT_EQ(RunProgram({"truncate", "-s", "32M", image}), 0);
        ASSERT_EQ(RunProgram({"mkntfs", "-q", "-F", "-f", "-c", "4096", image}), 0);
    }
    void TearDown() override
    {
        if (!mountPoint.empty() && IsMounted(mountPoint))
            umount2(mountPoint.c_str(), MNT_DETACH);
    }
    TempDir dir;
    std::string image, mountPoint;
};

// A volume that Windows left hibernated or marked for a check is served read-only by the engine.
// The mount asked for writing says so: `ro` in the mount table and one line on standard error,
// not `rw` with every write refused. The check form on it checks nothing and says so, without
// a "100%" and with status 20.
TEST_F(ReadOnlyMount, VolumeWindowsStillHoldsIsMountedReadOnlyAndSaysWhy)
{
    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {
        {"hibernated", "Windows is hibernated on it"},
        {"marked dirty", "it is marked dirty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunProgram({"mkntfs", "-q", "-F", "-f", "-c", "4096", image}), 0);
        if (std::string(c.name) == "hibernated") {
            // A hibernation file whose header says "hibr", written through the service itself.
            ASSERT_EQ(RunStelvane({image, mountPoint, kName}).status, 0);
            std::vector<unsigned char> header(4096, 0);
            memcpy(header.data(), "hibr", 4);
            WriteFileBytes(mountPoint + "/hiberfil.sys", header);
            ASSERT_TRUE(UnmountAndWait(mountPoint, image));
        }
        else {
            ASSERT_TRUE(MarkNtfsDirty(image));
        }
        const std::vector<unsigned char> before = ReadFileBytes(image);

        RunResult mount = RunStelvane({image, mountPoint, kName});
        ASSERT_EQ(mount.status, 0) << mount.errors;
        EXPECT_EQ(MountOptions(mountPoint).rfind("ro,", 0), 0u) << MountOptions(mountPoint);
        EXPECT_EQ(mount.errors.rfind("stelvane: " + image + " is mounted read-only because " + c.reason + ".", 0), 0u)
            << mount.errors;
        EXPECT_EQ(std::count(mount.errors.begin(), mount.errors.end(), '\n'), 1) << mount.errors;
        EXPECT_NE(mount.logText.find("is mounted read-only because " + std::string(c.reason)), std::string::npos)
            << mount.logText;
        EXPECT_EQ(WriteErrors(mountPoint), std::make_pair(EROFS, EROFS));
        ASSERT_TRUE(UnmountAndWait(mountPoint, image));

        RunResult check = RunStelvane({image});
        EXPECT_EQ(check.status, 20);
        EXPECT_EQ(check.output.find("100%"), std::string::npos) << check.output;
        EXPECT_NE(check.errors.find("nothing checked"), std::string::npos) << check.errors;
        EXPECT_NE(check.errors.find(c.reason), std::string::npos) << check.errors;
        EXPECT_TRUE(ReadFileBytes(image) == before) << "the volume changed";
    }
}

// A write-protected device (here a read-only loop device) is mounted read-only, whatever the
// mount asked for, with a line in the log and on standard error; the check form refuses it.
TEST_F(ReadOnlyMount, WriteProtectedDeviceIsMountedReadOnly)
{
    const std::vector<unsigned char> before = ReadFileBytes(image);
    {
        ReadOnlyLoop loop(image);
        ASSERT_FALSE(loop.Node().empty()) << "no loop device could be set up";
        RunResult mount = RunStelvane({loop.Node(), mountPoint, kName, "rw"});
        ASSERT_EQ(mount.status, 0) << mount.errors;
        EXPECT_EQ(MountOptions(mountPoint).rfind("ro,", 0), 0u) << MountOptions(mountPoint);
        EXPECT_NE(mount.logText.find("Mount volume, device : " + loop.Node() + " is write-protected, mounted read-only."),
                  std::string::npos)
            << mount.logText;
        EXPECT_EQ(mount.errors.rfind("stelvane: " + loop.Node() + " is write-protected", 0), 0u) << mount.errors;
        EXPECT_EQ(std::count(mount.errors.begin(), mount.errors.end(), '\n'), 1) << mount.errors;
        EXPECT_EQ(WriteErrors(mountPoint), std::make_pair(EROFS, EROFS));
        ASSERT_TRUE(UnmountAndWait(mountPoint, loop.Node()));

        RunResult check = RunStelvane({loop.Node()});
        EXPECT_EQ(check.status, 19);
        EXPECT_EQ(check.output, "");
        EXPECT_NE(check.errors.find("write-protected"), std::string::npos) << check.errors;
    }
    EXPECT_TRUE(ReadFileBytes(image) == before) << "the volume changed";
}

// A FAT or exFAT volume left marked dirty, here by the mount service killed right after an fsync
// (before the idle volume was marked clean again), is mounted read-only: a cut rename may have
// left two names on one cluster chain, and a later delete would free what the other still uses.
// The mount table says `ro`, standard error says why and which checker to run, the fsync'ed file
// reads back and not a byte changes. Once the checker has repaired it, it mounts read-write.
TEST(DirtyVolumeMount, LeftDirtyByAKillIsMountedReadOnlyUntilChecked)
{
    if (!HasPrivateTmp() || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root, /dev/fuse and a private /tmp to read the service log";
    struct Kind {
        const char* name;
        const char* format;
        const char* checker;
        const char* repair;
    } kinds[] = {
        {"fat32", "mkfs.fat -F 32", "fsck.fat", "fsck.fat -a"},
        {"fat16", "mkfs.fat -F 16", "fsck.fat", "fsck.fat -a"},
        {"exfat", "mkfs.exfat", "fsck.exfat", "fsck.exfat -y"},
    };
    TempDir dir;
    const std::string mountPoint = dir.File("mnt");
    // FAT: the checker calls the dirty bit a problem; exFAT: VolumeDirty in the volume flags.
    auto dirty = [](const Kind& k, const std::string& image) {
        if (std::string(k.name) != "exfat")
            return RunProgram({k.checker, "-n", image}) != 0;
        const std::vector<unsigned char> bytes = ReadFileBytes(image);
        return bytes.size() > 0x6A && (bytes[0x6A] & 2) != 0;
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        if (RunProgram({"sh", "-c", std::string("command -v ") + k.checker}) != 0) {
            ADD_FAILURE() << k.checker << " is missing";
            continue;
        }
        const std::string image = dir.File(std::string(k.name) + ".img");
        ASSERT_EQ(RunProgram({"truncate", "-s", "64M", image}), 0);
        ASSERT_EQ(RunProgram({"sh", "-c", std::string(k.format) + " '" + image + "' >/dev/null"}), 0);

        ASSERT_EQ(RunStelvane({image, mountPoint, kName}).status, 0);
        const std::vector<unsigned char> kept = {'f', 's', 'y', 'n', 'c', '\n'};
        {
            int fd = open((mountPoint + "/kept.txt").c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, kept.data(), kept.size()), static_cast<ssize_t>(kept.size()));
            ASSERT_EQ(fsync(fd), 0);
            close(fd);
        }
        for (int pid : ProcessesHolding(image))
            kill(pid, SIGKILL);
        ASSERT_TRUE(UnmountAndWait(mountPoint, image));
        ASSERT_TRUE(dirty(k, image)) << "the kill found the volume marked clean already";
        const std::vector<unsigned char> before = ReadFileBytes(image);

        RunResult mount = RunStelvane({image, mountPoint, kName, "rw"});
        ASSERT_EQ(mount.status, 0) << mount.errors;
        EXPECT_EQ(MountOptions(mountPoint).rfind("ro,", 0), 0u) << MountOptions(mountPoint);
        const std::string checker = k.checker;
        EXPECT_EQ(mount.errors, "stelvane: " + image + " is mounted read-only because it is marked dirty. It was not "
                                "unmounted cleanly: to write to it, unmount it, let " + checker +
                                    " repair it (" + k.repair + " " + image + "), and mount it again.\n");
        EXPECT_NE(mount.logText.find("is mounted read-only because it is marked dirty"), std::string::npos)
            << mount.logText;
        // The helper daemon notes the cause from these words; the application then says the drive needs a check.
        EXPECT_EQ(platform::ReadOnlyCauseFromServiceMessage(mount.errors), platform::ReadOnlyCause::NeedsCheck);
        EXPECT_EQ(ReadFileBytes(mountPoint + "/kept.txt"), kept);
        EXPECT_EQ(WriteErrors(mountPoint), std::make_pair(EROFS, EROFS));
        ASSERT_TRUE(UnmountAndWait(mountPoint, image));
        EXPECT_TRUE(ReadFileBytes(image) == before) << "the volume changed";

        RunProgram({"sh", "-c", std::string(k.repair) + " '" + image + "' >/dev/null 2>&1"});
        mount = RunStelvane({image, mountPoint, kName, "rw"});
        ASSERT_EQ(mount.status, 0) << mount.errors;
        EXPECT_EQ(MountOptions(mountPoint).rfind("rw,", 0), 0u) << MountOptions(mountPoint);
        EXPECT_EQ(mount.errors, "");
        EXPECT_EQ(ReadFileBytes(mountPoint + "/kept.txt"), kept);
        EXPECT_EQ(WriteErrors(mountPoint), std::make_pair(0, 0));
        ASSERT_TRUE(UnmountAndWait(mountPoint, image));
        EXPECT_EQ(RunProgram({k.checker, "-n", image}), 0) << "unmounted, the volume is not consistent";
        EXPECT_FALSE(dirty(k, image)) << "unmounted, the volume is still marked dirty";
    }
}

}  // namespace
