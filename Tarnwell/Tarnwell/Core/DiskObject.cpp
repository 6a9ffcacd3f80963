/*
 * Answers questions about one drive by joining the watcher's last reading of the device with the
 * current mount table. shownMount picks the mount that volumePath and readOnlyCause report on, and
 * freeCapacity measures the space at that path. Without a watcher the lookups find nothing. Free
 * space is the one answer that enters the mounted file system, so it is read on a separate thread
 * with a time limit.
 */
#include "DiskObject.h"

#include <sys/statvfs.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "DiskWatcher.h"
#include "ProductMount.h"

DiskObject::DiskObject(std::string bsdName, int64_t capacity, bool ntfs,
                       std::shared_ptr<const platform::DiskWatcher> system)
    : m_bsdName(std::move(bsdName)), m_capacity(capacity), m_ntfs(ntfs), m_system(std::move(system))
{
}

std::string DiskObject::displayName() const
{
    auto disk = m_system ? m_system->Known(m_bsdName) : std::nullopt;
    if (!disk)
        return "";
    return disk->volumeName.empty() ? "Untitled" : disk->volumeName;
}

std::optional<DiskObject::Shown> DiskObject::shownMount() const
{
    auto disk = m_system ? m_system->Known(m_bsdName) : std::nullopt;
    if (!disk)
        return std::nullopt;
    const std::vector<platform::MountEntry> mounts = m_system->Mounts();
    // A root other than "/" means only a subfolder is mounted there, as with a bind mount, so that
    // entry is passed over.
    for (const platform::MountEntry& entry : mounts)
        if (entry.device == disk->device && entry.root == "/")
            return Shown{entry, false, platform::IsReadOnlyMount(entry)};
    if (std::optional<platform::ProductMount> ours = platform::FindProductMount(m_bsdName, mounts))
        return Shown{ours->entry, true, ours->readOnly};
    return std::nullopt;
}

std::optional<std::string> DiskObject::volumePath() const
{
    const std::optional<Shown> mount = shownMount();
    if (!mount)
        return std::nullopt;
    return mount->entry.mountPoint;
}

std::optional<platform::ReadOnlyCause> DiskObject::readOnlyCause() const
{
    const std::optional<Shown> mount = shownMount();
    if (!mount || !mount->readOnly)
        return std::nullopt;
    // The device's own state comes first, as it explains a read-only mount whoever made it.
    if (m_readOnly)
        return platform::ReadOnlyCause::WriteProtected;
    // The system's read-only mount of a device that takes writes is one the system chose; only
    // the product's own says why.
    if (!mount->product)
        return std::nullopt;
    return platform::ReadReadOnlyNote(mount->entry).value_or(platform::ReadOnlyCause::Unknown);
}

namespace {

// statvfs enters the mounted file system, which waits as long as its device does not answer: it
// runs on a thread of its own, one at a time for each path, and its caller (the GUI thread) waits
// for it briefly, else takes what the last look found.
struct FreeSpaceLooks {
    struct Path {
        bool running = false;
        std::optional<int64_t> free;
    };
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, Path> paths;
};

int64_t FreeSpaceAt(const std::string& path)
{
    // Never destroyed: a look that still waits may end while the program does.
    static FreeSpaceLooks* const looks = new FreeSpaceLooks;
    std::unique_lock lock(looks->mutex);
    // Entries are not removed, and a map keeps its elements in place, so this reference stays
    // valid while the wait below gives up the lock.
    FreeSpaceLooks::Path& entry = looks->paths[path];
    // An earlier look still waits here; a second thread would only wait beside it.
    if (entry.running)
        return entry.free.value_or(0);
    entry.running = true;
    try {
        std::thread([path] {
            struct statvfs st {};
            std::optional<int64_t> free;
            // For example, 1000 available blocks of 4096 bytes give 4096000. A failed call leaves
            // the value empty, which is returned as 0.
            if (statvfs(path.c_str(), &st) == 0)
                free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
            std::lock_guard done(looks->mutex);
            FreeSpaceLooks::Path& ended = looks->paths[path];
            ended.running = false;
            ended.free = free;
            looks->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread will clear the flag, and left set it would bar later looks at this path.
        entry.running = false;
        return entry.free.value_or(0);
    }
    // The wait releases the mutex, which the new thread needs to store its result.
    looks->ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return !entry.running; });
    return entry.free.value_or(0);
}

}  // namespace

int64_t DiskObject::freeCapacity() const
{
    auto path = volumePath();
    return path ? FreeSpaceAt(*path) : 0;
}

bool DiskObject::isRWMounted() const
{
    if (!m_system)
        return false;
    const std::optional<platform::ProductMount> mount = platform::FindProductMount(m_bsdName, m_system->Mounts());
    return mount && !mount->readOnly;
}

bool DiskObject::isMounted() const
{
    // The product's mount is found by name alone, so it counts even when the watcher no longer
    // knows the device.
    return volumePath().has_value() ||
           (m_system && platform::FindProductMount(m_bsdName, m_system->Mounts()).has_value());
}

std::optional<std::string> DiskObject::filesystem() const
{
    // The flag decides without a look, so the name stays after the device is gone.
    if (m_ntfs)
        return std::string("Windows NTFS");
    auto disk = m_system ? m_system->Known(m_bsdName) : std::nullopt;
    if (!disk)
        return std::string();
    if (disk->volumeKind.empty())
        return std::nullopt;
    if (disk->volumeKind == "vfat")
        return "MS-DOS (" + (disk->volumeVersion.empty() ? std::string("FAT") : disk->volumeVersion) + ")";
    if (disk->volumeKind == "exfat")
        return std::string("ExFAT");
    return disk->volumeKind;
}
