// The generic tree driven through an in-memory node type: searches, in-order enumeration,
// insertion with splits and deletion by re-insertion keep the tree ordered and balanced.
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "MemoryTree.h"

namespace {

std::vector<int> Shuffled(int count, uint32_t seed) {
    std::vector<int> keys(count);
    std::iota(keys.begin(), keys.end(), 1);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
    return keys;
}

struct Shape {
    const char* name;
    int rootCapacity, blockCapacity, count;
    uint32_t seed;
};

const Shape kShapes[] = {
    {"small nodes, ascending-ish", 3, 5, 200, 1},
    {"small nodes, random", 4, 5, 500, 2},
    {"root larger than blocks", 8, 5, 300, 3},
    {"wide nodes", 6, 16, 2000, 4},
    {"even block size", 3, 6, 300, 5},
};

TEST(BPlusTree, InsertionSplitsKeepEveryKeyOrderedAndLeavesLevel) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        MemoryTree tree(s.rootCapacity, s.blockCapacity);
        std::vector<int> keys = Shuffled(s.count, s.seed);
        for (size_t i = 0; i < keys.size(); ++i) {
            ASSERT_EQ(tree.Insert(keys[i]), ERROR_SUCCESS) << keys[i];
            std::vector<int> seen;
            ASSERT_EQ(tree.Validate(&seen), "") << "after inserting " << keys[i];
            ASSERT_EQ(seen.size(), i + 1);
        }
        int height = 0;
        std::vector<int> seen;
        ASSERT_EQ(tree.Validate(&seen, &height), "");
        EXPECT_GE(height, 2); // splits happened on more than one level

        std::vector<int> listed;
        ASSERT_EQ(tree.Enumerate(0, 0, &listed), ERROR_SUCCESS);
        EXPECT_EQ(listed, seen);
        for (int k : keys) {
            CBPlusTreeItem* item = nullptr;
            ASSERT_EQ(tree.Lookup(k, &item), ERROR_SUCCESS) << k;
            EXPECT_EQ(static_cast<MemoryItem*>(item)->Key(), k);
        }
        CBPlusTreeItem* item = nullptr;
        EXPECT_EQ(tree.Lookup(s.count + 1, &item), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(tree.Insert(keys[0]), ERROR_FILE_CORRUPT); // already present
    }
}

TEST(BPlusTree, DeletionByReinsertionKeepsTheRestOrderedAndLeavesLevel) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        MemoryTree tree(s.rootCapacity, s.blockCapacity);
        std::vector<int> keys = Shuffled(s.count, s.seed);
        for (int k : keys)
            ASSERT_EQ(tree.Insert(k), ERROR_SUCCESS);
        std::set<int> remaining(keys.begin(), keys.end());
        std::vector<int> order = Shuffled(s.count, s.seed + 100);
        for (int k : order) {
            ASSERT_EQ(tree.Delete(k), ERROR_SUCCESS) << k;
            remaining.erase(k);
            std::vector<int> seen;
            ASSERT_EQ(tree.Validate(&seen), "") << "after deleting " << k;
            ASSERT_EQ(seen, std::vector<int>(remaining.begin(), remaining.end())) << "after deleting " << k;
            // Every fourth deletion, a deleted key comes back: the tree keeps working between.
            if (k % 4 == 0) {
                ASSERT_EQ(tree.Insert(k), ERROR_SUCCESS);
                ASSERT_EQ(tree.Delete(k), ERROR_SUCCESS);
            }
        }
        EXPECT_EQ(tree.Delete(1), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(tree.Root()->GetItemCount(), 1); // back to the end item alone
    }
}

