/*
 * Keeps the index of one directory usable in memory: it locates and checks the index attributes,
 * builds the root node over the bytes of the FILE record, loads index blocks on demand and answers
 * name lookups. InitializeDirectory has to succeed first, because it sets the block sizes that the
 * other methods divide and multiply by. A lookup folds the name, refreshes the root, restarts the
 * search stack and lets the tree code descend, which gets its blocks from GetDirectoryData. During
 * a change, touched and dropped blocks are gathered in m_modified and m_released, while root
 * growth goes through ResizeIndexRoot.
 */
#include "Volume/Directory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "B+Tree/IndexCollation.h"
#include "Common/Fatal.h"
#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/FullFileRecord.h"
#include "Library/Record.h"
#include "Volume/FindHandle.h"
#include "Volume/NTFSVolume.h"

// Passed around with a length of 4; the closing zero is not counted.
const unsigned short g_DefaultIndexName[5] = {'$', 'I', '3', '0', 0};

namespace {
// A window of the index bitmap: one cluster, but no more than 4 KiB (32,768 blocks), so that an
// open directory does not hold a buffer of a whole large cluster.
unsigned int IndexBitmapWindow(CNTFSVolume* volume) { return std::min(volume->GetClusterSize(), 4096u); }
} // namespace

// A constructor cannot return an error, so the index is checked separately in InitializeDirectory.
CDirectory::CDirectory(CFullFileRecord* record, CNTFSVolume* volume)
    : CBitmapData(record, volume, AttributeBitmap, g_DefaultIndexName, 4, IndexBitmapWindow(volume), 0),
      m_pRecord(record), m_lNumber(record->GetRecordNumber())
{
    volume->Directories().AddElement(this);
    CShareElement::Reference();
}

// Pending writes go first, while the record is still held. The root goes before the record is
// released, because its items point into the record's image.
CDirectory::~CDirectory()
{
    FlushPending();
    FreeSearchData();
    DropRoot();
    for (auto& [vcn, block] : m_blocks)
        delete block;
    // A block must be in m_blocks or in m_retired, not in both, or it would be deleted twice.
    for (CIndexRecord* block : m_retired)
        delete block;
    // The handles are not owned here, just told. DirectoryGone must not call RemoveAssociate on
    // this directory: that would erase from the vector being walked.
    for (CFindHandle* handle : m_associates)
        handle->DirectoryGone();
    if (m_pRecord)
        m_pRecord->Dereference();
}

unsigned int CDirectory::FlushPending()
{
    // Slots given back by a rollback, or a write after a commit that failed.
    unsigned int r = FlushBitmap();
    // The record comes second so that a bitmap stored resident in it is written with its latest
    // bits. After a failed bitmap flush the record is left dirty for a later call.
    if (!r && m_pRecord && m_pRecord->IsDirty())
        r = WriteDirectoryRecord();
    return r;
}

void CDirectory::DropRoot()
{
    delete m_pIndexRoot;
    m_pIndexRoot = nullptr;
    delete m_pAnchorItem; // frees the anchor's bytes
    m_pAnchorItem = nullptr;
    m_pAnchorBytes = nullptr;
    // This pointed into the record's image, so it is cleared and not freed.
    m_pIndexRootValue = nullptr;
}

// Answers a pointer into the record's own image, good until the attribute moves or changes size. A
// missing or nonresident root gives null and length 0.
uint8_t* CDirectory::FindIndexRootValue(uint32_t* length)
{
    *length = 0;
    CAttribute* a = m_pRecord->GetAttribute(AttributeIndexRoot, g_DefaultIndexName, 4, 0);
    if (!a || !a->IsResident())
        return nullptr;
    const uint8_t* value = nullptr;
    *length = a->GetResidentValue(&value);
    return const_cast<uint8_t*>(value);
}

unsigned int CDirectory::InitializeDirectory()
{
    m_iIndexRecordSize = m_pVolume->GetIndexRecordSize();
    m_iIndexBlockUnit = m_pVolume->GetIndexBlockUnit();
    // Both sizes serve as divisors or factors later; zero must not get past this point.
    if (m_iIndexRecordSize == 0 || m_iIndexBlockUnit == 0)
        return ERROR_FILE_CORRUPT;
    return RefreshDirectoryTree();
}

