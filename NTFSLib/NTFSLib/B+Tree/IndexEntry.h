#pragma once
// An item of a directory index over one index entry: a file reference, a $FILE_NAME key and,
// for entries of inner nodes, the VCN of the child block in the entry's last 8 bytes.
#include <cstddef>
#include <cstdint>

#include "B+Tree/BPlusTreeItem.h"
#include "Common/OnDisk.h"

class CIndexOwner;

// Checks the entry at `entry`, with `available` bytes up to the end of its node's entries:
// size, flags, key and name lengths, child VCN. Only a checked entry becomes an item.
bool ValidateIndexEntry(const uint8_t* entry, size_t available);

// Size of an entry (without child) for a name of `length` units.
inline uint16_t IndexEntrySizeForName(int length) {
    return static_cast<uint16_t>(RoundUp8(kIndexEntryName + 2u * static_cast<unsigned int>(length)));
}

class CIndexEntry : public CBPlusTreeItem {
public:
    // `allocated`: the item owns `entry` (malloc'd) and frees it.
    CIndexEntry(int allocated, uint8_t* entry, CIndexOwner* directory, CBPlusTreeNode* host, CBPlusTreeItem* prev,
                CBPlusTreeItem* next, CBPlusTreeNode* child);
    ~CIndexEntry() override;

    // An owned copy of checked bytes; none when they do not form an entry or memory runs out.
    static CIndexEntry* CreateOwned(const uint8_t* bytes, size_t size, CIndexOwner* directory);

    unsigned int GetChild(CBPlusTreeNode** child) override;
    // The entry must have room for the child VCN (it had a child, or room was added).
    CBPlusTreeNode* SetChild(CBPlusTreeNode* node) override;
    CBPlusTreeNode* DetachChild() override;
    CBPlusTreeItem* Duplicate() override;
    bool HasChild() override;
    int NodeCompare(_B_PLUS_TREE_COMPARE_BLOCK* block) override;
    int NodeCompare(CBPlusTreeItem* item) override;

    // Follows the entry's bytes when they move by `delta` inside the node image.
    void MoveInRecord(int delta) { m_pEntry += delta; }
    long long GetChildIndex();
    // Writes the child VCN (only with a child) and marks the host dirty.
    void SetChildIndex(long long vcn);
    // Copies at most `size` bytes of the name; answers the bytes copied.
    int GetFileName(unsigned short* buffer, int size);
    void SetEntry(uint8_t* entry) { m_pEntry = entry; }

    uint8_t* GetEntry() const { return m_pEntry; }
    uint16_t GetEntrySize() const;
    uint16_t GetIndexFlags() const;
    uint64_t GetFileReference() const;
    bool IsEndEntry() const;
    int GetNameLength() const;
    bool IsAllocated() const { return m_bAllocated != 0; }
    CIndexOwner* GetDirectory() const { return m_pDirectory; }
    // An owned copy gains (or loses) 8 bytes of room for a child VCN; false without memory.
    bool AddChildRoom();
    // The key folded for collation, zero-terminated (at most 256 units); answers its length.
    int GetFoldedName(unsigned short* buffer);

private:
    int m_bAllocated;
    uint8_t* m_pEntry;
    CIndexOwner* m_pDirectory;
    // Owned copies made for a parent position carry 8 bytes of room before bit 0 is set.
    bool m_bChildRoom = false;
};
