/*
 * Serves both as the head that starts searches at the root and as the owner the index nodes call
 * for storage. Blocks are loaded from the allocation bytes on first use and kept in a cache by
 * cluster number; changes gather in a modified set and a released set. Insert and Delete finish
 * with Commit when they succeed, which writes the first set and retires the second. The image
 * belongs to the caller and must outlive the directory.
 */
#pragma once
// A directory index held in plain memory: the $INDEX_ROOT value, the bytes of
// $INDEX_ALLOCATION in disk form and a slot bitmap. It owns the index nodes the way the
// volume's directory does (block cache, released and modified lists, root above an anchor)
// and commits by writing every changed block in place, so that a fresh copy reads the result.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "B+Tree/IndexCollation.h"
#include "B+Tree/IndexEntry.h"
#include "B+Tree/IndexOwner.h"
#include "B+Tree/IndexRecord.h"
#include "B+Tree/IndexRoot.h"
#include "Common/Errors.h"
#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/Record.h"

using Units = std::vector<unsigned short>;

struct IndexImage {
    std::vector<uint8_t> root;       // $INDEX_ROOT value
    std::vector<uint8_t> allocation; // $INDEX_ALLOCATION, disk form
    std::vector<bool> slots;         // $BITMAP: block slots in use
    // Block numbers count in this unit while slots count in whole records. With a unit of 512 and
    // records of 4096, slot 2 is block number 16, at byte 8192.
    unsigned int blockUnit = 4096;
    unsigned int recordSize = 4096;
    int fileRecordFree = 4096;       // room left in the FILE record for the root to grow
};

// An empty directory's root value: the fields, the index header and an end entry.
inline std::vector<uint8_t> EmptyRootValue(unsigned int recordSize, unsigned int blockUnit) {
    // 48 bytes are 16 of root fields, a 16-byte index header and a 16-byte end entry. Offsets in
    // the header count from the header itself, so the first entry is at 0x10 and the used and
    // allocated sizes are both 0x20.
    std::vector<uint8_t> v(48, 0);
    PutLe32(&v[0x00], AttributeFileName);
    PutLe32(&v[0x04], 1);
    PutLe32(&v[0x08], recordSize);
    // Kept in one byte, so the record size must be a multiple of the unit and at most 255 times as
    // large: 4096 over 512 gives 8.
    v[0x0C] = static_cast<uint8_t>(recordSize / blockUnit);
    PutLe32(&v[0x10], 0x10);
    PutLe32(&v[0x14], 0x20);
    PutLe32(&v[0x18], 0x20);
    PutLe16(&v[0x20 + 0x08], 16);
    PutLe16(&v[0x20 + 0x0C], kIndexEntryEnd);
    return v;
}

// An index entry for `name` naming file record `record`.
inline std::vector<uint8_t> MakeEntry(const Units& name, uint64_t record) {
    std::vector<uint8_t> e(IndexEntrySizeForName(static_cast<int>(name.size())), 0);
    PutLe64(&e[0], MakeReference(record, 1));
    PutLe16(&e[0x08], static_cast<uint16_t>(e.size()));
    // The key is a fixed part of 0x42 bytes followed by the name in 16-bit units, so a five-letter
    // name gives 76.
    PutLe16(&e[0x0A], static_cast<uint16_t>(0x42 + 2 * name.size()));
    // Record 5 is the root directory of an NTFS volume, which makes it the parent of these names.
    PutLe64(&e[0x10], MakeReference(5, 5));
    // The length has a single byte, which limits names to 255 units.
    e[kIndexEntryNameLength] = static_cast<uint8_t>(name.size());
    e[kIndexEntryNameSpace] = kNameSpaceWin32;
    for (size_t i = 0; i < name.size(); ++i)
        PutLe16(&e[kIndexEntryName + 2 * i], name[i]);
    return e;
}

