// What root does for others: which programs it runs (root's own, in folders only root may
// change), which disks are the console user's (removable, hot-plugged, a loop device over the
// user's own file) and which of their mounts it may end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DaemonTestSupport.h"
#include "RootPrograms.h"
#include "SessionOpener.h"
#include "TrustedProgram.h"
#include "UserDisks.h"

using namespace daemontest;
using namespace std::chrono_literals;

TEST(TrustedProgram, OnlyRootsProgramsInFoldersOnlyRootMayChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    RootPrograms root;
    ASSERT_TRUE(root.ok()) << root.error();
    TestDir tmp;  // under /tmp, which everyone may write
    ASSERT_TRUE(root.write("tool", "#!/bin/sh\n"));
    auto make = [](const std::string& path, bool folder, uid_t owner, mode_t mode) {
        if (folder)
            mkdir(path.c_str(), mode);
        else
            WriteFile(path, "#!/bin/sh\n");
        chown(path.c_str(), owner, owner);
        chmod(path.c_str(), mode);
    };
    make(root / "user", true, 4242, 0755);
    make(root / "user/root", true, 0, 0755);
    make(root / "user/root/tool", false, 0, 0755);
    make(root / "group", true, 0, 0775);
    make(root / "group/tool", false, 0, 0755);
    make(root / "plain", true, 0, 0755);
    make(root / "plain/users-tool", false, 4242, 0755);
    make(root / "plain/writable-tool", false, 0, 0757);
    make(root / "plain/not-executable", false, 0, 0644);
    make(tmp / "root", true, 0, 0755);
    make(tmp / "root/tool", false, 0, 0755);
    symlink((root / "tool").c_str(), (root / "plain/link-to-tool").c_str());
    symlink((root / "plain/users-tool").c_str(), (root / "plain/link-to-users-tool").c_str());

    const struct {
        std::string path;
        std::string answer;  // the path to run, or the start of why not
    } cases[] = {
        {root / "tool", root / "tool"},
        {root / "plain/link-to-tool", root / "tool"},  // a link of root's to a program of root's
        {root / "user/root/tool", root / "user is owned by uid 4242, not root"},
        {root / "group/tool", root / "group may be written by others than root"},
        {root / "plain/users-tool", root / "plain/users-tool is owned by uid 4242, not root"},
        {root / "plain/link-to-users-tool", root / "plain/users-tool is owned by uid 4242, not root"},
        {root / "plain/writable-tool", root / "plain/writable-tool may be written by others than root"},
        {root / "plain/not-executable", root / "plain/not-executable is not executable"},
        {root / "plain", root / "plain is not a regular file"},
        {root / "plain/missing", root / "plain/missing: No such file or directory"},
        {tmp / "root/tool", "/tmp may be written by others than root"},  // sticky or not
        {"tool", "\"tool\" is not an absolute path"},
    };
    for (const auto& c : cases) {
        std::string why;
        const std::optional<std::string> path = platform::TrustedProgram(c.path, &why);
        EXPECT_EQ(path.value_or(why).substr(0, c.answer.size()), c.answer) << c.path;
    }
}

