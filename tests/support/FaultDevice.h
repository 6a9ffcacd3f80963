#pragma once
// A sector device over an image file that misbehaves as failing media do, from a chosen write on:
// once armed, the N-th write and every later one fails, or is lost while reported done (power
// lost before the medium took it), or stays volatile in a write cache, as a disk's cache holds it,
// until a Flush puts the cache on the image. The image file therefore holds, at every moment,
// what a power cut then would leave (CopyDurable takes it while the volume is still mounted).
// Reads of chosen sectors can fail too, as on a damaged disk. It logs every write it is asked
// for. Locked, so that a test thread may look while a FUSE thread serves. Header-only.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ImageFileDevice.h"

class FaultDevice : public ImageFileDevice {
public:
    enum class Fault { None, Fail, Drop, Volatile };

    explicit FaultDevice(std::string path, int sectorSize = 512, bool writable = true)
        : ImageFileDevice(std::move(path), sectorSize, writable)
    {
    }
    // A device that misbehaves from its first write on.
    FaultDevice(std::string path, Fault fault, long long nth = 1) : FaultDevice(std::move(path))
    {
        Arm(fault, nth);
    }
    ~FaultDevice() override { Close(); }

    // From the `nth` write after this call on (1: the next one; 0 or less: never) writes meet
    // `fault`; with `once`, only the `nth` one does. Counting restarts here.
    void Arm(Fault fault, long long nth = 1, bool once = false)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_fault = fault;
        m_nth = nth;
        m_once = once;
        m_seen = 0;
    }
    // Reads touching sectors [first, last) fail.
    void FailReads(long long first, long long last)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_badReads.emplace_back(first, last);
    }

    // Closing loses the cache, as pulling the plug would.
    bool Close() override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_cache.clear();
        return ImageFileDevice::Close();
    }
    bool ReadSector(void* buffer, long long first, long long count) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const auto& [bad, end] : m_badReads)
            if (first < end && first + count > bad)
                return false;
        if (!ImageFileDevice::ReadSector(buffer, first, count))
            return false;
        char* out = static_cast<char*>(buffer);
        for (auto it = m_cache.lower_bound(first); it != m_cache.end() && it->first < first + count; ++it)
            std::memcpy(out + (it->first - first) * Unit(), it->second.data(), it->second.size());
        return true;
    }
    bool WriteSector(void* buffer, long long first, long long count) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_log.emplace_back(first, count);
        ++m_seen;
        const bool hit = m_fault != Fault::None && m_nth > 0 && (m_once ? m_seen == m_nth : m_seen >= m_nth);
        if (!hit)
            return ImageFileDevice::WriteSector(buffer, first, count);
        if (m_fault == Fault::Fail)
            return false;
        if (m_fault == Fault::Drop)
            return true;
        if (buffer == nullptr || first < 0 || count < 1 || first + count > GetTotalSectors())
            return false;
        const char* in = static_cast<const char*>(buffer);
        for (long long i = 0; i < count; ++i)
            m_cache[first + i].assign(in + i * Unit(), in + (i + 1) * Unit());
        return true;
    }
    // Puts the volatile cache on the image.
    bool Flush() override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!ImageFileDevice::Flush())
            return false;
        for (const auto& [sector, data] : m_cache)
            if (!ImageFileDevice::WriteSector(const_cast<char*>(data.data()), sector, 1))
                return false;
        m_cache.clear();
        return true;
    }

    // Write calls since Arm (all of them before the first Arm).
    long long Seen()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_seen;
    }
    // Every write call: first sector and count.
    std::vector<std::pair<long long, long long>> WriteLog()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_log;
    }
    long long Flushes()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return flushes;
    }
    // Sectors written but held in the volatile cache.
    size_t Pending()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_cache.size();
    }
    // What survives a power cut now: the image without the cache, copied to `target`.
    bool CopyDurable(const std::string& target)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const std::string line = "cp --sparse=always '" + std::string(GetBSDName()) + "' '" + target + "'";
        return std::system(line.c_str()) == 0;
    }

private:
    long long Unit() { return GetSectorSize() > 0 ? GetSectorSize() : 512; }

    std::mutex m_lock;
    Fault m_fault = Fault::None;
    long long m_nth = 0;
    bool m_once = false;
    long long m_seen = 0;
    std::vector<std::pair<long long, long long>> m_badReads;
    std::vector<std::pair<long long, long long>> m_log;
    std::map<long long, std::vector<char>> m_cache;
};