TEST(BPlusTree, EnumerationAnswersEqualKeysInOrderChildrenFirst) {
    MemoryTree tree(3, 5);
    for (int k : Shuffled(300, 9))
        ASSERT_EQ(tree.Insert(k), ERROR_SUCCESS);
    struct Row {
        int key, compareLength;
        std::vector<int> expected;
    };
    std::vector<int> all(300);
    std::iota(all.begin(), all.end(), 1);
    const Row rows[] = {
        {0, 0, all},
        {123, 2, {120, 121, 122, 123, 124, 125, 126, 127, 128, 129}},
        {5, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {300, 2, {300}},
        {3000, 2, {}},
    };
    for (const Row& row : rows) {
        std::vector<int> listed;
        ASSERT_EQ(tree.Enumerate(row.key, row.compareLength, &listed), ERROR_SUCCESS);
        EXPECT_EQ(listed, row.expected) << row.key << "/" << row.compareLength;
    }
}

TEST(BPlusTree, LookupBelowEveryKeyOfALeafStopsThere) {
    MemoryTree tree(3, 5);
    for (int k = 10; k <= 200; k += 10)
        ASSERT_EQ(tree.Insert(k), ERROR_SUCCESS);
    int height = 0;
    std::vector<int> seen;
    ASSERT_EQ(tree.Validate(&seen, &height), "");
    ASSERT_GE(height, 1);
    CBPlusTreeItem* item = nullptr;
    // 15 lies below every key of the leaf it leads to.
    EXPECT_EQ(tree.Lookup(15, &item), ERROR_FILE_NOT_FOUND);
    int depth = 0;
    for (auto* f = tree.GetSearchData(); f; f = f->Outer)
        ++depth;
    EXPECT_EQ(depth, height + 1); // the stack still stands at the leaf
}

TEST(BPlusTree, InsertionAtTheMedianLandsInTheNewLowerNode) {
    MemoryTree tree(3, 5);
    // Root pushes down after two keys; the block then fills with four keys and its end item.
    for (int k : {10, 20, 30, 40})
        ASSERT_EQ(tree.Insert(k), ERROR_SUCCESS);
    MemoryNode* leaf = static_cast<MemoryNode*>(tree.Root()->End()->GetLoadedChild());
    ASSERT_NE(leaf, nullptr);
    ASSERT_EQ(leaf->GetItemCount(), 5);
    // Median of five items is position 2 (key 30); 25 goes to position 2 as well.
    ASSERT_EQ(tree.Insert(25), ERROR_SUCCESS);
    ASSERT_EQ(tree.Root()->GetItemCount(), 2);
    MemoryItem* separator = tree.Root()->Item(0);
    EXPECT_EQ(separator->Key(), 30);
    auto* lower = static_cast<MemoryNode*>(separator->GetLoadedChild());
    ASSERT_EQ(lower->GetItemCount(), 4);
    EXPECT_EQ(lower->Item(2)->Key(), 25);
    EXPECT_TRUE(lower->Item(3)->IsEnd());
    std::vector<int> seen;
    EXPECT_EQ(tree.Validate(&seen), "");
}

TEST(BPlusTree, DeletingTheOnlyKeyOfALeafReleasesItAndMovesTheParentKeyDown) {
    MemoryTree tree(3, 5);
    for (int k : {10, 20, 30, 40, 25})
        ASSERT_EQ(tree.Insert(k), ERROR_SUCCESS);
    // Root: [30 -> (10 20 25), end -> (40)]. Deleting 40 empties its leaf.
    ASSERT_EQ(tree.Delete(40), ERROR_SUCCESS);
    std::vector<int> seen;
    ASSERT_EQ(tree.Validate(&seen), "");
    EXPECT_EQ(seen, (std::vector<int>{10, 20, 25, 30}));
    CBPlusTreeItem* item = nullptr;
    ASSERT_EQ(tree.Lookup(30, &item), ERROR_SUCCESS);
    EXPECT_FALSE(item->HasChild()); // 30 now sits in a leaf
}

TEST(BPlusTree, DeletingAnInnerKeyWithOneKeyBelowEmptiesThatSubtree) {
    MemoryTree tree(3, 5);
    for (int k : {10, 20, 30, 40, 25})
        ASSERT_EQ(tree.Insert(k), ERROR_SUCCESS);
    for (int k : {10, 20})
        ASSERT_EQ(tree.Delete(k), ERROR_SUCCESS);
    // Root: [30 -> (25), end -> (40)]; deleting 30 takes 25 up and the lower leaf goes.
    ASSERT_EQ(tree.Delete(30), ERROR_SUCCESS);
    std::vector<int> seen;
    ASSERT_EQ(tree.Validate(&seen), "");
    EXPECT_EQ(seen, (std::vector<int>{25, 40}));
}

// Empties `node` and everything below it without releasing anything, as a tree written by
// another system may hold empty nodes; answers the keys that went.
std::vector<int> Hollow(MemoryNode* node, bool keepRealItems) {
    std::vector<int> gone;
    for (int i = 0; i < node->GetItemCount(); ++i) {
        if (auto* child = static_cast<MemoryNode*>(node->Item(i)->GetLoadedChild())) {
            std::vector<int> below = Hollow(child, false);
            gone.insert(gone.end(), below.begin(), below.end());
        }
    }
    if (!keepRealItems) {
        while (node->GetItemCount() > 1) {
            MemoryItem* item = node->Item(0);
            gone.push_back(item->Key());
            CBPlusTreeNode* child = nullptr;
            node->RemoveItem(item, &child);
        }
    }
    return gone;
}

// The first real item, top down, whose child is (or is not) a leaf.
MemoryItem* FindKeyAbove(MemoryNode* node, bool leafChild) {
    for (int i = 0; i < node->GetItemCount(); ++i) {
        MemoryItem* item = node->Item(i);
        auto* child = static_cast<MemoryNode*>(item->GetLoadedChild());
        if (!child)
            return nullptr;
        if (!item->IsEnd() && child->IsLeaf() == leafChild)
            return item;
    }
    for (int i = 0; i < node->GetItemCount(); ++i)
        if (MemoryItem* found = FindKeyAbove(static_cast<MemoryNode*>(node->Item(i)->GetLoadedChild()), leafChild))
            return found;
    return nullptr;
}

TEST(BPlusTree, DeletionCopesWithEmptyNodesLeftBehind) {
    struct Row {
        const char* name;
        int keys;
        bool keepInnerItems; // empty only the leaves below, or the inner node too
    };
    const Row rows[] = {
        {"empty leaf below a key", 12, false},
        {"empty leaves below an inner node", 80, true},
        {"whole subtree below a key empty", 80, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryTree tree(3, 5);
        for (int k = 1; k <= row.keys; ++k)
            ASSERT_EQ(tree.Insert(k), ERROR_SUCCESS);
        MemoryItem* target = FindKeyAbove(tree.Root(), row.keys < 50);
        ASSERT_NE(target, nullptr);
        auto* child = static_cast<MemoryNode*>(target->GetLoadedChild());
        ASSERT_NE(child, nullptr);
        std::vector<int> gone;
        if (row.keepInnerItems) {
            // Only the leaves on the path of end items below the child go empty.
            for (MemoryNode* n = child; n;) {
                auto* next = static_cast<MemoryNode*>(n->End()->GetLoadedChild());
                if (!next) {
                    std::vector<int> g = Hollow(n, false);
                    gone.insert(gone.end(), g.begin(), g.end());
                }
                n = next;
            }
        } else {
            gone = Hollow(child, false);
        }
        ASSERT_FALSE(gone.empty());
        int deleted = target->Key();
        ASSERT_EQ(tree.Delete(deleted), ERROR_SUCCESS);
        std::set<int> expected;
        for (int k = 1; k <= row.keys; ++k)
            expected.insert(k);
        for (int k : gone)
            expected.erase(k);
        expected.erase(deleted);
        std::vector<int> seen;
        ASSERT_EQ(tree.Validate(&seen), "");
        EXPECT_EQ(seen, std::vector<int>(expected.begin(), expected.end()));
    }
}

TEST(BPlusTree, ACycleOfChildrenEndsInAnErrorNotALoop) {
    MemoryTree tree(3, 5);
    for (int k : {10, 20, 30, 40})
        ASSERT_EQ(tree.Insert(k), ERROR_SUCCESS);
    // Damage: the leaf's last key gets the root's block as its child, and the leaf says it has
    // children, so a descent to the right keeps coming back to the same block.
    auto* leaf = static_cast<MemoryNode*>(tree.Root()->End()->GetLoadedChild());
    for (int i = 0; i < leaf->GetItemCount(); ++i)
        leaf->Item(i)->SetChild(leaf);
    leaf->SetInner(true);
    CBPlusTreeItem* item = nullptr;
    EXPECT_EQ(tree.Lookup(45, &item), ERROR_FILE_CORRUPT);
    std::vector<int> listed;
    EXPECT_EQ(tree.Enumerate(0, 0, &listed), ERROR_FILE_CORRUPT);
    EXPECT_EQ(tree.Insert(45), ERROR_FILE_CORRUPT);
    // Undo the damage so the tree can be taken down.
    for (int i = 0; i < leaf->GetItemCount(); ++i)
        leaf->Item(i)->DetachChild();
    leaf->SetParent(tree.Root()->End());
}

} // namespace