class TestDirectory : public CBPlusTreeNode, public CIndexOwner {
public:
    TestDirectory(IndexImage* image, const unsigned short* upcase) : m_image(image), m_upcase(upcase) {
        m_anchorBytes = static_cast<uint8_t*>(std::calloc(16, 1));
        m_anchor = new CIndexEntry(1, m_anchorBytes, this, nullptr, nullptr, nullptr, nullptr);
        m_root = new CIndexRoot(m_image->root.data(), static_cast<uint32_t>(m_image->root.size()), this);
        // As the anchor's host is the root, the root has a parent item that leads back to itself.
        m_root->SetParent(m_anchor);
        m_anchor->SetHost(m_root);
    }
    ~TestDirectory() override {
        delete m_root;
        // A block sits either in the cache or, once Commit has retired it, among the orphans, so
        // each one is deleted once. Blocks released but not yet committed are still in the cache.
        for (auto& [vcn, block] : m_cache)
            delete block;
        for (CBPlusTreeNode* n : m_orphans)
            delete n;
        delete m_anchor;
    }

    bool RootUsable() const { return m_root->IsUsable(); }
    CIndexRoot* Root() { return m_root; }

    // ---- what the engine asks of a directory ----
    unsigned int Lookup(const Units& name, CIndexEntry** entry) {
        Units key = Fold(name);
        // The length counts the terminating zero that Fold adds: "abc" is searched as A, B, C, 0
        // with length 4.
        _B_PLUS_TREE_COMPARE_BLOCK block{1, key.data(), nullptr, 0, static_cast<int>(name.size()) + 1};
        if (!Restart())
            return ERROR_NOT_ENOUGH_MEMORY;
        CBPlusTreeItem* item = nullptr;
        unsigned int r = SearchMatchedItem(&item, &block);
        *entry = static_cast<CIndexEntry*>(item);
        return r;
    }
    // Every entry in order; DOS-only names are left out when `skipDos`.
    unsigned int Enumerate(std::vector<Units>* names, bool skipDos = true) {
        unsigned short empty[1] = {0};
        _B_PLUS_TREE_COMPARE_BLOCK block{0, empty, nullptr, 0, 0};
        if (!Restart())
            return ERROR_NOT_ENOUGH_MEMORY;
        CBPlusTreeItem* item = nullptr;
        unsigned int r = SearchMatchedItem(&item, &block);
        int guard = 0;
        // The guard ends the loop after 999,999 entries, so a damaged index that leads round in a
        // circle cannot hang the test.
        while (r == ERROR_SUCCESS && ++guard < 1000000) {
            auto* e = static_cast<CIndexEntry*>(item);
            // A file may have a second entry for its short DOS name; leaving that out lists the
            // file once.
            if (!skipDos || e->GetEntry()[kIndexEntryNameSpace] != kNameSpaceDos) {
                Units n(e->GetNameLength());
                e->GetFileName(n.data(), static_cast<int>(2 * n.size()));
                names->push_back(n);
            }
            r = GetNextMatchedItem(&item, &block);
        }
        return r == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : r;
    }
    unsigned int Insert(const Units& name, uint64_t record) {
        std::vector<uint8_t> bytes = MakeEntry(name, record);
        CIndexEntry* e = CIndexEntry::CreateOwned(bytes.data(), bytes.size(), this);
        if (!e)
            return ERROR_NOT_ENOUGH_MEMORY;
        unsigned int r = InsertIndexEntry(nullptr, e);
        // The entry stays ours whatever the result, so the node has to hold its own copy.
        delete e;
        // After a failure the modified and released sets keep their contents until a later Commit.
        if (r == ERROR_SUCCESS)
            Commit();
        return r;
    }
    unsigned int Delete(const Units& name) {
        CIndexEntry* e = nullptr;
        if (unsigned int r = Lookup(name, &e))
            return r;
        unsigned int r = DeleteItem(e);
        if (r == ERROR_SUCCESS)
            Commit();
        return r;
    }
    // Writes every changed block in place and frees released slots.
    void Commit() {
        for (CIndexRecord* block : m_modified) {
            // A released block's slot is about to be freed, so writing it would be wasted. This
            // test needs m_released intact, which is why the modified blocks are handled first.
            if (m_released.count(block))
                continue;
            if (block->IsDirty())
                block->FlushSelf();
            block->ClearDirty();
            block->BackupOriginalRecord();
        }
        m_modified.clear();
        for (CBPlusTreeNode* node : m_released) {
            auto* block = static_cast<CIndexRecord*>(node);
            long long vcn = block->GetVirtualClusterNumber();
            ReleaseIndexRecord(vcn);
            auto it = m_cache.find(vcn);
            // The number may meanwhile belong to another block object, which must stay cached.
            if (it != m_cache.end() && it->second == block)
                m_cache.erase(it);
            // Kept alive until the destructor rather than deleted, so pointers to a retired block
            // do not dangle.
            m_orphans.insert(block);
        }
        m_released.clear();
        m_root->ClearDirty();
    }
    int BlocksRead() const { return m_reads; }
    Units Fold(const Units& name) const {
        Units key(name);
        FoldIndexName(m_upcase, key.data(), static_cast<int>(key.size()));
        key.push_back(0);
        return key;
    }

