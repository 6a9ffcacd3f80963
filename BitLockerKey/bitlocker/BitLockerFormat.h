#pragma once
// On-disk structures of BitLocker (metadata version 2). All fields little-endian.
// These records document the layout; code reads fields through LeView, never by cast.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct _volume_header {
    uint8_t jump[3];
    uint8_t signature[8];          // "-FVE-FS-" on volumes with a BitLocker boot sector
    uint8_t bootCode[0xB0 - 11];
    uint64_t metadataOffsets[3];   // bytes, when the signature is present
    uint8_t unused[0x1B8 - 0xC8];
    uint64_t toGoOffsets[3];       // bytes, BitLocker To Go layout (no signature)
    uint8_t tail[512 - 0x1D0];
};
static_assert(sizeof(_volume_header) == 512);
static_assert(offsetof(_volume_header, signature) == 3);
static_assert(offsetof(_volume_header, metadataOffsets) == 0xB0);
static_assert(offsetof(_volume_header, toGoOffsets) == 0x1B8);

struct _bitlocker_dataset {
    uint32_t size;            // header and datums
    uint32_t unknown1;
    uint32_t headerSize;      // first datum begins here
    uint32_t copySize;
    uint8_t guid[16];
    uint32_t nextCounter;
    uint16_t algorithm;
    uint16_t trash;
    uint64_t creationTime;
};
static_assert(sizeof(_bitlocker_dataset) == 48);
static_assert(offsetof(_bitlocker_dataset, headerSize) == 8);
static_assert(offsetof(_bitlocker_dataset, copySize) == 12);
static_assert(offsetof(_bitlocker_dataset, algorithm) == 36);

struct _bitlocker_header {
    uint8_t signature[8];     // "-FVE-FS-"
    uint16_t size;
    uint16_t version;
    uint16_t currentState;    // conversion state; 4 once the volume is fully encrypted
    uint16_t nextState;
    uint64_t encryptedVolumeSize;
    uint32_t convertSize;
    uint32_t bootSectorCount; // relocated boot sectors
    uint64_t metadataOffsets[3];
    uint64_t bootSectorBackup; // bytes from the volume start
    _bitlocker_dataset dataset;
};
static_assert(sizeof(_bitlocker_header) == 112);
static_assert(offsetof(_bitlocker_header, currentState) == 12);
static_assert(offsetof(_bitlocker_header, bootSectorCount) == 28);
static_assert(offsetof(_bitlocker_header, metadataOffsets) == 32);
static_assert(offsetof(_bitlocker_header, bootSectorBackup) == 56);
static_assert(offsetof(_bitlocker_header, dataset) == 64);

struct _header_safe {
    uint16_t datumSize;
    uint16_t entryType;
    uint16_t valueType;
    uint16_t status;
};
static_assert(sizeof(_header_safe) == 8);

struct _datum_key {
    _header_safe header;
    uint16_t algorithm;
    uint16_t padd;
    // key bytes follow, to the end of the datum
};
static_assert(sizeof(_datum_key) == 12);

struct _datum_stretch_key {
    _header_safe header;
    uint16_t algorithm;
    uint16_t padd;
    uint8_t salt[16];
    // nested datums follow
};
static_assert(sizeof(_datum_stretch_key) == 28);

struct _datum_aes_ccm {
    _header_safe header;
    uint8_t nonce[12];
    uint8_t mac[16];
    // encrypted payload follows
};
static_assert(sizeof(_datum_aes_ccm) == 36);
static_assert(offsetof(_datum_aes_ccm, mac) == 20);

struct _datum_vmk {
    _header_safe header;
    uint8_t guid[16];
    uint8_t nonce[8];
    uint16_t unknown;
    uint16_t protection;
    // nested datums follow
};
static_assert(sizeof(_datum_vmk) == 36);
static_assert(offsetof(_datum_vmk, protection) == 34);

#pragma pack(pop)

namespace bl {

constexpr char kSignature[8] = {'-', 'F', 'V', 'E', '-', 'F', 'S', '-'};
constexpr size_t kBlockHeaderSize = sizeof(_bitlocker_header);   // 112
constexpr size_t kDatasetOffset = offsetof(_bitlocker_header, dataset);
// Each metadata copy owns a region of this many bytes.
constexpr uint64_t kMetadataRegionSize = 0x10000;
constexpr uint16_t kStateEncrypted = 4;

// Datum value types.
enum : uint16_t {
    DATUM_ERASED = 0, DATUM_KEY = 1, DATUM_UNICODE = 2, DATUM_STRETCH_KEY = 3, DATUM_USE = 4,
    DATUM_AES_CCM = 5, DATUM_TPM_ENCODED = 6, DATUM_VALIDATION = 7, DATUM_VMK = 8,
    DATUM_EXTERNAL_KEY = 9, DATUM_UPDATE = 10, DATUM_ERROR = 11, DATUM_ASYM_ENC = 12,
    DATUM_EXPORTED_KEY = 13, DATUM_PUBLIC_KEY = 14, DATUM_VIRTUALIZATION_INFO = 15,
    DATUM_SIMPLE_1 = 16, DATUM_SIMPLE_2 = 17, DATUM_CONCAT_HASH_KEY = 18, DATUM_SIMPLE_3 = 19,
    kDatumValueTypeCount = 20,
};

// Datum entry types.
enum : uint16_t {
    TYPE_VMK = 2,
    TYPE_FVEK = 3,
    TYPE_DESCRIPTION = 7,
};

// Protection types of a key protector.
constexpr uint16_t kProtectionClearKeyLow = 0x0000, kProtectionClearKeyHigh = 0x00FF;
constexpr uint16_t kProtectionRecoveryLow = 0x0800, kProtectionRecoveryHigh = 0x0FFF;
constexpr uint16_t kProtectionUserPassword = 0x2000;

// Algorithm codes.
enum : uint16_t {
    AES_128_DIFFUSER = 0x8000,
    AES_256_DIFFUSER = 0x8001,
    AES_128_NO_DIFFUSER = 0x8002,
    AES_256_NO_DIFFUSER = 0x8003,
    AES_XTS_128 = 0x8004,
    AES_XTS_256 = 0x8005,
    STRETCH_KEY = 0x1000,
};

inline bool IsVolumeAlgorithm(uint16_t a) { return a >= AES_128_DIFFUSER && a <= AES_XTS_256; }

struct DatumTypeProp {
    uint16_t headerSize;
    bool nests;
};
// Where each value type's payload or nested datums begin.
constexpr DatumTypeProp datum_types_prop[kDatumValueTypeCount] = {
    {8, false}, {12, false}, {8, false}, {28, true}, {12, true}, {36, false}, {12, false},
    {8, false}, {36, true}, {32, true}, {44, true}, {52, false}, {8, false}, {8, false},
    {8, false}, {24, false}, {12, false}, {12, false}, {28, false}, {12, false},
};

}  // namespace bl
