#pragma once
// A node of an ordered tree in the shape of an NTFS index: items in ascending key order, each
// with an optional child holding the smaller keys, the last one an end item above every key.
// The generic search, insertion with splitting and deletion by re-insertion live here; all
// storage (loading children, moving bytes, splitting, releasing) is left to subclasses.
#include "B+Tree/BPlusTreeItem.h"
#include "B+Tree/BPlusTreeTypes.h"
#include "Common/Array.h"

class CBPlusTreeNode {
public:
    CBPlusTreeNode();
    virtual ~CBPlusTreeNode();
    CBPlusTreeNode(const CBPlusTreeNode&) = delete;
    CBPlusTreeNode& operator=(const CBPlusTreeNode&) = delete;

    virtual int SetDirty() = 0;
    virtual int ClearDirty() = 0;
    // Stores the item whose child this node is; answers the old one.
    virtual CBPlusTreeItem* SetParent(CBPlusTreeItem* item);
    // Inserts a copy of `item` at `index`, splitting this node (and its ancestors) when full.
    virtual unsigned int AddItem(int index, CBPlusTreeItem* item, CBPlusTreeItem** inserted);
    // Where an item with this key is to be inserted, in the subtree below this node.
    virtual unsigned int SearchMatchedNode(CBPlusTreeItem* item, CBPlusTreeNode** node, int* index);
    // Called on an item whose child became empty and was released.
    virtual unsigned int ReinsertItem(CBPlusTreeItem* item) = 0;
    virtual bool IsEmpty() { return m_Items.GetCount() == 0; }
    virtual unsigned int GetLowestNonEmptyChild(CBPlusTreeNode** node) = 0;
    // Releases the chain of nodes below an item, following first items.
    virtual unsigned int DeleteAllChildNode(CBPlusTreeItem* item);
    virtual bool IsLeaf() = 0;
    // Splits a full node; answers the separator, a detached item whose child is the new node.
    virtual unsigned int ExpandNode(CBPlusTreeItem** parentItem) = 0;
    virtual void ReleaseNode(CBPlusTreeNode* node) = 0;
    virtual bool CanAddItem(CBPlusTreeItem* item) = 0;
    // Stores a copy of `item` right after `prev` (first when none); answers the copy's position,
    // or a negative error number.
    virtual int InsertItem(CBPlusTreeItem* prev, CBPlusTreeItem* item, CBPlusTreeItem** inserted) = 0;
    // Takes the greatest real item out of this subtree; answers a detached copy with room for a child.
    virtual unsigned int GenerateParentItem(CBPlusTreeItem** item) = 0;
    // Unlinks the item and answers its child; subclasses also drop its bytes and object.
    virtual unsigned int RemoveItem(CBPlusTreeItem* item, CBPlusTreeNode** child);
    // Asked of tree heads only: whether an equal item is the answer now.
    virtual bool ExactlyMatch(CBPlusTreeItem* item, int returned, _B_PLUS_TREE_COMPARE_BLOCK* block) = 0;
    // Tree heads: how many child nodes one search (from InitializeSearchData on) may enter; 0 for
    // no limit. A damaged index whose blocks are shared by several entries would otherwise be
    // walked again and again.
    virtual long long DescentLimit() { return 0; }

    // The search stack of a tree head. InitializeSearchData restarts it with one frame on
    // this node; heads then point that frame at their root.
    bool InitializeSearchData();
    unsigned int SearchMatchedItem(CBPlusTreeItem** item, _B_PLUS_TREE_COMPARE_BLOCK* block);
    unsigned int GetNextMatchedItem(CBPlusTreeItem** item, _B_PLUS_TREE_COMPARE_BLOCK* block);
    unsigned int SearchMatchedNode(CBPlusTreeNode* start, _B_PLUS_TREE_COMPARE_BLOCK* block, CBPlusTreeNode** node,
                                   int* index);
    // Deletes an item of the tree below this head.
    unsigned int DeleteItem(CBPlusTreeItem* item);

    CBPlusTreeItem* GetParent() const { return m_pParent; }
    int GetItemCount() const { return m_Items.GetCount(); }
    CBPlusTreeItem* GetItem(int index) {
        return index >= 0 && index < m_Items.GetCount() ? m_Items[index] : nullptr;
    }
    int FindItem(const CBPlusTreeItem* item);
    _B_PLUS_TREE_SEARCH_FRAME* GetSearchData() const { return m_pSearchData; }

protected:
    // Stores the item at `index` and links its neighbours; no room check.
    unsigned int InsertAt(int index, CBPlusTreeItem* item, CBPlusTreeItem** inserted);
    unsigned int SearchMatchedItemInCurrentNode(_B_PLUS_TREE_SEARCH_FRAME* frame, _B_PLUS_TREE_COMPARE_BLOCK* block,
                                                bool* equal);
    unsigned int PushChildFrame(CBPlusTreeItem* item);
    void PopFrame();
    void FreeSearchData();
    int SearchDepth() const;
    // Re-inserts a detached item from `start` down.
    unsigned int InsertAfresh(CBPlusTreeNode* start, CBPlusTreeItem* item);
    // Removes the last real item of `node`, hangs its child under the end item in place of
    // the (empty) chain there, and answers a copy of the removed item.
    unsigned int TakeLastRealItem(CBPlusTreeNode* node, CBPlusTreeItem** copy);

    CBPlusTreeItem* m_pParent = nullptr;
    CAutoArray<CBPlusTreeItem*> m_Items;
    _B_PLUS_TREE_SEARCH_FRAME* m_pSearchData = nullptr; // innermost frame
    long long m_lDescents = 0;                          // children entered since the restart
};
