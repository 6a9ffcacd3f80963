// Room for new names in a FILE record. A rename or move keeps a file's names in its base record;
// when the new ones would not fit there, the record first gives up room by a change that leaves
// the file as it was (its resident data moves into clusters, or an attribute moves into an
// extension record). That change is written on its own before the rename begins, so a rename
// that fails afterwards has nothing of it to undo.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CDevLogs.h"
#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/NTFSVolume.h"

namespace {
// A resident attribute turned non-resident keeps a 64-byte header and its run list.
constexpr unsigned int kNonresidentDataLength = 0x48;

// Whether two $FILE_NAME values name the same link: parent and name, whatever their times.
bool SameLink(const std::vector<uint8_t>& kept, const uint8_t* value, unsigned int length)
{
    constexpr size_t kNameAt = 0x40;
    return value && kept.size() == length && length > kNameAt && std::memcmp(kept.data(), value, 8) == 0 &&
           std::memcmp(kept.data() + kNameAt, value + kNameAt, length - kNameAt) == 0;
}

// The base record keeps its standard information, its list and its index root, and the names
// being replaced (their values in `keep`): those are freed by the caller, not moved. Every other
// attribute, other names of the file included, may live in an extension record.
bool Movable(CAttribute* a, const std::vector<std::vector<uint8_t>>& keep)
{
    switch (a->GetType()) {
    case AttributeStandardInformation:
    case AttributeAttributeList:
    case AttributeIndexRoot:
        return false;
    case AttributeFileName: {
        const uint8_t* value = nullptr;
        const unsigned int length = a->GetResidentValue(&value);
        for (const auto& k : keep)
            if (SameLink(k, value, length))
                return false;
        return true;
    }
    default:
        return true;
    }
}
} // namespace

int CNTFSVolume::NameAttributeLength(int units)
{
    return static_cast<int>(RoundUp8(kResidentHeaderSize + kFileNameHeaderSize + 2u * static_cast<unsigned int>(units)));
}

unsigned int CNTFSVolume::MoveAttributeToExtension(CFullFileRecord* record, CAttribute* attribute)
{
    // An extension record with room takes it, so that many small moves do not take a record each.
    const int length = static_cast<int>(attribute->GetLength());
    for (int i = 0; i < record->GetExtensionRecordCount(); ++i) {
        CFileRecord* extension = record->GetExtensionRecord(i);
        if (extension->GetFreeSpaceSize(0) < length)
            continue;
        CAttribute* copy = attribute->Duplicate();
        if (!copy)
            return ERROR_NOT_ENOUGH_MEMORY;
        CAttribute* placed = extension->CFileRecord::InsertAttribute(copy, 0);
        delete copy;
        if (!placed)
            continue;
        record->CFileRecord::RemoveAttribute(attribute);
        record->GenerateAttributeArray();
        record->SetDirtyFlag();
        // Writes the list that names it there, then the records.
        return record->GenerateAttributeListAttribute();
    }
    CFileRecord* extension = nullptr;
    if (unsigned int r = ReferenceEmptyFileRecordFromMFT(&extension, 0))
        return r;
    const long long number = extension->GetFileRecordIndex();
    CAttribute* copy = attribute->Duplicate();
    CAttribute* placed = copy ? extension->CFileRecord::InsertAttribute(copy, 1) : nullptr;
    delete copy;
    if (!placed) {
        delete extension;
        DeleteFileRecordFromMFT(number);
        return copy ? ERROR_INSUFFICIENT_BUFFER : ERROR_NOT_ENOUGH_MEMORY;
    }
    record->CFileRecord::RemoveAttribute(attribute);
    record->GenerateAttributeArray();
    // Attaches the record and writes the new list, the extension record, then the base record.
    unsigned int r = record->ExpandFileRecord(extension);
    if (r) {
        delete extension;
        DeleteFileRecordFromMFT(number);
    }
    return r;
}

unsigned int CNTFSVolume::MakeRoomForNames(CFullFileRecord* record, int freed, int needed,
                                           const std::vector<std::vector<uint8_t>>& keep)
{
    bool pushed = false;
    // Every round takes an attribute out of the base record or makes its data non-resident; the
    // bound only guards against a record that stops shrinking.
    const int rounds = record->GetOwnAttributes().GetCount() + 2;
    for (int round = 0; round <= rounds; ++round) {
        if (record->GetFreeSpaceSize(1) + freed >= needed)
            return 0;
        CAutoArray<CAttribute*>& own = record->GetOwnAttributes();
        CAttribute* data = nullptr;
        CAttribute* largest = nullptr;
        for (int i = 0; i < own.GetCount(); ++i) {
            CAttribute* a = own[i];
            if (a->GetType() == AttributeData && a->GetNameSize() == 0 && a->IsResident() &&
                a->GetLength() > kNonresidentDataLength + 8)
                data = a;
            if (Movable(a, keep) && (!largest || a->GetLength() > largest->GetLength()))
                largest = a;
        }
        if (!data && !largest && record->IsDirectory() && !pushed) {
            // All the room is the index root's: its entries go into a block.
            CDirectory* directory = nullptr;
            unsigned int r = ReferenceDirectory(record->GetRecordNumber(), &directory);
            if (!r) {
                r = directory->PushRootDown();
                directory->Dereference();
            }
            if (r)
                return r;
            pushed = true;
            record->BackupOriginalRecord();
            continue;
        }
        if (!data && !largest)
            break;
        record->BackupOriginalRecord();
        unsigned int r = 0;
        if (data) {
            r = record->NonresidentData(data);
            if (!r && !UpdateFileRecord(record, static_cast<long long*>(nullptr), nullptr, nullptr)) {
                r = m_iLastError ? m_iLastError : ERROR_INTERNAL_ERROR;
                // The clusters just taken go back with the resident value.
                std::vector<std::pair<long long, long long>> taken;
                if (CAttribute* moved = record->GetAttribute(AttributeData, nullptr, 0, 0); moved && !moved->IsResident()) {
                    int count = 0;
                    _LITEM_LIST* runs = moved->GetDataRuns(&count);
                    for (int i = 0; runs && i < count; ++i)
                        taken.emplace_back(runs[i].offset, runs[i].length);
                    std::free(runs);
                }
                record->RestoreOriginalRecord();
                for (auto& run : taken)
                    FreeClusters(&run.first, static_cast<int>(run.second));
            }
        } else {
            r = MoveAttributeToExtension(record, largest);
            if (r)
                record->RestoreOriginalRecord();
        }
        if (r) {
            CDevLogs::Instance().WriteLog("NTFS: record %lld: no room for a new name (%u)", record->GetRecordNumber(),
                                          r);
            return r;
        }
        record->BackupOriginalRecord();
    }
    if (record->GetFreeSpaceSize(1) + freed >= needed)
        return 0;
    CDevLogs::Instance().WriteLog("NTFS: record %lld: nothing more can leave it to make room for a name",
                                  record->GetRecordNumber());
    return ERROR_HANDLE_DISK_FULL;
}
