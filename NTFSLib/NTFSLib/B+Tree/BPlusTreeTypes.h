#pragma once
// The key of a tree search and one level of a search stack.

// Deepest descent a search follows. Directory indexes are balanced and a few levels deep;
// a chain of child references longer than this can only come from a damaged volume
// (for instance a block that names itself as its child).
constexpr int kMaxBPlusTreeDepth = 32;

struct _B_PLUS_TREE_COMPARE_BLOCK {
    unsigned int ExactMatch;  // nonzero: look one key up; 0: every item that compares equal
    unsigned short* Key;      // already folded as the collation requires
    void* SegmentList;        // wildcard segments of a listing; none for lookups
    int SegmentCount;
    int CompareLength;        // UTF-16 units the comparison covers
};

class CBPlusTreeNode;

struct _B_PLUS_TREE_SEARCH_FRAME {
    _B_PLUS_TREE_SEARCH_FRAME* Outer; // toward the root
    _B_PLUS_TREE_SEARCH_FRAME* Inner;
    CBPlusTreeNode* Node;
    int Returned;                     // 1: came back up from the child of the item at Index
    int Index;
};