unsigned int CDirectory::RefreshDirectoryTree()
{
    // A small directory has no $INDEX_ALLOCATION and keeps size 0. The size is stored after all
    // checks of the attribute, so a failure also leaves 0, and no child block passes as valid.
    m_lAllocationSize = 0;
    if (m_pRecord->GetAttribute(AttributeIndexAllocation, g_DefaultIndexName, 4, 0)) {
        long long size = 0;
        CAttribute* alloc = m_pRecord->GetAttribute(AttributeIndexAllocation, g_DefaultIndexName, 4, 0);
        if (alloc->IsResident() ||
            !m_pRecord->GetAttributeSizes(AttributeIndexAllocation, g_DefaultIndexName, 4, &size, nullptr, nullptr) ||
            size < 0)
            return ERROR_FILE_CORRUPT;
        // The run list must map; a block read later then cannot leave the volume.
        const std::vector<DataRunItem>* runs = nullptr;
        if (unsigned int err = m_pRecord->GetRunList(AttributeIndexAllocation, g_DefaultIndexName, 4, &runs))
            return err;
        m_lAllocationSize = size;
    }
    // One bitmap bit stands for one block: 40960 bytes of 4096-byte blocks give 10 slots.
    SetAvailableUnitSection(m_lAllocationSize / m_iIndexRecordSize);
    CIndexRoot* root = GetDirectoryRoot();
    if (!root)
        return ERROR_FILE_CORRUPT;
    // A root that points to blocks needs blocks to point to.
    if (!root->IsLeaf() && m_lAllocationSize < static_cast<long long>(m_iIndexRecordSize))
        return ERROR_FILE_CORRUPT;
    return 0;
}

// Finds the root value anew on each call, because other changes to the FILE record can shift it.
// Same address and usable: the node is reused. Moved: a new node is built. Same address but
// unusable: the node is parsed again in place.
CIndexRoot* CDirectory::GetDirectoryRoot()
{
    uint32_t length = 0;
    uint8_t* value = FindIndexRootValue(&length);
    if (!value) {
        DropRoot();
        return nullptr;
    }
    if (m_pIndexRoot && value == m_pIndexRootValue && m_pIndexRoot->IsUsable())
        return m_pIndexRoot;
    if (m_pIndexRoot && value != m_pIndexRootValue) {
        // The value moved inside the record: the items point at the old place.
        delete m_pIndexRoot;
        m_pIndexRoot = nullptr;
    }
    // The anchor is a zeroed 16-byte entry that acts as the parent item of the root. It is made
    // once, survives rebuilds of the root and goes in DropRoot.
    if (!m_pAnchorItem) {
        m_pAnchorBytes = static_cast<uint8_t*>(std::calloc(16, 1));
        if (!m_pAnchorBytes)
            return nullptr;
        m_pAnchorItem = new (std::nothrow) CIndexEntry(1, m_pAnchorBytes, this, nullptr, nullptr, nullptr, nullptr);
        if (!m_pAnchorItem) {
            std::free(m_pAnchorBytes);
            m_pAnchorBytes = nullptr;
            return nullptr;
        }
    }
    if (!m_pIndexRoot) {
        m_pIndexRoot = new (std::nothrow) CIndexRoot(value, length, this);
        if (!m_pIndexRoot)
            return nullptr;
    } else {
        m_pIndexRoot->Initialize(value, length);
    }
    m_pIndexRootValue = value;
    // Repeated after each rebuild, since a new root node has to be tied to the old anchor.
    m_pIndexRoot->SetParent(m_pAnchorItem);
    m_pAnchorItem->SetHost(m_pIndexRoot);
    // An unusable node is kept, so the next call can parse it again.
    return m_pIndexRoot->IsUsable() ? m_pIndexRoot : nullptr;
}

