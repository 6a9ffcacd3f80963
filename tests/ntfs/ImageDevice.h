#pragma once
// A sector device over an image file, for tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "IStorageDevice.h"

class ImageDevice : public IStorageDevice {
public:
    explicit ImageDevice(const std::string& path, int sectorSize = 512, bool writable = false)
        : m_path(path), m_sectorSize(sectorSize), m_writable(writable) {}
    ~ImageDevice() override { Close(); }
    bool Open() override
    {
        m_fd = ::open(m_path.c_str(), m_writable ? O_RDWR : O_RDONLY);
        if (m_fd < 0)
            return false;
        struct stat st {};
        fstat(m_fd, &st);
        m_sectors = st.st_size / m_sectorSize;
        return true;
    }
    bool Close() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return true;
    }
    bool ReadSector(void* buffer, long long first, long long count) override
    {
        if (!buffer || count < 1 || first < 0 || first + count > m_sectors)
            return false;
        size_t n = static_cast<size_t>(count) * m_sectorSize;
        ++reads;
        return pread(m_fd, buffer, n, first * m_sectorSize) == static_cast<ssize_t>(n);
    }
    bool WriteSector(void* buffer, long long first, long long count) override
    {
        ++writes;
        if (!m_writable || !buffer || count < 1 || first < 0 || first + count > m_sectors)
            return false;
        size_t n = static_cast<size_t>(count) * m_sectorSize;
        return pwrite(m_fd, buffer, n, first * m_sectorSize) == static_cast<ssize_t>(n);
    }
    int GetSectorSize() override { return m_sectorSize; }
    long long GetTotalSectors() override { return m_sectors; }
    long long IOCtl(unsigned long long, void*) override { return 0; }
    IStorageDeviceData* GetPrivateData() override { return nullptr; }
    void SetPrivateData(IStorageDeviceData*) override {}
    int GetType() override { return 2; }
    int GetLastError() override { return 0; }
    void StartCache() override {}
    bool Flush() override { return true; }
    const char* GetBSDName() override { return m_path.c_str(); }

    long long reads = 0, writes = 0;

private:
    std::string m_path;
    int m_sectorSize;
    bool m_writable;
    int m_fd = -1;
    long long m_sectors = 0;
};
