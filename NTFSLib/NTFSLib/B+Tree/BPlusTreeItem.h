#pragma once
// One key of a tree node. Subclasses own the key's storage and load children lazily.
#include "B+Tree/BPlusTreeTypes.h"

class CBPlusTreeItem {
public:
    CBPlusTreeItem(CBPlusTreeNode* host, CBPlusTreeItem* prev, CBPlusTreeItem* next, CBPlusTreeNode* child);
    virtual ~CBPlusTreeItem() = default;
    CBPlusTreeItem(const CBPlusTreeItem&) = delete;
    CBPlusTreeItem& operator=(const CBPlusTreeItem&) = delete;

    virtual CBPlusTreeItem* GetPrev() { return m_pPrev; }
    virtual CBPlusTreeItem* GetNext() { return m_pNext; }
    virtual CBPlusTreeNode* GetHost() { return m_pHost; }
    // 0 and the child (none for an item without one), or the error of loading it.
    virtual unsigned int GetChild(CBPlusTreeNode** child) = 0;
    virtual CBPlusTreeItem* SetPrev(CBPlusTreeItem* item);
    virtual CBPlusTreeItem* SetNext(CBPlusTreeItem* item);
    virtual void SetHost(CBPlusTreeNode* node) { m_pHost = node; }
    // Stores the child and makes this item its parent; answers the old child.
    virtual CBPlusTreeNode* SetChild(CBPlusTreeNode* node);
    virtual CBPlusTreeNode* DetachChild();
    // A copy without host, neighbours or child; none when memory runs out.
    virtual CBPlusTreeItem* Duplicate() = 0;
    virtual bool HasChild() { return m_pChild != nullptr; }
    virtual int NodeCompare(_B_PLUS_TREE_COMPARE_BLOCK* block) = 0;
    virtual int NodeCompare(CBPlusTreeItem* item) = 0;

    // The child as loaded so far, without loading it.
    CBPlusTreeNode* GetLoadedChild() const { return m_pChild; }

protected:
    CBPlusTreeNode* m_pHost;
    CBPlusTreeNode* m_pChild;
    CBPlusTreeItem* m_pPrev;
    CBPlusTreeItem* m_pNext;
};