// The slots plus a margin of the maximum depth: 10 blocks allow 10 + kMaxBPlusTreeDepth. The bound
// stops a descent through a damaged tree whose children form a loop.
long long CDirectory::GetBlockLimit()
{
    return m_lAllocationSize / static_cast<long long>(m_iIndexRecordSize) + kMaxBPlusTreeDepth;
}

bool CDirectory::RestartSearch()
{
    CIndexRoot* root = GetDirectoryRoot();
    if (!root || !InitializeSearchData())
        return false;
    m_pSearchData->Node = root;
    return true;
}

unsigned int CDirectory::LookupName(const unsigned short* name, int length, CIndexEntry** entry)
{
    *entry = nullptr;
    // Guards the fixed buffer below; a length that cannot occur in the index simply counts as
    // absent.
    if (length <= 0 || length > kMaxIndexNameLength)
        return ERROR_FILE_NOT_FOUND;
    unsigned short key[kMaxIndexNameLength + 1];
    const unsigned short* upcase = GetUpcaseTable();
    // The search runs on the folded copy, while `name` stays as given for the same-case
    // comparison.
    for (int i = 0; i < length; ++i)
        key[i] = FoldIndexUnit(upcase, name[i]);
    key[length] = 0;
    // Asked apart from RestartSearch, which fails alike for a bad root and for lack of memory;
    // this way the caller gets the right error.
    if (!GetDirectoryRoot())
        return ERROR_FILE_CORRUPT;
    if (!RestartSearch())
        return ERROR_NOT_ENOUGH_MEMORY;
    // Names equal under the fold (POSIX names differing in case) sit next to each other;
    // walk them in order and prefer the one of the same case.
    _B_PLUS_TREE_COMPARE_BLOCK block{0, key, nullptr, 0, length + 1};
    CBPlusTreeItem* item = nullptr;
    unsigned int r = SearchMatchedItem(&item, &block);
    CIndexEntry* first = nullptr;
    // If "readme" is sought and the walk meets "README" first, that entry is remembered and the
    // walk goes on; a later "readme" wins, otherwise "README" is the answer. The guard ends a walk
    // that a damaged index would keep going, and the remembered entry still counts then.
    for (int guard = 0; r == ERROR_SUCCESS && guard < 4096; ++guard) {
        auto* e = static_cast<CIndexEntry*>(item);
        if (!first)
            first = e;
        bool same = e->GetNameLength() == length;
        for (int i = 0; same && i < length; ++i)
            same = GetLe16(e->GetEntry() + kIndexEntryName + 2 * i) == name[i];
        if (same) {
            *entry = e;
            return ERROR_SUCCESS;
        }
        r = GetNextMatchedItem(&item, &block);
    }
    if (first && (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND)) {
        // The search stack moved on; the entry itself stays until the index changes.
        *entry = first;
        return ERROR_SUCCESS;
    }
    // Reached without a match, or when the walk hit an error other than "not found"; a remembered
    // entry is then not returned.
    return r;
}

// Copies the fields out of the entry, so the result stays good after the index changes, unlike the
// pointer of the other overload.
unsigned int CDirectory::LookupName(const unsigned short* name, int length, uint64_t* reference,
                                    DirectoryEntry* entry)
{
    CIndexEntry* found = nullptr;
    unsigned int r = LookupName(name, length, &found);
    if (r)
        return r;
    *reference = found->GetFileReference();
    if (entry) {
        const uint8_t* key = found->GetEntry() + kIndexEntryHeaderSize;
        entry->reference = *reference;
        entry->parent = GetLe64(key);
        entry->dataSize = static_cast<long long>(GetLe64(key + offsetof(_FILE_NAME, DataSize)));
        entry->flags = GetLe32(key + offsetof(_FILE_NAME, Flags));
        entry->nameSpace = key[0x41];
        entry->name.resize(found->GetNameLength());
        // The buffer size is given in bytes, two for each unit of the name.
        found->GetFileName(entry->name.data(), static_cast<int>(2 * entry->name.size()));
    }
    return 0;
}

void CDirectory::AddAssociate(CFindHandle* handle) { m_associates.push_back(handle); }

