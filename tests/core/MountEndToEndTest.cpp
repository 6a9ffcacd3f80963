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
#include <memory>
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
    void Mount(int& status, std::vector<std::string> extra = {}, const std::string& input = "")
    {
        std::vector<std::string> args = {STELVANE_PATH, image, mountPoint, "U2FtcGxl"};
        args.insert(args.end(), extra.begin(), extra.end());
        status = RunProgram(args, input);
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
    Mount(status, {"ro", "-"}, "anaconda\n");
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

// FUSE would mount over a regular file and then fail every request, and refuses a non-empty
// directory or a missing parent only after the volume has been opened: such mount points end the
// mount form with 21 and a log line, before anything is mounted.
TEST_F(MountEndToEnd, UnusableMountPointEndsWith21)
{
    if (!HasPrivateTmp())
        GTEST_SKIP() << "needs a private /tmp to read the service log";
    MakeSample();
    const std::string file = dir.File("a-file");
    WriteFileBytes(file, {'k', 'e', 'e', 'p'});
    const std::string full = dir.File("full");
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    WriteFileBytes(full + "/inside", {'x'});
    const std::string orphan = dir.File("no-such-parent/mnt");
    struct Case {
        const char* name;
        std::string point;
        const char* line;
    } cases[] = {
        {"regular file", file, " is not a directory."},
        {"directory that is not empty", full, " is not empty."},
        {"parent missing", orphan, " cannot be created."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogMark mark;
        EXPECT_EQ(RunProgram({STELVANE_PATH, image, c.point, "U2FtcGxl"}), 21);
        EXPECT_FALSE(IsMounted(c.point));
        umount2(c.point.c_str(), MNT_DETACH);  // what a failed case mounted there
        std::vector<std::string> log = mark.NewMessages();
        ASSERT_EQ(log.size(), 2u) << mark.NewText();
        EXPECT_EQ(log[0], "Mount volume, device : " + image);
        EXPECT_EQ(log[1], "Mount volume, mount point : " + c.point + c.line);
    }
    EXPECT_EQ(ReadFileText(file), "keep");
    EXPECT_EQ(ReadFileText(full + "/inside"), "x");
    EXPECT_FALSE(FileInUse(image));
}

// A loop device over an image, detached again when the test ends.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image)
    {
        FILE* out = popen(("losetup -f --show '" + image + "' 2>/dev/null").c_str(), "r");
        if (out == nullptr)
            return;
        char line[256] = {};
        if (fgets(line, sizeof line, out) != nullptr)
            m_path = line;
        pclose(out);
        while (!m_path.empty() && (m_path.back() == '\n' || m_path.back() == ' '))
            m_path.pop_back();
    }
    ~LoopDevice()
    {
        if (!m_path.empty())
            RunProgram({"losetup", "-d", m_path});
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Two services writing one volume would hand out the same free clusters twice. While a mount
// serves a device, no second mount or check of it starts (status 19 and a log line); read-only
// mounts share a device with each other, never with a writer. Through an image file and
// through a loop device (the same device twice).
TEST_F(MountEndToEnd, ServedDeviceIsRefusedToASecondMountOrCheck)
{
    if (!HasPrivateTmp())
        GTEST_SKIP() << "needs a private /tmp to read the service log";
    MakeSample();
    // The loop device is set up only for its own turn: while the image file is served, a loop
    // device over it would be read by every disk watcher on the machine, and its cache could hold
    // blocks the image file's turn has changed since.
    std::unique_ptr<LoopDevice> loop;
    const char* const sources[] = {"image file", "loop device"};
    const std::string second = dir.File("second");
    const std::string third = dir.File("third");
    // Whatever a failed step mounted there goes with the test.
    struct Detach {
        std::vector<std::string> points;
        ~Detach()
        {
            for (const std::string& point : points)
                umount2(point.c_str(), MNT_DETACH);
        }
    } detach{{second, third}};
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        std::string device = image;
        if (std::string(source) == "loop device") {
            loop = std::make_unique<LoopDevice>(image);
            device = loop->Path();
        }
        if (device.empty()) {
            ADD_FAILURE() << "no loop device could be set up";
            continue;
        }
        auto mount = [&](const std::string& point, const char* mode) {
            std::vector<std::string> args = {STELVANE_PATH, device, point, "U2FtcGxl"};
            if (mode != nullptr)
                args.push_back(mode);
            return RunProgram(args);
        };
        auto expectRefused = [&](int status) {
            EXPECT_EQ(status, 19);
            EXPECT_FALSE(IsMounted(second));
        };
        ASSERT_EQ(mount(mountPoint, nullptr), 0);
        {
            LogMark mark;
            expectRefused(mount(second, nullptr));
            EXPECT_NE(mark.NewText().find("Mount volume, device : " + device + " is in use."), std::string::npos)
                << mark.NewText();
        }
        {
            LogMark mark;
            expectRefused(mount(second, "ro"));
            EXPECT_NE(mark.NewText().find(" is in use."), std::string::npos) << mark.NewText();
        }
        {
            LogMark mark;
            EXPECT_EQ(RunProgram({STELVANE_PATH, device}), 19);
            EXPECT_NE(mark.NewText().find("fuse_chkdsk, device " + device + " is in use."), std::string::npos)
                << mark.NewText();
        }
        if (device != image) {
            // The helper daemon takes a partition for free only when it opens with O_EXCL.
            int fd = open(device.c_str(), O_RDONLY | O_EXCL);
            EXPECT_LT(fd, 0);
            EXPECT_EQ(errno, EBUSY);
            if (fd >= 0)
                close(fd);
        }
        // The first mount still serves the volume.
        EXPECT_EQ(ReadFileText(mountPoint + "/hello.txt"), "Hello from Tarnwell.\n");
        ASSERT_TRUE(UnmountAndWait(mountPoint, device));

        // Once the server has ended, the device is free; read-only mounts share it.
        ASSERT_EQ(mount(mountPoint, "ro"), 0);
        EXPECT_EQ(mount(second, "ro"), 0);
        EXPECT_TRUE(IsMounted(second));
        EXPECT_EQ(mount(third, nullptr), 19);
        EXPECT_FALSE(IsMounted(third));
        EXPECT_EQ(RunProgram({STELVANE_PATH, device}), 19);
        umount2(second.c_str(), MNT_DETACH);
        ASSERT_TRUE(UnmountAndWait(mountPoint, device));
    }
    EXPECT_EQ(RunProgram({"fsck.fat", "-n", image}), 0);
}

// One writer per image, whatever road reaches it. The image file and a loop device over it are two
// devices to the kernel, and ntfs-3g takes no claim of its own on an image: a writing mount by the
// image's path is refused while a loop device over it is attached or another program has the file
// open, and a loop device is refused while a mount holds its backing file.
TEST_F(MountEndToEnd, ImageReachedByAnotherRoadIsRefusedToASecondWriter)
{
    if (!HasPrivateTmp())
        GTEST_SKIP() << "needs a private /tmp to read the service log";
    if (RunProgram({"sh", "-c", "command -v mkntfs"}) != 0)
        GTEST_SKIP() << "mkntfs is missing";
    image = dir.File("ntfs.img");
    ASSERT_EQ(RunProgram({"truncate", "-s", "32M", image}), 0);
    ASSERT_EQ(RunProgram({"mkntfs", "-q", "-F", "-f", "-c", "4096", image}), 0);
    const std::string second = dir.File("second");
    struct Detach {
        std::string point;
        ~Detach() { umount2(point.c_str(), MNT_DETACH); }
    } detach{second};
    auto mount = [&](const std::string& device, const std::string& point, const char* mode) {
        std::vector<std::string> args = {device, point, "U2FtcGxl"};
        if (mode != nullptr)
            args.push_back(mode);
        return RunStelvane(args);
    };
    auto expectRefused = [&](const RunResult& run, const std::string& device) {
        EXPECT_EQ(run.status, 19);
        EXPECT_FALSE(IsMounted(second));
        EXPECT_NE(run.logText.find("Mount volume, device : " + device + " is in use."), std::string::npos)
            << run.logText;
        EXPECT_EQ(run.errors.rfind("stelvane: " + device + " is in use", 0), 0u) << run.errors;
    };

    {
        SCOPED_TRACE("a loop device over the image is served");
        LoopDevice loop(image);
        ASSERT_FALSE(loop.Path().empty()) << "no loop device could be set up";
        ASSERT_EQ(mount(loop.Path(), mountPoint, nullptr).status, 0);
        expectRefused(mount(image, second, nullptr), image);
        // Writing through the loop device goes on.
        WriteFileBytes(mountPoint + "/through-loop.txt", {'l', 'o', 'o', 'p'});
        ASSERT_TRUE(UnmountAndWait(mountPoint, loop.Path()));
    }
    {
        SCOPED_TRACE("the image is served by its path");
        ASSERT_EQ(mount(image, mountPoint, nullptr).status, 0);
        LoopDevice loop(image);
        ASSERT_FALSE(loop.Path().empty()) << "no loop device could be set up";
        expectRefused(mount(loop.Path(), second, nullptr), loop.Path());
        expectRefused(mount(loop.Path(), second, "ro"), loop.Path());
        EXPECT_EQ(RunStelvane({loop.Path()}).status, 19);
        EXPECT_EQ(ReadFileText(mountPoint + "/through-loop.txt"), "loop");
        WriteFileBytes(mountPoint + "/through-path.txt", {'p', 'a', 't', 'h'});
        ASSERT_TRUE(UnmountAndWait(mountPoint, image));
    }
    {
        SCOPED_TRACE("a loop device over the image is attached, unused");
        LoopDevice loop(image);
        ASSERT_FALSE(loop.Path().empty()) << "no loop device could be set up";
        expectRefused(mount(image, second, nullptr), image);
        // Readers share the image as before.
        ASSERT_EQ(mount(image, second, "ro").status, 0);
        EXPECT_EQ(ReadFileText(second + "/through-path.txt"), "path");
        ASSERT_TRUE(UnmountAndWait(second, image));
    }
    if (RunProgram({"sh", "-c", "command -v ntfs-3g"}) == 0) {
        SCOPED_TRACE("ntfs-3g serves the image");
        ASSERT_EQ(RunProgram({"ntfs-3g", image, mountPoint}), 0);
        expectRefused(mount(image, second, nullptr), image);
        ASSERT_TRUE(UnmountAndWait(mountPoint, image));
    }
    // Both writers' files are there, and nothing else changed the volume.
    ASSERT_EQ(mount(image, mountPoint, "ro").status, 0);
    EXPECT_EQ(ReadFileText(mountPoint + "/through-loop.txt"), "loop");
    EXPECT_EQ(ReadFileText(mountPoint + "/through-path.txt"), "path");
    ASSERT_TRUE(UnmountAndWait(mountPoint, image));
    EXPECT_EQ(RunProgram({"ntfsfix", "-n", image}), 0);
}

}  // namespace
