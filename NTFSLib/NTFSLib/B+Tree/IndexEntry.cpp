/*
 * Reads and edits the raw bytes of one index entry and presents them as a tree item. The bytes
 * either lie in a buffer held elsewhere or belong to the item as a heap copy, and m_bAllocated
 * tells which. A child's VCN sits in the last 8 bytes of the entry, and GetChild loads the block
 * through the directory on first use. A detached copy gets its VCN in two steps: AddChildRoom
 * makes space, then SetChild fills it and sets the flag.
 */
#include "B+Tree/IndexEntry.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "B+Tree/IndexCollation.h"
#include "B+Tree/IndexOwner.h"
#include "B+Tree/IndexRecord.h"
#include "Common/Errors.h"
#include "LeView.h"
#include "Common/OnDisk.h"

// Checks the size, child and name fields against each other and against the bytes available. The
// accessors below read without bounds checks, so they rely on entries of this shape.
bool ValidateIndexEntry(const uint8_t* entry, size_t available) {
    LeView v(entry, available);
    uint16_t size = 0, keyLength = 0, flags = 0;
    if (!v.u16(offsetof(_INDEX_ENTRY, EntrySize), size) || !v.u16(offsetof(_INDEX_ENTRY, KeyLength), keyLength) ||
        !v.u16(offsetof(_INDEX_ENTRY, IndexFlags), flags))
        return false;
    if (size < kIndexEntryHeaderSize || size % 8 != 0 || size > available)
        return false;
    size_t room = size;
    if (flags & kIndexEntryHasChild) {
        if (size < kIndexEntryHeaderSize + 8)
            return false;
        int64_t vcn = 0;
        if (!v.i64(size - 8, vcn) || vcn < 0)
            return false;
        // The VCN takes the last 8 bytes, so the key must end before them.
        room -= 8;
    }
    // An end entry has no name to check, and GetNameLength answers 0 for it.
    if (flags & kIndexEntryEnd)
        return true;
    if (keyLength < kIndexEntryMinKeyLength || kIndexEntryHeaderSize + keyLength > room)
        return false;
    uint8_t nameLength = v.u8(kIndexEntryNameLength);
    return nameLength > 0 && kIndexEntryMinKeyLength + 2u * nameLength <= keyLength;
}

// Accepts a VCN only when it leads to the start of a whole record inside the allocation. With
// units of 512, records of 4096 and an allocation of 16384, VCN 8 gives offset 4096 and passes, 4
// gives 2048 and is misaligned, and 32 gives 16384, past the last record at 12288.
bool IndexChildVcnIsValid(long long vcn, unsigned int blockUnit, unsigned int recordSize, long long allocationSize) {
    if (vcn < 0 || blockUnit == 0 || recordSize == 0 || allocationSize <= 0)
        return false;
    // Dividing first bounds the VCN, so the multiplication below cannot overflow.
    if (vcn > allocationSize / blockUnit)
        return false;
    long long offset = vcn * static_cast<long long>(blockUnit);
    return offset % recordSize == 0 && offset <= allocationSize - recordSize;
}

CIndexEntry::CIndexEntry(int allocated, uint8_t* entry, CIndexOwner* directory, CBPlusTreeNode* host,
                         CBPlusTreeItem* prev, CBPlusTreeItem* next, CBPlusTreeNode* child)
    : CBPlusTreeItem(host, prev, next, child), m_bAllocated(allocated), m_pEntry(entry), m_pDirectory(directory) {}

CIndexEntry::~CIndexEntry() {
    // Owned bytes must come from malloc, since they are freed here and may be resized with
    // realloc.
    if (m_bAllocated)
        std::free(m_pEntry);
}

// Copies just the entry's own size, even when more bytes are available. Null stands for an invalid
// entry as well as for lack of memory.
CIndexEntry* CIndexEntry::CreateOwned(const uint8_t* bytes, size_t size, CIndexOwner* directory) {
    if (!ValidateIndexEntry(bytes, size))
        return nullptr;
    uint16_t entrySize = GetLe16(bytes + offsetof(_INDEX_ENTRY, EntrySize));
    auto* copy = static_cast<uint8_t*>(std::malloc(entrySize));
    if (!copy)
        return nullptr;
    std::memcpy(copy, bytes, entrySize);
    auto* item = new (std::nothrow) CIndexEntry(1, copy, directory, nullptr, nullptr, nullptr, nullptr);
    if (!item)
        std::free(copy);
    return item;
}

