#pragma once
// The helper daemon's small answers about partitions, by kernel block name ("sdb1").
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "DiskWatcher.h"

class CBUtility {
public:
    // The product's mount point of the partition for `user`; "" for a name that may not reach a path.
    static std::string bsdname2vexorinNtfspath(const std::string& bsdName, uid_t user);
    // Where the system's own read-only mount of the partition goes for `user`:
    // <mount base>/<uid>/system_<name>_, beside the product's.
    static std::string bsdname2systemPath(const std::string& bsdName, uid_t user);
    // The volume's label, "Untitled" when it has none (or an empty one), "" when there is no such disk.
    static std::string bsdname2displayName(const std::string& bsdName, const platform::DiskWatcher& disks);
    static std::string displayName(const std::optional<platform::DiskDescription>& disk);
    // The path of the partition's current mount (kernel mounts by device number, FUSE mounts by
    // source); nullopt when it is not mounted or does not exist; "" for a missing name.
    static std::optional<std::string> bsdName2volumePath(const std::optional<std::string>& bsdName,
                                                         const platform::DiskWatcher& disks);
    // Runs `condition` up to `tries` times, stopping at the first true answer and sleeping
    // `pause` after every false one (the last one included). Answers the last result.
    static bool safeWaitingBlock(const std::function<bool()>& condition, int tries,
                                 std::chrono::milliseconds pause = std::chrono::milliseconds(500));
    // The process-running test by name (the caller does not count).
    static bool processIsRunning(const std::string& name);
    // Standard Base64 without line breaks.
    static std::string base64(std::string_view bytes);
};
