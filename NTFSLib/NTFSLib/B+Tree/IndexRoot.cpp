/*
 * Keeps the root node of a directory's B+ tree directly in the bytes of the $INDEX_ROOT value,
 * with items that point into those bytes. Each structural change follows one path: work out
 * offsets, edit the bytes, resize the value through the directory, then call Initialize to rebuild
 * the items, because a resize may move the value. Item pointers taken before a change are
 * therefore stale after it. When the FILE record has no room left, ExpandNode moves the entries to
 * a new index block and hands back an end entry pointing there, which has to be inserted before
 * the root parses again.
 */
#include "B+Tree/IndexRoot.h"

#include <cstring>

#include "B+Tree/IndexOwner.h"
#include "B+Tree/IndexRecord.h"
#include "Common/Errors.h"
#include "LeView.h"
#include "Common/OnDisk.h"

CIndexRoot::CIndexRoot(uint8_t* value, uint32_t valueLength, CIndexOwner* directory)
    : CIndexNode(directory), m_pIndexRoot(value), m_uValueLength(valueLength) {
    // The parse result is dropped here because a constructor cannot return it; IsUsable() reports
    // it.
    Initialize(value, valueLength);
}

uint32_t CIndexRoot::IndexLength() const { return GetLe32(m_pIndexRoot + offsetof(_INDEX_ROOT, Header.IndexLength)); }

// Both lengths get the same number because the root has no slack of its own: it grows and shrinks
// with the attribute value.
void CIndexRoot::SetHeader(uint32_t indexLength, uint32_t flags) {
    PutLe32(m_pIndexRoot + offsetof(_INDEX_ROOT, Header.IndexLength), indexLength);
    PutLe32(m_pIndexRoot + offsetof(_INDEX_ROOT, Header.AllocatedSize), indexLength);
    PutLe32(m_pIndexRoot + offsetof(_INDEX_ROOT, Header.Flags), flags);
}

bool CIndexRoot::Initialize(uint8_t* value, uint32_t valueLength) {
    m_pIndexRoot = value;
    m_uValueLength = valueLength;
    // The node becomes unusable and loses its items before the first check, so a failed parse
    // leaves no item pointing into the former value.
    m_bUsable = false;
    DeleteItems();
    LeView v(value, valueLength);
    uint32_t type = 0, collation = 0, recordSize = 0, indexLength = 0, flags = 0;
    // Reading the flags at 0x1C also proves the value holds at least 32 bytes, so the subtraction
    // of the 16-byte root header below cannot wrap.
    if (!value || !v.u32(offsetof(_INDEX_ROOT, IndexedAttributeType), type) ||
        !v.u32(offsetof(_INDEX_ROOT, CollationRule), collation) ||
        !v.u32(offsetof(_INDEX_ROOT, IndexRecordSize), recordSize) ||
        !v.u32(offsetof(_INDEX_ROOT, Header.IndexLength), indexLength) ||
        !v.u32(offsetof(_INDEX_ROOT, Header.Flags), flags))
        return false;
    if (type != AttributeFileName || collation != kCollationFileName)
        return false;
    // Child blocks are read and built with the directory's record size, so a root that names
    // another size is refused. Without a directory there is nothing to compare with.
    if (m_pDirectory && recordSize != m_pDirectory->GetIndexRecordSize())
        return false;
    // Entries run from the end of the root header to the end of the index, which must lie inside the value.
    if (indexLength < kIndexRootEntries - kIndexRootHeader + kIndexEntryHeaderSize ||
        indexLength > valueLength - kIndexRootHeader)
        return false;
    // IndexLength counts from the index header at 0x10, so a root with only a 16-byte end entry
    // has length 32 and its entries run from 0x20 to 0x30.
    if (!ParseEntries(value, kIndexRootEntries, kIndexRootHeader + indexLength, (flags & kIndexNodeHasChildren) != 0,
                      true))
        return false;
    m_iIndexLength = indexLength;
    m_bUsable = true;
    return true;
}

