#pragma once
// A scripted world of disks and mounts for tests: the test adds, changes and removes devices and
// mounts, and the watcher reports them through the same bookkeeping as the real one, at once and
// on the test's thread.
#include <memory>
#include <mutex>

#include "DiskEventTracker.h"

namespace platform {

class FakeDiskWatcher final : public DiskWatcher {
public:
    FakeDiskWatcher();
    ~FakeDiskWatcher() override;

    void Start(Handlers handlers) override;
    void Stop() override;
    std::optional<DiskDescription> Describe(const std::string& name) const override;
    std::optional<DiskDescription> Known(const std::string& name) const override;
    std::vector<MountEntry> Mounts() const override;
    // At once, on the caller's thread, like every event of this watcher.
    void Reprobe(const std::string& name) override;

    // A device with this description is there now (an "add" event, or "change" when known). A
    // partition makes its disk hold partitions. Without `announce` no event is sent (a lost one).
    void Attach(const DiskDescription& disk, bool announce = true);
    // A change of an attached device (its size, file system, label).
    void Change(const DiskDescription& disk, bool announce = true);
    void Detach(const std::string& name, bool announce = true);
    // Events were lost: the watcher compares everything.
    void LoseEvents();
    // Time passes: disks that lost a partition are looked at again.
    void Settle();

    // The system mounts the device at `mountPoint`; answers whether the mount stayed (refused
    // ones are ended, as the real watcher ends them).
    bool Mount(const std::string& name, const std::string& mountPoint, const std::string& fsType = "ntfs3",
               bool readOnly = true);
    // The product mounts the device at its mount point (the folder is made when missing),
    // read-only when asked; answers the mount.
    MountEntry MountProduct(const std::string& name, bool readOnly = false);
    void Unmount(const std::string& mountPoint);

    // Mounts the watcher ended, in order.
    std::vector<MountEntry> Refused() const;

private:
    void Deliver(const std::function<void(DiskEventTracker&)>& step);
    void UpdateLeafLocked(const std::string& disk);

    mutable std::mutex m_stateMutex;
    std::map<std::string, DiskDescription> m_devices;
    std::vector<MountEntry> m_mounts;
    std::vector<MountEntry> m_refused;
    int m_nextMountId = 100;

    std::recursive_mutex m_deliveryMutex;
    std::unique_ptr<DiskEventTracker> m_tracker;
    KnownDisks m_known;
};

}  // namespace platform
