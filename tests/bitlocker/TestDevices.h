#pragma once
// Sector devices for the tests: a file of sectors with a chosen sector size, and one that fails
// reads of chosen sectors.
#include <set>

#include "IStorageDevice.h"
#include "ImageFileDevice.h"

// The shared image-file device: (path, sector size, writable).
using FileSectorDevice = ImageFileDevice;

// Forwards to another device, failing reads of chosen sectors.
class FaultDevice : public IStorageDevice {
public:
    explicit FaultDevice(IStorageDevice* inner) : m_inner(inner) {}
    std::set<long long> badSectors;

    bool Open() override { return m_inner->Open(); }
    bool Close() override { return m_inner->Close(); }
    bool ReadSector(void* buffer, long long first, long long count) override
    {
        for (long long s : badSectors)
            if (s >= first && s < first + count)
                return false;
        return m_inner->ReadSector(buffer, first, count);
    }
    bool WriteSector(void* buffer, long long first, long long count) override
    {
        return m_inner->WriteSector(buffer, first, count);
    }
    int GetSectorSize() override { return m_inner->GetSectorSize(); }
    long long GetTotalSectors() override { return m_inner->GetTotalSectors(); }
    long long IOCtl(unsigned long long c, void* d) override { return m_inner->IOCtl(c, d); }
    IStorageDeviceData* GetPrivateData() override { return nullptr; }
    void SetPrivateData(IStorageDeviceData*) override {}
    int GetType() override { return 1; }
    int GetLastError() override { return 0; }
    void StartCache() override {}
    bool Flush() override { return m_inner->Flush(); }
    const char* GetBSDName() override { return m_inner->GetBSDName(); }

private:
    IStorageDevice* m_inner;
};
