/*
 * Reads positions, conversion state and dataset bounds out of raw volume header and metadata block
 * bytes, taking the fields through LeView. The volume header functions give the offsets of the
 * metadata blocks; the others work on a block already loaded. BlockHeaderValid gates the block
 * readers, and is_metadata_valid adds get_dataset on top of it for the two boot sector getters.
 * get_dataset called by itself does not look at the block signature. The view it fills points into
 * the caller's buffer, which must outlive it.
 */
#include "Metadata.h"

#include <cstdio>

#include "../BitLockerFormat.h"
#include "LeView.h"
#include "CDevLogs.h"


namespace {

constexpr size_t kVolumeHeaderSize = 512;

bool HasSignature(const LeView& v, size_t offset) { return v.equals(offset, bl::kSignature, 8); }

// The header checks of a block, without the dataset.
bool BlockHeaderValid(const uint8_t* block, size_t length)
{
    if (!block || length == 0 || length < bl::kBlockHeaderSize)
        return false;
    LeView v(block, length);
    uint16_t size = 0;
    v.u16(8, size);
    // The sum is made in size_t, so even a size field of 65535 cannot wrap it.
    return static_cast<size_t>(size) + bl::kBlockHeaderSize <= length && HasSignature(v, 0);
}

}  // namespace

int get_metadata_pos_from_vol_header(const uint8_t* header, uint64_t* offsets, int count)
{
    if (!header || !offsets)
        return 0;
    if (count > 3)
        count = 3;
    if (count <= 0)
        return count;
    LeView v(header, kVolumeHeaderSize);
    // Without the signature at byte 3 the offsets come from toGoOffsets, where
    // get_metadata_position would refuse the header.
    size_t base = offsetof(_volume_header, toGoOffsets);
    if (HasSignature(v, 3)) {
        CDevLogs::Instance().WriteLog("vaild header signatural.");
        base = offsetof(_volume_header, metadataOffsets);
    }
    for (int i = 0; i < count; ++i)
        v.u64(base + 8 * i, offsets[i]);
    return count;
}

bool get_metadata_position(const uint8_t* header, uint64_t offsets[3])
{
    if (!header || !offsets)
        return false;
    LeView v(header, kVolumeHeaderSize);
    if (!HasSignature(v, 3))
        return false;
    for (int i = 0; i < 3; ++i)
        v.u64(offsetof(_volume_header, metadataOffsets) + 8 * i, offsets[i]);
    return true;
}

bool get_dataset(const uint8_t* block, size_t length, bl::DatasetView& dataset)
{
    dataset = {};
    if (!block || length < bl::kBlockHeaderSize)
        return false;
    LeView v(block + bl::kDatasetOffset, length - bl::kDatasetOffset);
    uint32_t size = 0, headerSize = 0, copySize = 0;
    uint16_t algorithm = 0;
    // A read past the end leaves the zero in place, and a zero size or header size fails the
    // checks below.
    v.u32(0, size);
    v.u32(8, headerSize);
    v.u32(12, copySize);
    v.u16(36, algorithm);
    // The order matters because the subtraction is unsigned: 40 - 48 would wrap to 4294967288 and
    // pass as room for a datum, so copySize < headerSize is tested first.
    if (copySize < headerSize || copySize - headerSize < 8 || size > copySize)
        return false;
    // The header must hold its own fields, leave room for one datum and lie in the buffer.
    if (headerSize < sizeof(_bitlocker_dataset) || size < headerSize || size - headerSize < 8 || size > v.size())
        return false;
    dataset.base = v.data();
    dataset.size = size;
    dataset.headerSize = headerSize;
    dataset.algorithm = algorithm;
    return true;
}

bool is_metadata_valid(const uint8_t* block, size_t length)
{
    if (!BlockHeaderValid(block, length))
        return false;
    bl::DatasetView dataset;
    if (!get_dataset(block, length, dataset)) {
        std::printf("Get dataset error\n");
        std::fflush(stdout);
        return false;
    }
    return true;
}

// The count sits in the block header, yet a broken dataset also gives the failure value, since the
// full validity check runs first.
uint32_t get_backup_sector_pos(const uint8_t* block, size_t length)
{
    if (!is_metadata_valid(block, length))
        return 0xFFFFFFFFu;
    uint32_t count = 0;
    LeView(block, length).u32(offsetof(_bitlocker_header, bootSectorCount), count);
    return count;
}

uint64_t get_boot_sector_pos(const uint8_t* block, size_t length)
{
    if (!is_metadata_valid(block, length))
        return ~0ull;
    uint64_t pos = 0;
    LeView(block, length).u64(offsetof(_bitlocker_header, bootSectorBackup), pos);
    return pos;
}

// Needs only a valid block header, so the offsets can still be read from a block whose dataset is
// damaged.
bool get_block_metadata_offsets(const uint8_t* block, size_t length, uint64_t offsets[3])
{
    if (!BlockHeaderValid(block, length))
        return false;
    LeView v(block, length);
    for (int i = 0; i < 3; ++i)
        v.u64(offsetof(_bitlocker_header, metadataOffsets) + 8 * i, offsets[i]);
    return true;
}

bool get_encryption_state(const uint8_t* block, size_t length, uint16_t& current, uint16_t& next)
{
    if (!BlockHeaderValid(block, length))
        return false;
    LeView v(block, length);
    return v.u16(offsetof(_bitlocker_header, currentState), current) &&
           v.u16(offsetof(_bitlocker_header, nextState), next);
}
