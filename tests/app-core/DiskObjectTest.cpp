// What a drive record reads afresh at every call, in a scripted world.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "AppCoreTestSupport.h"
#include "DiskObject.h"
#include "FakeDiskWatcher.h"
#include "ProductMount.h"
#include "ReadOnlyNote.h"

namespace {

platform::DiskDescription Drive(const std::string& name, unsigned minor, const std::string& kind,
                                const std::string& label, const std::string& version = "")
{
    platform::DiskDescription disk;
    disk.name = name;
    disk.device = makedev(8, minor);
    disk.mediaSize = 1 << 30;
    disk.volumeKind = kind;
    disk.volumeName = label;
    disk.volumeVersion = version;
    return disk;
}

}  // namespace

TEST(DiskObject, ComputedValuesFollowTheSystem)
{
    ScratchDir base("tw-object-base");
    ScopedEnv env("TARNWELL_MOUNT_BASE", base.path());
    auto world = std::make_shared<platform::FakeDiskWatcher>();
    world->Start({});
    world->Attach(Drive("sdb1", 17, "ntfs", ""));
    world->Attach(Drive("sdc1", 33, "vfat", "STICK", "FAT32"));
    world->Attach(Drive("sdd1", 49, "vfat", "OLD", "FAT16"));
    world->Attach(Drive("sde1", 65, "exfat", "Cam"));
    world->Attach(Drive("sdf1", 81, "ext4", "home"));
    world->Attach(Drive("sdg1", 97, "", ""));

    struct Row {
        DiskObject disk;
        std::string displayName;
        std::optional<std::string> filesystem;
    } rows[] = {
        {DiskObject("sdb1", 1 << 30, true, world), "Untitled", "Windows NTFS"},
        {DiskObject("sdc1", 1 << 30, false, world), "STICK", "MS-DOS (FAT32)"},
        {DiskObject("sdd1", 1 << 30, false, world), "OLD", "MS-DOS (FAT16)"},
        {DiskObject("sde1", 1 << 30, false, world), "Cam", "ExFAT"},
        {DiskObject("sdf1", 1 << 30, false, world), "home", "ext4"},
        {DiskObject("sdg1", 1 << 30, false, world), "Untitled", std::nullopt},
        // Gone: empty name and file system, no path, nothing free.
        {DiskObject("sdz1", 1 << 30, false, world), "", std::string()},
        {DiskObject("sdz2", 1 << 30, true, world), "", "Windows NTFS"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.disk.bsdName());
        EXPECT_EQ(row.disk.displayName(), row.displayName);
        EXPECT_EQ(row.disk.filesystem(), row.filesystem);
        EXPECT_FALSE(row.disk.volumePath());
        EXPECT_EQ(row.disk.freeCapacity(), 0);
        EXPECT_FALSE(row.disk.isMounted());
        EXPECT_FALSE(row.disk.isRWMounted());
    }

    // Mounted by the system (a real folder, so that its free space can be read): the first mount
    // of the whole file system is the path.
    ScratchDir systemMount("tw-object-mnt");
    world->Mount("sdc1", systemMount.path(), "vfat");
    DiskObject stick("sdc1", 1 << 30, false, world);
    EXPECT_EQ(stick.volumePath().value_or(""), systemMount.path());
    EXPECT_GT(stick.freeCapacity(), 0);
    EXPECT_TRUE(stick.isMounted());
    EXPECT_FALSE(stick.isRWMounted());

    // Mounted by the product only: its mount point, mounted, read-write.
    world->MountProduct("sdb1");
    DiskObject ntfs("sdb1", 1 << 30, true, world);
    EXPECT_EQ(ntfs.volumePath().value_or(""), platform::ProductMountPoint("sdb1"));
    EXPECT_TRUE(ntfs.isMounted());
    EXPECT_TRUE(ntfs.isRWMounted());
    // ... also when the device itself is gone meanwhile.
    world->Detach("sdb1");
    EXPECT_FALSE(ntfs.volumePath());
    EXPECT_TRUE(ntfs.isMounted());
    EXPECT_EQ(ntfs.displayName(), "");
    world->Stop();
}

