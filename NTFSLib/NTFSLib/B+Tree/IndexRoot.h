#pragma once
// The root node of a directory index: the $INDEX_ROOT "$I30" value inside the directory's
// FILE record image.
#include <cstdint>

#include "B+Tree/IndexNode.h"
#include "Common/OnDisk.h"

class CIndexRoot : public CIndexNode {
public:
    // Parses at once; IsUsable() tells whether the value holds a sound root.
    CIndexRoot(uint8_t* value, uint32_t valueLength, CIndexOwner* directory);

    bool IsUsable() const { return m_bUsable; }
    uint8_t* GetValue() const { return m_pIndexRoot; }
    // Re-parses after the value changed (or moved to `value`); false when it does not parse.
    bool Initialize(uint8_t* value, uint32_t valueLength);

    int SetDirty() override;
    int ClearDirty() override;
    bool IsDirty() const { return m_bDirty != 0; }
    unsigned int ReinsertItem(CBPlusTreeItem* item) override;
    unsigned int GetLowestNonEmptyChild(CBPlusTreeNode** node) override;
    bool IsLeaf() override;
    unsigned int ExpandNode(CBPlusTreeItem** parentItem) override;
    bool CanAddItem(CBPlusTreeItem* item) override;
    int InsertItem(CBPlusTreeItem* prev, CBPlusTreeItem* item, CBPlusTreeItem** inserted) override;
    unsigned int GenerateParentItem(CBPlusTreeItem** item) override;
    unsigned int RemoveItem(CBPlusTreeItem* item, CBPlusTreeNode** child) override;

private:
    uint32_t IndexLength() const;
    void SetHeader(uint32_t indexLength, uint32_t flags);

    unsigned int m_bDirty = 0;
    uint8_t* m_pIndexRoot;
    uint32_t m_uValueLength;
    uint32_t m_iIndexLength = 0;
    bool m_bUsable = false;
};
