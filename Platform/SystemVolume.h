#pragma once
// Whether a partition belongs to the running system, so that it is never offered for erasing:
// mounted at /, /boot, /boot/efi, /usr, /var or /home, in use as swap, or held by another block
// device (LVM, RAID, dm-crypt).
#include <sys/types.h>

#include <string>
#include <vector>

#include "MountTable.h"

namespace platform {

struct SystemUse {
  std::vector<MountEntry> mounts;
  std::vector<dev_t> swaps;          // devices of the active swap areas
  std::vector<std::string> holders;  // names of the devices that hold this one
};

// The system's mount points that make a partition a system volume.
const std::vector<std::string>& SystemMountPoints();

bool IsSystemVolume(dev_t device, const SystemUse& use);

// The same, read from this system now (mountinfo, /proc/swaps, sysfs holders); a whole disk is
// the system's when one of its partitions is.
bool IsSystemVolume(const std::string& name);

}  // namespace platform