// A drive mounted read-only says why: the product's read-only mount by the note the helper left
// beside it (a note left by an earlier mount counts for nothing), any read-only mount of a
// write-protected device as write-protected. Read-only, the product's mount is still mounted, at
// its mount point, and not read-write. A read-write mount, or none, has no cause.
TEST(DiskObject, AReadOnlyMountSaysWhy)
{
    ScratchDir base("tw-object-base");
    ScopedEnv env("TARNWELL_MOUNT_BASE", base.path());
    ScratchDir systemMount("tw-object-mnt");
    auto world = std::make_shared<platform::FakeDiskWatcher>();
    world->Start({});
    using Cause = platform::ReadOnlyCause;
    struct Row {
        std::string name;
        bool writeProtected;
        std::function<void(const std::string&)> mount;
        std::optional<Cause> cause;
        bool product;
    } rows[] = {
        {"sdb1", false, [&](const std::string& name) { world->MountProduct(name); }, std::nullopt, true},
        {"sdc1", false,
         [&](const std::string& name) {
             platform::WriteReadOnlyNote(world->MountProduct(name, true), Cause::WindowsNotShutDown);
         },
         Cause::WindowsNotShutDown, true},
        {"sdd1", false,
         [&](const std::string& name) {
             platform::WriteReadOnlyNote(world->MountProduct(name, true), Cause::NeedsCheck);
         },
         Cause::NeedsCheck, true},
        {"sde1", false,
         [&](const std::string& name) {
             platform::MountEntry earlier = world->MountProduct(name, true);
             earlier.device = makedev(0, 9999);
             platform::WriteReadOnlyNote(earlier, Cause::NeedsCheck);
         },
         Cause::Unknown, true},
        {"sdf1", true, [&](const std::string& name) { world->MountProduct(name, true); }, Cause::WriteProtected, true},
        {"sdg1", true, [&](const std::string& name) { world->Mount(name, systemMount.path() + "/g", "vfat", true); },
         Cause::WriteProtected, false},
        {"sdh1", false, [&](const std::string& name) { world->Mount(name, systemMount.path() + "/h", "vfat", false); },
         std::nullopt, false},
        {"sdi1", false, [](const std::string&) {}, std::nullopt, false},
    };
    unsigned minor = 16;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        platform::DiskDescription drive = Drive(row.name, minor += 16, "ntfs", "Data");
        drive.readOnly = row.writeProtected;
        world->Attach(drive);
        row.mount(row.name);
        DiskObject disk(row.name, 1 << 30, true, world);
        disk.setReadOnly(row.writeProtected);
        EXPECT_EQ(disk.readOnlyCause(), row.cause);
        if (row.product) {
            EXPECT_EQ(disk.volumePath().value_or(""), platform::ProductMountPoint(row.name));
            EXPECT_TRUE(disk.isMounted());
            EXPECT_EQ(disk.isRWMounted(), !row.cause.has_value());
        }
    }
    world->Stop();
}

// A mounted file system that stops answering holds up no caller of the drive's free space for
// long (the windows ask on the GUI thread): the look goes on on a thread of its own, and until it
// ends every caller has what the last one found.
TEST(DiskObject, AFileSystemThatStopsAnsweringHoldsUpNoCallerOfItsFreeSpace)
{
#ifndef STUCK_FS_PATH
    GTEST_SKIP() << "this build has no stopping file system";
#else
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse";
    ScratchDir base("tw-object-base");
    ScopedEnv env("TARNWELL_MOUNT_BASE", base.path());
    ScratchDir dir("tw-object-stuck");
    const std::string point = dir.path() + "/m", flag = dir.path() + "/stuck";
    mkdir(point.c_str(), 0755);
    struct stat parent {};
    ASSERT_EQ(stat(dir.path().c_str(), &parent), 0);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        setenv("STUCK_FLAG", flag.c_str(), 1);
        execl(STUCK_FS_PATH, STUCK_FS_PATH, point.c_str(), "-f", static_cast<char*>(nullptr));
        _exit(127);
    }
    struct Server {
        pid_t pid;
        std::string point, flag;
        ~Server()
        {
            unlink(flag.c_str());
            umount2(point.c_str(), MNT_DETACH);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } cleanup{server, point, flag};
    bool mounted = false;
    for (int i = 0; i < 100 && !mounted; i++) {
        struct stat st {};
        mounted = stat(point.c_str(), &st) == 0 && st.st_dev != parent.st_dev;
        if (!mounted)
            usleep(50 * 1000);
    }
    ASSERT_TRUE(mounted);

    auto world = std::make_shared<platform::FakeDiskWatcher>();
    world->Start({});
    world->Attach(Drive("sdc1", 33, "vfat", "STICK", "FAT32"));
    ASSERT_TRUE(world->Mount("sdc1", point, "vfat"));
    DiskObject stick("sdc1", 1 << 30, false, world);
    EXPECT_EQ(stick.freeCapacity(), 100 * 4096);

    std::ofstream(flag).put('\n');
    for (int i = 0; i < 3; i++) {
        // On a thread of its own, which a call that hangs leaves behind until the flag goes.
        auto answer = std::make_shared<std::promise<int64_t>>();
        std::future<int64_t> asked = answer->get_future();
        std::thread([answer, stick] { answer->set_value(stick.freeCapacity()); }).detach();
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "call " << i;
        EXPECT_EQ(asked.get(), 100 * 4096) << "call " << i;
    }
#endif
}
