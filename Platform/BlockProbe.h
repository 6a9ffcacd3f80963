#pragma once
// What a block device is, read fresh: sysfs for its number, size and partitions, libblkid for
// the file system on it, udev's database when this process may not open the device node.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class DeviceWaits;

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
    bool readOnly = false;      // the kernel takes no writes (sysfs "ro": a locked card, `losetup -r`)
};

struct BlockProbeRoots {
    std::string sysBlock = "/sys/class/block";
    std::string dev = "/dev";
    std::string udevData = "/run/udev/data";
    bool openNodes = true;  // false: use udev's database only
};

// The device as it is now; nothing when there is no such well-formed name in sysfs.
std::optional<DiskDescription> DescribeBlockDevice(const std::string& name, const BlockProbeRoots& roots = {});
// The same in two steps: what sysfs says, which never reads the device; then the volume on it.
std::optional<DiskDescription> DescribeBlockDeviceFromSysfs(const std::string& name, const BlockProbeRoots& roots = {});
void ReadVolumeOf(DiskDescription& disk, const BlockProbeRoots& roots = {});

// A look at the volume on a device that may never answer (a disk that hangs, a loop device over a file whose
// FUSE server hangs). Not answered: it took too long, or it was not started because an earlier
// look at the device, or too many looks for the same owner, still wait.
struct DeviceLook {
    DeviceLook() = default;
    DeviceLook(std::optional<DiskDescription> described) : answered(true), disk(std::move(described)) {}
    bool answered = false;
    bool started = false;  // not answered although started: it took too long
    std::optional<DiskDescription> disk;
};

// Looks at devices in child processes of their own (see DeviceWaits), so that a device that does
// not answer holds only such a child and the thread that waits for it, never the caller, nor the
// end of this process. A look that never ends may outlive this object.
class DeviceLooks {
public:
    // Past `maxLeftWaiting` looks left waiting for one owner, that owner's next looks are not
    // started; other owners' are.
    explicit DeviceLooks(int maxLeftWaiting, BlockProbeRoots roots = {});
    // Reads the volume on `disk`, as sysfs described it, for `owner`.
    DeviceLook Look(const DiskDescription& disk, std::chrono::milliseconds limit, uid_t owner = 0);
    // Looks waited for now, and all later ones, end at once unanswered.
    void Cancel();

private:
    std::shared_ptr<DeviceWaits> m_waits;
    BlockProbeRoots m_roots;
};

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string SanitizeUtf8(const std::string& text);

}  // namespace platform