TEST(UserDisks, MountsEndedForTheUserAreTheirsOursOrTheSystemsReadOnlyNtfs)
{
    platform::MountRules rules;
    rules.userName = "anna";
    rules.productPoint = "/media/tarnwell/1000/vexorin_ntfs_sdb1_";
    rules.helperPoint = "/media/tarnwell/1000/system_sdb1_";
    auto mount = [](const std::string& point, const std::string& options) {
        platform::MountEntry entry;
        entry.mountPoint = point;
        entry.options = options;
        return entry;
    };
    const struct {
        platform::MountEntry entry;
        bool ntfs;
        bool mayEnd;
    } cases[] = {
        {mount("/media/tarnwell/1000/vexorin_ntfs_sdb1_", "rw"), false, true},
        {mount("/media/tarnwell/1000/system_sdb1_", "ro"), false, true},
        {mount("/media/anna/STICK", "rw,nosuid"), false, true},
        {mount("/run/media/anna/STICK", "rw"), false, true},
        {mount("/mnt/windows", "ro,relatime"), true, true},  // the system's read-only NTFS mount
        {mount("/mnt/windows", "rw,relatime"), true, false},
        {mount("/mnt/data", "ro"), false, false},
        {mount("/media/bert/STICK", "rw"), false, false},
        {mount("/media/anna", "rw"), false, false},
        {mount("/media/annabel/STICK", "rw"), false, false},
        {mount("/run/media/bert/STICK", "rw"), false, false},
        {mount("/srv", "rw"), false, false},
        {mount("/media/tarnwell/1000/vexorin_ntfs_sdb11_", "rw"), false, false},
        // Read-only NTFS mounts made for another user (by udisks2, by Tarnwell) are theirs;
        // root's, and one in no user's folder, are the system's.
        {mount("/media/bert/Shared", "ro,nosuid"), true, false},
        {mount("/run/media/bert/Shared", "ro"), true, false},
        {mount("/media/tarnwell/1001/system_sdb1_", "ro"), true, false},
        {mount("/media/tarnwell/1001/vexorin_ntfs_sdb1_", "ro"), true, false},
        {mount("/media/root/Shared", "ro"), true, true},
        {mount("/media/cdrom", "ro"), true, true},
    };
    for (const auto& c : cases) {
        rules.holdsNtfs = c.ntfs;
        EXPECT_EQ(platform::MayEndMount(c.entry, rules), c.mayEnd) << c.entry.mountPoint << " " << c.entry.options;
    }
    rules.userName = "";  // a user without an account has no desktop mounts
    EXPECT_FALSE(platform::MayEndMount(mount("/media//STICK", "rw"), rules));
}

