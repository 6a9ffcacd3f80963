#pragma once
// Test-only sector device over an image file, with a write counter and a fault switch.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "IStorageDevice.h"

class FileDevice : public IStorageDevice {
public:
    explicit FileDevice(std::string path, bool readOnly = false, int sectorSize = 512)
        : m_path(std::move(path)), m_readOnly(readOnly), m_sectorSize(sectorSize) {}
    ~FileDevice() override { Close(); }
    bool Open() override
    {
        m_fd = ::open(m_path.c_str(), m_readOnly ? O_RDONLY : O_RDWR);
        if (m_fd < 0) return false;
        m_sectors = ::lseek(m_fd, 0, SEEK_END) / m_sectorSize;
        return true;
    }
    bool Close() override
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        return true;
    }
    bool ReadSector(void* buffer, long long first, long long count) override
    {
        if (!buffer || count < 1 || first < 0 || first + count > m_sectors) return false;
        const size_t n = static_cast<size_t>(count) * m_sectorSize;
        return ::pread(m_fd, buffer, n, first * m_sectorSize) == static_cast<ssize_t>(n);
    }
    bool WriteSector(void* buffer, long long first, long long count) override
    {
        ++writes;
        if (!buffer || count < 1 || first < 0 || first + count > m_sectors) return false;
        if (failWritesAfter >= 0 && writes > failWritesAfter) return false;
        const size_t n = static_cast<size_t>(count) * m_sectorSize;
        return ::pwrite(m_fd, buffer, n, first * m_sectorSize) == static_cast<ssize_t>(n);
    }
    int GetSectorSize() override { return m_sectorSize; }
    long long GetTotalSectors() override { return m_sectors; }
    long long IOCtl(unsigned long long, void*) override { return 0; }
    IStorageDeviceData* GetPrivateData() override { return nullptr; }
    void SetPrivateData(IStorageDeviceData*) override {}
    int GetType() override { return 2; }
    int GetLastError() override { return 0; }
    void StartCache() override {}
    bool Flush() override { return m_fd >= 0 && (m_readOnly || ::fsync(m_fd) == 0); }
    const char* GetBSDName() override { return m_path.c_str(); }

    long long writes = 0;          // write calls, failed ones included
    long long failWritesAfter = -1; // writes after this many fail

private:
    std::string m_path;
    bool m_readOnly;
    int m_sectorSize;
    int m_fd = -1;
    long long m_sectors = 0;
};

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
        ++writes;
        if (!buffer || count < 1 || first < 0 || first + count > GetTotalSectors()) {
            ++outside;
            return false;
        }
        std::memcpy(data.data() + first * m_sectorSize, buffer, count * m_sectorSize);
        return true;
    }
    int GetSectorSize() override { return m_sectorSize; }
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
