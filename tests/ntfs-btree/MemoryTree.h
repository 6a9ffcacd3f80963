/*
 * Insertion searches from the root for a node and position and hands the item to the inherited
 * AddItem; deletion looks the item up, calls the inherited DeleteItem and then frees what was
 * released. Nodes call back into the tree head for new blocks, for releasing blocks and for
 * re-inserting keys. A child holds the keys that sort before its item, and each node closes with
 * an end item whose child holds the keys above the last real one. Released nodes wait in a set
 * until Commit, so pointers to them stay valid while an operation is still running. Validate walks
 * the result and describes the first broken rule it finds.
 */
#pragma once
// An in-memory tree over integer keys that fills in the storage hooks of the generic tree the
// way index nodes do (split at the median, root push-down, re-insertion of an item whose child
// emptied), so that the generic search, insertion and deletion can be driven and checked.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "B+Tree/BPlusTreeNode.h"
#include "Common/Errors.h"

class MemoryTree;
class MemoryNode;

// Compare lengths understood by MemoryItem: 0 every key equal, 1 the key, 2 the key's tens.
struct MemoryKey {
    _B_PLUS_TREE_COMPARE_BLOCK block{};
    // Keys are narrowed to 16 bits here while MemoryItem keeps an int, so test keys have to stay
    // within 0 to 65535; 65536 would be searched for as 0.
    unsigned short key[2]{};
    MemoryKey(int k, int compareLength, unsigned int exact) {
        key[0] = static_cast<unsigned short>(k);
        block.ExactMatch = exact;
        // Points into this same object, so a MemoryKey must outlive the search that uses it and
        // must not be copied: the copy's block would still refer to the original's array.
        block.Key = key;
        block.CompareLength = compareLength;
    }
};

class MemoryItem : public CBPlusTreeItem {
public:
    MemoryItem(int key, bool end) : CBPlusTreeItem(nullptr, nullptr, nullptr, nullptr), m_key(key), m_end(end) {}
    unsigned int GetChild(CBPlusTreeNode** child) override {
        *child = m_pChild;
        return ERROR_SUCCESS;
    }
    CBPlusTreeItem* Duplicate() override { return new MemoryItem(m_key, m_end); }
    int NodeCompare(_B_PLUS_TREE_COMPARE_BLOCK* block) override {
        // An end item compares above any key, whatever the compare length, which is what sends a
        // search for a too-large key into the end item's child.
        if (m_end)
            return 1;
        int mine = m_key, theirs = block->Key[0];
        switch (block->CompareLength) {
        case 0:
            return 0;
        case 2:
            // With length 2, items 34 and 37 both become 3 and so equal a search key of 30, while
            // 41 becomes 4 and compares greater.
            mine /= 10;
            theirs /= 10;
            break;
        default:
            break;
        }
        return mine < theirs ? -1 : mine > theirs ? 1 : 0;
    }
    int NodeCompare(CBPlusTreeItem* other) override {
        MemoryKey k(static_cast<MemoryItem*>(other)->m_key, 1, 1);
        return NodeCompare(&k.block);
    }
    int Key() const { return m_key; }
    bool IsEnd() const { return m_end; }

private:
    int m_key;
    bool m_end;
};

class MemoryNode : public CBPlusTreeNode {
public:
    MemoryNode(MemoryTree* tree, int capacity, bool isRoot) : m_tree(tree), m_capacity(capacity), m_isRoot(isRoot) {}
    ~MemoryNode() override {
        // Deletes the items still listed in this node but not their child nodes, which the tree
        // holds in m_nodes. Items moved elsewhere must therefore have left this array first.
        for (int i = 0; i < GetItemCount(); ++i)
            delete GetItem(i);
    }

