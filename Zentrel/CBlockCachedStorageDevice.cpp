/*
 * Serves sector reads and writes through a block cache laid over a raw device. Open must succeed
 * first, since it creates the cache that both directions require. Reads fetch whole aligned blocks
 * through the cache and copy out the part asked for. Writes update blocks that are already cached
 * and send the rest straight to the device. Flush and Close push cached changes down before they
 * act on the device itself.
 */
#include "CBlockCachedStorageDevice.h"

#include <cstring>
#include <new>

CBlockCachedStorageDevice::CBlockCachedStorageDevice(const char* path, bool readOnly, bool claim)
    : m_device(new CStorageDevice(path, readOnly, claim))
{
}

CBlockCachedStorageDevice::~CBlockCachedStorageDevice()
{
    Close();
}

bool CBlockCachedStorageDevice::Open()
{
    // A second Open keeps the present cache and whatever it holds.
    if (m_cache)
        return true;
    if (!m_device || !m_device->Open())
        return false;
    int sectorSize = m_device->GetSectorSize();
    if (sectorSize <= 0 || sectorSize % 512 != 0)
        return false;
    m_cache = std::make_unique<CCacheManager>(m_device.get());
    return true;
}

bool CBlockCachedStorageDevice::Close()
{
    // The cache must go before the device closes, because its write-back still needs the open
    // device.
    m_cache.reset();  // writes dirty blocks back
    if (m_device)
        m_device->Close();
    return true;
}

void CBlockCachedStorageDevice::StartCache()
{
    // Without a successful Open there is no cache, and the call has no effect.
    if (m_cache)
        m_cache->StartCache();
}

bool CBlockCachedStorageDevice::Flush()
{
    if (!m_cache)
        return false;
    // The device is flushed even when the write-back failed, but the result is true only if both
    // succeed.
    bool written = m_cache->flush();
    // Durability is the contract of Flush, so the medium is flushed too.
    return m_device->Flush() && written;
}

// Comparing count with the sectors left after first avoids the sum first + count, which could
// overflow.
bool CBlockCachedStorageDevice::InRange(const void* buffer, long long first, long long count)
{
    // Checked up front: a cached tail block would otherwise answer zeros past the end.
    return buffer && m_cache && count >= 1 && first >= 0 && first <= GetTotalSectors() &&
           count <= GetTotalSectors() - first;
}

bool CBlockCachedStorageDevice::ReadSector(void* buffer, long long first, long long count)
{
    if (!InRange(buffer, first, count))
        return false;
    const size_t sectorSize = static_cast<size_t>(GetSectorSize());
    // One block of scratch space, allocated at the first read and reused by later ones, so two
    // reads must not run at once.
    if (!m_scratch) {
        m_scratch.reset(new (std::nothrow) unsigned char[MAX_CACHE_BLOCK_SIZE * sectorSize]);
        if (!m_scratch)
            return false;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    long long sector = first;
    long long left = count;
    while (left > 0) {
        // With blocks of 8 sectors, a read of 8 from sector 10 takes 6 from the block at 8 (inside
        // = 2), then 2 from the block at 16.
        long long blockStart = sector - sector % MAX_CACHE_BLOCK_SIZE;
        long long inside = sector - blockStart;
        long long part = MAX_CACHE_BLOCK_SIZE - inside < left ? MAX_CACHE_BLOCK_SIZE - inside : left;
        if (!m_cache->read_sector(blockStart, m_scratch.get(), MAX_CACHE_BLOCK_SIZE))
            return false;
        memcpy(out, m_scratch.get() + static_cast<size_t>(inside) * sectorSize, static_cast<size_t>(part) * sectorSize);
        out += static_cast<size_t>(part) * sectorSize;
        sector += part;
        left -= part;
    }
    return true;
}

bool CBlockCachedStorageDevice::WriteSector(void* buffer, long long first, long long count)
{
    // A read-only device is refused before the cache is touched, so no block turns dirty that
    // could not be written back.
    if (!InRange(buffer, first, count) || m_device->IsReadOnly())
        return false;
    const size_t sectorSize = static_cast<size_t>(GetSectorSize());
    auto* in = static_cast<unsigned char*>(buffer);
    long long pendingFirst = -1;  // a run of uncached sectors, written straight through
    long long pendingCount = 0;
    unsigned char* pendingData = nullptr;

    long long sector = first;
    long long left = count;
    while (left > 0) {
        long long inside = sector % MAX_CACHE_BLOCK_SIZE;
        long long part = MAX_CACHE_BLOCK_SIZE - inside < left ? MAX_CACHE_BLOCK_SIZE - inside : left;
        unsigned char* data = in + static_cast<size_t>(sector - first) * sectorSize;
        // Neighbouring uncached chunks gather into one device write; a cached chunk ends the run,
        // which keeps each run contiguous in both the buffer and the device.
        if (!m_cache->update_cache(sector, data, part)) {
            if (pendingFirst < 0) {
                pendingFirst = sector;
                pendingData = data;
            }
            pendingCount += part;
        } else if (pendingFirst >= 0) {
            // The cached chunk has taken its data; the run before it goes to the device now.
            if (!m_device->WriteSector(pendingData, pendingFirst, pendingCount))
                return false;
            pendingFirst = -1;
            pendingCount = 0;
        }
        sector += part;
        left -= part;
    }
    // A run that reaches the end of the request has no cached chunk after it to trigger its write.
    if (pendingFirst >= 0)
        return m_device->WriteSector(pendingData, pendingFirst, pendingCount);
    return true;
}
