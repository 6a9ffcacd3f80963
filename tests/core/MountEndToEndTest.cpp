// stelvane mounting a real volume through FUSE: mount table entry, modes, teardown.
// Runs once an engine recognises the sample FAT volume; until then it is skipped.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "OtherUsersHold.h"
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

// A small NTFS image of the owner (uid 4242) with `mode`, in a folder other users may enter.
std::string MakeOwnersNtfsImage(const TempDir& dir, mode_t mode)
{
    chmod(dir.Path().c_str(), 0755);
    const std::string image = dir.File("owners.img");
    if (RunProgram({"truncate", "-s", "16M", image}) != 0 || RunProgram({"mkntfs", "-Q", "-F", "-q", image}) != 0)
        return {};
    if (chown(image.c_str(), 4242, 4242) != 0 || chmod(image.c_str(), mode) != 0)
        return {};
    return image;
}

// The one-writer rule keeps out a second writer, not a reader: what another user who may only read
// the image holds on it (a read lock, an flock, an open) refuses neither root's mount by the image's
// path or through a loop device, nor the owner's own check of it. Any of these refused them all.
TEST_F(MountEndToEnd, AnotherUsersReadLockOrOpenKeepsNoWriterOut)
{
    for (const char* tool : {"mkntfs", "losetup"})
        if (RunProgram({"sh", "-c", std::string("command -v ") + tool}) != 0)
            GTEST_SKIP() << "needs " << tool;
    image = MakeOwnersNtfsImage(dir, 0644);
    ASSERT_FALSE(image.empty());
    // The other user reaches the image by a name of its own, so that the waits for our servers to
    // let go of the image's path do not wait for theirs.
    const std::string link = dir.File("others-name.img");
    ASSERT_EQ(::link(image.c_str(), link.c_str()), 0);
    const struct {
        const char* name;
        OtherUsersHold::Kind kind;
    } holds[] = {{"a record lock", OtherUsersHold::RecordLock},
                 {"an open-file-description lock", OtherUsersHold::OfdRecordLock},
                 {"a shared flock", OtherUsersHold::SharedFlock},
                 {"an exclusive flock", OtherUsersHold::ExclusiveFlock},
                 {"a read-only open", OtherUsersHold::ReadOpen}};
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.name);
        OtherUsersHold other(link, hold.kind);
        ASSERT_TRUE(other.held());
        auto mountAndWrite = [&](const std::string& device) {
            SCOPED_TRACE(device);
            const RunResult run = RunStelvane({device, mountPoint, "U2FtcGxl"});
            EXPECT_EQ(run.status, 0) << run.errors;
            if (run.status == 0) {
                WriteFileBytes(mountPoint + "/written.txt", {'o', 'k'});
                EXPECT_EQ(ReadFileText(mountPoint + "/written.txt"), "ok");
                ASSERT_TRUE(UnmountAndWait(mountPoint, device));
            }
        };
        mountAndWrite(image);
        const RunResult check = RunStelvane({image}, "", 4242);
        EXPECT_EQ(check.status, 0) << check.errors;
        EXPECT_NE(check.output.find("100%"), std::string::npos) << check.output;
        // A loop device over the image (the helper daemon's road) is set up for its turn alone: it has
        // the image open for writing, which keeps a writer by the image's path out.
        LoopDevice loop(image);
        ASSERT_FALSE(loop.Path().empty()) << "no loop device could be set up";
        mountAndWrite(loop.Path());
    }
    EXPECT_EQ(RunProgram({"ntfsfix", "-n", image}), 0);
}

