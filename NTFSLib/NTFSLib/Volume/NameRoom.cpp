// Room for new names in a FILE record. A rename or move keeps a file's names in its base record;
// when the new ones would not fit there, the record first gives up room by a change that leaves
// the file as it was (its resident data moves into clusters, or an attribute moves into an
// extension record). That change is written on its own before the rename begins, so a rename
// that fails afterwards has nothing of it to undo.
#include <cstdlib>
#include <vector>

#include "CDevLogs.h"
#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/NTFSVolume.h"

namespace {
constexpr int kMaxRoomRounds = 4;
// A resident attribute turned non-resident keeps a 64-byte header and its run list.
constexpr unsigned int kNonresidentDataLength = 0x48;

bool Movable(CAttribute* a)
{
    switch (a->GetType()) {
    case AttributeStandardInformation:
    case AttributeAttributeList:
    case AttributeFileName:
    case AttributeIndexRoot:
        return false;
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

unsigned int CNTFSVolume::MakeRoomForNames(CFullFileRecord* record, int freed, int needed)
{
    for (int round = 0; round < kMaxRoomRounds; ++round) {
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
            if (Movable(a) && (!largest || a->GetLength() > largest->GetLength()))
                largest = a;
        }
        if (!data && !largest && record->IsDirectory()) {
            // All the room is the index root's: its entries go into a block.
            CDirectory* directory = nullptr;
            unsigned int r = ReferenceDirectory(record->GetRecordNumber(), &directory);
            if (!r) {
                r = directory->PushRootDown();
                directory->Dereference();
            }
            if (r)
                return r;
            record->BackupOriginalRecord();
            continue;
        }
        if (!data && !largest)
            return ERROR_INSUFFICIENT_BUFFER;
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
    return record->GetFreeSpaceSize(1) + freed >= needed ? 0 : ERROR_INSUFFICIENT_BUFFER;
}
