#pragma once
// On-disk structures of FAT16/FAT32 volumes. The structs document the layout (checked by the
// compiler); fields are always read and written through LeView/LeWriter at these offsets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "LeView.h"

#pragma pack(push, 1)
struct tag_FAT_BOOT {
    uint8_t jump[3];
    char oemName[8];
    uint16_t bytesPerSector;    // 11
    uint8_t sectorsPerCluster;  // 13
    uint16_t reservedSectors;   // 14
    uint8_t numberOfFATs;       // 16
    uint16_t rootEntries;       // 17
    uint16_t totalSectors16;    // 19
    uint8_t media;              // 21
    uint16_t sectorsPerFAT16;   // 22
    uint16_t sectorsPerTrack;   // 24
    uint16_t heads;             // 26
    uint32_t hiddenSectors;     // 28
    uint32_t totalSectors32;    // 32
    uint8_t tail[474];          // FAT12/16 or FAT32 extension, boot code
    uint16_t signature;         // 510: 0xAA55
};
static_assert(sizeof(tag_FAT_BOOT) == 512);
static_assert(offsetof(tag_FAT_BOOT, bytesPerSector) == 11);
static_assert(offsetof(tag_FAT_BOOT, sectorsPerCluster) == 13);
static_assert(offsetof(tag_FAT_BOOT, reservedSectors) == 14);
static_assert(offsetof(tag_FAT_BOOT, numberOfFATs) == 16);
static_assert(offsetof(tag_FAT_BOOT, rootEntries) == 17);
static_assert(offsetof(tag_FAT_BOOT, totalSectors16) == 19);
static_assert(offsetof(tag_FAT_BOOT, sectorsPerFAT16) == 22);
static_assert(offsetof(tag_FAT_BOOT, totalSectors32) == 32);
static_assert(offsetof(tag_FAT_BOOT, signature) == 510);

// The extension after offset 36 differs by type.
struct tag_FAT16_EXT {
    uint8_t driveNumber;        // 36
    uint8_t reserved;           // 37
    uint8_t bootSignature;      // 38
    uint32_t volumeId;          // 39
    char volumeLabel[11];       // 43
    char fsType[8];             // 54
};
static_assert(sizeof(tag_FAT16_EXT) == 26);
struct tag_FAT32_EXT {
    uint32_t sectorsPerFAT32;   // 36
    uint16_t extFlags;          // 40
    uint16_t fsVersion;         // 42
    uint32_t rootCluster;       // 44
    uint16_t fsInfoSector;      // 48
    uint16_t backupBootSector;  // 50
    uint8_t reserved[12];       // 52
    uint8_t driveNumber;        // 64
    uint8_t reserved1;          // 65
    uint8_t bootSignature;      // 66
    uint32_t volumeId;          // 67
    char volumeLabel[11];       // 71
    char fsType[8];             // 82
};
static_assert(sizeof(tag_FAT32_EXT) == 54);

// Short directory entry.
struct tag_FAT_FDT {
    uint8_t name[8];
    uint8_t ext[3];
    uint8_t attributes;         // 11
    uint8_t caseFlags;          // 12
    uint8_t createTimeTenths;   // 13
    uint16_t createTime;        // 14
    uint16_t createDate;        // 16
    uint16_t accessDate;        // 18
    uint16_t firstClusterHigh;  // 20
    uint16_t writeTime;         // 22
    uint16_t writeDate;         // 24
    uint16_t firstClusterLow;   // 26
    uint32_t fileSize;          // 28
};
static_assert(sizeof(tag_FAT_FDT) == 32);
static_assert(offsetof(tag_FAT_FDT, attributes) == 11);
static_assert(offsetof(tag_FAT_FDT, caseFlags) == 12);
static_assert(offsetof(tag_FAT_FDT, createTime) == 14);
static_assert(offsetof(tag_FAT_FDT, createDate) == 16);
static_assert(offsetof(tag_FAT_FDT, accessDate) == 18);
static_assert(offsetof(tag_FAT_FDT, firstClusterHigh) == 20);
static_assert(offsetof(tag_FAT_FDT, writeTime) == 22);
static_assert(offsetof(tag_FAT_FDT, writeDate) == 24);
static_assert(offsetof(tag_FAT_FDT, firstClusterLow) == 26);
static_assert(offsetof(tag_FAT_FDT, fileSize) == 28);

// Long-name entry: 13 UTF-16 units in three pieces.
struct tag_FAT_LN {
    uint8_t order;              // 0
    uint16_t name1[5];          // 1
    uint8_t attributes;         // 11
    uint8_t type;               // 12
    uint8_t checksum;           // 13
    uint16_t name2[6];          // 14
    uint16_t firstCluster;      // 26
    uint16_t name3[2];          // 28
};
static_assert(sizeof(tag_FAT_LN) == 32);
static_assert(offsetof(tag_FAT_LN, name1) == 1);
static_assert(offsetof(tag_FAT_LN, attributes) == 11);
static_assert(offsetof(tag_FAT_LN, checksum) == 13);
static_assert(offsetof(tag_FAT_LN, name2) == 14);
static_assert(offsetof(tag_FAT_LN, firstCluster) == 26);
static_assert(offsetof(tag_FAT_LN, name3) == 28);

// FAT32 FSInfo sector.
struct tag_FAT_FSINFO {
    uint32_t leadSignature;     // 0: 0x41615252
    uint8_t reserved[480];
    uint32_t structSignature;   // 484: 0x61417272
    uint32_t freeCount;         // 488
    uint32_t nextFree;          // 492
    uint8_t reserved2[12];
    uint32_t trailSignature;    // 508: 0xAA550000
};
static_assert(sizeof(tag_FAT_FSINFO) == 512);
static_assert(offsetof(tag_FAT_FSINFO, structSignature) == 484);
static_assert(offsetof(tag_FAT_FSINFO, freeCount) == 488);
static_assert(offsetof(tag_FAT_FSINFO, nextFree) == 492);
static_assert(offsetof(tag_FAT_FSINFO, trailSignature) == 508);
#pragma pack(pop)

namespace fat {

constexpr size_t kBootExt = 36;
constexpr size_t kEntrySize = 32;
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kDeletedMark = 0xE5;
constexpr uint8_t kCaseLowerBase = 0x08;
constexpr uint8_t kCaseLowerExt = 0x10;
constexpr uint8_t kLastLongEntry = 0x40;
constexpr uint32_t kFsInfoLead = 0x41615252;
constexpr uint32_t kFsInfoStruct = 0x61417272;
constexpr uint32_t kFsInfoTrail = 0xAA550000;
constexpr uint32_t kUnknownCount = 0xFFFFFFFF;
// Stands for the fixed FAT16 root directory wherever a cluster number is expected.
constexpr uint32_t kFixedRoot = 0xFFFFFFFF;

} // namespace fat
