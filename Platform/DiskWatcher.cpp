/*
 * Finds where a device is mounted by matching its number in the mount table, skipping binds of a
 * subfolder.
 */
#include "DiskWatcher.h"

namespace platform {

std::optional<std::string> DiskWatcher::VolumePath(const std::string& name) const
{
    auto disk = Describe(name);
    if (!disk)
        return std::nullopt;
    for (const MountEntry& entry : Mounts())
        if (entry.device == disk->device && entry.root == "/")
            return entry.mountPoint;
    return std::nullopt;
}

}  // namespace platform
