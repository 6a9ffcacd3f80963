#pragma once
// Whether anything uses a partition, before the helper starts a tool on it or mounts it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "MountTable.h"

namespace platform {

// The device number of the block device `name`: a well-formed name, /sys/class/block/<name>/dev
// gives a number, and /dev/<name> is a block device node of that number. nullopt otherwise.
std::optional<dev_t> BlockDeviceNumber(const std::string& name);

// Mounts of the partition in `table`: kernel mounts by device number, FUSE mounts served by root
// by their source "/dev/<name>" (the mount service's and ntfs-3g's). Without a device number
// (a disk that is gone) by source only.
std::vector<MountEntry> MountsOfPartition(const std::string& name, std::optional<dev_t> device,
                                          const std::vector<MountEntry>& table);

// Nothing uses the partition: no mount of it, no process holds it open, and an exclusive open
// succeeds (closed again at once). The caller's own descriptors count unless `countOurs` is false.
bool PartitionIsFree(const std::string& name, bool countOurs = true);

}  // namespace platform
