#pragma once
// Disks coming and going and being mounted, in place of DiskArbitration: kernel uevents,
// /proc/self/mountinfo, sysfs and libblkid (SystemDiskWatcher), or a scripted world for tests
// (FakeDiskWatcher). One thread delivers every callback, in the order things happened.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BlockProbe.h"
#include "MountTable.h"

namespace platform {

// The kind reported for a mount of the product's own FUSE volumes (which have no device name).
inline constexpr const char* kProductVolumeKind = "osxfuse_ntfs";

class DiskWatcher {
public:
    struct Handlers {
        // A device with a size above 0 (every one present at start first, then new ones).
        std::function<void(const DiskDescription&)> appeared;
        // A device that went away or whose size fell to 0.
        std::function<void(const DiskDescription&)> disappeared;
        // A watched device was mounted after the start: true lets the mount stay, false has it
        // unmounted (without force). A product mount is reported with an empty name and the kind
        // kProductVolumeKind; its answer is ignored: the product's own mounts are never ended.
        std::function<bool(const DiskDescription&, const MountEntry&)> mounted;
        // A mount of a watched device (or a product mount) went away.
        std::function<void(const DiskDescription&, const MountEntry&)> unmounted;
    };

    virtual ~DiskWatcher() = default;

    // Starts delivering; call once. Stop() ends delivery and waits for a running callback; never
    // call it from a callback.
    virtual void Start(Handlers handlers) = 0;
    virtual void Stop() = 0;

    // Fresh looks at the system, from any thread. Describe reads the device: never from the GUI
    // thread, where a device that does not answer would hold every window.
    virtual std::optional<DiskDescription> Describe(const std::string& name) const = 0;
    virtual std::vector<MountEntry> Mounts() const = 0;
    // What the watcher's own thread last read of a device it reported and has not reported gone:
    // never reads anything. Nothing for a name that is gone or not looked after. From any thread.
    virtual std::optional<DiskDescription> Known(const std::string& name) const = 0;

    // Looks at a device again on the delivering thread, as a kernel "change" event would make it:
    // one whose file system a program rewrote (an erase) is reported gone and back with its new
    // kind. Without udev no event follows such a rewrite, so whoever rewrote it asks. From any
    // thread; returns at once.
    virtual void Reprobe(const std::string& name) = 0;

    // Where the device is mounted: the first mount of its number with the whole file system
    // (root "/"); nothing when none.
    std::optional<std::string> VolumePath(const std::string& name) const;
};

}  // namespace platform
