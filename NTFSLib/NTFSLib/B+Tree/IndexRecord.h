#pragma once
// An INDX block of a directory index: one index record of $INDEX_ALLOCATION "$I30",
// protected by an update sequence, shared through the directory's block cache.
#include <cstdint>

#include "B+Tree/IndexNode.h"
#include "Common/OnDisk.h"
#include "Library/Record.h"
#include "Library/Share.h"

class CIndexRecord : public CIndexNode, protected CRecord, public CShareElement {
public:
    // `image` holds `size` bytes in disk form as read at `vcn`; the object keeps a copy.
    // IsValid() is false when it is no INDX block, fails its update sequence, names another
    // VCN, or its entries do not parse.
    CIndexRecord(const uint8_t* image, int size, long long vcn, CIndexOwner* directory);
    ~CIndexRecord() override;

    // A fresh block image: zeroed, one end entry, update sequence number 1.
    static void InitializeEmptyRecord(uint8_t* header, int size, int sectorSize, long long vcn);
    // Checks a block header in memory form: signature, VCN, index header against `size`.
    static bool CheckIndexRecordHeader(const uint8_t* image, int size, long long vcn);

    int IsValid() override { return m_bValid != 0; }
    int IsDirty() override { return m_bDirty != 0; }
    int SetDirty() override;
    int ClearDirty() override;
    int BackupOriginalRecord() override;
    int RestoreOriginalRecord() override;

    bool IsEmpty() override { return GetItemCount() < 2; }
    bool IsLeaf() override;
    unsigned int ReinsertItem(CBPlusTreeItem* item) override;
    unsigned int GetLowestNonEmptyChild(CBPlusTreeNode** node) override;
    unsigned int ExpandNode(CBPlusTreeItem** parentItem) override;
    bool CanAddItem(CBPlusTreeItem* item) override;
    int InsertItem(CBPlusTreeItem* prev, CBPlusTreeItem* item, CBPlusTreeItem** inserted) override;
    unsigned int GenerateParentItem(CBPlusTreeItem** item) override;
    unsigned int RemoveItem(CBPlusTreeItem* item, CBPlusTreeNode** child) override;

    // Writes the block through the directory; only a changed block is written.
    unsigned int FlushSelf();

    long long GetVirtualClusterNumber() const;
    long long SetVirtualClusterNumber(long long vcn);
    long long GetTempVirtualClusterNumber() const { return m_lTempVirtualClusterNumber; }
    void SetTempVirtualClusterNumber(long long vcn) { m_lTempVirtualClusterNumber = vcn; }
    // Copies at most allocated size + 24 bytes of the working image (memory form).
    int GetRecordData(void* buffer, int size);
    int GetRecordSize() const { return m_iSize; }
    uint8_t* GetImage() const { return m_pRecord; }

private:
    bool Parse(bool connect);
    uint32_t IndexLength() const;
    uint32_t AllocatedSize() const;
    uint32_t FirstEntry() const;
    void SetIndexLength(uint32_t length);

    int m_iSize;
    long long m_lTempVirtualClusterNumber;
};
