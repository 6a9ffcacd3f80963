/*
 * Describes the NTFS volume structures as packed structs, whose offsets the parsing code combines
 * with LeView and the Put functions. The static_asserts tie the layout to the disk format, so a
 * changed or inserted field stops the build instead of shifting later fields. Variable parts such
 * as names, keys and child block numbers follow the fixed parts and are reached through lengths
 * and offsets stored in them. The constants give minimum sizes, flag bits and starting points for
 * those calculations.
 */
#pragma once
// NTFS on-disk structures in one place. All fields little-endian; the structs
// document the layout (checked below) and give offsets via offsetof. Code
// reads fields through LeView, never by casting unaligned buffers.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Packing matters from the start: BytesPerSector lies at the odd offset 0x0B, where normal
// alignment would insert a byte.
struct NTFS_BOOT_SECTOR {
    uint8_t Jump[3];
    char OemId[8];              // "NTFS    "
    uint16_t BytesPerSector;
    // Above 0x80 the byte is read as a negative exponent: 0xF4 is 244, and 256 - 244 = 12 gives
    // 2^12 sectors.
    uint8_t SectorsPerCluster;  // 2^-n when above 0x80 (0xF4 = 4096 sectors)
    uint16_t ReservedSectors;
    uint8_t Unused1[5];
    uint8_t MediaDescriptor;
    uint16_t Unused2;
    uint16_t SectorsPerTrack;
    uint16_t NumberOfHeads;
    uint32_t HiddenSectors;
    uint32_t Unused3;
    uint32_t Unused4;
    int64_t TotalSectors;
    // A cluster number, as is the mirror's below, so it has to be multiplied by the cluster size
    // to give a byte position.
    int64_t MftLcn;
    int64_t MftMirrLcn;
    // A positive value counts clusters; -10 means 2^10 = 1024 bytes, which allows records smaller
    // than a cluster.
    int8_t ClustersPerFileRecord; // negative: 2^-n bytes
    uint8_t Unused5[3];
    // Uses the same encoding as ClustersPerFileRecord: -12 means 4096 bytes.
    int8_t ClustersPerIndexRecord;
    uint8_t Unused6[3];
    uint64_t VolumeSerialNumber;
    uint32_t Checksum;
    uint8_t BootCode[426];
    // Stored little-endian, so the sector's last two bytes are 55 AA.
    uint16_t EndMarker;         // 0xAA55
};
static_assert(sizeof(NTFS_BOOT_SECTOR) == 512);
static_assert(offsetof(NTFS_BOOT_SECTOR, OemId) == 0x03);
static_assert(offsetof(NTFS_BOOT_SECTOR, BytesPerSector) == 0x0B);
static_assert(offsetof(NTFS_BOOT_SECTOR, SectorsPerCluster) == 0x0D);
static_assert(offsetof(NTFS_BOOT_SECTOR, MediaDescriptor) == 0x15);
static_assert(offsetof(NTFS_BOOT_SECTOR, TotalSectors) == 0x28);
static_assert(offsetof(NTFS_BOOT_SECTOR, MftLcn) == 0x30);
static_assert(offsetof(NTFS_BOOT_SECTOR, MftMirrLcn) == 0x38);
static_assert(offsetof(NTFS_BOOT_SECTOR, ClustersPerFileRecord) == 0x40);
static_assert(offsetof(NTFS_BOOT_SECTOR, ClustersPerIndexRecord) == 0x44);
static_assert(offsetof(NTFS_BOOT_SECTOR, VolumeSerialNumber) == 0x48);
static_assert(offsetof(NTFS_BOOT_SECTOR, EndMarker) == 0x1FE);

// Header shared by FILE records and INDX blocks (update sequence protected).
struct _RECORD_HEADER {
    uint32_t Signature;
    uint16_t UsaOffset;
    // Counts the sequence number itself plus one saved word for each 512-byte stride: 3 for a
    // 1024-byte record, 9 for 4096 bytes.
    uint16_t UsaCount;
    uint64_t LogSequenceNumber;
};
static_assert(sizeof(_RECORD_HEADER) == 0x10);

