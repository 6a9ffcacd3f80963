#pragma once
// A sector device over an image file with a volatile write cache, as a disk has one: writes stay
// in memory until Flush puts them into the image. The image file therefore holds, at every
// moment, exactly what a power cut at that moment would leave; CopyDurable takes it while the
// volume is still mounted. Reads see the cached writes. Locked, so a test thread may copy while
// the FUSE thread serves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IStorageDevice.h"

class VolatileDevice : public IStorageDevice {
public:
    static constexpr int kSector = 512;

    explicit VolatileDevice(std::string path) : m_path(std::move(path)) {}
    ~VolatileDevice() override { Close(); }
    VolatileDevice(const VolatileDevice&) = delete;
    VolatileDevice& operator=(const VolatileDevice&) = delete;

    bool Open() override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_fd = ::open(m_path.c_str(), O_RDWR);
        if (m_fd < 0)
            return false;
        struct stat st {};
        ::fstat(m_fd, &st);
        m_sectors = st.st_size / kSector;
        return m_sectors > 0;
    }
    // Closing loses the cache, as pulling the plug would.
    bool Close() override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_cache.clear();
        return true;
    }
    bool ReadSector(void* buffer, long long first, long long count) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!InRange(buffer, first, count))
            return false;
        char* out = static_cast<char*>(buffer);
        const size_t n = static_cast<size_t>(count) * kSector;
        if (::pread(m_fd, out, n, first * kSector) != static_cast<ssize_t>(n))
            return false;
        for (auto it = m_cache.lower_bound(first); it != m_cache.end() && it->first < first + count; ++it)
            std::memcpy(out + (it->first - first) * kSector, it->second.data(), kSector);
        return true;
    }
    bool WriteSector(void* buffer, long long first, long long count) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!InRange(buffer, first, count))
            return false;
        const char* in = static_cast<const char*>(buffer);
        for (long long i = 0; i < count; ++i)
            m_cache[first + i].assign(in + i * kSector, in + (i + 1) * kSector);
        return true;
    }
    int GetSectorSize() override { return kSector; }
    long long GetTotalSectors() override { return m_sectors; }
    long long IOCtl(unsigned long long, void*) override { return 0; }
    IStorageDeviceData* GetPrivateData() override { return nullptr; }
    void SetPrivateData(IStorageDeviceData*) override {}
    int GetType() override { return 2; }
    int GetLastError() override { return 0; }
    void StartCache() override {}
    bool Flush() override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_fd < 0)
            return false;
        ++m_flushes;
        for (const auto& [sector, data] : m_cache)
            if (::pwrite(m_fd, data.data(), kSector, sector * kSector) != kSector)
                return false;
        m_cache.clear();
        return true;
    }
    const char* GetBSDName() override { return m_path.c_str(); }

    int Flushes()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_flushes;
    }
    // Sectors written but not yet flushed.
    size_t Pending()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_cache.size();
    }
    // What survives a power cut now: the image without the cache, copied to `target`.
    bool CopyDurable(const std::string& target)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const std::string line = "cp --sparse=always '" + m_path + "' '" + target + "'";
        return std::system(line.c_str()) == 0;
    }

private:
    bool InRange(const void* buffer, long long first, long long count) const
    {
        return m_fd >= 0 && buffer != nullptr && count >= 1 && first >= 0 && first <= m_sectors &&
               count <= m_sectors - first;
    }

    std::string m_path;
    std::mutex m_lock;
    int m_fd = -1;
    long long m_sectors = 0;
    int m_flushes = 0;
    std::map<long long, std::vector<char>> m_cache;
};