uint16_t CIndexEntry::GetEntrySize() const { return GetLe16(m_pEntry + offsetof(_INDEX_ENTRY, EntrySize)); }
uint16_t CIndexEntry::GetIndexFlags() const { return GetLe16(m_pEntry + offsetof(_INDEX_ENTRY, IndexFlags)); }
uint64_t CIndexEntry::GetFileReference() const { return GetLe64(m_pEntry); }
bool CIndexEntry::IsEndEntry() const { return (GetIndexFlags() & kIndexEntryEnd) != 0; }
int CIndexEntry::GetNameLength() const { return IsEndEntry() ? 0 : m_pEntry[kIndexEntryNameLength]; }
// The flag in the entry decides, not the pointer, so a child is known of before it is loaded.
bool CIndexEntry::HasChild() { return (GetIndexFlags() & kIndexEntryHasChild) != 0; }

long long CIndexEntry::GetChildIndex() {
    if (!HasChild())
        return -1;
    return static_cast<long long>(GetLe64(m_pEntry + GetEntrySize() - 8));
}

void CIndexEntry::SetChildIndex(long long vcn) {
    if (!HasChild())
        return;
    PutLe64(m_pEntry + GetEntrySize() - 8, static_cast<uint64_t>(vcn));
    // Only bytes held in a node's buffer make that node dirty; a change to an owned copy reaches
    // no node until it is inserted.
    if (!m_bAllocated && m_pHost)
        m_pHost->SetDirty();
}

// Loads the child once and keeps it. The VCN is checked before the directory is asked for the
// block, and after a failure m_pChild stays null, so a later call tries again.
unsigned int CIndexEntry::GetChild(CBPlusTreeNode** child) {
    *child = nullptr;
    if (!m_pChild && HasChild()) {
        if (!m_pDirectory)
            return ERROR_FILE_CORRUPT;
        long long vcn = GetChildIndex();
        if (!IndexChildVcnIsValid(vcn, m_pDirectory->GetIndexBlockUnit(), m_pDirectory->GetIndexRecordSize(),
                                  m_pDirectory->GetIndexAllocationSize()))
            return ERROR_FILE_CORRUPT;
        CIndexRecord* block = nullptr;
        if (unsigned int r = m_pDirectory->GetDirectoryData(vcn, &block))
            return r;
        if (!block)
            return ERROR_BAD_FORMAT;
        m_pChild = block;
        // Splitting and deletion find their way up through this link, so a freshly loaded block
        // needs it too.
        block->SetParent(this);
    }
    *child = m_pChild;
    return ERROR_SUCCESS;
}

// Links the node and, when it is an index record, writes its VCN into the entry. For null or
// another kind of node the bytes stay as they are.
CBPlusTreeNode* CIndexEntry::SetChild(CBPlusTreeNode* node) {
    CBPlusTreeNode* old = CBPlusTreeItem::SetChild(node);
    if (auto* block = dynamic_cast<CIndexRecord*>(node)) {
        // Room for the VCN is there: the entry had a child, or room was added for one.
        if (HasChild() || m_bChildRoom) {
            uint64_t vcn = static_cast<uint64_t>(block->GetVirtualClusterNumber());
            // This must be worked out before the flag and the VCN are written, as both comparisons
            // look at the old bytes.
            bool changed = !HasChild() || GetLe64(m_pEntry + GetEntrySize() - 8) != vcn;
            PutLe16(m_pEntry + offsetof(_INDEX_ENTRY, IndexFlags),
                static_cast<uint16_t>(GetIndexFlags() | kIndexEntryHasChild));
            m_bChildRoom = false;
            PutLe64(m_pEntry + GetEntrySize() - 8, vcn);
            if (changed && !m_bAllocated && m_pHost)
                m_pHost->SetDirty();
        }
    }
    return old;
}

CBPlusTreeNode* CIndexEntry::DetachChild() {
    CBPlusTreeNode* old = CBPlusTreeItem::DetachChild();
    // The last 8 bytes go whether they held a VCN or were still unused room: an entry of 96 bytes
    // becomes 88.
    if (HasChild() || m_bChildRoom) {
        PutLe16(m_pEntry + offsetof(_INDEX_ENTRY, IndexFlags),
            static_cast<uint16_t>(GetIndexFlags() & ~kIndexEntryHasChild));
        PutLe16(m_pEntry + offsetof(_INDEX_ENTRY, EntrySize), static_cast<uint16_t>(GetEntrySize() - 8));
        m_bChildRoom = false;
    }
    return old;
}

