#pragma once
// The mount table as the kernel gives it in /proc/self/mountinfo: exact fields, never a text
// search through `mount` output.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct MountEntry {
    int id = 0;
    int parentId = 0;
    dev_t device = 0;         // major:minor of the mounted file system
    std::string root;         // the path inside the file system that is mounted ("/" for all of it)
    std::string mountPoint;
    std::string options;      // per-mount options ("rw,nosuid,...")
    std::string fsType;       // "ext4", "fuseblk", "fuse.NTFS", ...
    std::string source;       // free text chosen by whoever mounted; never used to identify a device
    std::string superOptions;
};

// Undoes the kernel's octal escapes ("\040" for a blank, "\134" for a backslash, ...).
std::string UnescapeMountField(const std::string& field);

// Parses mountinfo text; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// The current table of this process's mount namespace (empty when it cannot be read).
std::vector<MountEntry> ReadMountTable(const std::string& path = "/proc/self/mountinfo");

// Whether the mount is read-only for this mount (its per-mount options start with "ro").
bool IsReadOnlyMount(const MountEntry& entry);

}  // namespace platform