// Returns the former state, as ClearDirty does, so a caller can tell whether the call changed
// anything.
int CIndexRoot::SetDirty() {
    int old = static_cast<int>(m_bDirty);
    m_bDirty = 1;
    return old;
}

int CIndexRoot::ClearDirty() {
    int old = static_cast<int>(m_bDirty);
    m_bDirty = 0;
    return old;
}

bool CIndexRoot::IsLeaf() {
    return (GetLe32(m_pIndexRoot + offsetof(_INDEX_ROOT, Header.Flags)) & kIndexNodeHasChildren) == 0;
}

// Follows the child of the last entry and lets that node continue the search. A leaf root gives
// success with a null node, so callers must test the pointer as well as the result.
unsigned int CIndexRoot::GetLowestNonEmptyChild(CBPlusTreeNode** node) {
    *node = nullptr;
    CIndexEntry* end = GetEntry(GetItemCount() - 1);
    if (!end || !end->HasChild())
        return ERROR_SUCCESS;
    CBPlusTreeNode* child = nullptr;
    if (unsigned int r = end->GetChild(&child))
        return r;
    return child ? child->GetLowestNonEmptyChild(node) : ERROR_SUCCESS;
}

// The root can only grow inside the FILE record, so the whole entry must fit into that record's
// free space.
bool CIndexRoot::CanAddItem(CBPlusTreeItem* item) {
    auto* entry = static_cast<CIndexEntry*>(item);
    return m_pDirectory && m_pDirectory->GetFileRecordFreeSpace() >= entry->GetEntrySize();
}

// The root has no parent, so there is no separator to produce: success with a null item.
unsigned int CIndexRoot::GenerateParentItem(CBPlusTreeItem** item) {
    *item = nullptr;
    return ERROR_SUCCESS;
}

// Returns the new item's position, or a negated error number. A null prev puts the entry first;
// otherwise it goes directly behind prev.
int CIndexRoot::InsertItem(CBPlusTreeItem* prev, CBPlusTreeItem* item, CBPlusTreeItem** inserted) {
    auto* entry = static_cast<CIndexEntry*>(item);
    const uint32_t size = entry->GetEntrySize();
    int position = 0;
    uint32_t at = kIndexRootEntries;
    if (prev) {
        position = FindItem(prev);
        if (position < 0)
            return -static_cast<int>(ERROR_INTERNAL_ERROR);
        auto* p = static_cast<CIndexEntry*>(prev);
        // Kept as an offset, not a pointer, because the resize below may move the value. With prev
        // at 0x20 and 0x60 bytes long, the new entry goes to 0x80.
        at = static_cast<uint32_t>(p->GetEntry() - m_pIndexRoot) + p->GetEntrySize();
        ++position;
    }
    // Taken before the resize: this is the end of the old entries, and so the limit of what has to
    // shift up.
    const uint32_t indexEnd = kIndexRootHeader + IndexLength();
    uint8_t* value = m_pDirectory ? m_pDirectory->ResizeIndexRoot(static_cast<int>(size)) : nullptr;
    if (!value)
        return -static_cast<int>(ERROR_INSUFFICIENT_BUFFER);
    m_pIndexRoot = value;
    m_uValueLength += size;
    std::memmove(value + at + size, value + at, indexEnd - at);
    std::memcpy(value + at, entry->GetEntry(), size);
    uint32_t flags = GetLe32(value + offsetof(_INDEX_ROOT, Header.Flags));
    // A first entry with a child turns a leaf root into an inner node; the flag is only ever added
    // here.
    if (entry->HasChild())
        flags |= kIndexNodeHasChildren;
    SetHeader(IndexLength() + size, flags);
    SetDirty();
    // The shifted bytes leave the old items pointing at wrong places, so all are rebuilt and the
    // inserted one is looked up by position.
    if (!Initialize(m_pIndexRoot, m_uValueLength) || position >= GetItemCount())
        return -static_cast<int>(ERROR_FILE_CORRUPT);
    *inserted = GetItem(position);
    return position;
}

