/*
 * Searches and reshapes the tree through the virtual storage methods of its nodes. A search keeps
 * a stack of frames from the head down to the current node: InitializeSearchData must come first,
 * SearchMatchedItem then finds the first answer, and GetNextMatchedItem resumes from the same
 * stack. Insertion goes into an item without a child, and a full node is split with its separator
 * handed to the parent, which may split in turn. Deletion fills the gap with the greatest item
 * from the subtree below it, and inserts items afresh where a node ran empty.
 */
#include "B+Tree/BPlusTreeNode.h"

#include <new>

#include "Common/Errors.h"
#include "Common/Fatal.h"

CBPlusTreeNode::CBPlusTreeNode() = default;

CBPlusTreeNode::~CBPlusTreeNode() { FreeSearchData(); }

CBPlusTreeItem* CBPlusTreeNode::SetParent(CBPlusTreeItem* item) {
    CBPlusTreeItem* old = m_pParent;
    m_pParent = item;
    return old;
}

// Items are matched by address, not by key, so a copy of an item is not found.
int CBPlusTreeNode::FindItem(const CBPlusTreeItem* item) {
    for (int i = 0; i < m_Items.GetCount(); ++i)
        if (m_Items[i] == item)
            return i;
    return -1;
}

// Building a compare block from an item needs knowledge of its key, so a subclass has to override
// this before InsertAfresh can work.
unsigned int CBPlusTreeNode::SearchMatchedNode(CBPlusTreeItem*, CBPlusTreeNode**, int*) {
    return ERROR_NOT_SUPPORTED;
}

// ---- search stack ----

void CBPlusTreeNode::FreeSearchData() {
    while (m_pSearchData)
        PopFrame();
}

void CBPlusTreeNode::PopFrame() {
    _B_PLUS_TREE_SEARCH_FRAME* frame = m_pSearchData;
    m_pSearchData = frame->Outer;
    // The outer frame becomes the innermost one and must not keep a pointer to the frame deleted
    // below.
    if (m_pSearchData)
        m_pSearchData->Inner = nullptr;
    delete frame;
}

int CBPlusTreeNode::SearchDepth() const {
    int depth = 0;
    for (const _B_PLUS_TREE_SEARCH_FRAME* f = m_pSearchData; f; f = f->Outer)
        ++depth;
    return depth;
}

// Starting again drops any search in progress. When memory runs out the stack stays empty, and
// SearchMatchedItem then answers ERROR_INTERNAL_ERROR.
bool CBPlusTreeNode::InitializeSearchData() {
    FreeSearchData();
    m_lDescents = 0;
    auto* frame = new (std::nothrow) _B_PLUS_TREE_SEARCH_FRAME{nullptr, nullptr, this, 0, 0};
    if (!frame)
        return false;
    m_pSearchData = frame;
    return true;
}

// Stops at the first item that does not sort before the key. With items C, F and the end item, key
// D stops at F without being equal, so the search goes on in F's child, which holds the keys
// between C and F.
unsigned int CBPlusTreeNode::SearchMatchedItemInCurrentNode(_B_PLUS_TREE_SEARCH_FRAME* frame,
                                                            _B_PLUS_TREE_COMPARE_BLOCK* block, bool* equal) {
    CBPlusTreeNode* node = frame->Node;
    int count = node->GetItemCount();
    // Resuming at the stored index keeps a listing from starting over; an index outside the node
    // falls back to 0.
    int start = frame->Index >= 0 && frame->Index < count ? frame->Index : 0;
    for (int i = start; i < count; ++i) {
        int c = node->m_Items[i]->NodeCompare(block);
        if (c >= 0) {
            frame->Index = i;
            *equal = c == 0;
            return ERROR_SUCCESS;
        }
    }
    // Every node ends with an item above all keys; one without it is damaged.
    return ERROR_FILE_CORRUPT;
}

