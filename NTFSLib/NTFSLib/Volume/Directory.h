#pragma once
// One open directory: the head of its "$I30" index tree (the root in $INDEX_ROOT, INDX blocks
// in $INDEX_ALLOCATION), the cache of its blocks, and the bookkeeping of one index update with
// its commit and rollback.
#include <cstdint>
#include <map>
#include <vector>

#include "B+Tree/IndexEntry.h"
#include "B+Tree/IndexOwner.h"
#include "B+Tree/IndexRecord.h"
#include "B+Tree/IndexRoot.h"
#include "Common/OnDisk.h"
#include "Library/DOSFileName.h"
#include "Library/Share.h"
#include "Volume/BitmapData.h"

class CAttribute;
class CFullFileRecord;
class CNTFSVolume;
class CFindHandle;

extern const unsigned short g_DefaultIndexName[5];

// One entry of a directory, decoded and checked.
struct DirectoryEntry {
    uint64_t reference = 0;   // file reference of the named file
    uint64_t parent = 0;      // parent reference from the key
    uint32_t flags = 0;       // $FILE_NAME flags of the key
    uint8_t nameSpace = 0;
    long long dataSize = 0;   // as the key has it (may be stale)
    std::vector<unsigned short> name;
};

// The CBitmapData part allocates block slots through the directory's $BITMAP "$I30".
class CDirectory : public CShareElement,
                   public CBitmapData,
                   public CBPlusTreeNode,
                   public CIndexOwner,
                   public IShortNameDirectory {
public:
    // Takes over one reference of `record`; joins the volume's directories with one reference.
    CDirectory(CFullFileRecord* record, CNTFSVolume* volume);
    ~CDirectory() override;

    // Finds the root and checks the index attributes; 1392 when they are unusable.
    unsigned int InitializeDirectory();
    long long GetRecordNumber() const override { return m_lNumber; }
    CFullFileRecord* GetRecord() const { return m_pRecord; }
    CNTFSVolume* GetVolume() const { return m_pVolume; }
    // The root node, rebuilt when its value moved inside the FILE record; none when it does not parse.
    CIndexRoot* GetDirectoryRoot();

    // Looks `name` up (collated through $UpCase; among names equal under the fold the one of the
    // same case wins). 0 and the entry (valid until the next change of the index), 2 when absent,
    // or an ordinary error for a damaged index.
    unsigned int LookupName(const unsigned short* name, int length, CIndexEntry** entry);
    // The same, answering a decoded copy of the entry.
    unsigned int LookupName(const unsigned short* name, int length, uint64_t* reference, DirectoryEntry* entry);
    // The same, answering only whether the index holds the name.
    unsigned int FindName(const unsigned short* name, int length) override
    {
        CIndexEntry* entry = nullptr;
        return LookupName(name, length, &entry);
    }

    // Find handles open on this directory hear of every accepted change.
    void AddAssociate(CFindHandle* handle);
    void RemoveAssociate(CFindHandle* handle);
    void NotifyAssociateObjects();

    static constexpr int kMaxDepth = kMaxBPlusTreeDepth;

    // Blocks a search below this directory may load: one per slot of $INDEX_ALLOCATION.
    long long GetBlockLimit();

    // ---- CIndexOwner ----
    unsigned int GetDirectoryData(long long vcn, CIndexRecord** block) override;
    void ConnectEntryWithChild(CIndexEntry* entry) override;
    const unsigned short* GetUpcaseTable() override;
    long long GetIndexAllocationSize() override { return m_lAllocationSize; }
    unsigned int GetIndexBlockUnit() override { return m_iIndexBlockUnit; }
    unsigned int GetIndexRecordSize() override { return m_iIndexRecordSize; }
    void ReleaseIndexNode(CBPlusTreeNode* node) override;
    void MarkModifiedIndexRecord(CIndexRecord* block) override;
    unsigned int AllocateIndexRecord(int count, long long* vcn, int* allocated) override;
    void ReleaseIndexRecord(long long vcn) override;
    unsigned int CreateIndexRecord(const unsigned char* image, long long vcn, CIndexRecord** block) override;
    unsigned int InsertIndexEntry(CBPlusTreeNode* start, CIndexEntry* entry) override;
    unsigned char* ResizeIndexRoot(int delta) override;
    int GetFileRecordFreeSpace() override;
    unsigned int WriteNewIndexRecord(unsigned char* image, long long vcn) override;
    unsigned int WriteIndexRecord(CIndexRecord* block) override;

    // ---- tree head ----
    int SetDirty() override;
    int ClearDirty() override;
    unsigned int ReinsertItem(CBPlusTreeItem*) override { return 0; }
    unsigned int GetLowestNonEmptyChild(CBPlusTreeNode** node) override {
        *node = nullptr;
        return 0;
    }
    bool IsLeaf() override { return false; }
    unsigned int ExpandNode(CBPlusTreeItem**) override { return 0; }
    void ReleaseNode(CBPlusTreeNode* node) override;
    bool CanAddItem(CBPlusTreeItem* item) override;
    int InsertItem(CBPlusTreeItem*, CBPlusTreeItem*, CBPlusTreeItem**) override { return -1; }
    unsigned int GenerateParentItem(CBPlusTreeItem** item) override {
        *item = nullptr;
        return 0;
    }
    bool ExactlyMatch(CBPlusTreeItem* item, int returned, _B_PLUS_TREE_COMPARE_BLOCK* block) override {
        return returned || !item->HasChild() || block->ExactMatch;
    }
    long long DescentLimit() override { return GetBlockLimit(); }

    // Restarts the head's search stack on the root; false without memory or root.
    bool RestartSearch();

    // Moves the root's entries into a block of their own, so that the FILE record gets their room
    // back; one update, written before it returns. 122 when the root holds no entry.
    unsigned int PushRootDown();
    // Writes the bitmap window and the FILE record when they hold what was not written yet.
    unsigned int FlushPending();

    // The security id of the directory's $STANDARD_INFORMATION.
    unsigned int GetSecurityID();

    // ---- changes (DirectoryUpdate.cpp) ----
    // Deletes the entry of `name` and commits; 2 when it is not there.
    unsigned int DeleteEntry(const unsigned short* name, int length);
    // The same, only when the entry names record `reference` (low 48 bits); 2 otherwise, so that
    // undoing a change never takes another file's entry of the same name.
    unsigned int DeleteEntry(const unsigned short* name, int length, uint64_t reference);
    // Writes the node that holds an entry whose $FILE_NAME copy a close refreshed; on failure
    // the node returns to its last written image.
    unsigned int UpdateFileEntry(CBPlusTreeNode* node);
    // Collation of two names as this index orders them.
    int CompareKeys(const unsigned short* a, int la, const unsigned short* b, int lb);

private:
    unsigned int RefreshDirectoryTree();
    int RecordFreeSpace();
    static constexpr int kIndexGrowthReserve = 256;
    bool HasIndexAllocation();
    void RefreshAllocationSize();
    unsigned int InsertEmptyIndexAttributes();
    static constexpr int kEmptyIndexBitmapLength = kResidentHeaderSize + 8 + 8;
    static constexpr int kEmptyIndexAllocationLength = kNonresidentHeaderSize + 8 + 8;
    static void MakeEmptyIndexAttributes(CAttribute* bitmap, CAttribute* allocation);
    // The index attributes, empty, made in an extension record of their own (written at once)
    // for a directory whose base record has no room for them (DirectoryExtension.cpp).
    unsigned int PlaceIndexAttributesOutside();
    unsigned int ExpandIndexRecord(int count);
    // Room for the index when the FILE record is full: an attribute of the base record moves into
    // an extension record, written at once (DirectoryExtension.cpp).
    unsigned int ExpandLargeDirectory();
    unsigned int ExpandBitmapOfDirectory();
    unsigned int MoveOutOfBaseRecord(CAttribute* attribute);
    void ReconnectTree();
    // Tries to add the entry once, committing or rolling back.
    unsigned int TryAddIndexEntryIntoDirectory(CBPlusTreeNode* from, CIndexEntry* entry);
    // Expansions one insertion may make before giving up (a record holds few attributes).
    static constexpr int kMaxExpansions = 8;
    void BeginUpdate();
    bool IsUpdateDirty();
    // Commits a change that succeeded in memory (r == 0), or rolls it back; answers the result.
    unsigned int FinishUpdate(unsigned int r);
    unsigned int FlushNode(bool* needRestore);
    // The directory's $BITMAP "$I30" is resident in the record that holds the root.
    bool BitmapBesideRoot();
    // Clears (true when it was set) or sets a slot's bit; bits in another state are left alone.
    bool FreeIndexSlot(long long vcn);
    void TakeIndexRecord(long long vcn);
    unsigned int UpdateModifiedRecords(std::vector<CIndexRecord*>* list);
    void UpdateOriginalRecord();
    void RestoreOriginalRecord();
    unsigned int WriteDirectoryRecord();
    int LevelOf(CIndexRecord* block);
    void DropRoot();
    // Where the $INDEX_ROOT value lies in the FILE record image now, and its length.
    uint8_t* FindIndexRootValue(uint32_t* length);

    CFullFileRecord* m_pRecord = nullptr;
    long long m_lNumber = -1;
    unsigned int m_iIndexRecordSize = 4096;
    unsigned int m_iIndexBlockUnit = 4096;
    long long m_lAllocationSize = 0; // bytes of $INDEX_ALLOCATION "$I30" that hold blocks
    bool m_bTreeDirty = false;
    int m_iUpdateDepth = 0;
    int m_iAddedUnits = 0;
    // The bitmap could not grow inside the base record: the next expansion moves it out.
    bool m_bMoveBitmap = false;

    uint8_t* m_pIndexRootValue = nullptr;
    uint8_t* m_pAnchorBytes = nullptr;
    CIndexEntry* m_pAnchorItem = nullptr;
    CIndexRoot* m_pIndexRoot = nullptr;

    // Blocks read or made, by VCN; kept while the directory lives.
    std::map<long long, CIndexRecord*> m_blocks;
    // Blocks that left the tree but may still be referenced by search stacks until the next change.
    std::vector<CIndexRecord*> m_retired;
    std::vector<CFindHandle*> m_associates;

    // One update's lists.
    std::vector<CIndexRecord*> m_released;
    std::vector<CIndexRecord*> m_modified;
    std::vector<long long> m_newlyAllocated;
    std::vector<std::pair<long long, long long>> m_addedRuns; // clusters added to $INDEX_ALLOCATION
};