struct _FILE_RECORD_HEADER {
    uint32_t Signature;         // "FILE"
    uint16_t UsaOffset;
    uint16_t UsaCount;
    uint64_t LogSequenceNumber;
    // Matches the upper 16 bits of a file reference, so a reference to an earlier use of the
    // record can be told apart.
    uint16_t SequenceNumber;
    uint16_t HardLinkCount;
    uint16_t FirstAttributeOffset;
    uint16_t Flags;             // 1 in use, 2 directory
    // Bytes in use from the start of the record, the end marker included; AllocatedSize is the
    // limit it may grow to.
    uint32_t UsedSize;
    uint32_t AllocatedSize;
    // Zero in a base record; an extension record names its base here.
    uint64_t BaseRecordReference;
    uint16_t NextAttributeId;
    // The upper 16 bits of a 48-bit number come before the lower 32: record 0x100000002 is stored
    // as high 1 and low 2.
    uint16_t RecordNumberHigh;
    uint32_t RecordNumber;
    uint16_t UpdateSequenceNumber;
};
static_assert(sizeof(_FILE_RECORD_HEADER) == 0x32);
static_assert(offsetof(_FILE_RECORD_HEADER, UsaOffset) == 0x04);
static_assert(offsetof(_FILE_RECORD_HEADER, UsaCount) == 0x06);
static_assert(offsetof(_FILE_RECORD_HEADER, SequenceNumber) == 0x10);
static_assert(offsetof(_FILE_RECORD_HEADER, HardLinkCount) == 0x12);
static_assert(offsetof(_FILE_RECORD_HEADER, FirstAttributeOffset) == 0x14);
static_assert(offsetof(_FILE_RECORD_HEADER, Flags) == 0x16);
static_assert(offsetof(_FILE_RECORD_HEADER, UsedSize) == 0x18);
static_assert(offsetof(_FILE_RECORD_HEADER, AllocatedSize) == 0x1C);
static_assert(offsetof(_FILE_RECORD_HEADER, BaseRecordReference) == 0x20);
static_assert(offsetof(_FILE_RECORD_HEADER, NextAttributeId) == 0x28);
static_assert(offsetof(_FILE_RECORD_HEADER, RecordNumberHigh) == 0x2A);
static_assert(offsetof(_FILE_RECORD_HEADER, RecordNumber) == 0x2C);
static_assert(offsetof(_FILE_RECORD_HEADER, UpdateSequenceNumber) == 0x30);

// Written as the little-endian value, so 'F' (0x46) is the lowest byte.
constexpr uint32_t kFileSignature = 0x454C4946;  // "FILE"
constexpr uint32_t kIndxSignature = 0x58444E49;  // "INDX"
// Stands in the Type field after the last attribute and has no full header behind it, so it must
// be tested before Length is used.
constexpr uint32_t kAttributeEnd = 0xFFFFFFFF;
constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint16_t kRecordIsDirectory = 0x0002;
// The last two bytes of each such stride hold the sequence number on disk, and their real contents
// wait in the update sequence array.
constexpr int kUpdateStride = 512;

