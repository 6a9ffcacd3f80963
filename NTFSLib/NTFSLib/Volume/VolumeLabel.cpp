/*
 * Finds the volume label from raw device reads alone: the boot sector gives the geometry, the
 * geometry gives the byte offset of the $Volume record, and that record's name attribute holds the
 * text. The main table is tried first, and its mirror only when that attempt fails.
 */
#include "Volume/VolumeLabel.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "LeView.h"
#include "Library/FileRecord.h"
#include "Volume/NTFSVolume.h"

namespace {

// $Volume from the MFT starting at cluster `lcn`: its first records lie together there (the
// mirror holds the same first four).
bool LabelFromRecordAt(const NtfsReadBytes& read, const NtfsGeometry& g, long long lcn, std::u16string* label)
{
    // With 4096-byte clusters, 1024-byte records and lcn 4, record 3 starts at 16384 + 3072 =
    // 19456.
    const long long offset = lcn * g.clusterSize + static_cast<long long>(kMftRecordVolume) * g.fileRecordSize;
    // CFileRecord takes the image over and frees it with free().
    void* image = std::malloc(g.fileRecordSize);
    if (!image)
        return false;
    if (!read(offset, image, g.fileRecordSize)) {
        std::free(image);
        return false;
    }
    CFileRecord record(kMftRecordVolume, image, static_cast<int>(g.fileRecordSize), nullptr, nullptr);
    if (!record.IsValid() || !record.IsInUse())
        return false;
    label->clear();
    CAttribute* name = record.GetAttribute(AttributeVolumeName, nullptr, 0, 0);
    if (!name)
        return true;  // no label
    const uint8_t* value = nullptr;
    const unsigned int length = name->GetResidentValue(&value);
    if (!value)
        return false;
    // The bound drops an odd last byte: length 5 is read at 0 and 2, giving two units.
    for (unsigned int i = 0; i + 1 < length; i += 2)
        label->push_back(static_cast<char16_t>(GetLe16(value + i)));
    return true;
}

}  // namespace

bool ReadNtfsVolumeLabel(const NtfsReadBytes& read, unsigned int deviceSectorSize, long long deviceSectors,
                         std::u16string* label)
{
    if (!label || deviceSectorSize < 512 || deviceSectorSize > 4096)
        return false;
    std::vector<uint8_t> boot(deviceSectorSize);
    if (!read(0, boot.data(), boot.size()))
        return false;
    NtfsGeometry g;
    if (ParseBootSector(boot.data(), deviceSectorSize, deviceSectors, &g) != 0)
        return false;
    // A volume without a label counts as success, so the mirror is not read for it.
    return LabelFromRecordAt(read, g, g.mftLcn, label) || LabelFromRecordAt(read, g, g.mftMirrLcn, label);
}
