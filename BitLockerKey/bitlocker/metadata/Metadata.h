#pragma once
// Volume header, FVE metadata block and dataset.
#include <cstddef>
#include <cstdint>

namespace bl {

// The dataset of a metadata block, bounded by both its own size and the buffer that holds it.
struct DatasetView {
    const uint8_t* base = nullptr;  // the dataset header
    size_t size = 0;                // header and datums, inside the buffer
    size_t headerSize = 0;          // first datum at base + headerSize
    uint16_t algorithm = 0;
};

}  // namespace bl

// Copies up to count (at most 3) metadata byte offsets from a 512-byte volume header; returns the count copied.
int get_metadata_pos_from_vol_header(const uint8_t* header, uint64_t* offsets, int count);
// The three offsets, only for a header with the "-FVE-FS-" signature.
bool get_metadata_position(const uint8_t* header, uint64_t offsets[3]);
bool is_metadata_valid(const uint8_t* block, size_t length);
bool get_dataset(const uint8_t* block, size_t length, bl::DatasetView& dataset);
// Relocated boot sector count, all ones when the block is invalid.
uint32_t get_backup_sector_pos(const uint8_t* block, size_t length);
// Boot-sector backup address in bytes, all ones when the block is invalid.
uint64_t get_boot_sector_pos(const uint8_t* block, size_t length);
// The offsets of the three metadata copies that the block lists.
bool get_block_metadata_offsets(const uint8_t* block, size_t length, uint64_t offsets[3]);
// Conversion state: current and next; a finished encryption has both at 4.
bool get_encryption_state(const uint8_t* block, size_t length, uint16_t& current, uint16_t& next);