// Grows an owned entry by 8 zeroed bytes without setting the child flag, so HasChild stays false
// until SetChild fills them. Entries in a node's buffer cannot grow here, and they answer true
// unchanged.
bool CIndexEntry::AddChildRoom() {
    if (!m_bAllocated || HasChild() || m_bChildRoom)
        return true;
    uint16_t size = GetEntrySize();
    auto* grown = static_cast<uint8_t*>(std::realloc(m_pEntry, size + 8u));
    // When realloc fails the old block remains valid and m_pEntry still points to it.
    if (!grown)
        return false;
    m_pEntry = grown;
    std::memset(m_pEntry + size, 0, 8);
    PutLe16(m_pEntry + offsetof(_INDEX_ENTRY, EntrySize), static_cast<uint16_t>(size + 8));
    m_bChildRoom = true;
    return true;
}

CBPlusTreeItem* CIndexEntry::Duplicate() {
    uint16_t size = GetEntrySize();
    auto* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy)
        return nullptr;
    std::memcpy(copy, m_pEntry, size);
    auto* item = new (std::nothrow) CIndexEntry(1, copy, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!item) {
        std::free(copy);
        return nullptr;
    }
    item->m_pDirectory = m_pDirectory;
    // The copied size already includes any unused room, so the copy must know of it too, or a
    // later SetChild would not write the VCN.
    item->m_bChildRoom = m_bChildRoom;
    return item;
}

// The size and the answer are in bytes, and no terminator is written. A name of 5 units with a
// size of 8 yields 8 bytes, its first 4 units.
int CIndexEntry::GetFileName(unsigned short* buffer, int size) {
    int bytes = 2 * GetNameLength();
    if (bytes > size)
        bytes = size < 0 ? 0 : size;
    std::memcpy(buffer, m_pEntry + kIndexEntryName, static_cast<size_t>(bytes));
    return bytes;
}

// The buffer needs one unit more than the name for the terminator: 256 at most, as the length is a
// single byte.
int CIndexEntry::GetFoldedName(unsigned short* buffer) {
    int length = GetNameLength();
    const unsigned short* upcase = m_pDirectory ? m_pDirectory->GetUpcaseTable() : nullptr;
    for (int i = 0; i < length; ++i)
        buffer[i] = FoldIndexUnit(upcase, GetLe16(m_pEntry + kIndexEntryName + 2 * i));
    buffer[length] = 0;
    return length;
}

int CIndexEntry::NodeCompare(_B_PLUS_TREE_COMPARE_BLOCK* block) {
    // Sorting above every key makes a search in a node stop here at the latest.
    if (IsEndEntry())
        return 1;
    // As CollateFoldedName over GetFoldedName, folding each unit only when it is reached: most
    // names differ from the key within their first units.
    const int length = GetNameLength();
    const unsigned short* upcase = m_pDirectory ? m_pDirectory->GetUpcaseTable() : nullptr;
    const uint8_t* units = m_pEntry + kIndexEntryName;
    for (int i = 0; i < block->CompareLength; ++i) {
        const int a = i < length ? FoldIndexUnit(upcase, GetLe16(units + 2 * i)) : 0;
        const int b = block->Key[i];
        if (a != b)
            return a - b;
        // Both have ended together, so later units of the key are not read.
        if (a == 0)
            return 0;
    }
    return 0;
}

// Units are compared as stored, without folding, so a and A differ by 32 here although they match
// in a key search. The shorter name is padded with zeros and sorts first.
int CIndexEntry::NodeCompare(CBPlusTreeItem* item) {
    auto* other = dynamic_cast<CIndexEntry*>(item);
    if (!other)
        return 1;
    int la = GetNameLength(), lb = other->GetNameLength();
    int n = la > lb ? la : lb;
    for (int i = 0; i < n; ++i) {
        int a = i < la ? GetLe16(m_pEntry + kIndexEntryName + 2 * i) : 0;
        int b = i < lb ? GetLe16(other->m_pEntry + kIndexEntryName + 2 * i) : 0;
        if (a != b)
            return a - b;
    }
    return 0;
}