    int SetDirty() override { return ++m_dirty; }
    int ClearDirty() override { return m_dirty = 0; }
    unsigned int SearchMatchedNode(CBPlusTreeItem* item, CBPlusTreeNode** node, int* index) override {
        MemoryKey k(static_cast<MemoryItem*>(item)->Key(), 1, 1);
        return CBPlusTreeNode::SearchMatchedNode(this, &k.block, node, index);
    }
    unsigned int ReinsertItem(CBPlusTreeItem* item) override;
    // The end item counts towards GetItemCount, so a block holding nothing else has one item and
    // is empty.
    bool IsEmpty() override { return m_isRoot ? GetItemCount() == 0 : GetItemCount() < 2; }
    unsigned int GetLowestNonEmptyChild(CBPlusTreeNode** node) override;
    bool IsLeaf() override { return !m_inner; }
    unsigned int ExpandNode(CBPlusTreeItem** parentItem) override;
    void ReleaseNode(CBPlusTreeNode* node) override;
    // Capacity includes the end item: a capacity of 5 leaves room for four keys.
    bool CanAddItem(CBPlusTreeItem*) override { return GetItemCount() < m_capacity; }
    int InsertItem(CBPlusTreeItem* prev, CBPlusTreeItem* item, CBPlusTreeItem** inserted) override;
    unsigned int GenerateParentItem(CBPlusTreeItem** item) override;
    unsigned int RemoveItem(CBPlusTreeItem* item, CBPlusTreeNode** child) override {
        if (unsigned int r = CBPlusTreeNode::RemoveItem(item, child))
            return r;
        // The base call has unhooked the item and passed its child out, so the object can go.
        // Callers that still need the key must duplicate the item beforehand; if the base call
        // fails, the item is kept.
        delete item;
        SetDirty();
        return ERROR_SUCCESS;
    }
    bool ExactlyMatch(CBPlusTreeItem* item, int returned, _B_PLUS_TREE_COMPARE_BLOCK* block) override {
        // Refuses just one case: an item with a child, not yet returned, in a search that is not
        // exact. Its child holds smaller keys, which have to come out before the item itself.
        return returned || !item->HasChild() || block->ExactMatch;
    }

    MemoryItem* Item(int i) { return static_cast<MemoryItem*>(GetItem(i)); }
    MemoryItem* End() { return Item(GetItemCount() - 1); }
    void SetInner(bool inner) { m_inner = inner; }
    // Appends an item object that moves here from another node.
    void Adopt(MemoryItem* item) {
        CBPlusTreeItem* p = item;
        // The old node is not told about the move. Until its array drops the pointer, two nodes
        // list the same item and both destructors would delete it.
        m_Items.InsertItem(GetItemCount(), &p);
        item->SetHost(this);
        Relink();
    }
    // Rebuilds host and neighbour links from array order, so it has to follow a change to m_Items
    // made directly.
    void Relink() {
        for (int i = 0; i < GetItemCount(); ++i) {
            GetItem(i)->SetHost(this);
            GetItem(i)->SetPrev(i > 0 ? GetItem(i - 1) : nullptr);
            GetItem(i)->SetNext(i + 1 < GetItemCount() ? GetItem(i + 1) : nullptr);
        }
    }
    // Empties the array without deleting the items, for use once another node has adopted them.
    void DropAll() {
        while (GetItemCount() > 0)
            m_Items.RemoveItem(0);
    }
    bool IsRoot() const { return m_isRoot; }

private:
    MemoryTree* m_tree;
    int m_capacity;
    bool m_isRoot;
    // True when the items here have children. It is kept by hand: InsertItem sets it, a split
    // hands it to the new block, and ReinsertItem clears it when the root loses its last child.
    bool m_inner = false;
    int m_dirty = 0;
};

// The tree head: owns the root, the anchor above it and every node.
class MemoryTree : public CBPlusTreeNode {
public:
    MemoryTree(int rootCapacity, int blockCapacity) : m_blockCapacity(blockCapacity) {
        m_root = NewNode(rootCapacity, true);
        // Even an empty tree has this end item, so End() can be called on the root without
        // checking for zero items.
        m_root->Adopt(new MemoryItem(0, true));
        m_anchor = new MemoryItem(0, true);
        // The anchor gives the root a parent item like any other node, and its host is the root
        // itself, so code that climbs through GetParent()->GetHost() meets no null there.
        m_root->SetParent(m_anchor);
        m_anchor->SetHost(m_root);
    }
    ~MemoryTree() override {
        Commit();
        for (MemoryNode* n : m_nodes)
            delete n;
        delete m_anchor;
    }

    MemoryNode* NewNode(int capacity, bool isRoot) {
        auto* n = new MemoryNode(this, capacity, isRoot);
        m_nodes.insert(n);
        return n;
    }
    MemoryNode* NewBlock() { return NewNode(m_blockCapacity, false); }
    MemoryNode* Root() { return m_root; }

