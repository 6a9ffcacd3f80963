#pragma once
// A file's data as runs of sectors, and byte-level reads and writes over them with
// read-modify-write for partial sectors.
#include <cstdint>
#include <vector>

#include "IStorageDevice.h"

class CFATVolume;

struct _DATA_RUN {
    uint64_t firstSector;
    uint64_t sectors;
};

class CFileData {
public:
    CFileData(CFATVolume& volume, uint32_t sectorSize) : m_volume(volume), m_sectorSize(sectorSize) {}
    void Clear()
    {
        m_runs.clear();
        m_capacity = 0;
    }
    void AddData(uint64_t firstSector, uint64_t sectors);
    uint64_t Capacity() const { return m_capacity; }  // sectors
    // Moves `count` sectors from file sector `sector` on; the number moved.
    uint64_t InnerIO(uint64_t sector, uint64_t count, uint8_t* buffer, bool write);
    uint32_t GetSectorSize() const { return m_sectorSize; }

private:
    CFATVolume& m_volume;
    std::vector<_DATA_RUN> m_runs;
    uint64_t m_capacity = 0;
    uint32_t m_sectorSize;
};

class CByteIO {
public:
    explicit CByteIO(CFileData& data) : m_data(data) {}
    // Reads up to `count` bytes at `position` but not past `fileSize`; the number read.
    uint32_t Read(uint64_t position, uint64_t fileSize, uint8_t* buffer, uint32_t count);
    // Writes `count` bytes at `position`; the number written (stops at the first failure).
    uint32_t Write(uint64_t position, const uint8_t* buffer, uint32_t count);

private:
    bool WriteInSector(uint64_t sector, uint32_t offset, const uint8_t* buffer, uint32_t n);
    CFileData& m_data;
};
