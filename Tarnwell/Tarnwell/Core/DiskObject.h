#pragma once
// The record of one drive: three values kept from when the drive was seen, and the rest read
// fresh at every call: the volume from what the watcher last read of the device on its own thread
// (a call never reads the device itself: a device that does not answer holds no window), the
// mounts from the system's table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MountTable.h"
#include "ReadOnlyNote.h"

namespace platform {
class DiskWatcher;
}

class DiskObject {
public:
    DiskObject() = default;
    // `system` answers the looks (the drive manager's watcher).
    DiskObject(std::string bsdName, int64_t capacity, bool ntfs, std::shared_ptr<const platform::DiskWatcher> system);

    const std::string& bsdName() const { return m_bsdName; }
    void setBsdName(const std::string& name) { m_bsdName = name; }
    // The media size in bytes when the drive was filed.
    int64_t capacity() const { return m_capacity; }
    void setCapacity(int64_t capacity) { m_capacity = capacity; }
    // The volume kind, lower-cased, held "ntfs" when the drive was filed.
    bool NTFSFlag() const { return m_ntfs; }
    void setNTFSFlag(bool ntfs) { m_ntfs = ntfs; }
    // The kernel takes no writes to the device (write-protected), as the watcher saw it.
    bool isReadOnly() const { return m_readOnly; }
    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }

    // The volume's label; "Untitled" when it has none; "" when the device is gone (or was never
    // reported by the watcher).
    std::string displayName() const;
    // The first mount of the whole file system on the device, else the product's mount point
    // when the product has it mounted (read-write or read-only); nothing when neither (or the
    // device is gone and the product does not have it).
    std::optional<std::string> volumePath() const;
    // Free bytes for the user at volumePath (statvfs f_bavail x f_frsize); 0 when not mounted.
    // A file system that does not answer within 100 ms gives what it gave last (0 the first time).
    int64_t freeCapacity() const;
    bool isMounted() const;
    // Mounted read-write by the product.
    bool isRWMounted() const;
    // Why the mount at volumePath takes no writes: write-protected when the device is; for the
    // product's read-only mount, else, the cause the helper noted beside it (not known without a
    // note). Nothing when the drive is not mounted, mounted read-write, or mounted read-only by the
    // system on a device that takes writes. Reads the mount table and that note (a small file of
    // root's), never the device or the mount.
    std::optional<platform::ReadOnlyCause> readOnlyCause() const;
    // "Windows NTFS" with the NTFS flag; else "MS-DOS (FAT32)", "MS-DOS (FAT16)", "ExFAT" or the
    // kind as the probe names it; nothing when unknown; "" when the device is gone.
    std::optional<std::string> filesystem() const;

    // The device node shown for the drive.
    std::string devicePath() const { return "/dev/" + m_bsdName; }

private:
    // The mount volumePath names, from the system's table.
    struct Shown {
        platform::MountEntry entry;
        bool product = false;   // the product's mount
        bool readOnly = false;  // it takes no writes
    };
    std::optional<Shown> shownMount() const;

    std::string m_bsdName;
    int64_t m_capacity = 0;
    bool m_ntfs = false;
    bool m_readOnly = false;
    std::shared_ptr<const platform::DiskWatcher> m_system;
};
