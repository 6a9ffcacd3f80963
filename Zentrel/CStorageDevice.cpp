/*
 * Turns sector ranges into byte offsets and passes the transfers to the platform layer. Open comes
 * first: it settles the access mode, takes the claim and stores the descriptor and geometry
 * against which TransferBytes checks the range of a read or write. Finding the device
 * write-protected makes the object read-only for good, since Close does not restore the mode.
 */
#include "CStorageDevice.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "BlockDevice.h"

CStorageDevice::CStorageDevice(const char* path, bool readOnly, bool claim) : m_readOnly(readOnly), m_claim(claim)
{
    if (!path)
        return;
    size_t length = strlen(path);
    if (length >= sizeof m_path) {
        m_pathTooLong = true;  // never opens: a cut path would name another node
        return;
    }
    // m_path starts zero-filled and length is at most 127 here, so a terminating NUL remains
    // without being copied.
    memcpy(m_path, path, length);
}

CStorageDevice::~CStorageDevice()
{
    // In a destructor this calls this class's own Close. After an explicit Close, m_fd is -1 and
    // the sync is skipped.
    Close();
}

bool CStorageDevice::Open()
{
    if (m_fd >= 0)
        return m_totalSectors > 0;
    if (m_pathTooLong || !m_path[0])
        return false;
    // A lambda rather than a stored value, because m_readOnly may turn true between the two opens;
    // the claim then changes from exclusive to shared.
    auto claim = [this] {
        return !m_claim ? platform::DeviceClaim::None
            : m_readOnly ? platform::DeviceClaim::Shared
                         : platform::DeviceClaim::Exclusive;
    };
    bool opened = m_device.Open(m_path, m_readOnly, claim());
    // A device that takes no writes (a locked SD card, a read-only loop device or file system) is
    // opened for reading, and says so: writing through it would fail block by block.
    const bool refused = !opened && (errno == EROFS || errno == EACCES);
    if (!m_readOnly && (refused || (opened && platform::IsWriteProtected(m_device.fd())))) {
        m_device.Close();
        m_readOnly = true;
        m_writeProtected = true;
        opened = m_device.Open(m_path, true, claim());
    }
    // Unnoted is left out because Unclaimable() reports that case on its own.
    m_inUse = !opened && m_device.conflict() != platform::ClaimConflict::None &&
              m_device.conflict() != platform::ClaimConflict::Unnoted;
    if (!opened)
        return false;
    m_fd = m_device.fd();
    platform::DeviceGeometry geometry;
    if (!platform::QueryGeometry(m_fd, geometry))
        return false;
    m_sectorSize = static_cast<unsigned int>(geometry.sectorSize);
    m_totalSectors = geometry.totalSectors;
    return m_totalSectors > 0;
}

bool CStorageDevice::Close()
{
    // The sync needs the descriptor, so it comes before m_device.Close().
    if (m_fd >= 0 && !m_readOnly)
        platform::SyncDevice(m_fd);
    m_device.Close();
    m_fd = -1;
    return true;
}

// With 1000 sectors of 512 bytes and first = 990, a count of 10 gives offset 506880 and length
// 5120, while 11 is refused. Comparing count with the sectors left avoids computing first + count,
// which could overflow.
bool CStorageDevice::TransferBytes(long long first, long long count, unsigned long long& offset,
                                   unsigned long long& length)
{
    if (m_fd < 0 || m_sectorSize == 0 || count < 1 || first < 0)
        return false;
    // Sector numbers come from disk structures; a range past the end must neither wrap
    // nor grow an image file.
    if (first > m_totalSectors || count > m_totalSectors - first)
        return false;
    unsigned long long size = m_sectorSize;
    if (static_cast<unsigned long long>(count) > (INT64_MAX / size))
        return false;
    offset = static_cast<unsigned long long>(first) * size;
    length = static_cast<unsigned long long>(count) * size;
    // size_t may be narrower than 64 bits, and the callers cast the length to it.
    return length <= SIZE_MAX;
}

bool CStorageDevice::ReadSector(void* buffer, long long firstSector, long long count)
{
    unsigned long long offset = 0, length = 0;
    if (!buffer || !TransferBytes(firstSector, count, offset, length))
        return false;
    return platform::ReadAt(m_fd, buffer, static_cast<size_t>(length), static_cast<long long>(offset));
}

bool CStorageDevice::WriteSector(void* buffer, long long firstSector, long long count)
{
    unsigned long long offset = 0, length = 0;
    if (!buffer || m_readOnly || !TransferBytes(firstSector, count, offset, length))
        return false;
    return platform::WriteAt(m_fd, buffer, static_cast<size_t>(length), static_cast<long long>(offset));
}

bool CStorageDevice::Flush()
{
    if (m_fd < 0)
        return false;
    // Succeeds without a sync, as WriteSector refuses writes in this mode.
    if (m_readOnly)
        return true;
    return platform::SyncDevice(m_fd);
}