// Enters the child of an item as the new innermost frame. The stack changes only after the child
// is loaded and the frame allocated, so a failure leaves it as it was.
unsigned int CBPlusTreeNode::PushChildFrame(CBPlusTreeItem* item) {
    if (SearchDepth() >= kMaxBPlusTreeDepth)
        return ERROR_FILE_CORRUPT;
    // Descents are counted only when the head sets a limit. With a limit of 3, the fourth descent
    // since the restart fails.
    if (long long limit = DescentLimit(); limit > 0 && ++m_lDescents > limit)
        return ERROR_FILE_CORRUPT;
    CBPlusTreeNode* child = nullptr;
    if (unsigned int r = item->GetChild(&child))
        return r;
    if (!child)
        return ERROR_FILE_CORRUPT; // flagged as having a child, but there is none
    auto* frame = new (std::nothrow) _B_PLUS_TREE_SEARCH_FRAME{m_pSearchData, nullptr, child, 0, 0};
    if (!frame)
        return ERROR_NOT_ENOUGH_MEMORY;
    m_pSearchData->Inner = frame;
    m_pSearchData = frame;
    return ERROR_SUCCESS;
}

// Walks the stack until an item is accepted, the search is exhausted or an error occurs. A child
// is visited before its item is given up, since it holds the smaller keys; Returned tells the two
// visits to the item apart.
unsigned int CBPlusTreeNode::SearchMatchedItem(CBPlusTreeItem** item, _B_PLUS_TREE_COMPARE_BLOCK* block) {
    *item = nullptr;
    if (!m_pSearchData)
        return ERROR_INTERNAL_ERROR;
    for (;;) {
        _B_PLUS_TREE_SEARCH_FRAME* frame = m_pSearchData;
        bool equal = false;
        if (unsigned int r = SearchMatchedItemInCurrentNode(frame, block, &equal))
            return r;
        CBPlusTreeItem* candidate = frame->Node->m_Items[frame->Index];
        // The head decides whether an equal item is the answer now or its child has to be looked
        // through first, as a listing in key order requires.
        if (equal && ExactlyMatch(candidate, frame->Returned, block)) {
            frame->Returned = 0;
            *item = candidate;
            return ERROR_SUCCESS;
        }
        if (equal || (candidate->HasChild() && frame->Returned == 0)) {
            if (unsigned int r = PushChildFrame(candidate))
                return r;
            continue;
        }
        // A lookup of one key has already followed the single path where that key could be, so it
        // ends here. A listing climbs instead and continues with the outer item.
        if (!frame->Outer || block->ExactMatch)
            return ERROR_FILE_NOT_FOUND;
        PopFrame();
        // This keeps the next round from descending again into the child just finished, unless the
        // item compares equal and ExactlyMatch turns it down.
        m_pSearchData->Returned = 1;
    }
}

// Moves past the item answered last and searches on. Frames whose index lies beyond their node, as
// can happen when items were removed between calls, are popped first.
unsigned int CBPlusTreeNode::GetNextMatchedItem(CBPlusTreeItem** item, _B_PLUS_TREE_COMPARE_BLOCK* block) {
    *item = nullptr;
    while (m_pSearchData && m_pSearchData->Index >= m_pSearchData->Node->GetItemCount())
        PopFrame();
    if (!m_pSearchData)
        return ERROR_FILE_NOT_FOUND;
    _B_PLUS_TREE_SEARCH_FRAME* frame = m_pSearchData;
    int last = frame->Node->GetItemCount() - 1;
    // The index is held at the last item, so the end item is still examined and its child entered.
    // In a node of 4 items, index 2 becomes 3, and 3 stays 3.
    frame->Index = frame->Index + 1 > last ? last : frame->Index + 1;
    return SearchMatchedItem(item, block);
}

