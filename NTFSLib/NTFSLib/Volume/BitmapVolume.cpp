// The volume's cluster allocation entries and checked sector writes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Volume/BitmapData.h"
#include "Volume/NTFSVolume.h"

// The run handed back may be shorter than `count`, so callers must use `*got`. Without a bitmap
// both outputs are zeroed and the call fails.
unsigned int CNTFSVolume::SearchSpareClusterAndAllocate(int count, long long* lcn, int* got, int ignoreReserved)
{
    if (!m_pBitmap) {
        *lcn = 0;
        *got = 0;
        return ERROR_INTERNAL_ERROR;
    }
    return m_pBitmap->SearchContinousFreeItemsAndAllocate(count, lcn, got, ignoreReserved);
}

// Allocates repeatedly until a run of at least `minimum` clusters turns up. With count and minimum
// both 8 and free runs of 3, 5 and 8, the 3 and the 5 are parked, the 8 is returned, and then the
// first two are freed.
unsigned int CNTFSVolume::SearchSpareClusterAndAllocateWithLeastItemNumber(int count, long long* lcn, int* got,
                                                                           int minimum, int ignoreReserved)
{
    // Runs shorter than asked stay marked while the search goes on, so it
    // does not find them again; they are given back at the end.
    std::vector<std::pair<long long, int>> parked;
    unsigned int err;
    for (;;) {
        long long first = 0;
        int length = 0;
        err = SearchSpareClusterAndAllocate(count, &first, &length, ignoreReserved);
        if (err)
            break;
        if (length >= minimum) {
            *lcn = first;
            *got = length;
            break;
        }
        parked.emplace_back(first, length);
    }
    // Reached on success and on failure alike. The accepted run was never parked, so it stays
    // allocated.
    for (auto& p : parked)
        FreeClusters(&p.first, p.second);
    if (err) {
        *lcn = 0;
        *got = 0;
    }
    return err;
}

unsigned int CNTFSVolume::FreeClusters(long long* lcn, int count)
{
    if (!m_pBitmap)
        return ERROR_INTERNAL_ERROR;
    // Subtracting instead of adding keeps the check from overflowing. With 1000 clusters and
    // `*lcn` 990, a count of 10 passes and 11 is refused.
    if (!lcn || count < 0 || *lcn < 0 || *lcn >= m_geo.totalClusters || count > m_geo.totalClusters - *lcn)
        return ERROR_FILE_CORRUPT;
    return m_pBitmap->FreeItems(*lcn, count);
}

unsigned int CNTFSVolume::WriteVolumeSectors(long long sector, long long count, const void* buffer)
{
    return WriteSectors(sector, count, buffer, false);
}

unsigned int CNTFSVolume::WriteMetadataSectors(long long sector, long long count, const void* buffer)
{
    return WriteSectors(sector, count, buffer, true);
}

// Writes in pieces while holding the lock throughout, so ReadSectorsKept cannot look up kept
// sectors halfway through an update. `keep` is handed on to `m_written` and is all that separates
// the two public entries.
unsigned int CNTFSVolume::WriteSectors(long long sector, long long count, const void* buffer, bool keep)
{
    if (sector < 0 || count < 0 || sector > m_geo.totalSectors || count > m_geo.totalSectors - sector)
        return ERROR_FILE_CORRUPT;
    auto* p = static_cast<uint8_t*>(const_cast<void*>(buffer));
    // The copy of what was written changes with the device, under one lock.
    std::lock_guard<std::mutex> hold(m_writtenLock);
    while (count > 0) {
        // The piece length must fit an int: 150000 sectors go out as 65536, 65536 and 18928.
        int n = static_cast<int>(std::min<long long>(count, 1 << 16));
        int done = 0;
        // Everything from the failed piece to the end of the request is forgotten, while pieces
        // already written stay recorded.
        if (WriteSector(p, &sector, n, &done)) {
            // What the failed write left on the device is not known.
            m_written.Forget(sector, count);
            return kStorageFailure;
        }
        m_written.Written(sector, n, p, keep);
        sector += n;
        count -= n;
        p += static_cast<size_t>(n) * m_geo.sectorSize;
    }
    return 0;
}

// Tries the kept sectors first and reads the device only when they cannot serve the whole request.
// The lock is released before the device read. `count` must fit an int, which ReadVolumeSectors
// ensures by its piece size.
unsigned int CNTFSVolume::ReadSectorsKept(long long sector, long long count, void* buffer)
{
    {
        std::lock_guard<std::mutex> hold(m_writtenLock);
        if (static_cast<size_t>(count) <= m_written.Slots() &&
            m_written.Read(sector, count, static_cast<uint8_t*>(buffer)))
            return 0;
    }
    int done = 0;
    return ReadSector(buffer, &sector, static_cast<int>(count), &done) ? kStorageFailure : 0u;
}

unsigned int CNTFSVolume::ReadVolumeSectors(long long sector, long long count, void* buffer)
{
    if (sector < 0 || count < 0 || sector > m_geo.totalSectors || count > m_geo.totalSectors - sector)
        return ERROR_FILE_CORRUPT;
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        int n = static_cast<int>(std::min<long long>(count, 1 << 16));
        if (ReadSectorsKept(sector, n, p))
            return kStorageFailure;
        sector += n;
        count -= n;
        p += static_cast<size_t>(n) * m_geo.sectorSize;
    }
    return 0;
}

// Goes through WriteVolumeSectors, so the kept sectors learn of the zeros too.
unsigned int CNTFSVolume::ZeroClusters(long long lcn, long long count)
{
    if (lcn < 0 || count < 0 || lcn > m_geo.totalClusters || count > m_geo.totalClusters - lcn)
        return ERROR_FILE_CORRUPT;
    // About 1 MiB per write: 256 clusters of 4096 bytes. Clusters above 1 MiB would divide to 0,
    // hence the lower bound of one.
    const long long chunk = std::max<long long>(1, (1 << 20) / m_geo.clusterSize);
    if (m_zeroCluster.size() < static_cast<size_t>(chunk * m_geo.clusterSize))
        m_zeroCluster.assign(static_cast<size_t>(chunk * m_geo.clusterSize), 0);
    while (count > 0) {
        long long n = std::min(count, chunk);
        unsigned int err = WriteVolumeSectors(lcn * m_geo.sectorsPerCluster, n * m_geo.sectorsPerCluster,
                                              m_zeroCluster.data());
        if (err)
            return err;
        lcn += n;
        count -= n;
    }
    return 0;
}
