#pragma once
#include <cstdint>
#include <vector>

#include "IStorageDevice.h"
#include "IVolume.h"

// Handed to the BitLocker device when it is unlocked.
struct _DEVICE_INFO {
    uint32_t bitLocker;          // 1 for a BitLocker device
    long long metadataPosition;  // FVE metadata block, in sectors
    IStorageDevice* device;      // the inner raw device, borrowed
};

struct CCollectedVolumeDeviceInfoStruct {
    uint32_t deviceType;
};

class IMountManager {
public:
    virtual ~IMountManager() = default;
    virtual IVolume* MountDevice(_DEVICE_INFO& info, const char* password) = 0;
    virtual uint32_t GetLastError() const = 0;
};

class CMountUtility : public IMountManager {
public:
    IVolume* MountDevice(_DEVICE_INFO& info, const char* password) override;
    uint32_t GetLastError() const override { return m_lastError; }

    bool IsBitLocker(CCollectedVolumeDeviceInfoStruct* info, IStorageDevice* device, long long& position);
    bool GetBitLockerMetaDataPos(IStorageDevice* device, std::vector<uint64_t>& offsets, long long& position);
    bool GetBitLockerMetaDataPosition(IStorageDevice* device, std::vector<uint64_t>& offsets);
    bool GetBitLockerMetaDataPositionFromFile(IVolume* volume, const char* path, std::vector<uint64_t>& offsets);

private:
    uint32_t m_lastError = 0;
};
