// Writing one node in place after a close changed the $FILE_NAME copy in one of its entries.
#include "Volume/Directory.h"

#include "Library/FullFileRecord.h"
#include "Volume/NTFSVolume.h"

unsigned int CDirectory::UpdateFileEntry(CBPlusTreeNode* node)
{
    if (node == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (node == static_cast<CBPlusTreeNode*>(m_pIndexRoot)) {
        // The root lives inside the directory's FILE record.
        unsigned int r = WriteDirectoryRecord();
        m_pIndexRoot->ClearDirty();
        if (r == 0) {
            m_pRecord->CFileRecord::BackupOriginalRecord();
            return 0;
        }
        m_pRecord->RestoreOriginalRecord();
        DropRoot();
        GetDirectoryRoot();
        for (auto& [vcn, block] : m_blocks)
            block->RestoreOriginalRecord();
        NotifyAssociateObjects();
        return r;
    }
    auto* block = static_cast<CIndexRecord*>(node);
    block->SetDirty();
    unsigned int r = block->FlushSelf();
    if (r == 0)
        block->BackupOriginalRecord();
    else
        block->RestoreOriginalRecord();
    block->ClearDirty();
    // Not part of an update: the block must not stay on the update's list.
    m_modified.clear();
    if (r != 0)
        NotifyAssociateObjects();
    return r;
}