// Cuts the entry out and passes its child, if it has one, to the caller, who must then place it
// elsewhere in the tree.
unsigned int CIndexRoot::RemoveItem(CBPlusTreeItem* item, CBPlusTreeNode** child) {
    *child = nullptr;
    int position = FindItem(item);
    if (position < 0)
        return ERROR_INTERNAL_ERROR;
    auto* entry = static_cast<CIndexEntry*>(item);
    // The child has to be fetched while the entry's bytes are still in place; the move below
    // overwrites them.
    if (unsigned int r = entry->GetChild(child))
        return r;
    const uint32_t size = entry->GetEntrySize();
    const uint32_t at = static_cast<uint32_t>(entry->GetEntry() - m_pIndexRoot);
    const uint32_t indexEnd = kIndexRootHeader + IndexLength();
    // Closing the gap first puts the surplus bytes at the end of the value, where the negative
    // resize cuts them off.
    std::memmove(m_pIndexRoot + at, m_pIndexRoot + at + size, indexEnd - at - size);
    SetHeader(IndexLength() - size, GetLe32(m_pIndexRoot + offsetof(_INDEX_ROOT, Header.Flags)));
    SetDirty();
    uint8_t* value = m_pDirectory->ResizeIndexRoot(-static_cast<int>(size));
    if (!value)
        return ERROR_INTERNAL_ERROR;
    if (!Initialize(value, m_uValueLength - size))
        return ERROR_FILE_CORRUPT;
    return ERROR_SUCCESS;
}

