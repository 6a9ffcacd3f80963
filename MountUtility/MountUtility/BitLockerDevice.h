#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "IStorageDevice.h"
#include "MountUtility.h"

struct _aes_contexts;

// Presents an unlocked BitLocker partition as plaintext sectors: decrypts every sector read,
// encrypts every sector written, shows the relocated boot sectors at their logical place and
// the metadata regions and the boot-sector backup area as zeros that cannot be written.
class CBitLockerDevice : public IStorageDevice {
public:
    CBitLockerDevice();
    ~CBitLockerDevice() override;
    CBitLockerDevice(const CBitLockerDevice&) = delete;
    CBitLockerDevice& operator=(const CBitLockerDevice&) = delete;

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

    // Transform length bytes in place, the first at that byte offset of the volume.
    bool DecryptData(long long offset, char* buffer, unsigned int length);
    bool EncryptData(long long offset, char* buffer, unsigned int length);

private:
    // A run of logical sectors that map alike.
    struct Run {
        enum Kind { Mapped, Hidden } kind;
        long long physical;
        long long count;
    };
    struct Range {
        long long first;
        long long end;  // one past the last sector
    };

    Run NextRun(long long sector, long long remaining) const;
    bool TouchesHidden(long long first, long long count) const;
    bool InnerWriteSector(const uint8_t* data, long long first, long long count);
    bool TryUnlockCopy(long long position, const std::string& password, void* cache, bool& refuse);
    // The other metadata copies that the first copy lists.
    void AddListedCopies(std::vector<long long>& candidates);
    void ReleaseKeys();

    bool m_closed = false;
    uint32_t m_bootSectorCount = 0;  // B
    long long m_backupSector = 0;    // K
    _DEVICE_INFO m_info{};
    _aes_contexts* m_keys = nullptr;
    int m_sectorSize = 512;
    std::vector<Range> m_hidden;     // metadata regions and the backup area, sorted
    std::vector<uint8_t> m_writeBuffer;
};
