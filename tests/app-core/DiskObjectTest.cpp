// What a drive record reads afresh at every call, in a scripted world.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "AppCoreTestSupport.h"
#include "DiskObject.h"
#include "FakeDiskWatcher.h"
#include "ProductMount.h"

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
