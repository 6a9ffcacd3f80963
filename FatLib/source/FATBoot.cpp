/*
 * Checks a boot sector and derives the volume's layout from it. Initialize first resets the
 * object, reads the raw fields into locals, tests them against each other and the device, and
 * stores them only once the geometry holds. The later getters are plain arithmetic on those stored
 * values, so they mean something only after Initialize has returned true.
 */
#include "FATBoot.h"

#include <cstddef>

#include "FatFormat.h"

namespace {
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
}

bool CFATBoot::Initialize(const void* sector, size_t size, long long deviceSectors, int deviceSectorSize)
{
    *this = CFATBoot();
    LeView v(sector, size);
    if (!sector || size < 512 || deviceSectorSize <= 0 || deviceSectors <= 0) return false;
    if (v.u8(510) != 0x55 || v.u8(511) != 0xAA) return false;

    const uint32_t bps = v.u16(offsetof(tag_FAT_BOOT, bytesPerSector));
    const uint32_t spc = v.u8(offsetof(tag_FAT_BOOT, sectorsPerCluster));
    const uint32_t reserved = v.u16(offsetof(tag_FAT_BOOT, reservedSectors));
    const uint32_t fats = v.u8(offsetof(tag_FAT_BOOT, numberOfFATs));
    const uint32_t rootEntries = v.u16(offsetof(tag_FAT_BOOT, rootEntries));
    const uint32_t total16 = v.u16(offsetof(tag_FAT_BOOT, totalSectors16));
    const uint32_t fat16Size = v.u16(offsetof(tag_FAT_BOOT, sectorsPerFAT16));
    const uint32_t total32 = v.u32(offsetof(tag_FAT_BOOT, totalSectors32));
    const uint32_t fat32Size = v.u32(fat::kBootExt + offsetof(tag_FAT32_EXT, sectorsPerFAT32));

    // Zero values are refused, not replaced by defaults.
    if (bps < 512 || bps > 4096 || !IsPowerOfTwo(bps)) return false;
    // The total is compared with deviceSectors further down, which needs both to count sectors of
    // one size.
    if (bps != static_cast<uint32_t>(deviceSectorSize)) return false;
    if (!IsPowerOfTwo(spc) || spc > 128) return false;
    if (reserved == 0 || (fats != 1 && fats != 2)) return false;

    // The 16-bit fields win when they are set; zero there means the 32-bit field holds the value.
    const uint64_t total = total16 ? total16 : total32;
    const uint64_t fatSize = fat16Size ? fat16Size : fat32Size;
    if (total == 0 || fatSize == 0) return false;
    if (total > static_cast<uint64_t>(deviceSectors)) return false;

    // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes.
    const uint64_t rootSectors = (static_cast<uint64_t>(rootEntries) * 32 + bps - 1) / bps;
    const uint64_t meta = reserved + fats * fatSize + rootSectors;
    if (meta >= total) return false;
    // A tail too short for a whole cluster is dropped. With 65536 sectors, 161 of them metadata,
    // and 4 per cluster, 65375 / 4 gives 16343 clusters.
    const uint64_t clusters = (total - meta) / spc;
    if (clusters == 0 || clusters > 0x0FFFFFF5) return false;
    // A FAT32 layout (no 16-bit FAT size) is FAT32 whatever its cluster count, as mkfs.fat
    // makes small ones; otherwise the count decides, and FAT12 is not served.
    const bool fat32 = fat16Size == 0;
    if (fat32) {
        if (fat32Size == 0 || rootEntries != 0) return false;
    } else {
        if (clusters < 4085 || clusters >= 65525 || rootEntries == 0) return false;
    }
    // The FAT must describe every data cluster.
    const uint64_t entries = fatSize * bps / (fat32 ? 4 : 2);
    // Cluster numbers start at 2, so the first two FAT entries describe no data and have to be
    // there on top.
    if (entries < clusters + 2) return false;

    m_type = fat32 ? FAT_TYPE_32 : FAT_TYPE_16;
    m_bytesPerSector = bps;
    m_sectorsPerCluster = spc;
    m_reservedSectors = reserved;
    m_numberOfFATs = fats;
    m_fatSize = static_cast<uint32_t>(fatSize);
    m_rootSectors = static_cast<uint32_t>(rootSectors);
    m_firstDataSector = static_cast<uint32_t>(meta);
    m_dataClusters = static_cast<uint32_t>(clusters);
    m_totalSectors = total;
    char label[11];
    if (fat32) {
        // The top four bits of a FAT32 cluster number are reserved and not part of it.
        m_rootCluster = v.u32(fat::kBootExt + offsetof(tag_FAT32_EXT, rootCluster)) & 0x0FFFFFFF;
        // GetMaxCluster reads m_dataClusters, so this test has to follow the assignments above,
        // and a refusal has to reset them.
        if (m_rootCluster < 2 || m_rootCluster > GetMaxCluster()) {
            *this = CFATBoot();
            return false;
        }
        m_fsInfoSector = v.u16(fat::kBootExt + offsetof(tag_FAT32_EXT, fsInfoSector));
        v.bytes(fat::kBootExt + offsetof(tag_FAT32_EXT, volumeLabel), label, sizeof label);
    } else {
        m_rootCluster = fat::kFixedRoot;
        v.bytes(fat::kBootExt + offsetof(tag_FAT16_EXT, volumeLabel), label, sizeof label);
    }
    m_bootLabel.assign(label, sizeof label);
    return true;
}