// NonresidentFlag decides which arm of the union is valid, and so has to be read first.
struct ATTRIB_HEADER {
    uint32_t Type;
    // Covers header, name and value or mapping pairs; adding it to the attribute's offset gives
    // the next attribute.
    uint32_t Length;
    uint8_t NonresidentFlag;
    // Counts UTF-16 units: "$I30" has length 4 and takes 8 bytes.
    uint8_t NameLength;
    uint16_t NameOffset;
    uint16_t Flags;             // 0x00FF compressed, 0x8000 sparse
    uint16_t AttributeId;
    union {
        struct {
            uint32_t ValueLength;
            uint16_t ValueOffset;
            uint8_t IndexedFlag;
            uint8_t Padding;
        } Resident;
        struct {
            int64_t LowestVcn;
            // Inclusive, so an extent from 0 to 7 covers 8 clusters.
            int64_t HighestVcn;
            uint16_t MappingPairsOffset;
            // An exponent: 4 means units of 2^4 = 16 clusters.
            uint16_t CompressionUnit;
            uint32_t Reserved;
            int64_t AllocatedSize;
            int64_t DataSize;
            // Bytes between this and DataSize read as zeros, whatever their clusters contain.
            int64_t InitializedSize;
            int64_t CompressedSize;  // first extent of compressed/sparse only
        } Nonresident;
    };
};
static_assert(offsetof(ATTRIB_HEADER, Length) == 0x04);
static_assert(offsetof(ATTRIB_HEADER, NonresidentFlag) == 0x08);
static_assert(offsetof(ATTRIB_HEADER, NameLength) == 0x09);
static_assert(offsetof(ATTRIB_HEADER, NameOffset) == 0x0A);
static_assert(offsetof(ATTRIB_HEADER, Flags) == 0x0C);
static_assert(offsetof(ATTRIB_HEADER, AttributeId) == 0x0E);
static_assert(offsetof(ATTRIB_HEADER, Resident.ValueLength) == 0x10);
static_assert(offsetof(ATTRIB_HEADER, Resident.ValueOffset) == 0x14);
static_assert(offsetof(ATTRIB_HEADER, Resident.IndexedFlag) == 0x16);
static_assert(offsetof(ATTRIB_HEADER, Nonresident.LowestVcn) == 0x10);
static_assert(offsetof(ATTRIB_HEADER, Nonresident.HighestVcn) == 0x18);
static_assert(offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset) == 0x20);
static_assert(offsetof(ATTRIB_HEADER, Nonresident.CompressionUnit) == 0x22);
static_assert(offsetof(ATTRIB_HEADER, Nonresident.AllocatedSize) == 0x28);
static_assert(offsetof(ATTRIB_HEADER, Nonresident.DataSize) == 0x30);
static_assert(offsetof(ATTRIB_HEADER, Nonresident.InitializedSize) == 0x38);
static_assert(offsetof(ATTRIB_HEADER, Nonresident.CompressedSize) == 0x40);
// The size of the longest form; a resident attribute can be shorter, so sizeof is no minimum
// length.
static_assert(sizeof(ATTRIB_HEADER) == 0x48);

// Where each form's fixed part ends: 24 bytes resident, 64 nonresident, and 72 when CompressedSize
// is present.
constexpr uint32_t kResidentHeaderSize = 0x18;
constexpr uint32_t kNonresidentHeaderSize = 0x40;
constexpr uint32_t kCompressedHeaderSize = 0x48;
// Compression (in units of 16 clusters) exists for clusters of 4 KiB at most.
constexpr long long kMaxCompressionClusterSize = 4096;
constexpr uint16_t kAttributeCompressedMask = 0x00FF;
constexpr uint16_t kAttributeSparse = 0x8000;

// The fixed underlying type matches the 32-bit Type field. Attributes stand in a record in
// ascending order of these numbers.
enum _ATTRIBUTE_TYPE : uint32_t {
    AttributeStandardInformation = 0x10,
    AttributeAttributeList = 0x20,
    AttributeFileName = 0x30,
    AttributeObjectId = 0x40,
    AttributeSecurityDescriptor = 0x50,
    AttributeVolumeName = 0x60,
    AttributeVolumeInformation = 0x70,
    AttributeData = 0x80,
    AttributeIndexRoot = 0x90,
    AttributeIndexAllocation = 0xA0,
    AttributeBitmap = 0xB0,
    AttributeReparsePoint = 0xC0,
    AttributeEAInformation = 0xD0,
    AttributeEA = 0xE0,
    AttributeLoggedUtilityStream = 0x100,
};

