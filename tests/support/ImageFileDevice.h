#pragma once
// A sector device over an image file, for tests: counts what it is asked, and can fail writes
// after a number of them, never confirm a flush, or be unplugged (every write and flush fails).
// Header-only, so that helpers built without the support library can use it too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "IStorageDevice.h"

class ImageFileDevice : public IStorageDevice {
public:
    // A sector size of 0 is reported as such, and transfers then use 512-byte sectors.
    explicit ImageFileDevice(std::string path, int sectorSize = 512, bool writable = false)
        : m_path(std::move(path)), m_sectorSize(sectorSize), m_writable(writable)
    {
    }
    ~ImageFileDevice() override { Close(); }
    ImageFileDevice(const ImageFileDevice&) = delete;
    ImageFileDevice& operator=(const ImageFileDevice&) = delete;

    bool Open() override
    {
        m_fd = ::open(m_path.c_str(), m_writable ? O_RDWR : O_RDONLY);
        if (m_fd < 0)
            return false;
        struct stat st {};
        ::fstat(m_fd, &st);
        m_sectors = st.st_size / Unit();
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
        if (!InRange(buffer, first, count))
            return false;
        readSectors.push_back(first);
        const size_t n = static_cast<size_t>(count * Unit());
        return ::pread(m_fd, buffer, n, first * Unit()) == static_cast<ssize_t>(n);
    }
    bool WriteSector(void* buffer, long long first, long long count) override
    {
        ++writeCalls;
        if (!m_writable || m_unplugged || !InRange(buffer, first, count))
            return false;
        if (failWritesAfter >= 0 && writeCalls > failWritesAfter)
            return false;
        ++writes;
        const size_t n = static_cast<size_t>(count * Unit());
        return ::pwrite(m_fd, buffer, n, first * Unit()) == static_cast<ssize_t>(n);
    }
    int GetSectorSize() override { return m_sectorSize; }
    long long GetTotalSectors() override { return m_sectors; }
    long long IOCtl(unsigned long long, void*) override { return 0; }
    IStorageDeviceData* GetPrivateData() override { return nullptr; }
    void SetPrivateData(IStorageDeviceData*) override {}
    int GetType() override { return 2; }
    int GetLastError() override { return 0; }
    void StartCache() override {}
    // The page cache serves every reader of the image, so tests need no fsync; skipping it keeps
    // parallel runs fast.
    bool Flush() override
    {
        if (m_fd < 0 || m_unplugged || failFlush)
            return false;
        ++flushes;
        return true;
    }
    const char* GetBSDName() override { return m_path.c_str(); }

    void Unplug() { m_unplugged = true; }

    long long reads = 0;              // read calls, refused ones included
    long long writeCalls = 0;         // write calls, refused ones included
    long long writes = 0;             // writes that reached the image
    long long flushes = 0;            // flushes confirmed
    long long failWritesAfter = -1;   // write calls after this many fail
    bool failFlush = false;           // writes land, but the medium never confirms them
    std::vector<long long> readSectors;  // first sector of every read in range

private:
    long long Unit() const { return m_sectorSize > 0 ? m_sectorSize : 512; }
    bool InRange(const void* buffer, long long first, long long count) const
    {
        return buffer != nullptr && m_fd >= 0 && count >= 1 && first >= 0 && first <= m_sectors &&
               count <= m_sectors - first;
    }

    std::string m_path;
    int m_sectorSize;
    bool m_writable;
    bool m_unplugged = false;
    int m_fd = -1;
    long long m_sectors = 0;
};
