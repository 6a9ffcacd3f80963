#pragma once
// What the two kinds of index node share: the entries parsed into items, the collation of
// insertion points and the tree-head answers.
#include <cstddef>
#include <cstdint>

#include "B+Tree/BPlusTreeNode.h"
#include "B+Tree/IndexEntry.h"

class CIndexOwner;

class CIndexNode : public CBPlusTreeNode {
public:
    explicit CIndexNode(CIndexOwner* directory) : m_pDirectory(directory) {}
    ~CIndexNode() override { DeleteItems(); }

    unsigned int SearchMatchedNode(CBPlusTreeItem* item, CBPlusTreeNode** node, int* index) override;
    bool ExactlyMatch(CBPlusTreeItem* item, int returned, _B_PLUS_TREE_COMPARE_BLOCK* block) override {
        return returned || !item->HasChild() || block->ExactMatch;
    }
    void ReleaseNode(CBPlusTreeNode* node) override;

    CIndexEntry* GetEntry(int index) { return static_cast<CIndexEntry*>(GetItem(index)); }
    CIndexOwner* GetDirectory() const { return m_pDirectory; }

protected:
    void DeleteItems();
    // Makes items over the entries in [begin, end) of `image`. Every entry is checked, the last
    // must be an end entry, and entries have children exactly when the node is inner. False
    // (and no items) when the entries do not parse.
    bool ParseEntries(uint8_t* image, size_t begin, size_t end, bool inner, bool connect);
    // Re-insertion when the end entry at `p` > 0 lost its child: the entry before it hands its
    // subtree to the end entry and is inserted afresh from this node.
    unsigned int ReinsertEndPredecessor(int p);
    // Re-insertion of an entry that is not an end entry: it leaves this node and a copy without
    // its child goes in again from the top of the tree.
    unsigned int ReinsertEntryAfresh(CIndexEntry* item);

    CIndexOwner* m_pDirectory;
};
