#pragma once
#include <cstdint>
#include <memory>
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

class CBitLockerDevice;

// BitLocker detection and metadata location.
class CMountUtility : public IMountManager {
public:
    CMountUtility();
    ~CMountUtility() override;

    // Unlocks and mounts (FAT, exFAT, then NTFS). The unlocked device stays with this object and
    // must outlive the volume. Last error 0x1000 when the unlock fails, 0x1001 when no engine mounts.
    IVolume* MountDevice(_DEVICE_INFO& info, const char* password) override;
    uint32_t GetLastError() const override { return m_lastError; }

    bool IsBitLocker(CCollectedVolumeDeviceInfoStruct* info, IStorageDevice* device, long long& position);
    // offsets: byte offsets of candidate metadata blocks; position: the first valid one, in sectors.
    bool GetBitLockerMetaDataPos(IStorageDevice* device, std::vector<uint64_t>& offsets, long long& position);
    // Candidates from the files of a BitLocker To Go discovery volume.
    bool GetBitLockerMetaDataPosition(IStorageDevice* device, std::vector<uint64_t>& offsets);
    bool GetBitLockerMetaDataPositionFromFile(IVolume* volume, const char* path, std::vector<uint64_t>& offsets);

    static constexpr uint32_t kUnlockFailed = 0x1000;
    static constexpr uint32_t kNoEngine = 0x1001;

private:
    uint32_t m_lastError = 0;
    std::unique_ptr<CBitLockerDevice> m_device;
};
