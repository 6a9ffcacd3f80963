#pragma once
// Sector devices for the tests: a file of sectors with a chosen sector size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "IStorageDevice.h"

class FileSectorDevice : public IStorageDevice {
public:
    FileSectorDevice(std::string path, int sectorSize, bool writable = false)
        : m_path(std::move(path)), m_sectorSize(sectorSize), m_writable(writable)
    {
    }
    ~FileSectorDevice() override { Close(); }

    bool Open() override
    {
        m_fd = ::open(m_path.c_str(), m_writable ? O_RDWR : O_RDONLY);
        if (m_fd < 0)
            return false;
        struct stat st {};
        ::fstat(m_fd, &st);
        m_total = st.st_size / (m_sectorSize ? m_sectorSize : 512);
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
        ++reads;
        if (first < 0 || count < 0 || first + count > m_total)
            return false;
        size_t n = static_cast<size_t>(count) * Unit();
        return ::pread(m_fd, buffer, n, first * Unit()) == static_cast<ssize_t>(n);
    }
    bool WriteSector(void* buffer, long long first, long long count) override
    {
        ++writes;
        if (!m_writable || first < 0 || count < 0 || first + count > m_total)
            return false;
        size_t n = static_cast<size_t>(count) * Unit();
        return ::pwrite(m_fd, buffer, n, first * Unit()) == static_cast<ssize_t>(n);
    }
    int GetSectorSize() override { return m_sectorSize; }
    long long GetTotalSectors() override { return m_total; }
    long long IOCtl(unsigned long long, void*) override { return 0; }
    IStorageDeviceData* GetPrivateData() override { return nullptr; }
    void SetPrivateData(IStorageDeviceData*) override {}
    int GetType() override { return 1; }
    int GetLastError() override { return 0; }
    void StartCache() override {}
    bool Flush() override { return m_fd >= 0 && ::fsync(m_fd) == 0; }
    const char* GetBSDName() override { return m_path.c_str(); }

    int reads = 0;
    int writes = 0;

private:
    long long Unit() const { return m_sectorSize ? m_sectorSize : 512; }
    std::string m_path;
    int m_sectorSize;
    bool m_writable;
    int m_fd = -1;
    long long m_total = 0;
};

#include <set>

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
