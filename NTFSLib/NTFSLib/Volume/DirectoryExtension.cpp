// A directory whose FILE record is full: $INDEX_ALLOCATION "$I30" or its $BITMAP leaves the
// base record for an extension record, so that the root and the run list have room again.
// Each move is written on its own (the extension record first, then the base record that
// lists it), so a later failed insertion rolls back to a record that already has the room.
#include <new>

#include "CDevLogs.h"
#include "Common/Fatal.h"
#include "Common/LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/NTFSVolume.h"

namespace {
constexpr int kIndexNameLength = 4;
} // namespace

unsigned int CFullFileRecord::MoveAttributeToNewRecord(CAttribute* attribute)
{
    if (!attribute || attribute->GetParent() != static_cast<CFileRecord*>(this) ||
        attribute->GetType() == AttributeAttributeList)
        return ERROR_INVALID_PARAMETER;
    const int keep = m_extRecords.GetCount();
    CFileRecord* record = nullptr;
    unsigned int err = m_pVolume->ReferenceEmptyFileRecordFromMFT(&record, 0);
    if (err)
        return err;
    PutLe64(record->GetImage() + 0x20, MakeReference(static_cast<uint64_t>(m_lNumber), GetUsedCount()));
    PutLe16(record->GetImage() + 0x12, 0);
    record->SetHost(this);
    record->SetDirty();
    m_extRecords.InsertItem(keep, &record);
    CAttribute* copy = attribute->Duplicate();
    if (!copy) {
        DropExtensionRecordsFrom(keep);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    CAttribute* placed = record->InsertAttribute(copy, 1);
    delete copy;
    if (!placed) {
        DropExtensionRecordsFrom(keep);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    CFileRecord::RemoveAttribute(attribute);
    if (!m_hasList) {
        CAttribute list(kResidentHeaderSize, 1, nullptr);
        PutLe32(list.GetBytes(), AttributeAttributeList);
        if (!CFileRecord::InsertAttribute(&list, 1)) {
            DropExtensionRecordsFrom(keep);
            return ERROR_INSUFFICIENT_BUFFER;
        }
        m_hasList = true;
    }
    GenerateAttributeArray();
    err = RebuildAttributeList();
    if (err) {
        DropExtensionRecordsFrom(keep);
        return err;
    }
    SetDirtyFlag();
    return 0;
}

void CFullFileRecord::DropExtensionRecordsFrom(int keep)
{
    while (m_extRecords.GetCount() > keep) {
        const int last = m_extRecords.GetCount() - 1;
        CFileRecord* record = m_extRecords[last];
        long long number = record->GetFileRecordIndex();
        m_extRecords.RemoveItem(last);
        delete record;
        // Marks the record free on disk too, in case it was written before the failure.
        m_pVolume->DeleteFileRecordFromMFT(number);
    }
    CFileRecord::RestoreOriginalRecord();
    for (int i = 0; i < m_extRecords.GetCount(); ++i)
        m_extRecords[i]->RestoreOriginalRecord();
    m_runCache.clear();
    if (Initialize() != 0)
        GenerateAttributeArray();
}

void CDirectory::ReconnectTree()
{
    DropRoot();
    GetDirectoryRoot();
    for (auto& [vcn, block] : m_blocks)
        block->RestoreOriginalRecord();
    RefreshAllocationSize();
}

unsigned int CDirectory::MoveOutOfBaseRecord(CAttribute* attribute)
{
    const int keep = m_pRecord->GetExtensionRecordCount();
    unsigned int r = m_pRecord->MoveAttributeToNewRecord(attribute);
    if (r)
        return r;
    if (!m_pVolume->UpdateFileRecord(m_pRecord, static_cast<long long*>(nullptr), nullptr, nullptr)) {
        r = m_pVolume->GetLastError();
        DebugPrint("Update FileRecord %04X%08X fail.", 0, 0);
        m_pRecord->DropExtensionRecordsFrom(keep);
        ReconnectTree();
        return r ? r : ERROR_INTERNAL_ERROR;
    }
    m_pRecord->CFileRecord::BackupOriginalRecord();
    ReconnectTree();
    return m_pIndexRoot ? 0 : ERROR_FILE_CORRUPT;
}

unsigned int CDirectory::ExpandBitmapOfDirectory()
{
    CAttribute* bitmap = m_pRecord->GetAttribute(AttributeBitmap, g_DefaultIndexName, kIndexNameLength, 0);
    if (!bitmap)
        return ERROR_FILE_CORRUPT;
    if (bitmap->GetParent() != static_cast<CFileRecord*>(m_pRecord))
        return ERROR_INSUFFICIENT_BUFFER;
    unsigned int r = MoveOutOfBaseRecord(bitmap);
    if (r == 0)
        m_bMoveBitmap = false;
    return r;
}

unsigned int CDirectory::ExpandLargeDirectory()
{
    if (m_bMoveBitmap) {
        unsigned int r = ExpandBitmapOfDirectory();
        if (r != ERROR_INSUFFICIENT_BUFFER)
            return r;
        m_bMoveBitmap = false;
    }
    // A piece of $INDEX_ALLOCATION in the base record goes first: its run list is what grows.
    for (int i = 0;; ++i) {
        CAttribute* piece = m_pRecord->GetAttribute(AttributeIndexAllocation, g_DefaultIndexName, kIndexNameLength, i);
        if (!piece)
            break;
        if (piece->GetParent() == static_cast<CFileRecord*>(m_pRecord))
            return MoveOutOfBaseRecord(piece);
    }
    return ExpandBitmapOfDirectory();
}

unsigned int CDirectory::TryAddIndexEntryIntoDirectory(CBPlusTreeNode* from, CIndexEntry* entry)
{
    BeginUpdate();
    CBPlusTreeNode* node = nullptr;
    int index = 0;
    unsigned int r = from->SearchMatchedNode(entry, &node, &index);
    if (r == 0)
        r = node->AddItem(index, entry, nullptr);
    return FinishUpdate(r);
}