// Finds the insertion place by descending until the chosen item has no child, so new keys go into
// the lowest level. The result is the index of the first greater item, before which the new one
// belongs. The search stack is not used.
unsigned int CBPlusTreeNode::SearchMatchedNode(CBPlusTreeNode* start, _B_PLUS_TREE_COMPARE_BLOCK* block,
                                               CBPlusTreeNode** node, int* index) {
    CBPlusTreeNode* current = start;
    for (int depth = 0;; ++depth) {
        if (depth >= kMaxBPlusTreeDepth)
            return ERROR_FILE_CORRUPT;
        int count = current->GetItemCount();
        int i = 0;
        int c = -1;
        for (; i < count; ++i) {
            c = current->m_Items[i]->NodeCompare(block);
            if (c >= 0)
                break;
        }
        if (i == count)
            return ERROR_FILE_CORRUPT; // no end item
        // Keys are unique in the tree, so an equal one is refused before anything is changed.
        if (c == 0)
            return __ErrorOutWithErrorCode("New entry has exist in record!", ERROR_FILE_CORRUPT);
        CBPlusTreeItem* candidate = current->m_Items[i];
        if (!candidate->HasChild()) {
            *node = current;
            *index = i;
            return ERROR_SUCCESS;
        }
        CBPlusTreeNode* child = nullptr;
        if (unsigned int r = candidate->GetChild(&child))
            return r;
        if (!child)
            return ERROR_FILE_CORRUPT;
        current = child;
    }
}

// ---- insertion ----

unsigned int CBPlusTreeNode::InsertAt(int index, CBPlusTreeItem* item, CBPlusTreeItem** inserted) {
    NTFS_ASSERT(index >= 0 && index <= m_Items.GetCount());
    CBPlusTreeItem* prev = index > 0 ? m_Items[index - 1] : nullptr;
    CBPlusTreeItem* placed = nullptr;
    int p = InsertItem(prev, item, &placed);
    // A negative position carries the error number: -8 is returned as error 8.
    if (p < 0)
        return static_cast<unsigned int>(-p);
    NTFS_ASSERT(p < m_Items.GetCount() && placed == m_Items[p]);
    // The neighbours are taken from the array at the position actually used, and each link is set
    // in both directions.
    if (p > 0) {
        m_Items[p - 1]->SetNext(placed);
        placed->SetPrev(m_Items[p - 1]);
    }
    if (p < m_Items.GetCount() - 1) {
        placed->SetNext(m_Items[p + 1]);
        m_Items[p + 1]->SetPrev(placed);
    }
    if (inserted)
        *inserted = placed;
    return ERROR_SUCCESS;
}