void CDirectory::RemoveAssociate(CFindHandle* handle)
{
    m_associates.erase(std::remove(m_associates.begin(), m_associates.end(), handle), m_associates.end());
}

void CDirectory::NotifyAssociateObjects()
{
    // RefreshContent must not add or remove associates, since that would invalidate this loop.
    for (CFindHandle* handle : m_associates)
        handle->RefreshContent(0, nullptr);
}

unsigned int CDirectory::GetSecurityID()
{
    CAttribute* si = m_pRecord->GetAttribute(AttributeStandardInformation, nullptr, 0, 0);
    const uint8_t* value = nullptr;
    unsigned int len = si ? si->GetResidentValue(&value) : 0;
    // The security id lies at 0x34 and ends at 0x38. The short 48-byte form of the value does not
    // have it and yields 0.
    return len >= 0x38 ? GetLe32(value + offsetof(_STANDARD_INFORMATION, SecurityId)) : 0;
}

// ---- blocks ----

unsigned int CDirectory::GetDirectoryData(long long vcn, CIndexRecord** block)
{
    *block = nullptr;
    // One object per VCN: a block changed in memory must be found here, not read again from disk
    // as a second, older copy. The map keeps ownership of what is handed out.
    auto cached = m_blocks.find(vcn);
    if (cached != m_blocks.end()) {
        *block = cached->second;
        return 0;
    }
    if (!IndexChildVcnIsValid(vcn, m_iIndexBlockUnit, m_iIndexRecordSize, m_lAllocationSize))
        return ERROR_FILE_CORRUPT;
    std::vector<uint8_t> image(m_iIndexRecordSize, 0);
    unsigned int done = 0;
    // A VCN counts index block units, not blocks: with a unit of 512, VCN 8 starts at byte 4096.
    unsigned int err = m_pRecord->GetAttributeData(AttributeIndexAllocation, g_DefaultIndexName, 4,
                                                   vcn * static_cast<long long>(m_iIndexBlockUnit),
                                                   m_iIndexRecordSize, image.data(), &done);
    if (err)
        return err;
    if (done != m_iIndexRecordSize)
        return ERROR_BAD_FORMAT;
    auto* b = new (std::nothrow) CIndexRecord(image.data(), static_cast<int>(m_iIndexRecordSize), vcn, this);
    if (!b)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (!b->IsValid()) {
        delete b;
        return ERROR_BAD_FORMAT;
    }
    // Cached after validation, so a block that failed to parse is read afresh next time.
    m_blocks[vcn] = b;
    *block = b;
    return 0;
}

// Links an entry to its child if that block is already loaded; nothing is read from disk here. A
// block released in the current update is passed over, so that no entry points to a node leaving
// the tree.
void CDirectory::ConnectEntryWithChild(CIndexEntry* entry)
{
    if (!entry->HasChild())
        return;
    auto it = m_blocks.find(entry->GetChildIndex());
    if (it == m_blocks.end())
        return;
    if (std::find(m_released.begin(), m_released.end(), it->second) != m_released.end())
        return;
    entry->SetChild(it->second);
}

const unsigned short* CDirectory::GetUpcaseTable() { return m_pVolume->GetUpcaseTable(); }

// Answers the previous state, as ClearDirty does, so a caller can tell whether the flag changed.
int CDirectory::SetDirty()
{
    int old = m_bTreeDirty ? 1 : 0;
    m_bTreeDirty = true;
    return old;
}

int CDirectory::ClearDirty()
{
    int old = m_bTreeDirty ? 1 : 0;
    m_bTreeDirty = false;
    return old;
}

