#include "DiskObject.h"

#include <sys/statvfs.h>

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

std::optional<std::string> DiskObject::volumePath() const
{
    if (!m_system)
        return std::nullopt;
    auto disk = m_system->Known(m_bsdName);
    if (!disk)
        return std::nullopt;
    std::vector<platform::MountEntry> mounts = m_system->Mounts();
    for (const platform::MountEntry& entry : mounts)
        if (entry.device == disk->device && entry.root == "/")
            return entry.mountPoint;
    if (platform::IsMountedByProduct(m_bsdName, mounts))
        return platform::ProductMountPoint(m_bsdName);
    return std::nullopt;
}

int64_t DiskObject::freeCapacity() const
{
    auto path = volumePath();
    struct statvfs st {};
    if (!path || statvfs(path->c_str(), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

bool DiskObject::isRWMounted() const
{
    return m_system && platform::IsMountedByProduct(m_bsdName, m_system->Mounts());
}

bool DiskObject::isMounted() const
{
    return volumePath().has_value() || isRWMounted();
}

std::optional<std::string> DiskObject::filesystem() const
{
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
