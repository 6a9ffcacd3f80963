#pragma once
#include <string>

#include "DeviceClaim.h"
#include "IStorageDevice.h"

// The raw sector device over a device node or an image file.
class CStorageDevice : public IStorageDevice {
public:
    // `claim`: hold the device's volume against other mounts and checks while it is open, shared
    // when read-only, else exclusive.
    explicit CStorageDevice(const char* path, bool readOnly = false, bool claim = false);
    ~CStorageDevice() override;

    bool Open() override;
    bool Close() override;
    bool ReadSector(void* buffer, long long firstSector, long long count) override;
    bool WriteSector(void* buffer, long long firstSector, long long count) override;
    int GetSectorSize() override { return static_cast<int>(m_sectorSize); }
    long long GetTotalSectors() override { return m_totalSectors; }
    long long IOCtl(unsigned long long, void*) override { return 0; }
    IStorageDeviceData* GetPrivateData() override { return nullptr; }
    void SetPrivateData(IStorageDeviceData*) override {}
    int GetType() override { return 2; }
    int GetLastError() override { return 0; }
    void StartCache() override {}
    bool Flush() override;
    const char* GetBSDName() override { return m_path; }

    bool IsReadOnly() const { return m_readOnly; }
    // The last Open failed because another holder has the device's volume, or (Unclaimable) the
    // claim could not be noted at all; what holds it, or what failed.
    bool InUse() const { return m_inUse; }
    bool Unclaimable() const { return m_device.conflict() == platform::ClaimConflict::Unnoted; }
    std::string InUseReason() const { return m_device.DescribeConflict(); }
    // Its mount or check is ending: another one of the same volume waits for it rather than being refused.
    void MarkEnding() { m_device.MarkEnding(); }
    // Open was asked for writing but found the device write-protected: it is open read-only.
    bool WriteProtected() const { return m_writeProtected; }

private:
    // Byte length of `count` sectors at `first`, or false when the range leaves the device.
    bool TransferBytes(long long first, long long count, unsigned long long& offset, unsigned long long& length);

    char m_path[128] = {};
    bool m_pathTooLong = false;
    bool m_readOnly = false;
    bool m_claim = false;
    bool m_inUse = false;
    bool m_writeProtected = false;
    platform::ClaimedDevice m_device;
    int m_fd = -1;  // m_device's while open
    unsigned int m_sectorSize = 0;
    long long m_totalSectors = 0;
};
