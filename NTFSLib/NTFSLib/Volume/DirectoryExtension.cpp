// A directory whose FILE record is full: $INDEX_ALLOCATION "$I30" or its $BITMAP leaves the
// base record for an extension record, so that the root and the run list have room again.
// Each move is written on its own (the list, the extension record, then the base record that
// lists it), so a later failed insertion rolls back to a record that already has the room.
#include <new>

#include "CDevLogs.h"
#include "Common/Fatal.h"
#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/NTFSVolume.h"

namespace {
constexpr int kIndexNameLength = 4;
} // namespace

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
    CFileRecord* extension = nullptr;
    unsigned int r = m_pVolume->ReferenceEmptyFileRecordFromMFT(&extension, 0);
    if (r)
        return r;
    const long long number = extension->GetFileRecordIndex();
    auto giveBack = [&](unsigned int err) {
        delete extension;
        // Marks the record free on disk too, in case it was written before the failure.
        m_pVolume->DeleteFileRecordFromMFT(number);
        m_pRecord->CFileRecord::RestoreOriginalRecord();
        m_pRecord->GenerateAttributeArray();
        ReconnectTree();
        return err;
    };
    CAttribute* copy = attribute->Duplicate();
    if (!copy)
        return giveBack(ERROR_NOT_ENOUGH_MEMORY);
    CAttribute* placed = extension->CFileRecord::InsertAttribute(copy, 1);
    delete copy;
    if (!placed)
        return giveBack(ERROR_INSUFFICIENT_BUFFER);
    m_pRecord->CFileRecord::RemoveAttribute(attribute);
    m_pRecord->GenerateAttributeArray();
    // Attaches the record and writes the new list, the extension record and the base record.
    if ((r = m_pRecord->ExpandFileRecord(extension)) != 0) {
        DebugPrint("Update FileRecord %04X%08X fail.", 0, 0);
        return giveBack(r);
    }
    // Whatever the list write left unwritten goes now.
    if (m_pRecord->IsDirty() &&
        !m_pVolume->UpdateFileRecord(m_pRecord, static_cast<long long*>(nullptr), nullptr, nullptr)) {
        r = m_pVolume->GetLastError();
        CDevLogs::Instance().WriteLog("NTFS: directory %lld: writing its moved index attribute failed (%u)",
                                      m_lNumber, r);
    }
    m_pRecord->BackupOriginalRecord();
    ReconnectTree();
    return m_pIndexRoot ? 0 : ERROR_FILE_CORRUPT;
}

unsigned int CDirectory::PlaceIndexAttributesOutside()
{
    if (HasIndexAllocation())
        return ERROR_INTERNAL_ERROR;
    CFileRecord* extension = nullptr;
    unsigned int r = m_pVolume->ReferenceEmptyFileRecordFromMFT(&extension, 0);
    if (r)
        return r;
    const long long number = extension->GetFileRecordIndex();
    CAttribute bitmap(kEmptyIndexBitmapLength, 1, nullptr);
    CAttribute alloc(kEmptyIndexAllocationLength, 0, nullptr);
    MakeEmptyIndexAttributes(&bitmap, &alloc);
    if (!extension->CFileRecord::InsertAttribute(&bitmap, 1) || !extension->CFileRecord::InsertAttribute(&alloc, 1)) {
        delete extension;
        m_pVolume->DeleteFileRecordFromMFT(number);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // Attaches the record and writes the new list, the extension record and the base record.
    if ((r = m_pRecord->ExpandFileRecord(extension)) != 0) {
        delete extension;
        m_pVolume->DeleteFileRecordFromMFT(number);
        m_pRecord->CFileRecord::RestoreOriginalRecord();
        m_pRecord->GenerateAttributeArray();
        ReconnectTree();
        return r;
    }
    if (m_pRecord->IsDirty() &&
        !m_pVolume->UpdateFileRecord(m_pRecord, static_cast<long long*>(nullptr), nullptr, nullptr))
        CDevLogs::Instance().WriteLog("NTFS: directory %lld: writing its new index attributes failed (%u)", m_lNumber,
                                      m_pVolume->GetLastError());
    m_pRecord->BackupOriginalRecord();
    ReconnectTree();
    RefreshAllocationSize();
    return m_pIndexRoot ? 0 : ERROR_FILE_CORRUPT;
}

unsigned int CDirectory::PushRootDown()
{
    CIndexRoot* root = GetDirectoryRoot();
    if (!root)
        return ERROR_FILE_CORRUPT;
    // A root that holds nothing but its end entry has nothing to give.
    if (root->GetItemCount() < 2)
        return ERROR_INSUFFICIENT_BUFFER;
    if (m_iUpdateDepth > 0)
        return ERROR_INTERNAL_ERROR;
    ++m_iUpdateDepth;
    BeginUpdate();
    CBPlusTreeItem* separator = nullptr;
    unsigned int r = root->ExpandNode(&separator);
    if (r == 0) {
        // The root, empty now, takes the end entry that points to the block holding its entries.
        r = root->AddItem(0, separator, nullptr);
        delete separator;
    }
    r = FinishUpdate(r);
    --m_iUpdateDepth;
    return r;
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
