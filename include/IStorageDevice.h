#pragma once
// Sector device: every engine reaches the disk only through this interface.
// Positions and counts are in sectors; a transfer is all or nothing.

class IStorageDeviceData;  // declared only; the private-data pair carries nothing

class IStorageDevice {
public:
    virtual ~IStorageDevice() = default;
    virtual bool Open() = 0;
    virtual bool Close() = 0;
    virtual bool ReadSector(void* buffer, long long firstSector, long long count) = 0;
    virtual bool WriteSector(void* buffer, long long firstSector, long long count) = 0;
    virtual int GetSectorSize() = 0;
    virtual long long GetTotalSectors() = 0;
    virtual long long IOCtl(unsigned long long code, void* data) = 0;
    virtual IStorageDeviceData* GetPrivateData() = 0;
    virtual void SetPrivateData(IStorageDeviceData* data) = 0;
    virtual int GetType() = 0;
    virtual int GetLastError() = 0;
    virtual void StartCache() = 0;
    // Makes every write so far durable; false when the medium did not take it.
    virtual bool Flush() = 0;
    virtual const char* GetBSDName() = 0;
};