    unsigned int Insert(int key) {
        // A stack item is enough, because MemoryNode::InsertItem stores a copy of what it is
        // given.
        MemoryItem item(key, false);
        return InsertFrom(m_root, &item);
    }
    // The search starts at any node, not just the root, which lets ReinsertItem put a key back
    // into the subtree it came from.
    unsigned int InsertFrom(CBPlusTreeNode* start, CBPlusTreeItem* item) {
        MemoryKey k(static_cast<MemoryItem*>(item)->Key(), 1, 1);
        CBPlusTreeNode* node = nullptr;
        int index = 0;
        if (unsigned int r = CBPlusTreeNode::SearchMatchedNode(start, &k.block, &node, &index))
            return r;
        return node->AddItem(index, item, nullptr);
    }
    unsigned int Delete(int key) {
        CBPlusTreeItem* item = nullptr;
        if (unsigned int r = Lookup(key, &item))
            return r;
        unsigned int r = DeleteItem(item);
        // Runs after a failure too, since nodes may have been released before the error.
        Commit();
        return r;
    }
    unsigned int Lookup(int key, CBPlusTreeItem** item) {
        MemoryKey k(key, 1, 1);
        // The search position lives in m_pSearchData between calls, so each new search has to be
        // set back to the root first.
        if (!Restart())
            return ERROR_NOT_ENOUGH_MEMORY;
        return SearchMatchedItem(item, &k.block);
    }
    // Every key that compares equal under the compare length, in the order the search gives.
    unsigned int Enumerate(int key, int compareLength, std::vector<int>* keys) {
        MemoryKey k(key, compareLength, 0);
        if (!Restart())
            return ERROR_NOT_ENOUGH_MEMORY;
        CBPlusTreeItem* item = nullptr;
        unsigned int r = SearchMatchedItem(&item, &k.block);
        // Running out of matches is reported as ERROR_FILE_NOT_FOUND, which is the normal end
        // here; a key with no match gives success and adds nothing. With key 30 and length 2, the
        // stored keys from 30 to 39 are collected.
        while (r == ERROR_SUCCESS) {
            keys->push_back(static_cast<MemoryItem*>(item)->Key());
            r = GetNextMatchedItem(&item, &k.block);
        }
        return r == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : r;
    }
    bool Restart() {
        if (!InitializeSearchData())
            return false;
        m_pSearchData->Node = m_root;
        return true;
    }
    void Commit() {
        for (CBPlusTreeNode* n : m_released) {
            // Leaves m_nodes before being deleted, or the destructor would delete it a second
            // time.
            m_nodes.erase(static_cast<MemoryNode*>(n));
            delete n;
        }
        m_released.clear();
    }
    size_t ReleasedCount() const { return m_released.size(); }

    // Checks shape, order, links and balance; answers "" or what is wrong.
    std::string Validate(std::vector<int>* keys, int* height = nullptr) {
        // Stays -1 until the first leaf is met, then holds the depth the other leaves must share.
        // The root is depth 0, so a tree of one node reports height 0.
        int leafDepth = -1;
        std::string e = Check(m_root, m_anchor, 0, &leafDepth, keys);
        // Check appends to the vector and the order test covers all of it, so callers should pass
        // it in empty.
        if (e.empty() && !std::is_sorted(keys->begin(), keys->end()))
            e = "keys out of order";
        if (e.empty() && std::adjacent_find(keys->begin(), keys->end()) != keys->end())
            e = "duplicate key";
        if (height)
            *height = leafDepth;
        return e;
    }

