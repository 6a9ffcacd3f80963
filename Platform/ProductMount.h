#pragma once
// Where the product mounts a partition and how to tell that it has: the one answer the helper
// daemon and the application share. Each user's mount points sit in a folder of their own that
// nobody else may search, so no other user reaches (or holds on to) what is mounted for them.
#include <sys/types.h>

#include <optional>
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

// <base>/<uid>: the folder of the user's mount points (root's, searchable by that user alone).
std::string ProductMountFolder(uid_t user);

// Root makes (or puts right) the user's folder: the mount base (root's, 0755, writable by nobody
// else) and in it <base>/<uid>, root's, 0750, searchable by `user` alone through an ACL entry, or,
// on a file system without ACLs, through `group` (the user's own). Nothing is followed through a
// link; false (with `why`) when either is not as it must be.
bool PrepareProductMountFolder(uid_t user, gid_t group, std::string* why = nullptr);

// <base>/<uid>/vexorin_ntfs_<name>_; "" for a name that is not well formed. The forms without a
// user are for the user this process runs as (the application); the helper names its user.
std::string ProductMountPoint(const std::string& name, uid_t user);
std::string ProductMountPoint(const std::string& name);
// The name whose product mount point `path` is, or "".
std::string ProductMountName(const std::string& path, uid_t user);
std::string ProductMountName(const std::string& path);

// The file-system types of the mount service: fuse.NTFS, fuse.FAT, fuse.eFAT, fuse.WBL.
bool IsProductFsType(const std::string& fsType);

// The product's mount of a partition: an entry at exactly its mount point, of a product type,
// served for the device /dev/<name> by root, read-write or read-only. Decided from the table
// alone: nothing looks into the mount, whose server may have stopped answering.
struct ProductMount {
    MountEntry entry;
    bool readOnly = false;  // mounted "ro": the mount service serves it without writes
};
// The product's mount of `name` for `user`; nothing when the product has not mounted it. The
// forms without a user are for the user this process runs as (the application).
std::optional<ProductMount> FindProductMount(const std::string& name, uid_t user, const std::vector<MountEntry>& mounts);
std::optional<ProductMount> FindProductMount(const std::string& name, const std::vector<MountEntry>& mounts);
std::optional<ProductMount> FindProductMount(const std::string& name);

}  // namespace platform
