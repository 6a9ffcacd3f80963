#pragma once
// The label of an NTFS volume, read without mounting it: the boot sector, then $Volume's FILE
// record with its update sequence applied (a label long enough to cross the end of the record's
// first sector has one of its characters stored in the update sequence array).
#include <cstddef>
#include <functional>
#include <string>

// Reads `length` bytes at byte `offset` of the device; false when it cannot.
using NtfsReadBytes = std::function<bool(long long offset, void* buffer, size_t length)>;

// The label as UTF-16 units in `label` (empty when the volume has none). False when the device
// holds no NTFS volume this engine recognises or $Volume cannot be read from the MFT or its mirror.
bool ReadNtfsVolumeLabel(const NtfsReadBytes& read, unsigned int deviceSectorSize, long long deviceSectors,
                         std::u16string* label);
