#pragma once
// The real disk watcher: kernel uevents (NETLINK_KOBJECT_UEVENT, group 1, from the kernel only)
// and changes of /proc/self/mountinfo, on a thread of its own.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "DiskEventTracker.h"

namespace platform {

class SystemDiskWatcher final : public DiskWatcher {
public:
    struct Options {
        BlockProbeRoots roots;
        // Which devices to look after (all when unset), judged by what sysfs says of them (name,
        // parent): the others are never read. A test limits itself to its own.
        std::function<bool(const DiskDescription&)> accept;
    };

    SystemDiskWatcher();
    explicit SystemDiskWatcher(Options options);
    ~SystemDiskWatcher() override;

    // Subscribes before the thread starts; when the kernel's events cannot be had nothing is
    // delivered and Running() is false.
    void Start(Handlers handlers) override;
    void Stop() override;
    bool Running() const { return m_thread.joinable(); }

    std::optional<DiskDescription> Describe(const std::string& name) const override;
    std::optional<DiskDescription> Known(const std::string& name) const override;
    std::vector<MountEntry> Mounts() const override;
    void Reprobe(const std::string& name) override;

    // Ends a mount without force: umount2 as root, else `udisksctl unmount -b /dev/NAME`.
    static bool UnmountWithoutForce(const MountEntry& entry, const DiskDescription& disk);

private:
    void Run(std::unique_ptr<DiskEventTracker> tracker);
    std::vector<std::string> ListDevices() const;

    Options m_options;
    // The thread's looks at devices: one that does not answer holds a thread of its own, so that
    // events for other devices and Stop() are not held up by it.
    DeviceLooks m_looks;
    KnownDisks m_known;
    int m_uevents = -1, m_mountinfo = -1, m_wake = -1, m_reprobeWake = -1;
    std::mutex m_reprobeMutex;
    std::set<std::string> m_reprobes;  // names asked for by Reprobe, not yet looked at
    std::thread m_thread;
};

}  // namespace platform
