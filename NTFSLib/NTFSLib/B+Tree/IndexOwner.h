#pragma once
// What the index nodes need from the directory that owns them: loading and caching blocks,
// the collation table, and the bookkeeping of an update. The directory implements it.
#include "B+Tree/BPlusTreeNode.h"

class CIndexRecord;
class CIndexEntry;

class CIndexOwner {
public:
    virtual ~CIndexOwner() = default;

    // The block at `vcn` from the cache or read from $INDEX_ALLOCATION "$I30"; 11 when it is
    // not a usable block. The directory keeps the block for as long as it is cached.
    virtual unsigned int GetDirectoryData(long long vcn, CIndexRecord** block) = 0;
    // When the entry's child block is cached, makes it the entry's child.
    virtual void ConnectEntryWithChild(CIndexEntry* entry) = 0;
    // 65,536 units, or none for the plain a-to-z fold.
    virtual const unsigned short* GetUpcaseTable() = 0;
    // Bytes of $INDEX_ALLOCATION "$I30" that hold blocks (0 without the attribute).
    virtual long long GetIndexAllocationSize() = 0;
    // The index-block VCN unit and the index record size.
    virtual unsigned int GetIndexBlockUnit() = 0;
    virtual unsigned int GetIndexRecordSize() = 0;

    // Update bookkeeping (writing side).
    virtual void ReleaseIndexNode(CBPlusTreeNode* node) = 0;
    virtual void MarkModifiedIndexRecord(CIndexRecord* block) = 0;
    virtual unsigned int AllocateIndexRecord(int count, long long* vcn, int* allocated) = 0;
    virtual void ReleaseIndexRecord(long long vcn) = 0;
    // Makes a block object over a fresh image (already set up) at `vcn` and caches it.
    virtual unsigned int CreateIndexRecord(const unsigned char* image, long long vcn, CIndexRecord** block) = 0;
    // Inserts a detached entry from `start` down (the directory's insertion with its commit).
    virtual unsigned int InsertIndexEntry(CBPlusTreeNode* start, CIndexEntry* entry) = 0;
    // The $INDEX_ROOT value grows or shrinks by `delta` bytes; answers the value's (possibly
    // moved) address, or none when the FILE record has no room.
    virtual unsigned char* ResizeIndexRoot(int delta) = 0;
    // Room left in the directory's FILE record.
    virtual int GetFileRecordFreeSpace() = 0;
    // Writes a new block image at once (root push-down).
    virtual unsigned int WriteNewIndexRecord(unsigned char* image, long long vcn) = 0;
};

// A child reference that points inside the blocks of $INDEX_ALLOCATION.
bool IndexChildVcnIsValid(long long vcn, unsigned int blockUnit, unsigned int recordSize, long long allocationSize);