TEST(UserDisks, RemovableAndHotPluggedDrivesAsSysfsShowsThem)
{
    // A sysfs of our own: a removable disk, a USB disk, an SD card, a SATA disk with a
    // partition, a loop device.
    TestDir sys;
    struct Device {
        std::string path;       // under devices/
        std::string removable;  // "" for none
    };
    auto folder = [&](const std::string& path) { std::filesystem::create_directories(sys / path); };
    auto bus = [&](const std::string& path, const std::string& subsystem) {
        folder(path);
        folder("bus/" + subsystem);
        symlink((sys / ("bus/" + subsystem)).c_str(), (sys / (path + "/subsystem")).c_str());
    };
    auto block = [&](const std::string& path, const std::string& removable) {
        folder(path);
        if (!removable.empty())
            WriteFile(sys / (path + "/removable"), removable + "\n");
        folder("class/block");
        const std::string name = path.substr(path.rfind('/') + 1);
        symlink((sys / path).c_str(), (sys / ("class/block/" + name)).c_str());
    };
    bus("devices/pci0000:00/0000:00:14.0", "pci");
    bus("devices/pci0000:00/0000:00:14.0/usb2", "usb");
    bus("devices/pci0000:00/0000:00:14.0/usb2/2-1", "usb");
    bus("devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "scsi");
    block("devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdc", "0");
    block("devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdc/sdc1", "");
    WriteFile(sys / "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdc/sdc1/partition", "1\n");
    bus("devices/pci0000:00/0000:00:1f.2", "pci");
    bus("devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "scsi");
    block("devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", "0");
    block("devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2", "");
    WriteFile(sys / "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2/partition", "2\n");
    block("devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "1");
    bus("devices/platform/mmc_host/mmc0/mmc0:0001", "mmc");
    block("devices/platform/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "0");
    block("devices/virtual/block/loop3", "0");

    const struct {
        const char* name;
        const char* disk;
        bool hotPluggable;
    } cases[] = {
        {"sdc", "sdc", true},           {"sdc1", "sdc", true},       {"sda", "sda", false},
        {"sda2", "sda", false},         {"sr0", "sr0", true},        {"mmcblk0", "mmcblk0", true},
        {"loop3", "loop3", false},      {"nosuch", "", false},       {"../sda", "", false},
    };
    for (const auto& c : cases) {
        const std::string disk = platform::WholeDiskOf(c.name, sys.path());
        EXPECT_EQ(disk, c.disk) << c.name;
        EXPECT_EQ(platform::IsHotPluggable(disk, sys.path()), c.hotPluggable) << c.name;
    }
}

TEST(UserDisks, ALoopDeviceIsTheUsersWhenTheyMayReadAndWriteItsOwnBackingFile)
{
    if (geteuid() != 0 || !HaveProgram("losetup"))
        GTEST_SKIP() << "needs root and losetup";
    const platform::RunAs user{4242, 4242, {4300}};
    const struct {
        const char* row;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool users;
    } cases[] = {
        {"the user's", 4242, 4242, 0600, true},
        {"root's, the user's group may write", 0, 4300, 0660, true},
        {"root's, everyone may write", 0, 0, 0666, true},
        {"root's", 0, 0, 0600, false},
        {"another user's", 4243, 4243, 0600, false},
        {"the user's, read-only", 4242, 4242, 0400, false},
        {"root's, readable by all", 0, 0, 0644, false},
    };
    TestDir dir;
    for (const auto& c : cases) {
        const std::string image = dir / (std::string("image-") + std::to_string(&c - cases));
        LoopDevice loop(image, 1);
        ASSERT_TRUE(loop.ok()) << c.row;
        ASSERT_EQ(chown(image.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(image.c_str(), c.mode), 0);
        EXPECT_EQ(platform::LoopBackedByFileOf(loop.name(), user), c.users) << c.row;
        EXPECT_EQ(platform::DiskIsUsers(loop.name(), user), c.users) << c.row;
    }
    // The name the kernel reports is looked up by the user: a file of the user's that now bears
    // it is not the loop device's. (A deleted backing file is reported as "<path> (deleted)".)
    LoopDevice loop(dir / "backing", 1);
    ASSERT_TRUE(loop.ok());
    chmod((dir / "backing").c_str(), 0600);
    ASSERT_EQ(unlink((dir / "backing").c_str()), 0);
    const std::string reported = ReadFile("/sys/class/block/" + loop.name() + "/loop/backing_file");
    ASSERT_EQ(reported, dir / "backing (deleted)\n");
    WriteFile(dir / "backing (deleted)", "", 0600);
    ASSERT_EQ(chown((dir / "backing (deleted)").c_str(), 4242, 4242), 0);
    EXPECT_FALSE(platform::LoopBackedByFileOf(loop.name(), user));
    // Not a loop device at all.
    EXPECT_FALSE(platform::LoopBackedByFileOf("nosuchdisk", user));
}

// The session a file is opened in comes from the caller's process; by the time it is read the
// caller may have ended and its number gone to another user's process, whose environment is not
// taken for the caller.
TEST(SessionEnvironment, IsReadOnlyFromAProcessOfTheCallersOwnUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    platform::SpawnRequest request;
    request.argv = {"/bin/sleep", "30"};
    request.runAs = platform::RunAs{4243, 4243, {}};
    request.environment = std::vector<std::string>{"DISPLAY=:77", "SECRET=kept", "XDG_RUNTIME_DIR=/run/user/4243"};
    Background other(request);
    ASSERT_GT(other.pid(), 0);
    ASSERT_TRUE(WaitFor([&] { return ReadFile("/proc/" + std::to_string(other.pid()) + "/comm") == "sleep\n"; }, 5s));
    EXPECT_EQ(SessionEnvironment(other.pid(), 4243),
              (std::vector<std::string>{"DISPLAY=:77", "XDG_RUNTIME_DIR=/run/user/4243"}));
    EXPECT_TRUE(SessionEnvironment(other.pid(), 4242).empty());
    EXPECT_TRUE(SessionEnvironment(other.pid(), 0).empty());
}
