#pragma once
// Where the product mounts a partition and how to tell that it has: the one answer the helper
// daemon and the application share.
#include <string>
#include <vector>

#include "MountTable.h"

namespace platform {

// $TARNWELL_MOUNT_BASE when it is an absolute path, else /media/tarnwell.
std::string ProductMountBase();

// A kernel block-device name that may be pasted into a path: ^[A-Za-z0-9][A-Za-z0-9_-]{0,31}$.
bool IsWellFormedBlockName(const std::string& name);
// Well formed and known to the kernel (/sys/class/block/<name> exists).
bool IsValidBlockName(const std::string& name);

// <base>/vexorin_ntfs_<name>_; "" for a name that is not well formed.
std::string ProductMountPoint(const std::string& name);
// The name whose product mount point `path` is, or "".
std::string ProductMountName(const std::string& path);

// The file-system types of the mount service: fuse.NTFS, fuse.FAT, fuse.eFAT, fuse.WBL.
bool IsProductFsType(const std::string& fsType);

// The product has `name` mounted: an entry at exactly its mount point, of a product type, served
// for the device /dev/<name> by root, and the mount point writable by this process.
bool IsMountedByProduct(const std::string& name, const std::vector<MountEntry>& mounts);
bool IsMountedByProduct(const std::string& name);

}  // namespace platform
