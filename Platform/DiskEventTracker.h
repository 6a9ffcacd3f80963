#pragma once
// The bookkeeping behind a disk watcher, the same for the real system and the fake one: which
// devices are known, what a device event or a changed mount table means, and which mounts to
// offer for approval. It runs on the watcher's one thread and only calls what it is given.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DiskWatcher.h"

namespace platform {

class DiskEventTracker {
public:
    struct World {
        std::function<std::vector<std::string>()> listDevices;                      // every block device name
        std::function<DeviceLook(const std::string&)> describe;                      // a fresh look
        std::function<std::vector<MountEntry>()> readMounts;
        // Ends a refused mount without force; false when it could not.
        std::function<bool(const MountEntry&, const DiskDescription&)> unmount;
        // Which devices this watcher looks after (all when unset).
        std::function<bool(const DiskDescription&)> accept;
        // Told of each change of what is known of a device (null: it is gone), before the
        // handlers hear of it.
        std::function<void(const std::string&, const DiskDescription*)> known;
    };

    DiskEventTracker(World world, DiskWatcher::Handlers handlers);

    // The mounts present now are not offered; every accepted device present now appears.
    void Begin();
    // A kernel event for one device ("add", "remove", "change", ...).
    void DeviceEvent(const std::string& action, const std::string& name);
    // Events may have been lost: compare everything with what is known.
    void Rescan();
    // The mount table changed.
    void MountsChanged();
    // Disks that lost a partition, to be looked at again once things have settled (a disk being
    // unplugged loses its partitions first and is gone by then); RecheckSettled() does it.
    bool HasPendingRechecks() const { return !m_rechecks.empty(); }
    void RecheckSettled();
    // Devices that did not answer their last look: nothing changed for them; looked at again by
    // their next event or by LookAgainAtUnanswered().
    bool HasUnanswered() const { return !m_unanswered.empty(); }
    void LookAgainAtUnanswered();

    bool IsKnown(const std::string& name) const { return m_known.count(name) != 0; }

private:
    void Refresh(const std::string& name, bool removed);
    void Appear(const DiskDescription& disk);
    void Disappear(const std::string& name);
    bool Accepted(const DiskDescription& disk) const;
    bool AcceptedName(const std::string& name) const;
    const DiskDescription* KnownByDevice(dev_t device) const;
    void Tell(const std::string& name, const DiskDescription* disk) const;

    World m_world;
    DiskWatcher::Handlers m_handlers;
    std::map<std::string, DiskDescription> m_known;
    std::map<int, MountEntry> m_mounts;  // by mount id
    std::set<std::string> m_rechecks;
    std::set<std::string> m_unanswered;
};

// What a watcher's thread knows of its devices, for the other threads: filled through
// World::known, read from anywhere.
class KnownDisks {
public:
    void Set(const std::string& name, const DiskDescription* disk);
    std::optional<DiskDescription> Get(const std::string& name) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, DiskDescription> m_disks;
};

}  // namespace platform
