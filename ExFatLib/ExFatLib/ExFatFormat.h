/*
 * Describes how exFAT lies on disk, from the boot sector that gives the geometry to the 32-byte
 * directory entries and the marks used in the FAT. An entry's first byte tells which layout
 * applies. A file takes a run of entries: the file entry, then the stream extension, then its name
 * in pieces. Structures are packed and their sizes and main offsets are checked at compile time,
 * because a shifted field would misread existing volumes.
 */
#pragma once
// exFAT on-disk structures. Every field is read and written through LeView /
// LeWriter below; the structs document the layout and let the compiler check it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "LeView.h"

#pragma pack(push, 1)

struct exfat_super_block {
    uint8_t jump[3];
    char oem_name[8];              // "EXFAT   "
    // Covers the place where older FAT systems keep their parameters, so that their drivers do not
    // take the volume for their own.
    uint8_t must_be_zero[53];
    uint64_t partition_offset;
    uint64_t volume_length;        // sectors
    uint32_t fat_offset;           // sectors
    uint32_t fat_length;           // sectors
    uint32_t cluster_heap_offset;  // sectors
    // Numbering starts at 2, so the last valid cluster is cluster_count + 1.
    uint32_t cluster_count;
    uint32_t root_cluster;
    uint32_t volume_serial;
    uint8_t revision_minor;
    uint8_t revision_major;
    // The boot region's checksum leaves out this field and percent_in_use, so changing them needs
    // no new checksum.
    uint16_t volume_flags;
    // Both sizes are powers of two: sector_bits 9 and spc_bits 3 give 512-byte sectors and
    // 4,096-byte clusters.
    uint8_t sector_bits;
    uint8_t spc_bits;
    uint8_t fat_count;
    uint8_t drive_no;
    uint8_t percent_in_use;
    uint8_t reserved[7];
    uint8_t boot_code[390];
    uint16_t boot_signature;
};
static_assert(sizeof(exfat_super_block) == 512);
static_assert(offsetof(exfat_super_block, oem_name) == 3);
static_assert(offsetof(exfat_super_block, volume_length) == 0x48);
static_assert(offsetof(exfat_super_block, fat_offset) == 0x50);
static_assert(offsetof(exfat_super_block, fat_length) == 0x54);
static_assert(offsetof(exfat_super_block, cluster_heap_offset) == 0x58);
static_assert(offsetof(exfat_super_block, cluster_count) == 0x5C);
static_assert(offsetof(exfat_super_block, root_cluster) == 0x60);
static_assert(offsetof(exfat_super_block, revision_minor) == 0x68);
static_assert(offsetof(exfat_super_block, volume_flags) == 0x6A);
static_assert(offsetof(exfat_super_block, sector_bits) == 0x6C);
static_assert(offsetof(exfat_super_block, spc_bits) == 0x6D);
static_assert(offsetof(exfat_super_block, fat_count) == 0x6E);
static_assert(offsetof(exfat_super_block, percent_in_use) == 0x70);
static_assert(offsetof(exfat_super_block, boot_signature) == 510);

struct exfat_entry_meta1 {  // file entry, 0x85
    uint8_t type;
    // Counts the entries after this one. A 20-unit name needs two name entries, which with the
    // stream extension makes 3.
    uint8_t continuations;
    // Covers the whole set except these two bytes, so a change to any entry of the set means
    // computing it again.
    uint16_t checksum;
    uint16_t attrib;
    uint16_t reserved1;
    uint16_t crtime, crdate;
    uint16_t mtime, mdate;
    uint16_t atime, adate;
    // Steps of 10 ms, 0 to 199, because the time fields themselves count in two-second steps.
    uint8_t crtime_cs;
    uint8_t mtime_cs;
    // The top bit says whether the offset is given; the other seven hold signed quarter hours from
    // UTC.
    uint8_t crtime_tzo, mtime_tzo, atime_tzo;
    uint8_t reserved2[7];
};
static_assert(sizeof(exfat_entry_meta1) == 32);
static_assert(offsetof(exfat_entry_meta1, checksum) == 2);
static_assert(offsetof(exfat_entry_meta1, attrib) == 4);
static_assert(offsetof(exfat_entry_meta1, crtime) == 8);
static_assert(offsetof(exfat_entry_meta1, mtime) == 12);
static_assert(offsetof(exfat_entry_meta1, atime) == 16);
static_assert(offsetof(exfat_entry_meta1, crtime_cs) == 20);
static_assert(offsetof(exfat_entry_meta1, crtime_tzo) == 22);