    // ---- CIndexOwner ----
    unsigned int GetDirectoryData(long long vcn, CIndexRecord** block) override {
        *block = nullptr;
        auto it = m_cache.find(vcn);
        if (it != m_cache.end()) {
            *block = it->second;
            return ERROR_SUCCESS;
        }
        size_t offset = static_cast<size_t>(vcn) * m_image->blockUnit;
        // Number 3 with unit and record both 4096 starts at 12288 and needs at least 16384 bytes
        // of allocation.
        if (offset + m_image->recordSize > m_image->allocation.size())
            return ERROR_BAD_FORMAT;
        ++m_reads;
        auto* b = new CIndexRecord(&m_image->allocation[offset], static_cast<int>(m_image->recordSize), vcn, this);
        // A block that fails its check is not cached, so asking for it again reads it again.
        if (!b->IsValid()) {
            delete b;
            return ERROR_BAD_FORMAT;
        }
        m_cache[vcn] = b;
        *block = b;
        return ERROR_SUCCESS;
    }
    void ConnectEntryWithChild(CIndexEntry* entry) override {
        if (!entry->HasChild())
            return;
        auto it = m_cache.find(entry->GetChildIndex());
        // Links blocks that are already loaded and reads nothing. Released blocks stay cached
        // until Commit, so they have to be excluded here.
        if (it != m_cache.end() && !m_released.count(it->second))
            entry->SetChild(it->second);
    }
    const unsigned short* GetUpcaseTable() override { return m_upcase; }
    long long GetIndexAllocationSize() override { return static_cast<long long>(m_image->allocation.size()); }
    unsigned int GetIndexBlockUnit() override { return m_image->blockUnit; }
    unsigned int GetIndexRecordSize() override { return m_image->recordSize; }
    void ReleaseIndexNode(CBPlusTreeNode* node) override {
        if (node != m_root)
            m_released.insert(node);
    }
    void MarkModifiedIndexRecord(CIndexRecord* block) override { m_modified.insert(block); }
    unsigned int AllocateIndexRecord(int, long long* vcn, int* allocated) override {
        size_t slot = 0;
        // Takes the lowest free slot, else adds one and grows the allocation by a record. With
        // three slots all in use, slot 3 is added and 12288 bytes become 16384. Blocks waiting in
        // m_released still hold their slots, so they are not reused before Commit.
        while (slot < m_image->slots.size() && m_image->slots[slot])
            ++slot;
        if (slot == m_image->slots.size()) {
            m_image->slots.push_back(false);
            m_image->allocation.resize(m_image->allocation.size() + m_image->recordSize, 0);
        }
        m_image->slots[slot] = true;
        *vcn = static_cast<long long>(slot) * m_image->recordSize / m_image->blockUnit;
        *allocated = 1;
        return ERROR_SUCCESS;
    }
    void ReleaseIndexRecord(long long vcn) override {
        size_t slot = static_cast<size_t>(vcn) * m_image->blockUnit / m_image->recordSize;
        if (slot < m_image->slots.size())
            m_image->slots[slot] = false;
    }
    unsigned int CreateIndexRecord(const unsigned char* image, long long vcn, CIndexRecord** block) override {
        std::vector<uint8_t> disk(image, image + m_image->recordSize);
        // The image arrives without the fixup that disk blocks carry in the last two bytes of each
        // sector. CIndexRecord is built from disk form, as in GetDirectoryData, so the fixup is
        // applied to a copy first.
        CRecord::GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(disk.data()), static_cast<int>(disk.size()));
        auto* b = new CIndexRecord(disk.data(), static_cast<int>(disk.size()), vcn, this);
        if (!b->IsValid()) {
            delete b;
            return ERROR_INTERNAL_ERROR;
        }
        // Cached but not yet in the allocation; the bytes get there through WriteNewIndexRecord or
        // WriteIndexRecord.
        m_cache[vcn] = b;
        *block = b;
        return ERROR_SUCCESS;
    }
    unsigned int InsertIndexEntry(CBPlusTreeNode* start, CIndexEntry* entry) override {
        CBPlusTreeNode* node = nullptr;
        int index = 0;
        CBPlusTreeNode* from = start ? start : m_root;
        if (unsigned int r = from->SearchMatchedNode(entry, &node, &index))
            return r;
        return node->AddItem(index, entry, nullptr);
    }
    unsigned char* ResizeIndexRoot(int delta) override {
        // Refusal leaves both the root and the free space untouched. Otherwise, with 100 bytes
        // free, a delta of 24 leaves 76 and takes a 48-byte root to 72; a negative delta gives
        // room back.
        if (delta > m_image->fileRecordFree)
            return nullptr;
        m_image->fileRecordFree -= delta;
        // A fresh buffer every time: the value moves, as it may inside a FILE record.
        std::vector<uint8_t> moved(m_image->root);
        moved.resize(moved.size() + delta, 0);
        // The old buffer dies with the local vector on return, so pointers into the former root
        // value are invalid and the caller must continue from the returned address.
        m_image->root.swap(moved);
        return m_image->root.data();
    }
    int GetFileRecordFreeSpace() override { return m_image->fileRecordFree; }
    unsigned int WriteNewIndexRecord(unsigned char* image, long long vcn) override {
        WriteBlock(image, vcn);
        return ERROR_SUCCESS;
    }
    unsigned int WriteIndexRecord(CIndexRecord* block) override {
        WriteBlock(block->GetImage(), block->GetVirtualClusterNumber());
        return ERROR_SUCCESS;
    }

    // ---- tree head ----
    int SetDirty() override { return 0; }
    int ClearDirty() override { return 0; }
    unsigned int ReinsertItem(CBPlusTreeItem*) override { return 0; }
    unsigned int GetLowestNonEmptyChild(CBPlusTreeNode** node) override {
        *node = nullptr;
        return 0;
    }
    bool IsLeaf() override { return false; }
    unsigned int ExpandNode(CBPlusTreeItem**) override { return 0; }
    // Queues the block and cuts its parent link; the object itself lives on past Commit.
    void ReleaseNode(CBPlusTreeNode* node) override {
        ReleaseIndexNode(node);
        node->SetParent(nullptr);
    }
    bool CanAddItem(CBPlusTreeItem* item) override {
        return m_image->fileRecordFree >= static_cast<CIndexEntry*>(item)->GetEntrySize();
    }
    int InsertItem(CBPlusTreeItem*, CBPlusTreeItem*, CBPlusTreeItem**) override { return -1; }
    unsigned int GenerateParentItem(CBPlusTreeItem**) override { return 0; }
    bool ExactlyMatch(CBPlusTreeItem* item, int returned, _B_PLUS_TREE_COMPARE_BLOCK* block) override {
        // In a scan, an item with a child is held back until it has been returned to, so that the
        // smaller names below it come first.
        return returned || !item->HasChild() || block->ExactMatch;
    }

private:
    bool Restart() {
        if (!InitializeSearchData())
            return false;
        m_pSearchData->Node = m_root;
        return true;
    }
    void WriteBlock(const uint8_t* image, long long vcn) {
        // Works on a copy because the fixup overwrites bytes, and the block in memory must keep
        // its plain content for further use.
        std::vector<uint8_t> disk(image, image + m_image->recordSize);
        CRecord::GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(disk.data()), static_cast<int>(disk.size()));
        size_t offset = static_cast<size_t>(vcn) * m_image->blockUnit;
        if (offset + disk.size() > m_image->allocation.size())
            m_image->allocation.resize(offset + disk.size(), 0);
        std::memcpy(&m_image->allocation[offset], disk.data(), disk.size());
    }

    IndexImage* m_image;
    const unsigned short* m_upcase;
    uint8_t* m_anchorBytes;
    CIndexEntry* m_anchor;
    CIndexRoot* m_root;
    std::map<long long, CIndexRecord*> m_cache;
    // Members here are also still in m_cache; Commit moves them from there to m_orphans.
    std::set<CBPlusTreeNode*> m_released;
    std::set<CIndexRecord*> m_modified;
    std::set<CBPlusTreeNode*> m_orphans;
    int m_reads = 0;
};
