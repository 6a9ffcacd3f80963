#pragma once
// Geometry of a FAT volume, read from sector 0 and validated once at mount.
#include <cstdint>
#include <string>

enum FatType : int { FAT_TYPE_12 = 153, FAT_TYPE_16 = 154, FAT_TYPE_32 = 155 };

class CFATBoot {
public:
    // Accepts `sector` (one device sector) as a FAT boot sector that fits a device of
    // `deviceSectors` sectors of `deviceSectorSize` bytes. Nothing is kept from a refused sector.
    bool Initialize(const void* sector, size_t size, long long deviceSectors, int deviceSectorSize);

    int GetFsType() const { return m_type; }
    bool IsFat32() const { return m_type == FAT_TYPE_32; }
    uint32_t GetBytesPerSector() const { return m_bytesPerSector; }
    uint32_t GetSectorsPerCluster() const { return m_sectorsPerCluster; }
    uint32_t GetClusterBytes() const { return m_bytesPerSector * m_sectorsPerCluster; }
    uint32_t GetReservedSectors() const { return m_reservedSectors; }
    uint32_t GetNumberOfFATs() const { return m_numberOfFATs; }
    uint32_t GetFATSize() const { return m_fatSize; }
    uint32_t GetFirstFATSector(uint32_t copy) const { return m_reservedSectors + copy * m_fatSize; }
    uint32_t GetRootFirstSector() const { return m_reservedSectors + m_numberOfFATs * m_fatSize; }
    uint32_t GetRootSectors() const { return m_rootSectors; }
    uint32_t GetFirstDataSector() const { return m_firstDataSector; }
    uint32_t GetDataClusters() const { return m_dataClusters; }
    // Highest cluster number a chain may use.
    uint32_t GetMaxCluster() const { return m_dataClusters + 1; }
    // kFixedRoot on FAT16.
    uint32_t GetRootCluster() const { return m_rootCluster; }
    uint32_t GetFsInfoSector() const { return m_fsInfoSector; }
    uint64_t GetTotalSectors() const { return m_totalSectors; }
    // The 11 label bytes of the boot sector as they stand.
    const std::string& GetBootLabel() const { return m_bootLabel; }

private:
    int m_type = 0;
    uint32_t m_bytesPerSector = 0;
    uint32_t m_sectorsPerCluster = 0;
    uint32_t m_reservedSectors = 0;
    uint32_t m_numberOfFATs = 0;
    uint32_t m_fatSize = 0;
    uint32_t m_rootSectors = 0;
    uint32_t m_firstDataSector = 0;
    uint32_t m_dataClusters = 0;
    uint32_t m_rootCluster = 0;
    uint32_t m_fsInfoSector = 0;
    uint64_t m_totalSectors = 0;
    std::string m_bootLabel;
};
