#pragma once
// Which disks and mounts are the console user's own, so that the helper acts on them without an
// administrator, as udisks2 decides: a removable or hot-plugged drive, or a loop device over a
// file the user may read and write. Mounts of such a disk may be ended only when they were made
// for that user (the desktop's /media/<user>/… and /run/media/<user>/…, the product's own), or
// are the system's read-only NTFS mount that the product takes over (not one made for another
// user).
#include <chrono>
#include <string>

#include "MountTable.h"
#include "Spawn.h"

namespace platform {

class HeldDevice;

// The whole disk a block device is part of: the disk holding a partition, else the device itself;
// "" when sysfs does not know it. `sys` is where sysfs is mounted.
std::string WholeDiskOf(const std::string& name, const std::string& sys = "/sys");

// The disk is removable (sysfs "removable" is 1) or hangs off a bus made for plugging in (usb,
// mmc/sdio, ieee1394/firewire, thunderbolt) somewhere above it in the device tree.
bool IsHotPluggable(const std::string& disk, const std::string& sys = "/sys");

// `loop` is a loop device whose backing file `user` opens for reading and writing: the file is
// opened with that user's ids, in a child process, by the path the kernel reports, and must be
// the loop's own backing file. A child that has not answered within `limit` is killed: nothing
// the user's file system does can hold the caller longer.
bool LoopBackedByFileOf(const std::string& loop, const RunAs& user,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether `user` may have the helper act on the block device `name` (a partition or a disk);
// when not, `why` says so for the log.
bool DiskIsUsers(const std::string& name, const RunAs& user, std::string* why = nullptr);
// The same for a device the helper holds: a loop device is judged by the file it is bound to
// while held, the one the action will reach.
bool DiskIsUsers(const HeldDevice& held, const RunAs& user, std::string* why = nullptr);

// What decides whether a mount of the disk `name` may be ended for the user.
struct MountRules {
    std::string userName;      // the user's login name ("" when the user has no account)
    std::string productPoint;  // the product's mount point of `name`
    std::string helperPoint;   // where the helper itself mounts the system's read-only fallback
    bool holdsNtfs = false;    // the device holds an NTFS volume
};
bool MayEndMount(const MountEntry& entry, const MountRules& rules);

}  // namespace platform
