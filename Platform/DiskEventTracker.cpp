#include "DiskEventTracker.h"

#include <algorithm>

#include "ProductMount.h"

namespace platform {
namespace {

DiskDescription ProductVolume()
{
    DiskDescription disk;
    disk.volumeKind = kProductVolumeKind;
    return disk;
}

// The kernel gives a freed mount id to the next mount, and several changes can pass between two
// looks at the table: an entry under a known id is the same mount only while it shows the same
// file system at the same place.
bool SameMount(const MountEntry& a, const MountEntry& b)
{
    return a.device == b.device && a.fsType == b.fsType && a.source == b.source && a.root == b.root &&
           a.mountPoint == b.mountPoint;
}

}  // namespace

DiskEventTracker::DiskEventTracker(World world, DiskWatcher::Handlers handlers)
    : m_world(std::move(world)), m_handlers(std::move(handlers))
{
}

bool DiskEventTracker::Accepted(const DiskDescription& disk) const
{
    return !m_world.accept || m_world.accept(disk);
}

bool DiskEventTracker::AcceptedName(const std::string& name) const
{
    if (m_known.count(name))
        return true;
    if (DeviceLook look = m_world.describe(name); look.disk)
        return Accepted(*look.disk);
    DiskDescription gone;
    gone.name = name;
    return Accepted(gone);
}

const DiskDescription* DiskEventTracker::KnownByDevice(dev_t device) const
{
    for (const auto& [name, disk] : m_known)
        if (disk.device == device)
            return &disk;
    return nullptr;
}

void DiskEventTracker::Begin()
{
    for (MountEntry& entry : m_world.readMounts())
        m_mounts[entry.id] = std::move(entry);
    Rescan();
}

void DiskEventTracker::Tell(const std::string& name, const DiskDescription* disk) const
{
    if (m_world.known)
        m_world.known(name, disk);
}

void DiskEventTracker::Appear(const DiskDescription& disk)
{
    m_known[disk.name] = disk;
    Tell(disk.name, &disk);
    if (m_handlers.appeared)
        m_handlers.appeared(disk);
}

void DiskEventTracker::Disappear(const std::string& name)
{
    auto it = m_known.find(name);
    if (it == m_known.end())
        return;
    DiskDescription disk = std::move(it->second);
    m_known.erase(it);
    Tell(name, nullptr);
    if (m_handlers.disappeared)
        m_handlers.disappeared(disk);
}

void DiskEventTracker::Refresh(const std::string& name, bool removed)
{
    std::optional<DiskDescription> now;
    if (!removed) {
        DeviceLook look = m_world.describe(name);
        if (!look.answered) {
            // What it holds is unknown for now (a slow or hung device): it stays as it was.
            m_unanswered.insert(name);
            return;
        }
        now = std::move(look.disk);
    }
    m_unanswered.erase(name);
    if (now && !Accepted(*now))
        now.reset();
    bool present = now && now->mediaSize > 0;
    auto known = m_known.find(name);
    if (known == m_known.end()) {
        if (present)
            Appear(*now);
        return;
    }
    if (!present) {
        Disappear(name);
        return;
    }
    // Another file system, or partitions made or dropped, make it a different disk.
    if (known->second.volumeKind != now->volumeKind || known->second.leaf != now->leaf ||
        known->second.device != now->device) {
        Disappear(name);
        Appear(*now);
        return;
    }
    known->second = *now;
    Tell(name, &known->second);
}

void DiskEventTracker::DeviceEvent(const std::string& action, const std::string& name)
{
    if (action != "add" && action != "remove" && action != "change" && action != "move")
        return;
    std::string parent;
    if (auto it = m_known.find(name); it != m_known.end())
        parent = it->second.parent;
    Refresh(name, action == "remove");
    if (auto it = m_known.find(name); it != m_known.end())
        parent = it->second.parent;
    // A new partition makes its disk one that holds partitions. A partition going is looked at
    // later: when a disk is unplugged its partitions go first, and the disk is not to reappear
    // for that moment as a disk without them.
    if (!parent.empty() && action == "add")
        Refresh(parent, false);
    if (!parent.empty() && action == "remove")
        m_rechecks.insert(parent);
}

void DiskEventTracker::RecheckSettled()
{
    std::set<std::string> names;
    names.swap(m_rechecks);
    for (const std::string& name : names)
        if (m_known.count(name))
            Refresh(name, false);
}

void DiskEventTracker::LookAgainAtUnanswered()
{
    std::set<std::string> names;
    names.swap(m_unanswered);
    for (const std::string& name : names)
        Refresh(name, false);
}

void DiskEventTracker::Rescan()
{
    std::vector<std::string> names = m_world.listDevices();
    std::sort(names.begin(), names.end());
    std::set<std::string> present(names.begin(), names.end());
    std::vector<std::string> gone;
    for (const auto& [name, disk] : m_known)
        if (!present.count(name))
            gone.push_back(name);
    for (const std::string& name : gone)
        Disappear(name);
    std::erase_if(m_unanswered, [&present](const std::string& name) { return !present.count(name); });
    // Whole disks before their partitions: a disk's name sorts before its partitions' names.
    for (const std::string& name : names)
        Refresh(name, false);
}

void DiskEventTracker::MountsChanged()
{
    std::map<int, MountEntry> now;
    for (MountEntry& entry : m_world.readMounts())
        now[entry.id] = std::move(entry);
    auto stays = [&now](const MountEntry& entry) {
        auto it = now.find(entry.id);
        return it != now.end() && SameMount(it->second, entry);
    };

    // Gone first, so that a mount replaced by another one reads in the order it happened.
    for (const auto& [id, entry] : m_mounts) {
        if (stays(entry))
            continue;
        if (IsProductFsType(entry.fsType) && !ProductMountName(entry.mountPoint).empty()) {
            DiskDescription product = ProductVolume();
            if (AcceptedName(ProductMountName(entry.mountPoint)) && m_handlers.unmounted)
                m_handlers.unmounted(product, entry);
        } else if (const DiskDescription* disk = KnownByDevice(entry.device)) {
            if (m_handlers.unmounted)
                m_handlers.unmounted(*disk, entry);
        }
    }

    // Devices that stay mounted: their new entries are binds or propagated copies.
    std::set<dev_t> mountedBefore;
    std::set<int> kept;
    for (const auto& [id, entry] : m_mounts)
        if (stays(entry)) {
            mountedBefore.insert(entry.device);
            kept.insert(id);
        }
    m_mounts = now;

    std::set<dev_t> offered;
    for (const auto& [id, entry] : now) {
        if (kept.count(id))
            continue;
        if (IsProductFsType(entry.fsType)) {
            std::string name = ProductMountName(entry.mountPoint);
            if (!name.empty() && AcceptedName(name) && m_handlers.mounted)
                m_handlers.mounted(ProductVolume(), entry);
            continue;
        }
        const DiskDescription* disk = KnownByDevice(entry.device);
        // Only a device's first mount is a new mount; further entries of a device that was
        // mounted already are binds or propagated copies of it.
        if (!disk || mountedBefore.count(entry.device) || offered.count(entry.device))
            continue;
        offered.insert(entry.device);
        DiskDescription copy = *disk;
        bool approved = !m_handlers.mounted || m_handlers.mounted(copy, entry);
        if (approved || !m_world.unmount)
            continue;
        // Every new entry of the device goes, the latest first. What this watcher ended is gone
        // now: reported at once, since the next look may already find its id taken by another
        // mount (the same device mounted again, even).
        std::vector<MountEntry> fresh;
        for (const auto& [otherId, other] : now)
            if (!kept.count(otherId) && other.device == entry.device)
                fresh.push_back(other);
        for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
            if (!m_world.unmount(*it, copy))
                continue;
            m_mounts.erase(it->id);
            if (m_handlers.unmounted)
                m_handlers.unmounted(copy, *it);
        }
    }
}

void KnownDisks::Set(const std::string& name, const DiskDescription* disk)
{
    std::lock_guard lock(m_mutex);
    if (disk)
        m_disks[name] = *disk;
    else
        m_disks.erase(name);
}

std::optional<DiskDescription> KnownDisks::Get(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_disks.find(name);
    if (it == m_disks.end())
        return std::nullopt;
    return it->second;
}

void KnownDisks::Clear()
{
    std::lock_guard lock(m_mutex);
    m_disks.clear();
}

}  // namespace platform
