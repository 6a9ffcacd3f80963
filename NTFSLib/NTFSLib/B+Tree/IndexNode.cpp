/*
 * Turns the raw entries of an index node into linked items, searches them by folded name, and puts
 * entries back into the tree when a removal has left a gap. The items point into the node's image
 * instead of holding bytes of their own, so they are good only until the next parse, which deletes
 * them all. That is why the re-insertion helpers copy an entry before they call RemoveItem and
 * look up the end entry again afterwards.
 */
#include "B+Tree/IndexNode.h"

#include <new>

#include "B+Tree/IndexCollation.h"
#include "B+Tree/IndexOwner.h"
#include "Common/Errors.h"
#include "LeView.h"
#include "Common/OnDisk.h"

void CIndexNode::DeleteItems() {
    while (GetItemCount() > 0) {
        CBPlusTreeItem* item = GetItem(GetItemCount() - 1);
        m_Items.RemoveItem(GetItemCount() - 1);
        delete item;
    }
}

bool CIndexNode::ParseEntries(uint8_t* image, size_t begin, size_t end, bool inner, bool connect) {
    DeleteItems();
    size_t offset = begin;
    CBPlusTreeItem* prev = nullptr;
    bool ended = false;
    while (!ended) {
        // The bounds test comes first, so a chain without an end entry stops at `end`; the size
        // added below comes from an entry that has passed the check.
        if (offset >= end || !ValidateIndexEntry(image + offset, end - offset)) {
            DebugPrint("Entry is broken.");
            DeleteItems();
            return false;
        }
        uint16_t size = GetLe16(image + offset + offsetof(_INDEX_ENTRY, EntrySize));
        uint16_t flags = GetLe16(image + offset + offsetof(_INDEX_ENTRY, IndexFlags));
        if (((flags & kIndexEntryHasChild) != 0) != inner) {
            DeleteItems();
            return false;
        }
        auto* item = new (std::nothrow) CIndexEntry(0, image + offset, m_pDirectory, this, prev, nullptr, nullptr);
        CBPlusTreeItem* p = item;
        if (!item || !m_Items.InsertItem(GetItemCount(), &p)) {
            delete item;
            DeleteItems();
            return false;
        }
        if (connect && inner && m_pDirectory)
            m_pDirectory->ConnectEntryWithChild(item);
        prev = item;
        ended = (flags & kIndexEntryEnd) != 0;
        offset += size;
    }
    // Each item got its predecessor when it was made, but its successor did not exist yet, so the
    // forward links need a second pass.
    for (int i = 0; i + 1 < GetItemCount(); ++i)
        GetItem(i)->SetNext(GetItem(i + 1));
    return true;
}

unsigned int CIndexNode::SearchMatchedNode(CBPlusTreeItem* item, CBPlusTreeNode** node, int* index) {
    auto* entry = dynamic_cast<CIndexEntry*>(item);
    if (!entry || entry->IsEndEntry())
        return ERROR_INVALID_PARAMETER;
    unsigned short key[kMaxIndexNameLength + 1];
    int length = entry->GetNameLength();
    const unsigned short* upcase = m_pDirectory ? m_pDirectory->GetUpcaseTable() : nullptr;
    for (int i = 0; i < length; ++i)
        key[i] = FoldIndexUnit(upcase, GetLe16(entry->GetEntry() + kIndexEntryName + 2 * i));
    key[length] = 0;
    // The length counts the terminating zero as well: a name of 3 units is passed as 4.
    _B_PLUS_TREE_COMPARE_BLOCK block{1, key, nullptr, 0, length + 1};
    return CBPlusTreeNode::SearchMatchedNode(this, &block, node, index);
}

void CIndexNode::ReleaseNode(CBPlusTreeNode* node) {
    if (m_pDirectory)
        m_pDirectory->ReleaseIndexNode(node);
    // The node is still touched after the directory has let go of it, so ReleaseIndexNode must not
    // destroy it at once.
    node->SetParent(nullptr);
}

unsigned int CIndexNode::ReinsertEndPredecessor(int p) {
    CIndexEntry* before = GetEntry(p - 1);
    if (!before || !before->HasChild())
        return ERROR_FILE_CORRUPT;
    auto* copy = static_cast<CIndexEntry*>(before->Duplicate());
    if (!copy)
        return ERROR_NOT_ENOUGH_MEMORY;
    copy->DetachChild();
    // The copy goes in without a child, and ParseEntries refuses a leaf entry that still carries
    // the child bit.
    PutLe16(copy->GetEntry() + offsetof(_INDEX_ENTRY, IndexFlags), 0);
    CBPlusTreeNode* child = nullptr;
    unsigned int r = RemoveItem(before, &child);
    CIndexEntry* end = GetEntry(GetItemCount() - 1);
    if (r == ERROR_SUCCESS && (!child || !end || !end->HasChild()))
        r = ERROR_FILE_CORRUPT;
    if (r == ERROR_SUCCESS) {
        // The subtree must hang on the end entry before the insertion starts: the copy sorts after
        // the keys in it, so the way down from this node leads through the end entry.
        end->SetChild(child);
        r = m_pDirectory->InsertIndexEntry(this, copy);
    }
    delete copy;
    return r;
}

unsigned int CIndexNode::ReinsertEntryAfresh(CIndexEntry* item) {
    auto* copy = static_cast<CIndexEntry*>(item->Duplicate());
    if (!copy)
        return ERROR_NOT_ENOUGH_MEMORY;
    copy->DetachChild();
    PutLe16(copy->GetEntry() + offsetof(_INDEX_ENTRY, IndexFlags), 0);
    CBPlusTreeNode* child = nullptr;
    unsigned int r = RemoveItem(item, &child);
    if (r == ERROR_SUCCESS)
        r = m_pDirectory->InsertIndexEntry(nullptr, copy);
    delete copy;
    return r;
}