// Compares folded units as numbers, and on a common prefix the shorter name comes first: "ab"
// against "ABC" gives -1. Names that differ in case alone give 0.
int CDirectory::CompareKeys(const unsigned short* a, int la, const unsigned short* b, int lb)
{
    const unsigned short* upcase = GetUpcaseTable();
    int n = la < lb ? la : lb;
    for (int i = 0; i < n; ++i) {
        unsigned short x = FoldIndexUnit(upcase, a[i]), y = FoldIndexUnit(upcase, b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

void CDirectory::ReleaseNode(CBPlusTreeNode* node)
{
    ReleaseIndexNode(node);
    node->SetParent(nullptr);
}

void CDirectory::ReleaseIndexNode(CBPlusTreeNode* node)
{
    // The root and the directory itself are not CIndexRecord objects, so they must be turned away
    // before the cast.
    if (node == m_pIndexRoot || node == this)
        return;
    auto* block = static_cast<CIndexRecord*>(node);
    // Listed once and not freed here; search stacks may still point to the block.
    if (std::find(m_released.begin(), m_released.end(), block) == m_released.end())
        m_released.push_back(block);
}

void CDirectory::MarkModifiedIndexRecord(CIndexRecord* block)
{
    if (std::find(m_modified.begin(), m_modified.end(), block) == m_modified.end())
        m_modified.push_back(block);
}

bool CDirectory::CanAddItem(CBPlusTreeItem* item)
{
    // Measured against the room left after the reserve, so the root counts as full earlier than
    // its record does.
    return GetFileRecordFreeSpace() >= static_cast<CIndexEntry*>(item)->GetEntrySize();
}

int CDirectory::RecordFreeSpace()
{
    CAttribute* a = m_pRecord->GetAttribute(AttributeIndexRoot, g_DefaultIndexName, 4, 0);
    if (!a || !a->GetParent())
        return 0;
    // All of it: when the root fills its record, pushing it down into a block gives the room back.
    return a->GetParent()->GetFreeSpaceSize(1);
}

int CDirectory::GetFileRecordFreeSpace()
{
    // While the run list of $INDEX_ALLOCATION or the bitmap shares the root's record, the root
    // leaves them room to grow: a record filled by the root could not take another block.
    int free = RecordFreeSpace();
    CAttribute* root = m_pRecord->GetAttribute(AttributeIndexRoot, g_DefaultIndexName, 4, 0);
    CFileRecord* home = root ? root->GetParent() : nullptr;
    // The reserve is taken once, even when both attributes share the root's record: 300 free bytes
    // become 44, and 200 become 0.
    for (unsigned int type : {AttributeIndexAllocation, AttributeBitmap}) {
        CAttribute* a = m_pRecord->GetAttribute(type, g_DefaultIndexName, 4, 0);
        if (a && a->GetParent() == home) {
            free -= kIndexGrowthReserve;
            break;
        }
    }
    return free < 0 ? 0 : free;
}

// Grows or shrinks the root value by `delta` bytes and answers its new address, or null when
// refused. Index entries are aligned to 8 bytes, hence the test on `delta`.
unsigned char* CDirectory::ResizeIndexRoot(int delta)
{
    CAttribute* a = m_pRecord->GetAttribute(AttributeIndexRoot, g_DefaultIndexName, 4, 0);
    if (!a || !a->IsResident() || delta % 8 != 0)
        return nullptr;
    const uint8_t* value = nullptr;
    unsigned int length = a->GetResidentValue(&value);
    // Growth may use the reserve too: the limit here is the whole free space, not the reduced
    // figure CanAddItem sees.
    if (delta > 0 && delta > RecordFreeSpace())
        return nullptr;
    if (delta < 0 && static_cast<unsigned int>(-delta) > length)
        return nullptr;
    if (a->ChangeAttributeSize(static_cast<int>(a->GetLength()) + delta, nullptr, 1))
        return nullptr;
    // The value length in the header is set separately from the attribute's size: 48 with a delta
    // of 104 becomes 152.
    PutLe32(a->GetBytes() + offsetof(ATTRIB_HEADER, Resident.ValueLength),
        static_cast<uint32_t>(static_cast<int>(length) + delta));
    m_pRecord->SetDirtyFlag();
    // Asked again because resizing can move the value.
    a->GetResidentValue(&value);
    // With the new address noted, GetDirectoryRoot takes the existing node as current and does not
    // rebuild it. Whoever resizes must therefore bring the root's items in line with the returned
    // address.
    m_pIndexRootValue = const_cast<uint8_t*>(value);
    return m_pIndexRootValue;
}