    // Tree-head hooks.
    int SetDirty() override { return 0; }
    int ClearDirty() override { return 0; }
    unsigned int ReinsertItem(CBPlusTreeItem*) override { return 0; }
    unsigned int GetLowestNonEmptyChild(CBPlusTreeNode** node) override {
        *node = nullptr;
        return 0;
    }
    bool IsLeaf() override { return false; }
    unsigned int ExpandNode(CBPlusTreeItem**) override { return 0; }
    void ReleaseNode(CBPlusTreeNode* node) override {
        if (node == m_root)
            return;
        // The node stays in m_nodes as well until Commit; being a set, m_released tolerates the
        // same node twice.
        m_released.insert(node);
        node->SetParent(nullptr);
    }
    bool CanAddItem(CBPlusTreeItem*) override { return true; }
    int InsertItem(CBPlusTreeItem*, CBPlusTreeItem*, CBPlusTreeItem**) override { return -1; }
    unsigned int GenerateParentItem(CBPlusTreeItem**) override { return 0; }
    bool ExactlyMatch(CBPlusTreeItem* item, int returned, _B_PLUS_TREE_COMPARE_BLOCK* block) override {
        return returned || !item->HasChild() || block->ExactMatch;
    }

private:
    std::string Check(MemoryNode* node, CBPlusTreeItem* parent, int depth, int* leafDepth, std::vector<int>* keys) {
        if (m_released.count(node))
            return "released node still in the tree";
        if (node->GetParent() != parent)
            return "wrong parent link";
        int n = node->GetItemCount();
        if (n == 0 || !node->End()->IsEnd())
            return "node without end item";
        // A lone end item is allowed in an inner block, where its child still leads to keys, but
        // not in a leaf block.
        if (!node->IsRoot() && n < 2 && !node->End()->HasChild())
            return "empty leaf block left in the tree";
        for (int i = 0; i < n; ++i) {
            MemoryItem* item = node->Item(i);
            if (item->GetHost() != node)
                return "wrong host";
            if (item->GetPrev() != (i ? node->GetItem(i - 1) : nullptr) ||
                item->GetNext() != (i + 1 < n ? node->GetItem(i + 1) : nullptr))
                return "wrong neighbour links";
            if (i + 1 < n && item->IsEnd())
                return "end item before the last place";
            if (item->HasChild() != !node->IsLeaf())
                return "children mixed in one node";
            if (item->HasChild()) {
                CBPlusTreeNode* child = nullptr;
                item->GetChild(&child);
                // Descends before the item's own key is appended, so the keys come out in
                // ascending order if the tree is sound.
                std::string e = Check(static_cast<MemoryNode*>(child), item, depth + 1, leafDepth, keys);
                if (!e.empty())
                    return e;
            } else if (*leafDepth < 0) {
                *leafDepth = depth;
            } else if (*leafDepth != depth) {
                return "leaves at different depths";
            }
            if (!item->IsEnd())
                keys->push_back(item->Key());
        }
        return "";
    }

    int m_blockCapacity;
    MemoryNode* m_root;
    MemoryItem* m_anchor;
    std::set<MemoryNode*> m_nodes;
    std::set<CBPlusTreeNode*> m_released;
    friend class MemoryNode;
};

inline int MemoryNode::InsertItem(CBPlusTreeItem* prev, CBPlusTreeItem* item, CBPlusTreeItem** inserted) {
    auto* source = static_cast<MemoryItem*>(item);
    auto* copy = new MemoryItem(source->Key(), source->IsEnd());
    // The place the copy should take: one past prev, or the front when prev is null. The array
    // call below accordingly gets prev's index or -1.
    int pos = prev ? FindItem(prev) + 1 : 0;
    CBPlusTreeItem* p = copy;
    m_Items.InsertItem(pos - 1, &p);
    // The child moves under the copy, and its presence is what turns this node into an inner one.
    if (CBPlusTreeNode* child = source->GetLoadedChild()) {
        copy->SetChild(child);
        m_inner = true;
    }
    Relink();
    SetDirty();
    *inserted = copy;
    return pos;
}

inline unsigned int MemoryNode::ExpandNode(CBPlusTreeItem** separator) {
    int n = GetItemCount();
    MemoryNode* lower = m_tree->NewBlock();
    if (m_isRoot) {
        // Push-down: everything moves into the new block; an end item above it comes back.
        for (int i = 0; i < n; ++i)
            lower->Adopt(Item(i));
        lower->SetInner(m_inner);
        // The items now belong to the lower block. The root is left without even an end item until
        // the caller inserts the separator returned here, which is itself an end item with the
        // block as its child.
        DropAll();
        auto* end = new MemoryItem(0, true);
        end->SetChild(lower);
        *separator = end;
        return ERROR_SUCCESS;
    }
    // With n = 7 the median is 3: items 0 to 2 go to the new block, item 3 becomes the separator,
    // and 4, 5 and the end item stay. The upper half keeps this node, so the parent item that
    // points here remains right.
    int median = (n - 1) / 2; // keeps a real item on both sides
    // Fewer than five items cannot be split: n = 4 gives median 1, n = 5 gives 2.
    if (median < 2)
        return ERROR_INTERNAL_ERROR;
    MemoryItem* mid = Item(median);
    for (int i = 0; i < median; ++i)
        lower->Adopt(Item(i));
    auto* lowerEnd = new MemoryItem(0, true);
    lower->Adopt(lowerEnd);
    // The median's child holds the keys between the item before it and the median itself, so it
    // becomes the child of the lower block's new end item.
    if (CBPlusTreeNode* c = mid->GetLoadedChild())
        lowerEnd->SetChild(c);
    lower->SetInner(m_inner);
    auto* sep = new MemoryItem(mid->Key(), false);
    sep->SetChild(lower);
    // Drops median + 1 pointers, the moved items and the median itself. Only the median is
    // deleted, because a fresh separator has taken over its key.
    for (int i = 0; i <= median; ++i)
        m_Items.RemoveItem(0);
    delete mid;
    Relink();
    *separator = sep;
    return ERROR_SUCCESS;
}

