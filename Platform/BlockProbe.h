#pragma once
// What a block device is, read fresh: sysfs for its number, size and partitions, libblkid for
// the file system on it, udev's database when this process may not open the device node.
#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct DiskDescription {
    std::string name;           // kernel block name: sdb1, loop3, nvme0n1p2
    dev_t device = 0;           // major:minor
    uint64_t mediaSize = 0;     // bytes: sysfs "size" (always 512-byte units) x 512
    bool partition = false;     // a partition of a whole disk
    std::string parent;         // the whole disk of a partition
    bool leaf = true;           // holds no partitions
    std::string mediaName;      // the partition's name (PARTNAME), "" when none
    std::string volumeKind;     // file-system type ("ntfs", "vfat", "exfat", ...), "" unknown
    std::string volumeName;     // its label, valid UTF-8 (bad bytes become U+FFFD), "" none
    std::string volumeVersion;  // "FAT32", "FAT16", ... when the type has one
    bool probed = false;        // kind and label read from the device itself, not udev's database
};

struct BlockProbeRoots {
    std::string sysBlock = "/sys/class/block";
    std::string dev = "/dev";
    std::string udevData = "/run/udev/data";
    bool openNodes = true;  // false: use udev's database only
};

// The device as it is now; nothing when there is no such well-formed name in sysfs.
std::optional<DiskDescription> DescribeBlockDevice(const std::string& name, const BlockProbeRoots& roots = {});

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string SanitizeUtf8(const std::string& text);

}  // namespace platform
