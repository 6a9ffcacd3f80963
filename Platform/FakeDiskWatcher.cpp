/*
 * Keeps a scripted table of devices and mounts and turns changes to it into the tracker calls that
 * real events would cause. A step that edits the tables does so under m_stateMutex, lets go of it,
 * then calls the tracker under m_deliveryMutex; the tracker reads the tables back through the
 * World callbacks, which take m_stateMutex themselves. Handlers thus run before the step returns.
 * Before Start() and after Stop() the tables still change but nothing is reported.
 */
#include "FakeDiskWatcher.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "ProductMount.h"

namespace platform {

FakeDiskWatcher::FakeDiskWatcher() = default;

FakeDiskWatcher::~FakeDiskWatcher()
{
    Stop();
}

void FakeDiskWatcher::Start(Handlers handlers)
{
    DiskEventTracker::World world;
    world.listDevices = [this] {
        std::lock_guard lock(m_stateMutex);
        std::vector<std::string> names;
        for (const auto& [name, disk] : m_devices)
            names.push_back(name);
        return names;
    };
    world.describe = [this](const std::string& name) { return Describe(name); };
    world.readMounts = [this] { return Mounts(); };
    world.unmount = [this](const MountEntry& entry, const DiskDescription&) {
        std::lock_guard lock(m_stateMutex);
        auto it = std::find_if(m_mounts.begin(), m_mounts.end(), [&](const MountEntry& m) { return m.id == entry.id; });
        // Already gone from the table: the tracker then reports no unmount here and leaves that to
        // its next look.
        if (it == m_mounts.end())
            return false;
        m_refused.push_back(*it);
        m_mounts.erase(it);
        return true;
    };
    world.known = [this](const std::string& name, const DiskDescription* disk) { m_known.Set(name, disk); };
    std::lock_guard lock(m_deliveryMutex);
    m_tracker = std::make_unique<DiskEventTracker>(std::move(world), std::move(handlers));
    m_tracker->Begin();
}

void FakeDiskWatcher::Stop()
{
    std::lock_guard lock(m_deliveryMutex);
    m_tracker.reset();
    // Dropping the tracker reports no device as gone, so what Known() answers has to be emptied
    // separately.
    m_known.Clear();
}

void FakeDiskWatcher::Deliver(const std::function<void(DiskEventTracker&)>& step)
{
    // Handlers run inside step with this lock held. It is recursive, so a handler that causes
    // another step on the same thread runs it nested instead of deadlocking.
    std::lock_guard lock(m_deliveryMutex);
    if (m_tracker)
        step(*m_tracker);
}

std::optional<DiskDescription> FakeDiskWatcher::Describe(const std::string& name) const
{
    std::lock_guard lock(m_stateMutex);
    auto it = m_devices.find(name);
    if (it == m_devices.end())
        return std::nullopt;
    return it->second;
}

std::optional<DiskDescription> FakeDiskWatcher::Known(const std::string& name) const
{
    return m_known.Get(name);
}

std::vector<MountEntry> FakeDiskWatcher::Mounts() const
{
    std::lock_guard lock(m_stateMutex);
    return m_mounts;
}

std::vector<MountEntry> FakeDiskWatcher::Refused() const
{
    std::lock_guard lock(m_stateMutex);
    return m_refused;
}

// Call with m_stateMutex held. A disk is a leaf while no device in the table names it as parent:
// attaching sda1 under sda makes it false for sda, detaching sda1 makes it true again.
void FakeDiskWatcher::UpdateLeafLocked(const std::string& disk)
{
    auto it = m_devices.find(disk);
    if (it == m_devices.end())
        return;
    it->second.leaf = std::none_of(m_devices.begin(), m_devices.end(),
                                   [&](const auto& entry) { return entry.second.parent == disk; });
}

void FakeDiskWatcher::Attach(const DiskDescription& disk, bool announce)
{
    bool known;
    {
        std::lock_guard lock(m_stateMutex);
        known = m_devices.count(disk.name) != 0;
        m_devices[disk.name] = disk;
        // The leaf value passed in is overwritten from the table, so a disk attached after its
        // partitions comes out right too.
        UpdateLeafLocked(disk.name);
        if (!disk.parent.empty())
            UpdateLeafLocked(disk.parent);
    }
    if (announce)
        Deliver([&](DiskEventTracker& tracker) { tracker.DeviceEvent(known ? "change" : "add", disk.name); });
}

void FakeDiskWatcher::Change(const DiskDescription& disk, bool announce)
{
    {
        std::lock_guard lock(m_stateMutex);
        m_devices[disk.name] = disk;
        UpdateLeafLocked(disk.name);
    }
    if (announce)
        Deliver([&](DiskEventTracker& tracker) { tracker.DeviceEvent("change", disk.name); });
}

void FakeDiskWatcher::Reprobe(const std::string& name)
{
    Deliver([&](DiskEventTracker& tracker) { tracker.DeviceEvent("change", name); });
}

void FakeDiskWatcher::Detach(const std::string& name, bool announce)
{
    {
        std::lock_guard lock(m_stateMutex);
        auto it = m_devices.find(name);
        // Copied before the erase destroys the entry; the parent's leaf is counted only once the
        // partition is out of the table.
        std::string parent = it == m_devices.end() ? std::string() : it->second.parent;
        if (it != m_devices.end())
            m_devices.erase(it);
        if (!parent.empty())
            UpdateLeafLocked(parent);
    }
    if (announce)
        Deliver([&](DiskEventTracker& tracker) { tracker.DeviceEvent("remove", name); });
}

void FakeDiskWatcher::Settle()
{
    Deliver([](DiskEventTracker& tracker) { tracker.RecheckSettled(); });
}

void FakeDiskWatcher::LoseEvents()
{
    Deliver([](DiskEventTracker& tracker) { tracker.Rescan(); });
}

bool FakeDiskWatcher::Mount(const std::string& name, const std::string& mountPoint, const std::string& fsType,
                            bool readOnly)
{
    int id;
    {
        std::lock_guard lock(m_stateMutex);
        MountEntry entry;
        entry.id = id = m_nextMountId++;
        entry.parentId = 1;
        auto it = m_devices.find(name);
        entry.device = it == m_devices.end() ? makedev(0, 0) : it->second.device;
        entry.root = "/";
        entry.mountPoint = mountPoint;
        entry.options = readOnly ? "ro,relatime" : "rw,relatime";
        entry.fsType = fsType;
        entry.source = "/dev/" + name;
        entry.superOptions = readOnly ? "ro" : "rw";
        m_mounts.push_back(entry);
    }
    // m_stateMutex must be free here: the tracker reads the mounts and may end this one through
    // World::unmount, and both lock it on this same thread.
    Deliver([](DiskEventTracker& tracker) { tracker.MountsChanged(); });
    bool stayed;
    {
        std::lock_guard lock(m_stateMutex);
        // Looked up by id, since another mount may share the mount point while ids only count up.
        stayed = std::any_of(m_mounts.begin(), m_mounts.end(), [&](const MountEntry& m) { return m.id == id; });
    }
    // The real watcher sees its own unmount as one more change of the table.
    if (!stayed)
        Deliver([](DiskEventTracker& tracker) { tracker.MountsChanged(); });
    return stayed;
}

MountEntry FakeDiskWatcher::MountProduct(const std::string& name, bool readOnly)
{
    std::string point = ProductMountPoint(name);
    // mkdir makes one level at a time, so the order matters; for a folder already there the call
    // just fails.
    mkdir(ProductMountBase().c_str(), 0755);
    mkdir(ProductMountFolder(getuid()).c_str(), 0750);
    mkdir(point.c_str(), 0755);
    MountEntry entry;
    {
        std::lock_guard lock(m_stateMutex);
        entry.id = m_nextMountId++;
        entry.parentId = 1;
        // A number of the mount's own, not the disk's: id 100 gives 0:100.
        entry.device = makedev(0, static_cast<unsigned>(entry.id));
        entry.root = "/";
        entry.mountPoint = point;
        entry.options = std::string(readOnly ? "ro" : "rw") + ",nosuid,nodev,relatime";
        entry.fsType = "fuse.NTFS";
        entry.source = "/dev/" + name;
        entry.superOptions = std::string(readOnly ? "ro" : "rw") + ",user_id=0,group_id=0,allow_other";
        m_mounts.push_back(entry);
    }
    // Unlike in Mount(), nothing checks whether it stayed: the tracker ignores the handler's
    // answer for product mounts.
    Deliver([](DiskEventTracker& tracker) { tracker.MountsChanged(); });
    return entry;
}

void FakeDiskWatcher::Unmount(const std::string& mountPoint)
{
    {
        std::lock_guard lock(m_stateMutex);
        // Searched from the back, so of several mounts stacked on one point the latest goes first.
        auto it = std::find_if(m_mounts.rbegin(), m_mounts.rend(),
                               [&](const MountEntry& m) { return m.mountPoint == mountPoint; });
        if (it == m_mounts.rend())
            return;
        // A reverse iterator's base() is one element further on, hence the step: for a match at
        // index 2, it.base() is index 3 and next(it).base() is index 2.
        m_mounts.erase(std::next(it).base());
    }
    Deliver([](DiskEventTracker& tracker) { tracker.MountsChanged(); });
}

}  // namespace platform