inline void MemoryNode::ReleaseNode(CBPlusTreeNode* node) { m_tree->ReleaseNode(node); }

// Follows the end items down and reports the deepest node on that path that still holds a key. The
// root is never reported, and a null node with success means that no key was found.
inline unsigned int MemoryNode::GetLowestNonEmptyChild(CBPlusTreeNode** node) {
    *node = nullptr;
    MemoryItem* end = End();
    if (m_isRoot) {
        return end->HasChild() ? static_cast<MemoryNode*>(end->GetLoadedChild())->GetLowestNonEmptyChild(node)
                               : ERROR_SUCCESS;
    }
    if (IsLeaf() && IsEmpty())
        return ERROR_SUCCESS;
    if (end->HasChild()) {
        if (unsigned int r = static_cast<MemoryNode*>(end->GetLoadedChild())->GetLowestNonEmptyChild(node))
            return r;
        if (!*node && !IsEmpty())
            *node = this;
        return ERROR_SUCCESS;
    }
    *node = this;
    return ERROR_SUCCESS;
}

// Takes the largest key below this node out of its leaf and returns it as a new item owned by the
// caller. A leaf of 10, 20 and end yields 20 and keeps 10 and end.
inline unsigned int MemoryNode::GenerateParentItem(CBPlusTreeItem** item) {
    *item = nullptr;
    MemoryItem* end = End();
    if (end->HasChild()) {
        auto* child = static_cast<MemoryNode*>(end->GetLoadedChild());
        if (GetItemCount() == 1) {
            // An inner block with nothing but an end item is bypassed: its parent item takes the
            // child directly. This comes before the release, which clears the parent link.
            GetParent()->SetChild(child);
            m_tree->ReleaseNode(this);
        }
        return child->GenerateParentItem(item);
    }
    if (GetItemCount() < 2)
        return ERROR_FILE_CORRUPT;
    MemoryItem* last = Item(GetItemCount() - 2);
    if (last->HasChild())
        return ERROR_FILE_CORRUPT;
    *item = last->Duplicate();
    CBPlusTreeNode* none = nullptr;
    return RemoveItem(last, &none);
}

// Called for an item whose child has emptied. The key must not be lost and the item cannot stay
// without a child in an inner node, so it is taken out and inserted again, ending up in a leaf.
inline unsigned int MemoryNode::ReinsertItem(CBPlusTreeItem* target) {
    auto* item = static_cast<MemoryItem*>(target);
    int p = FindItem(item);
    if (p < 0)
        return ERROR_INTERNAL_ERROR;
    if (!item->IsEnd()) {
        CBPlusTreeItem* copy = item->Duplicate();
        CBPlusTreeNode* child = nullptr;
        // With items 10, 20 and end, and 10's child empty, 10 is removed and the search from the
        // root then leads it into 20's child.
        if (unsigned int r = RemoveItem(item, &child)) {
            delete copy;
            return r;
        }
        unsigned int r = m_tree->InsertFrom(m_tree->Root(), copy);
        delete copy;
        return r;
    }
    if (p == 0) {
        if (m_isRoot) {
            if (item->HasChild()) {
                item->DetachChild();
                m_inner = false;
            }
            return ERROR_SUCCESS;
        }
        // Read the parent before releasing, as the release clears it. The block has no keys left,
        // so its parent item now has an empty child and gets the same treatment one level up.
        CBPlusTreeItem* parentItem = GetParent();
        CBPlusTreeNode* parentHost = parentItem->GetHost();
        m_tree->ReleaseNode(this);
        return parentHost->ReinsertItem(parentItem);
    }
    MemoryItem* before = Item(p - 1);
    if (!before->HasChild())
        return ERROR_FILE_CORRUPT;
    // An end item cannot be removed, so it takes over the child of the item before it. With 10, 20
    // and end, the end item receives 20's child and 20 is inserted again from this node, landing
    // in that same child as its largest key.
    CBPlusTreeItem* copy = before->Duplicate();
    CBPlusTreeNode* child = nullptr;
    if (unsigned int r = RemoveItem(before, &child)) {
        delete copy;
        return r;
    }
    End()->SetChild(child);
    unsigned int r = m_tree->InsertFrom(this, copy);
    delete copy;
    return r;
}
