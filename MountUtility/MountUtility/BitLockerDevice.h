#pragma once
#include <string>

#include "IStorageDevice.h"
#include "MountUtility.h"

// Presents an unlocked BitLocker partition as plaintext sectors.
class CBitLockerDevice : public IStorageDevice {
public:
    CBitLockerDevice();
    ~CBitLockerDevice() override;

    bool UnLockDrive(_DEVICE_INFO& info, const std::string& password);

    bool Open() override;
    bool Close() override;
    bool ReadSector(void* buffer, long long firstSector, long long count) override;
    bool WriteSector(void* buffer, long long firstSector, long long count) override;
    int GetSectorSize() override;
    long long GetTotalSectors() override;
    long long IOCtl(unsigned long long, void*) override { return 0; }
    IStorageDeviceData* GetPrivateData() override { return nullptr; }
    void SetPrivateData(IStorageDeviceData*) override {}
    int GetType() override { return 2; }
    int GetLastError() override { return 0; }
    void StartCache() override;
    bool Flush() override;
    const char* GetBSDName() override;

private:
    bool m_closed = false;
    _DEVICE_INFO m_info{};
};
