/*
 * Presents a raw device and its cache as one IStorageDevice, so callers use it like an uncached
 * one. Sector data passes through the cache, which exists only between Open and Close, while size,
 * name and claim questions go directly to the device.
 */
#pragma once
#include <memory>

#include "CCacheManager.h"
#include "CStorageDevice.h"

// The raw device behind a block cache with a write-back thread (armed by StartCache).
class CBlockCachedStorageDevice : public IStorageDevice {
public:
    explicit CBlockCachedStorageDevice(const char* path, bool readOnly = false, bool claim = false);
    ~CBlockCachedStorageDevice() override;

    bool Open() override;
    bool Close() override;
    bool ReadSector(void* buffer, long long firstSector, long long count) override;
    bool WriteSector(void* buffer, long long firstSector, long long count) override;
    int GetSectorSize() override { return m_device ? m_device->GetSectorSize() : 0; }
    long long GetTotalSectors() override { return m_device ? m_device->GetTotalSectors() : 0; }
    long long IOCtl(unsigned long long, void*) override { return 0; }
    IStorageDeviceData* GetPrivateData() override { return nullptr; }
    void SetPrivateData(IStorageDeviceData*) override {}
    int GetType() override { return 2; }
    // No error code is kept here; a failure shows only in the bool a call returns.
    int GetLastError() override { return 0; }
    void StartCache() override;
    bool Flush() override;
    const char* GetBSDName() override { return m_device ? m_device->GetBSDName() : ""; }

    bool InUse() const { return m_device && m_device->InUse(); }
    bool WriteProtected() const { return m_device && m_device->WriteProtected(); }
    // The raw device behind the cache, which holds the claim.
    CStorageDevice* Inner() const { return m_device.get(); }
    // Gives 0 while the device is not open.
    size_t CachedBlockCount() { return m_cache ? m_cache->BlockCount() : 0; }

private:
    bool InRange(const void* buffer, long long first, long long count);

    // Declared before m_cache, which works on a raw pointer to this device: members are destroyed
    // in reverse order, so the cache never outlives it.
    std::unique_ptr<CStorageDevice> m_device;
    std::unique_ptr<unsigned char[]> m_scratch;
    std::unique_ptr<CCacheManager> m_cache;
};