// One image has one writer, whatever road reaches it and whoever asks: two loop devices over one
// image, the image's own path, root, the image's owner and another user who may write it. While
// one writes, a second writer and any reader are refused, saying what holds the image; while
// root's read-only mounts read it, readers share it by any road and a writer is refused.
TEST_F(MountEndToEnd, OneImageHasOneWriterWhateverTheRoad)
{
    if (!HasPrivateTmp())
        GTEST_SKIP() << "needs a private /tmp to read the service log";
    for (const char* tool : {"mkntfs", "losetup"})
        if (RunProgram({"sh", "-c", std::string("command -v ") + tool}) != 0)
            GTEST_SKIP() << "needs " << tool;
    image = MakeOwnersNtfsImage(dir, 0666);
    ASSERT_FALSE(image.empty());
    LoopDevice first(image), second(image);
    ASSERT_FALSE(first.Path().empty() || second.Path().empty()) << "no loop devices could be set up";
    const std::string other = dir.File("other");
    struct Detach {
        std::string point;
        ~Detach() { umount2(point.c_str(), MNT_DETACH); }
    } detach{other};
    struct Road {
        const char* name;
        std::string device;
        const char* mode;  // nullptr: read-write; "check": the check form
        uid_t user;
    };
    auto run = [&](const Road& road) {
        if (road.mode != nullptr && std::string(road.mode) == "check")
            return RunStelvane({road.device}, "", road.user);
        std::vector<std::string> args = {road.device, other, "U2FtcGxl"};
        if (road.mode != nullptr)
            args.push_back(road.mode);
        return RunStelvane(args, "", road.user);
    };
    // Refused with 19, and told what holds the image.
    auto expectRefused = [&](const Road& road, const std::string& why) {
        SCOPED_TRACE(road.name);
        const RunResult result = run(road);
        EXPECT_EQ(result.status, 19) << result.errors;
        EXPECT_FALSE(IsMounted(other));
        EXPECT_EQ(result.errors.rfind("stelvane: " + road.device + " is in use: " + why, 0), 0u) << result.errors;
    };

    ASSERT_EQ(RunStelvane({first.Path(), mountPoint, "U2FtcGxl"}).status, 0);
    const std::string writes = "another mount or check writes it (through " + first.Path() + ")";
    for (const Road& road : {Road{"the other loop device", second.Path(), nullptr, 0},
                             Road{"the other loop device, read-only", second.Path(), "ro", 0},
                             Road{"the other loop device, checked", second.Path(), "check", 0},
                             Road{"the image's path", image, nullptr, 0},
                             Road{"the image's path, read-only", image, "ro", 0}})
        expectRefused(road, writes);
    // Mounts that users run themselves see the loop device's claim on the image too.
    const std::string openForWriting = "another program, or a loop device, has it open for writing";
    expectRefused(Road{"the owner's check", image, "check", 4242}, openForWriting);
    expectRefused(Road{"a check by another user who may write it", image, "check", OtherUsersHold::kUser},
                  "the loop device /dev/loop");
    WriteFileBytes(mountPoint + "/first.txt", {'1'});
    ASSERT_TRUE(UnmountAndWait(mountPoint, first.Path()));

    // Readers share the image by any road; a writer is refused beside them.
    ASSERT_EQ(RunStelvane({first.Path(), mountPoint, "U2FtcGxl", "ro"}).status, 0);
    expectRefused(Road{"the image's path, beside a reader", image, nullptr, 0}, "a read-only mount reads it");
    expectRefused(Road{"the other loop device, beside a reader", second.Path(), nullptr, 0},
                  "a read-only mount reads it");
    ASSERT_EQ(run(Road{"the other loop device, read-only", second.Path(), "ro", 0}).status, 0);
    EXPECT_EQ(ReadFileText(other + "/first.txt"), "1");
    ASSERT_TRUE(UnmountAndWait(other, second.Path()));
    ASSERT_TRUE(UnmountAndWait(mountPoint, first.Path()));

    // Once every mount has ended, any road writes again.
    ASSERT_EQ(run(Road{"the other loop device", second.Path(), nullptr, 0}).status, 0);
    ASSERT_TRUE(UnmountAndWait(other, second.Path()));
    EXPECT_EQ(RunProgram({"ntfsfix", "-n", image}), 0);
}

// A remount right after an unmount: the previous server may take seconds over its last writes (a
// slow device, a busy machine), and the new mount waits for it rather than being refused. Here the
// device, an image served by a FUSE file system of the test's, stops answering while the previous
// server ends.
TEST_F(MountEndToEnd, ARemountWaitsForTheEndingServerOfItsVolume)
{
    if (RunProgram({"sh", "-c", "command -v mkfs.exfat"}) != 0)
        GTEST_SKIP() << "needs mkfs.exfat";
    const std::string backing = dir.File("exfat.img"), stuck = dir.File("stuck"), second = dir.File("second");
    const std::string answerNot = dir.File("answer-not"), waiting = dir.File("waiting");
    ASSERT_EQ(RunProgram({"truncate", "-s", "16M", backing}), 0);
    ASSERT_EQ(RunProgram({"mkfs.exfat", backing}), 0);
    ASSERT_EQ(mkdir(stuck.c_str(), 0755), 0);
    const pid_t server = fork();
    if (server == 0) {
        setenv("STUCK_IMAGE", backing.c_str(), 1);
        setenv("STUCK_DATA_FLAG", answerNot.c_str(), 1);
        setenv("STUCK_WAITING", waiting.c_str(), 1);
        execl(STUCK_FS_PATH, STUCK_FS_PATH, stuck.c_str(), "-f", "-o", "allow_other,direct_io", nullptr);
        _exit(127);
    }
    ASSERT_GT(server, 0);
    struct End {
        pid_t server;
        std::vector<std::string> points;
        std::string answerNot;
        ~End()
        {
            unlink(answerNot.c_str());
            for (const std::string& point : points)
                umount2(point.c_str(), MNT_DETACH);
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    } end{server, {second, mountPoint, stuck}, answerNot};
    for (int i = 0; i < 100 && !IsMounted(stuck); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(IsMounted(stuck));
    image = stuck + "/f";

    ASSERT_EQ(RunStelvane({image, mountPoint, "U2FtcGxl"}).status, 0);
    WriteFileBytes(mountPoint + "/kept.txt", {'k'});
    ASSERT_EQ(mkdir((mountPoint + "/folder").c_str(), 0755), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The device stops answering; the server's last writes wait for it.
    WriteFileBytes(answerNot, {});
    ASSERT_EQ(umount2(mountPoint.c_str(), 0), 0);
    for (int i = 0; i < 100 && access(waiting.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(access(waiting.c_str(), F_OK), 0) << "the ending server wrote nothing";

    std::atomic<bool> done{false};
    RunResult remount;
    std::thread again([&] {
        remount = RunStelvane({image, second, "U2FtcGxl"});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(done) << "the remount ended at once";
    unlink(answerNot.c_str());
    again.join();
    EXPECT_EQ(remount.status, 0) << remount.errors;
    EXPECT_EQ(ReadFileText(second + "/kept.txt"), "k");
    struct stat st {};
    EXPECT_TRUE(stat((second + "/folder").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_TRUE(UnmountAndWait(second, image));
    image.clear();
}

}  // namespace