// Inserts directly when there is room. Otherwise the node is split, the separator goes to the
// parent, and the insertion is repeated in the half that now covers the index. The caller keeps
// its item, because a copy is stored.
unsigned int CBPlusTreeNode::AddItem(int index, CBPlusTreeItem* item, CBPlusTreeItem** inserted) {
    if (CanAddItem(item))
        return InsertAt(index, item, inserted);

    DebugPrint("There is not enough space for new entry.\n");
    CBPlusTreeItem* separator = nullptr;
    if (unsigned int r = ExpandNode(&separator))
        return r;
    NTFS_ASSERT(separator && m_pParent && m_pParent->GetHost());
    CBPlusTreeNode* parentNode = m_pParent->GetHost();
    // A root that cannot take the item pointing to its own new block would split forever.
    if (parentNode == this && !CanAddItem(separator)) {
        delete separator;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // The separator's child holds smaller keys than this node, so it goes right before the item
    // that points here.
    int at = parentNode->FindItem(m_pParent);
    // The root's anchor item is not among the root's items: the separator goes first.
    if (at < 0)
        at = 0;
    CBPlusTreeItem* placed = nullptr;
    unsigned int r = parentNode->AddItem(at, separator, &placed);
    // The parent stored its own copy, so this one is freed on success and failure alike; the new
    // node is reached through the placed copy below.
    delete separator;
    if (r)
        return r;
    CBPlusTreeNode* lower = nullptr;
    if ((r = placed->GetChild(&lower)) != ERROR_SUCCESS)
        return r;
    NTFS_ASSERT(lower);
    // Room is asked again: after the root moved into a block, the block may still be too full.
    int lowerCount = lower->GetItemCount();
    // The index still counts positions from before the split. With 6 items in the lower node,
    // index 3 goes there unchanged, while index 8 becomes index 2 in this node.
    if (lowerCount > index)
        return lower->AddItem(index, item, inserted);
    return AddItem(index - lowerCount, item, inserted);
}

// The item must carry no child, because it ends up in an item list of the lowest level. The caller
// still owns it afterwards.
unsigned int CBPlusTreeNode::InsertAfresh(CBPlusTreeNode* start, CBPlusTreeItem* item) {
    CBPlusTreeNode* node = nullptr;
    int index = 0;
    if (unsigned int r = start->SearchMatchedNode(item, &node, &index))
        return r;
    return node->AddItem(index, item, nullptr);
}

// ---- deletion ----

unsigned int CBPlusTreeNode::RemoveItem(CBPlusTreeItem* item, CBPlusTreeNode** child) {
    int at = FindItem(item);
    if (at < 0)
        return ERROR_INTERNAL_ERROR;
    // Load the child first, so that a failure leaves the node as it was.
    if (unsigned int r = item->GetChild(child))
        return r;
    // Only the links around the item are closed; its own pointers stay as they were.
    CBPlusTreeItem* prev = item->GetPrev();
    CBPlusTreeItem* next = item->GetNext();
    if (prev)
        prev->SetNext(next);
    if (next)
        next->SetPrev(prev);
    m_Items.RemoveItem(at);
    return ERROR_SUCCESS;
}

// Only the first item of each node is followed, which suits chains of empty nodes that hold
// nothing but an end item. The item given keeps its pointer to the released child, so the caller
// must replace or detach it.
unsigned int CBPlusTreeNode::DeleteAllChildNode(CBPlusTreeItem* item) {
    CBPlusTreeNode* node = nullptr;
    if (unsigned int r = item->GetChild(&node))
        return r;
    for (int depth = 0; node; ++depth) {
        if (depth >= kMaxBPlusTreeDepth)
            return ERROR_FILE_CORRUPT;
        CBPlusTreeNode* next = nullptr;
        if (CBPlusTreeItem* first = node->GetItem(0)) {
            if (unsigned int r = first->GetChild(&next))
                return r;
        }
        // The next node was fetched above, because this one may not be used after its release.
        ReleaseNode(node);
        node = next;
    }
    return ERROR_SUCCESS;
}

unsigned int CBPlusTreeNode::TakeLastRealItem(CBPlusTreeNode* node, CBPlusTreeItem** copy) {
    *copy = nullptr;
    int count = node->GetItemCount();
    // At least one real item and the end item are needed. Of 5 items, index 3 is the last real one
    // and index 4 the end item.
    if (count < 2)
        return ERROR_FILE_CORRUPT;
    CBPlusTreeItem* last = node->GetItem(count - 2);
    // In an inner node every item has a child; one without is a damaged index.
    if (!last->HasChild())
        return ERROR_FILE_CORRUPT;
    // The copy is made first, since removal may destroy the original.
    CBPlusTreeItem* duplicate = last->Duplicate();
    if (!duplicate)
        return ERROR_NOT_ENOUGH_MEMORY;
    CBPlusTreeNode* lastChild = nullptr;
    if (unsigned int r = node->RemoveItem(last, &lastChild)) {
        delete duplicate;
        return r;
    }
    CBPlusTreeItem* end = node->GetItem(node->GetItemCount() - 1);
    if (!lastChild || !end) {
        delete duplicate;
        return ERROR_FILE_CORRUPT;
    }
    if (unsigned int r = DeleteAllChildNode(end)) {
        delete duplicate;
        return r;
    }
    // The removed item's child holds keys below it and above the item before, so under the end
    // item the order is kept.
    end->SetChild(lastChild);
    node->SetDirty();
    *copy = duplicate;
    return ERROR_SUCCESS;
}

// Removes the item and then repairs the tree according to what lay below it: nothing, a leaf, or a
// deeper subtree. An item with a child separates two key ranges, so the greatest key below it
// takes its place.
unsigned int CBPlusTreeNode::DeleteItem(CBPlusTreeItem* item) {
    CBPlusTreeNode* host = item->GetHost();
    NTFS_ASSERT(host);
    // The position is remembered, because the replacement goes into the same gap.
    int i = host->FindItem(item);
    NTFS_ASSERT(i >= 0);
    CBPlusTreeNode* child = nullptr;
    if (unsigned int r = host->RemoveItem(item, &child))
        return r;

    if (!child) {
        if (!host->IsEmpty())
            return ERROR_SUCCESS;
        // An emptied node is released, and its parent item, which lost its child, is placed again.
        // The parent's host is read before the release.
        CBPlusTreeItem* parentItem = host->GetParent();
        NTFS_ASSERT(parentItem && parentItem->GetHost());
        CBPlusTreeNode* parentHost = parentItem->GetHost();
        ReleaseNode(host);
        return parentHost->ReinsertItem(parentItem);
    }

    CBPlusTreeItem* replacement = nullptr;
    unsigned int r = ERROR_SUCCESS;
    if (child->IsLeaf()) {
        if (child->IsEmpty()) {
            ReleaseNode(child);
            return ERROR_SUCCESS;
        }
        // With D, H and end in the host and E, G below H, deleting H moves G up and leaves E below
        // it.
        if ((r = child->GenerateParentItem(&replacement)) != ERROR_SUCCESS)
            return r;
        if (child->IsEmpty()) {
            // The leaf gave up its last item. That item goes to the lowest level under its new
            // neighbour, where it may carry no child.
            replacement->DetachChild();
            ReleaseNode(child);
            r = InsertAfresh(host, replacement);
        } else {
            replacement->SetChild(child);
            r = host->AddItem(i, replacement, nullptr);
        }
        delete replacement;
        return r;
    }

    CBPlusTreeNode* low = nullptr;
    if ((r = child->GetLowestNonEmptyChild(&low)) != ERROR_SUCCESS)
        return r;
    if (!low) {
        // The whole subtree below the item is empty.
        if (CBPlusTreeItem* first = child->GetItem(0)) {
            if ((r = DeleteAllChildNode(first)) != ERROR_SUCCESS)
                return r;
        }
        ReleaseNode(child);
        return ERROR_SUCCESS;
    }
    if (!low->IsLeaf()) {
        if ((r = TakeLastRealItem(low, &replacement)) != ERROR_SUCCESS)
            return r;
        replacement->SetChild(child);
        r = host->AddItem(i, replacement, nullptr);
        delete replacement;
        return r;
    }

    if ((r = low->GenerateParentItem(&replacement)) != ERROR_SUCCESS)
        return r;
    // The replacement takes over the whole subtree of the deleted item, since its key is the
    // greatest there.
    replacement->SetChild(child);
    if (!low->IsEmpty()) {
        r = host->AddItem(i, replacement, nullptr);
        delete replacement;
        return r;
    }
    // The leaf just emptied may have been the last node with real items, so the subtree is asked
    // again.
    CBPlusTreeNode* second = nullptr;
    if ((r = child->GetLowestNonEmptyChild(&second)) != ERROR_SUCCESS) {
        delete replacement;
        return r;
    }
    if (!second) {
        // Nothing real is left below, so the chain is released through the replacement before the
        // link to it is cut.
        r = DeleteAllChildNode(replacement);
        replacement->DetachChild();
        if (r == ERROR_SUCCESS)
            r = InsertAfresh(host, replacement);
        delete replacement;
        return r;
    }
    r = host->AddItem(i, replacement, nullptr);
    delete replacement;
    if (r)
        return r;
    // The empty chain under the second node's end item is replaced by the subtree of its last
    // real item, which is then inserted afresh, so that every leaf stays at the same depth.
    CBPlusTreeItem* moved = nullptr;
    if ((r = TakeLastRealItem(second, &moved)) != ERROR_SUCCESS)
        return r;
    // Its former child now hangs under the end item of the second node, so the item itself goes in
    // without one.
    moved->DetachChild();
    r = InsertAfresh(second, moved);
    delete moved;
    return r;
}
