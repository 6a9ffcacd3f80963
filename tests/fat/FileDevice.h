/*
 * Supplies the sector devices that volumes are mounted on in tests. The in-memory one keeps its
 * bytes in a public string, so a test can inspect or alter them between calls. A request outside
 * the range fails as a whole and leaves the bytes as they were, while the counters record write
 * calls.
 */
#pragma once
// Test-only sector devices: the shared one over an image file, and one over bytes in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "IStorageDevice.h"
#include "ImageFileDevice.h"

// Test-only sector device over bytes in memory.
class MemDevice : public IStorageDevice {
public:
    explicit MemDevice(std::string bytes, int sectorSize = 512) : data(std::move(bytes)), m_sectorSize(sectorSize) {}
    bool Open() override { return true; }
    bool Close() override { return true; }
    bool ReadSector(void* buffer, long long first, long long count) override
    {
        if (!buffer || count < 1 || first < 0 || first + count > GetTotalSectors()) return false;
        std::memcpy(buffer, data.data() + first * m_sectorSize, count * m_sectorSize);
        return true;
    }
    bool WriteSector(void* buffer, long long first, long long count) override
    {
        // Counted before the check, so refused writes are included.
        ++writes;
        if (!buffer || count < 1 || first < 0 || first + count > GetTotalSectors()) {
            // A null buffer or a count below 1 is counted here too.
            ++outside;
            return false;
        }
        std::memcpy(data.data() + first * m_sectorSize, buffer, count * m_sectorSize);
        return true;
    }
    int GetSectorSize() override { return m_sectorSize; }
    // A partial last sector is left out: 1300 bytes at 512 per sector make 2 sectors.
    long long GetTotalSectors() override { return static_cast<long long>(data.size()) / m_sectorSize; }
    long long IOCtl(unsigned long long, void*) override { return 0; }
    IStorageDeviceData* GetPrivateData() override { return nullptr; }
    void SetPrivateData(IStorageDeviceData*) override {}
    int GetType() override { return 2; }
    int GetLastError() override { return 0; }
    void StartCache() override {}
    bool Flush() override { return true; }
    const char* GetBSDName() override { return "mem"; }

    std::string data;
    long long writes = 0;
    long long outside = 0;  // writes that reached past the device

private:
    int m_sectorSize;
};
