/*
 * Keeps the links of one tree item: its host node, its neighbours and its child. The setters
 * answer the old link and free nothing, so whoever replaces a child must still release it.
 */
#include "B+Tree/BPlusTreeItem.h"

#include "B+Tree/BPlusTreeNode.h"

CBPlusTreeItem::CBPlusTreeItem(CBPlusTreeNode* host, CBPlusTreeItem* prev, CBPlusTreeItem* next,
                               CBPlusTreeNode* child)
    : m_pHost(host), m_pChild(child), m_pPrev(prev), m_pNext(next) {}

CBPlusTreeItem* CBPlusTreeItem::SetPrev(CBPlusTreeItem* item) {
    CBPlusTreeItem* old = m_pPrev;
    m_pPrev = item;
    return old;
}

CBPlusTreeItem* CBPlusTreeItem::SetNext(CBPlusTreeItem* item) {
    CBPlusTreeItem* old = m_pNext;
    m_pNext = item;
    return old;
}

CBPlusTreeNode* CBPlusTreeItem::SetChild(CBPlusTreeNode* node) {
    CBPlusTreeNode* old = m_pChild;
    m_pChild = node;
    // The upward link is set together with the downward one, because splitting and deletion climb
    // through it.
    if (node)
        node->SetParent(this);
    return old;
}

CBPlusTreeNode* CBPlusTreeItem::DetachChild() {
    CBPlusTreeNode* old = m_pChild;
    m_pChild = nullptr;
    if (old)
        old->SetParent(nullptr);
    return old;
}