struct exfat_entry_meta2 {  // stream extension, 0xC0
    uint8_t type;
    uint8_t flags;
    uint8_t reserved1;
    uint8_t name_length;
    // Taken over the up-cased name, so a lookup can pass over most other names without reading
    // their name entries. Equal hashes do not prove equal names.
    uint16_t name_hash;
    uint16_t reserved2;
    // Must not exceed `size`.
    uint64_t valid_size;
    uint32_t reserved3;
    uint32_t start_cluster;
    uint64_t size;
};
static_assert(sizeof(exfat_entry_meta2) == 32);
static_assert(offsetof(exfat_entry_meta2, name_length) == 3);
static_assert(offsetof(exfat_entry_meta2, name_hash) == 4);
static_assert(offsetof(exfat_entry_meta2, valid_size) == 8);
static_assert(offsetof(exfat_entry_meta2, start_cluster) == 20);
static_assert(offsetof(exfat_entry_meta2, size) == 24);

// Holds 15 UTF-16 units, with unused ones in the last entry set to zero. The longest name, 255
// units, takes 17 of these, so a full set has 19 entries or 608 bytes.
struct exfat_entry_name {  // file name, 0xC1
    uint8_t type;
    uint8_t flags;
    uint16_t name[15];
};
static_assert(sizeof(exfat_entry_name) == 32);

// The bitmap has one bit per cluster, starting with cluster 2 at bit 0 of the first byte.
struct exfat_entry_bitmap {  // allocation bitmap, 0x81
    uint8_t type;
    uint8_t flags;
    uint8_t reserved[18];
    uint32_t start_cluster;
    uint64_t size;
};
static_assert(sizeof(exfat_entry_bitmap) == 32);
static_assert(offsetof(exfat_entry_bitmap, start_cluster) == 20);

struct exfat_entry_upcase {  // up-case table, 0x82
    uint8_t type;
    uint8_t reserved1[3];
    // Computed over the table's bytes as stored, which may be in compressed form.
    uint32_t checksum;
    uint8_t reserved2[12];
    uint32_t start_cluster;
    uint64_t size;
};
static_assert(sizeof(exfat_entry_upcase) == 32);
static_assert(offsetof(exfat_entry_upcase, checksum) == 4);
static_assert(offsetof(exfat_entry_upcase, start_cluster) == 20);

struct exfat_entry_label {  // volume label, 0x83
    uint8_t type;
    // In UTF-16 units, 0 to 11.
    uint8_t length;
    uint16_t name[11];
    uint8_t reserved[8];
};
static_assert(sizeof(exfat_entry_label) == 32);
static_assert(offsetof(exfat_entry_label, name) == 2);

#pragma pack(pop)

constexpr size_t EXFAT_ENTRY_SIZE = 32;
constexpr int EXFAT_ENAME_MAX = 15;      // name units per name entry
constexpr int EXFAT_NAME_MAX = 255;      // the name length field is one byte
constexpr int EXFAT_LABEL_MAX = 11;

// The in-use bit: clearing it turns a file entry's 0x85 into 0x05, which frees the slot while the
// rest of its bytes stay.
constexpr uint8_t EXFAT_ENTRY_VALID = 0x80;
constexpr uint8_t EXFAT_ENTRY_CONTINUED = 0x40;  // secondary entry
// An unknown entry with this bit may be ignored; without it, the set or volume is not understood.
constexpr uint8_t EXFAT_ENTRY_OPTIONAL = 0x20;   // benign entry
constexpr uint8_t EXFAT_ENTRY_BITMAP = 0x81;
constexpr uint8_t EXFAT_ENTRY_UPCASE = 0x82;
constexpr uint8_t EXFAT_ENTRY_LABEL = 0x83;
constexpr uint8_t EXFAT_ENTRY_FILE = 0x85;
constexpr uint8_t EXFAT_ENTRY_FILE_INFO = 0xC0;
constexpr uint8_t EXFAT_ENTRY_FILE_NAME = 0xC1;

constexpr uint8_t EXFAT_FLAG_ALWAYS1 = 0x01;
// The clusters follow one another and their FAT entries mean nothing, so the length must come from
// the size.
constexpr uint8_t EXFAT_FLAG_CONTIGUOUS = 0x02;

constexpr uint16_t EXFAT_VOLUME_DIRTY = 0x0002;

// None of these three can be a valid cluster number, so the chain functions can also return them
// as results.
constexpr uint32_t EXFAT_CLUSTER_FREE = 0;
constexpr uint32_t EXFAT_CLUSTER_BAD = 0xFFFFFFF7u;
constexpr uint32_t EXFAT_CLUSTER_END = 0xFFFFFFFFu;

// These fit the entry's 16-bit field. The engine's node states start at 0x10000, so both share one
// flags word and must be masked apart when written.
constexpr uint16_t EXFAT_ATTRIB_RO = 0x01;
constexpr uint16_t EXFAT_ATTRIB_HIDDEN = 0x02;
constexpr uint16_t EXFAT_ATTRIB_SYSTEM = 0x04;
constexpr uint16_t EXFAT_ATTRIB_DIR = 0x10;
constexpr uint16_t EXFAT_ATTRIB_ARCH = 0x20;