struct _STANDARD_INFORMATION {
    uint64_t CreationTime;
    uint64_t ModificationTime;
    uint64_t ChangeTime;
    uint64_t AccessTime;
    uint32_t FileAttributes;
    uint32_t MaximumVersions;
    uint32_t VersionNumber;
    uint32_t ClassId;
    uint32_t OwnerId;
    uint32_t SecurityId;
    uint64_t QuotaCharged;
    uint64_t UpdateSequenceNumber;
};
static_assert(offsetof(_STANDARD_INFORMATION, ModificationTime) == 0x08);
static_assert(offsetof(_STANDARD_INFORMATION, ChangeTime) == 0x10);
static_assert(offsetof(_STANDARD_INFORMATION, AccessTime) == 0x18);
static_assert(offsetof(_STANDARD_INFORMATION, FileAttributes) == 0x20);
static_assert(offsetof(_STANDARD_INFORMATION, SecurityId) == 0x34);
static_assert(sizeof(_STANDARD_INFORMATION) == 0x48);
// Reaches just past FileAttributes, 0x20 + 4. Later fields such as SecurityId need their own
// length check.
constexpr uint32_t kStandardInformationMinSize = 0x24;

// Serves both as the value of a $FILE_NAME attribute and as the key of a directory index entry.
struct _FILE_NAME {
    uint64_t ParentReference;
    uint64_t CreationTime;
    uint64_t ModificationTime;
    uint64_t ChangeTime;
    uint64_t AccessTime;
    int64_t AllocatedSize;
    int64_t DataSize;
    uint32_t Flags;
    uint32_t ReparseValue;
    uint8_t NameLength;
    uint8_t NameSpace;          // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
    // Only marks where the name starts. The full size is 0x42 + 2 * NameLength, so five units give
    // 0x4C bytes; sizeof would count one unit too many for the fixed part.
    uint16_t Name[1];
};
static_assert(offsetof(_FILE_NAME, CreationTime) == 0x08);
static_assert(offsetof(_FILE_NAME, ModificationTime) == 0x10);
static_assert(offsetof(_FILE_NAME, ChangeTime) == 0x18);
static_assert(offsetof(_FILE_NAME, AccessTime) == 0x20);
static_assert(offsetof(_FILE_NAME, AllocatedSize) == 0x28);
static_assert(offsetof(_FILE_NAME, DataSize) == 0x30);
static_assert(offsetof(_FILE_NAME, Flags) == 0x38);
static_assert(offsetof(_FILE_NAME, NameLength) == 0x40);
static_assert(offsetof(_FILE_NAME, NameSpace) == 0x41);
static_assert(offsetof(_FILE_NAME, Name) == 0x42);
constexpr uint32_t kFileNameHeaderSize = 0x42;
constexpr uint32_t kFileNameDirectoryFlag = 0x10000000;
constexpr uint8_t kNameSpacePosix = 0, kNameSpaceWin32 = 1, kNameSpaceDos = 2, kNameSpaceWin32AndDos = 3;

struct _ATTRIBUTE_LIST_ENTRY {
    uint32_t Type;
    uint16_t Length;
    uint8_t NameLength;
    uint8_t NameOffset;
    // Tells apart several entries for one attribute whose mapping is split across records.
    int64_t LowestVcn;
    uint64_t SegmentReference;
    uint16_t AttributeId;
    uint16_t Name[1];
};
static_assert(offsetof(_ATTRIBUTE_LIST_ENTRY, Length) == 0x04);
static_assert(offsetof(_ATTRIBUTE_LIST_ENTRY, NameLength) == 0x06);
static_assert(offsetof(_ATTRIBUTE_LIST_ENTRY, NameOffset) == 0x07);
static_assert(offsetof(_ATTRIBUTE_LIST_ENTRY, LowestVcn) == 0x08);
static_assert(offsetof(_ATTRIBUTE_LIST_ENTRY, SegmentReference) == 0x10);
static_assert(offsetof(_ATTRIBUTE_LIST_ENTRY, AttributeId) == 0x18);
static_assert(offsetof(_ATTRIBUTE_LIST_ENTRY, Name) == 0x1A);
// The entry without a name; padded to 8 bytes it takes 0x20.
constexpr uint32_t kAttributeListEntryMinSize = 0x1A;

// Offsets and lengths count from this header, not from the start of the value or block that
// contains it.
struct _INDEX_HEADER {
    uint32_t FirstEntryOffset;
    // Includes this 16-byte header and the end entry, so it is the offset just past the last
    // entry.
    uint32_t IndexLength;
    uint32_t AllocatedSize;
    uint32_t Flags;             // 1: entries may have children
};
static_assert(sizeof(_INDEX_HEADER) == 16);