// Moves all entries, the end entry included, into a new index block. On success the root is a bare
// header with index length 16, which Initialize would reject, until the caller inserts *separator.
unsigned int CIndexRoot::ExpandNode(CBPlusTreeItem** separator) {
    *separator = nullptr;
    const int recordSize = static_cast<int>(m_pDirectory->GetIndexRecordSize());
    auto* image = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(recordSize), 1));
    if (!image)
        return ERROR_NOT_ENOUGH_MEMORY;
    // The block number is not known yet, so 0 stands in until AllocateIndexRecord supplies the
    // real one.
    CIndexRecord::InitializeEmptyRecord(image, recordSize, 0, 0);
    const uint32_t first = GetLe32(image + offsetof(_INDEX_RECORD_HEADER, Header.FirstEntryOffset));
    // After the move the root must still take its 24-byte end entry; when even that does not
    // fit the FILE record, the directory has to make room elsewhere first.
    const uint32_t bytes = IndexLength() - (kIndexRootEntries - kIndexRootHeader);
    if (m_pDirectory->GetFileRecordFreeSpace() + static_cast<int>(bytes) < 24) {
        std::free(image);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const uint32_t allocated = GetLe32(image + offsetof(_INDEX_RECORD_HEADER, Header.AllocatedSize));
    if (first + bytes > allocated) {
        std::free(image);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const uint32_t flags = GetLe32(m_pIndexRoot + offsetof(_INDEX_ROOT, Header.Flags));
    std::memcpy(image + kIndexRecordHeader + first, m_pIndexRoot + kIndexRootEntries, bytes);
    // The copied entries bring their own end entry and overwrite the one of the empty record, so
    // the length is set anew rather than added to.
    PutLe32(image + offsetof(_INDEX_RECORD_HEADER, Header.IndexLength), first + bytes);
    PutLe32(image + offsetof(_INDEX_RECORD_HEADER, Header.Flags), flags & kIndexNodeHasChildren);

    // The entries leave the FILE record first: the block's attributes may need their room.
    DeleteItems();
    uint8_t* value = m_pDirectory->ResizeIndexRoot(-static_cast<int>(bytes));
    if (!value) {
        std::free(image);
        Initialize(m_pIndexRoot, m_uValueLength);
        return ERROR_INTERNAL_ERROR;
    }
    m_pIndexRoot = value;
    m_uValueLength -= bytes;
    SetHeader(kIndexRootEntries - kIndexRootHeader, flags);
    SetDirty();

    long long vcn = 0;
    int got = 0;
    unsigned int r = m_pDirectory->AllocateIndexRecord(1, &vcn, &got);
    if (r == ERROR_SUCCESS) {
        PutLe64(image + offsetof(_INDEX_RECORD_HEADER, VirtualClusterNumber), static_cast<uint64_t>(vcn));
        r = m_pDirectory->WriteNewIndexRecord(image, vcn);
        if (r)
            m_pDirectory->ReleaseIndexRecord(vcn);
    }
    CIndexEntry* item = nullptr;
    if (r == ERROR_SUCCESS) {
        // The root keeps no entry until the end entry pointing to the new block comes back.
        uint8_t end[24] = {};
        // The entry is 16 + 8 = 24 bytes: a header without a key, then the child's block number in
        // the last eight bytes.
        PutLe16(end + offsetof(_INDEX_ENTRY, EntrySize), kIndexEntryHeaderSize + 8);
        PutLe16(end + offsetof(_INDEX_ENTRY, IndexFlags), kIndexEntryHasChild | kIndexEntryEnd);
        PutLe64(end + 16, static_cast<uint64_t>(vcn));
        item = CIndexEntry::CreateOwned(end, sizeof end, m_pDirectory);
        if (!item)
            r = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (r) {
        // The entries come back; the caller's rollback restores the FILE record anyway.
        uint8_t* back = m_pDirectory->ResizeIndexRoot(static_cast<int>(bytes));
        if (back) {
            m_pIndexRoot = back;
            m_uValueLength += bytes;
            std::memcpy(m_pIndexRoot + kIndexRootEntries, image + kIndexRecordHeader + first, bytes);
            SetHeader(kIndexRootEntries - kIndexRootHeader + bytes, flags);
            Initialize(m_pIndexRoot, m_uValueLength);
        }
        std::free(image);
        return r;
    }
    std::free(image);
    *separator = item;
    return ERROR_SUCCESS;
}

// Puts an entry back in order after its child changed. Ordinary entries are removed and inserted
// again; the end entry must stay last, so it either drops its child or is handled through its
// predecessor.
unsigned int CIndexRoot::ReinsertItem(CBPlusTreeItem* target) {
    auto* item = static_cast<CIndexEntry*>(target);
    int p = FindItem(item);
    if (p < 0)
        return ERROR_INTERNAL_ERROR;
    if (!item->IsEndEntry())
        return ReinsertEntryAfresh(item);
    // Position 0 means the end entry is the only one left. Dropping its child shrinks it from 24
    // to 16 bytes, the index length from 40 to 32 and the value from 56 to 48; the lost bytes are
    // the tail, so nothing has to move.
    if (p == 0) {
        if (!item->HasChild())
            return ERROR_SUCCESS;
        if (item->GetFileReference() != 0)
            return ERROR_FILE_CORRUPT;
        // Back to a leaf: the end entry loses its child reference.
        item->DetachChild();
        uint8_t* e = item->GetEntry();
        PutLe16(e + offsetof(_INDEX_ENTRY, EntrySize), kIndexEntryHeaderSize);
        PutLe16(e + offsetof(_INDEX_ENTRY, IndexFlags), kIndexEntryEnd);
        SetHeader(IndexLength() - 8, 0);
        SetDirty();
        uint8_t* value = m_pDirectory->ResizeIndexRoot(-8);
        if (!value)
            return ERROR_INTERNAL_ERROR;
        return Initialize(value, m_uValueLength - 8) ? ERROR_SUCCESS : ERROR_FILE_CORRUPT;
    }
    return ReinsertEndPredecessor(p);
}