struct _INDEX_ROOT {
    uint32_t IndexedAttributeType;
    uint32_t CollationRule;
    uint32_t IndexRecordSize;
    uint8_t ClustersPerIndexRecord;
    uint8_t Reserved[3];
    _INDEX_HEADER Header;
};
static_assert(offsetof(_INDEX_ROOT, CollationRule) == 0x04);
static_assert(offsetof(_INDEX_ROOT, IndexRecordSize) == 0x08);
static_assert(offsetof(_INDEX_ROOT, ClustersPerIndexRecord) == 0x0C);
static_assert(offsetof(_INDEX_ROOT, Header) == 0x10);
static_assert(offsetof(_INDEX_ROOT, Header.IndexLength) == 0x14);
static_assert(offsetof(_INDEX_ROOT, Header.AllocatedSize) == 0x18);
static_assert(offsetof(_INDEX_ROOT, Header.Flags) == 0x1C);
static_assert(sizeof(_INDEX_ROOT) == 0x20);

struct _INDEX_RECORD_HEADER {
    uint32_t Signature;         // "INDX"
    uint16_t UsaOffset;
    uint16_t UsaCount;
    uint64_t LogSequenceNumber;
    // The block's own position in the index allocation, which lets a reader notice a block that
    // belongs elsewhere.
    int64_t VirtualClusterNumber;
    _INDEX_HEADER Header;       // offsets from here
    // The update sequence array starts here, so entries begin after it. In a 4096-byte block it
    // takes 9 * 2 = 18 bytes, ending at 0x3A, and the entries start at 0x40 after rounding.
    uint16_t UpdateSequenceNumber;
};
static_assert(offsetof(_INDEX_RECORD_HEADER, VirtualClusterNumber) == 0x10);
static_assert(offsetof(_INDEX_RECORD_HEADER, Header) == 0x18);
static_assert(offsetof(_INDEX_RECORD_HEADER, Header.IndexLength) == 0x1C);
static_assert(offsetof(_INDEX_RECORD_HEADER, Header.AllocatedSize) == 0x20);
static_assert(offsetof(_INDEX_RECORD_HEADER, Header.Flags) == 0x24);
static_assert(offsetof(_INDEX_RECORD_HEADER, UpdateSequenceNumber) == 0x28);

struct _INDEX_ENTRY {
    uint64_t MFTOfFile;         // 48-bit record number, 16-bit sequence number
    // Includes header, key, padding and, when flag 1 is set, the child's block number in the last
    // eight bytes.
    uint16_t EntrySize;
    // Key bytes without padding; an end entry has no key.
    uint16_t KeyLength;
    uint16_t IndexFlags;        // 1 has child, 2 end entry
    uint16_t Reserved;
};
static_assert(offsetof(_INDEX_ENTRY, EntrySize) == 0x08);
static_assert(offsetof(_INDEX_ENTRY, KeyLength) == 0x0A);
static_assert(offsetof(_INDEX_ENTRY, IndexFlags) == 0x0C);
static_assert(sizeof(_INDEX_ENTRY) == 0x10);
constexpr uint16_t kIndexEntryHasChild = 1;
constexpr size_t kIndexEntryHeaderSize = sizeof(_INDEX_ENTRY);
// The $FILE_NAME key of a directory index entry follows the entry header.
constexpr size_t kIndexEntryNameLength = sizeof(_INDEX_ENTRY) + offsetof(_FILE_NAME, NameLength);
// Counts from the start of the entry: 0x10 + 0x41 = 0x51, with the name behind it at 0x52.
constexpr size_t kIndexEntryNameSpace = sizeof(_INDEX_ENTRY) + offsetof(_FILE_NAME, NameSpace);
constexpr size_t kIndexEntryName = sizeof(_INDEX_ENTRY) + offsetof(_FILE_NAME, Name);
constexpr uint16_t kIndexEntryMinKeyLength = kFileNameHeaderSize;
// Where a node's _INDEX_HEADER starts: its entry offsets and lengths count from there.
constexpr uint32_t kIndexRecordHeader = offsetof(_INDEX_RECORD_HEADER, Header);
// Adding this 0x10 to an offset from the index header gives an offset in the root value: first
// entry offset 0x10 becomes 0x20, which is kIndexRootEntries.
constexpr uint32_t kIndexRootHeader = offsetof(_INDEX_ROOT, Header);
constexpr uint32_t kIndexRootEntries = sizeof(_INDEX_ROOT);
constexpr uint32_t kCollationFileName = 1;
constexpr uint16_t kIndexEntryEnd = 2;
// Belongs to the node's index header, whereas kIndexEntryHasChild belongs to a single entry; the
// two must agree.
constexpr uint32_t kIndexNodeHasChildren = 1;

struct _VOLUME_INFORMATION {
    uint64_t Reserved;
    uint8_t MajorVersion;
    uint8_t MinorVersion;
    uint16_t Flags;             // 0x0001 dirty
};
static_assert(offsetof(_VOLUME_INFORMATION, MajorVersion) == 0x08);
static_assert(offsetof(_VOLUME_INFORMATION, Flags) == 0x0A);
constexpr uint16_t kVolumeDirty = 0x0001;

// $LogFile's restart page and the restart area it points to: whether the log was left clean.
struct _RESTART_PAGE_HEADER {
    uint32_t Signature;         // "RSTR"
    uint16_t UsaOffset;
    uint16_t UsaCount;
    uint64_t CheckDiskLsn;
    uint32_t SystemPageSize;
    uint32_t LogPageSize;
    // Counts from the start of the page.
    uint16_t RestartAreaOffset;
    int16_t MinorVersion;
    int16_t MajorVersion;
};
static_assert(offsetof(_RESTART_PAGE_HEADER, SystemPageSize) == 0x10);
static_assert(offsetof(_RESTART_PAGE_HEADER, LogPageSize) == 0x14);
static_assert(offsetof(_RESTART_PAGE_HEADER, RestartAreaOffset) == 0x18);
static_assert(sizeof(_RESTART_PAGE_HEADER) == 0x1E);

struct _RESTART_AREA {
    uint64_t CurrentLsn;
    uint16_t LogClients;
    uint16_t ClientFreeList;
    uint16_t ClientInUseList;   // 0xFFFF: no client in use
    uint16_t Flags;             // 0x0002 cleanly unmounted
};
static_assert(offsetof(_RESTART_AREA, ClientInUseList) == 0x0C);
static_assert(offsetof(_RESTART_AREA, Flags) == 0x0E);
static_assert(sizeof(_RESTART_AREA) == 0x10);
// Marks an empty client list, since 0 is a valid client index.
constexpr uint16_t kRestartNoClient = 0xFFFF;
constexpr uint16_t kRestartCleanUnmount = 0x0002;

#pragma pack(pop)

// Attributes, their values and their names start on 8-byte boundaries within a record.
inline unsigned int RoundUp8(unsigned int v) { return (v + 7u) & ~7u; }

// File references: 48-bit record number and 16-bit sequence number.
inline uint64_t ReferenceRecord(uint64_t ref) { return ref & 0x0000FFFFFFFFFFFFULL; }
// The shift leaves only the top 16 bits, so the cast loses nothing.
inline uint16_t ReferenceSequence(uint64_t ref) { return static_cast<uint16_t>(ref >> 48); }
inline uint64_t MakeReference(uint64_t record, uint16_t sequence)
{
    // The mask keeps an oversized record number out of the sequence bits. Record 5 with sequence 5
    // gives 0x0005000000000005.
    return (record & 0x0000FFFFFFFFFFFFULL) | (static_cast<uint64_t>(sequence) << 48);
}

// System file record numbers.
constexpr uint64_t kMftRecordMft = 0, kMftRecordMftMirr = 1, kMftRecordLogFile = 2, kMftRecordVolume = 3,
                   kMftRecordAttrDef = 4, kMftRecordRoot = 5, kMftRecordBitmap = 6, kMftRecordBoot = 7,
                   kMftRecordBadClus = 8, kMftRecordSecure = 9, kMftRecordUpCase = 10, kMftRecordExtend = 11;
