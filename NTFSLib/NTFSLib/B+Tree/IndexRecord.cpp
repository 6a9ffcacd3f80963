/*
 * Holds one index block in memory as a checked image with a backup copy and edits it in place for
 * the B+ tree. Construction applies the update sequence fixup, checks the header and parses the
 * entries. Inserts, removals and splits then shift bytes in the image, adjust the index length,
 * mark the block dirty and parse again. Each of those parses replaces the item objects, so an item
 * pointer taken before an edit must not be used after it. Offsets and lengths in the node header
 * count from that header, not from the start of the block, hence the repeated kIndexRecordHeader.
 */
#include "B+Tree/IndexRecord.h"

#include <cstdlib>
#include <cstring>

#include "B+Tree/IndexOwner.h"
#include "Common/Errors.h"
#include "Common/Fatal.h"
#include "LeView.h"
#include "Common/OnDisk.h"

void CIndexRecord::InitializeEmptyRecord(uint8_t* header, int size, int /*sectorSize*/, long long vcn) {
    std::memset(header, 0, static_cast<size_t>(size));
    PutLe32(header, kIndxSignature);
    // The array holds the sequence number itself plus one saved unit per stride: 4096 bytes in
    // strides of 512 give 8 + 1 = 9.
    const uint16_t count = static_cast<uint16_t>(size / kUpdateStride + 1);
    PutLe16(header + offsetof(_INDEX_RECORD_HEADER, UsaOffset), offsetof(_INDEX_RECORD_HEADER, UpdateSequenceNumber));
    PutLe16(header + offsetof(_INDEX_RECORD_HEADER, UsaCount), count);
    PutLe64(header + offsetof(_INDEX_RECORD_HEADER, VirtualClusterNumber), static_cast<uint64_t>(vcn));
    // The first entry follows the update sequence array, counted from the node header.
    const uint32_t first =
        RoundUp8(offsetof(_INDEX_RECORD_HEADER, UpdateSequenceNumber) + count * 2u - kIndexRecordHeader);
    // With the array at offset 40 and a node header at 24, 9 units give 40 + 18 - 24 = 34, rounded
    // up to 40; the index length with a 16-byte end entry is then 56.
    PutLe32(header + offsetof(_INDEX_RECORD_HEADER, Header.FirstEntryOffset), first);
    PutLe32(header + offsetof(_INDEX_RECORD_HEADER, Header.IndexLength), first + kIndexEntryHeaderSize);
    PutLe32(header + offsetof(_INDEX_RECORD_HEADER, Header.AllocatedSize),
        static_cast<uint32_t>(size) - kIndexRecordHeader);
    PutLe32(header + offsetof(_INDEX_RECORD_HEADER, Header.Flags), 0);
    PutLe16(header + offsetof(_INDEX_RECORD_HEADER, UpdateSequenceNumber), 1);
    uint8_t* end = header + kIndexRecordHeader + first;
    PutLe16(end + offsetof(_INDEX_ENTRY, EntrySize), kIndexEntryHeaderSize);
    PutLe16(end + offsetof(_INDEX_ENTRY, IndexFlags), kIndexEntryEnd);
}

bool CIndexRecord::CheckIndexRecordHeader(const uint8_t* image, int size, long long vcn) {
    LeView v(image, static_cast<size_t>(size));
    uint32_t signature = 0, first = 0, length = 0, allocated = 0;
    uint16_t usaOffset = 0, usaCount = 0;
    int64_t ownVcn = 0;
    if (!v.u32(0, signature) || !v.u16(offsetof(_INDEX_RECORD_HEADER, UsaOffset), usaOffset) ||
        !v.u16(offsetof(_INDEX_RECORD_HEADER, UsaCount), usaCount) ||
        !v.i64(offsetof(_INDEX_RECORD_HEADER, VirtualClusterNumber), ownVcn) ||
        !v.u32(offsetof(_INDEX_RECORD_HEADER, Header.FirstEntryOffset), first) ||
        !v.u32(offsetof(_INDEX_RECORD_HEADER, Header.IndexLength), length) ||
        !v.u32(offsetof(_INDEX_RECORD_HEADER, Header.AllocatedSize), allocated))
        return false;
    if (signature != kIndxSignature || ownVcn != vcn)
        return false;
    // The caller must pass a size of at least kIndexRecordHeader, or the unsigned subtraction
    // wraps; the constructor ensures this by demanding a full stride.
    if (allocated > static_cast<uint32_t>(size) - kIndexRecordHeader || length > allocated)
        return false;
    // Entries start 8-aligned after the update sequence array, with room for an end entry.
    if (first % 8 != 0 || kIndexRecordHeader + first < static_cast<uint32_t>(usaOffset) + 2u * usaCount ||
        first > length || length - first < kIndexEntryHeaderSize)
        return false;
    return true;
}

CIndexRecord::CIndexRecord(const uint8_t* image, int size, long long vcn, CIndexOwner* directory)
    : CIndexNode(directory), m_iSize(size), m_lTempVirtualClusterNumber(vcn) {
    // Each early return below leaves m_bValid unset, and GetRecordData, BackupOriginalRecord and
    // RestoreOriginalRecord then decline to work.
    if (size < kUpdateStride || size % kUpdateStride != 0)
        return;
    m_pRecord = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    m_pBackup = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (!m_pRecord || !m_pBackup)
        return;
    std::memcpy(m_pRecord, image, static_cast<size_t>(size));
    if (GetLe32(m_pRecord) != kIndxSignature)
        return;
    // The fixup has to come before the header check and the parse, because until then the last two
    // bytes of each stride hold the sequence number instead of their real contents.
    if (!CRecord::FixupRecord(reinterpret_cast<_RECORD_HEADER*>(m_pRecord), size))
        return;
    if (!CheckIndexRecordHeader(m_pRecord, size, vcn))
        return;
    // The backup is taken after the fixup, so a restore can copy it back and parse it directly.
    std::memcpy(m_pBackup, m_pRecord, static_cast<size_t>(size));
    if (!Parse(false))
        return;
    m_bValid = 1;
}

CIndexRecord::~CIndexRecord() {
    // The items point into m_pRecord, so they go before the image is freed; the base destructor
    // then finds an empty list.
    DeleteItems();
    std::free(m_pRecord);
    std::free(m_pBackup);
}

uint32_t CIndexRecord::IndexLength() const {
    return GetLe32(m_pRecord + offsetof(_INDEX_RECORD_HEADER, Header.IndexLength));
}
uint32_t CIndexRecord::AllocatedSize() const {
    return GetLe32(m_pRecord + offsetof(_INDEX_RECORD_HEADER, Header.AllocatedSize));
}
uint32_t CIndexRecord::FirstEntry() const {
    return GetLe32(m_pRecord + offsetof(_INDEX_RECORD_HEADER, Header.FirstEntryOffset));
}
void CIndexRecord::SetIndexLength(uint32_t length) {
    PutLe32(m_pRecord + offsetof(_INDEX_RECORD_HEADER, Header.IndexLength), length);
}

bool CIndexRecord::Parse(bool connect) {
    // The VCN compared here is the image's own, so this call really tests the signature and the
    // lengths; the constructor compares with the VCN that was asked for.
    if (!CheckIndexRecordHeader(m_pRecord, m_iSize, GetVirtualClusterNumber()))
        return false;
    return ParseEntries(m_pRecord, kIndexRecordHeader + FirstEntry(), kIndexRecordHeader + IndexLength(),
        (GetLe32(m_pRecord + offsetof(_INDEX_RECORD_HEADER, Header.Flags)) & kIndexNodeHasChildren) != 0, connect);
}

long long CIndexRecord::GetVirtualClusterNumber() const {
    return m_pRecord ? static_cast<long long>(GetLe64(m_pRecord + offsetof(_INDEX_RECORD_HEADER, VirtualClusterNumber)))
                     : -1;
}

// Changes the image only and answers the previous VCN; marking the block dirty is left to the
// caller.
long long CIndexRecord::SetVirtualClusterNumber(long long vcn) {
    long long old = GetVirtualClusterNumber();
    PutLe64(m_pRecord + offsetof(_INDEX_RECORD_HEADER, VirtualClusterNumber), static_cast<uint64_t>(vcn));
    return old;
}

unsigned int CIndexRecord::FlushSelf() {
    NTFS_ASSERT(m_bDirty && m_pDirectory);
    return m_pDirectory->WriteIndexRecord(this);
}

int CIndexRecord::GetRecordData(void* buffer, int size) {
    if (!m_bValid)
        return 0;
    // The allocated size leaves out the bytes ahead of the node header, so they are added back
    // before the result is cut to the block and to the caller's buffer.
    int bytes = static_cast<int>(AllocatedSize()) + 24;
    if (bytes > m_iSize)
        bytes = m_iSize;
    if (bytes > size)
        bytes = size;
    std::memcpy(buffer, m_pRecord, static_cast<size_t>(bytes));
    return bytes;
}

// Answers the previous state, but tells the directory on every call, even when the block was dirty
// already.
int CIndexRecord::SetDirty() {
    int old = static_cast<int>(m_bDirty);
    m_bDirty = 1;
    if (m_pDirectory)
        m_pDirectory->MarkModifiedIndexRecord(this);
    return old;
}

int CIndexRecord::ClearDirty() {
    int old = static_cast<int>(m_bDirty);
    m_bDirty = 0;
    return old;
}

int CIndexRecord::BackupOriginalRecord() {
    if (!m_bValid)
        return 0;
    std::memcpy(m_pBackup, m_pRecord, static_cast<size_t>(m_iSize));
    return 1;
}

int CIndexRecord::RestoreOriginalRecord() {
    if (!m_bValid)
        return 0;
    std::memcpy(m_pRecord, m_pBackup, static_cast<size_t>(m_iSize));
    m_bDirty = 0;
    // The items still describe the edited bytes, so they are rebuilt, this time linked to those
    // child blocks that are cached.
    return Parse(true) ? 1 : 0;
}

bool CIndexRecord::IsLeaf() {
    return (GetLe32(m_pRecord + offsetof(_INDEX_RECORD_HEADER, Header.Flags)) & kIndexNodeHasChildren) == 0;
}

// With 80 bytes left, an 80-byte entry is refused here although InsertItem would still take it.
// The subtraction cannot wrap because the header check keeps the index length within the allocated
// size.
bool CIndexRecord::CanAddItem(CBPlusTreeItem* item) {
    // Strictly greater: an entry that would fill the block exactly goes to a split.
    return AllocatedSize() - IndexLength() > static_cast<CIndexEntry*>(item)->GetEntrySize();
}

// Follows the end entries downwards and answers the deepest block on that path that has entries.
// An empty leaf yields none, and the blocks above it then offer themselves in turn; none at all is
// still a success.
unsigned int CIndexRecord::GetLowestNonEmptyChild(CBPlusTreeNode** node) {
    *node = nullptr;
    if (IsLeaf())
        return IsEmpty() ? ERROR_SUCCESS : (*node = this, ERROR_SUCCESS);
    CIndexEntry* end = GetEntry(GetItemCount() - 1);
    if (!end || !end->HasChild()) {
        *node = this;
        return ERROR_SUCCESS;
    }
    CBPlusTreeNode* child = nullptr;
    if (unsigned int r = end->GetChild(&child))
        return r;
    if (child) {
        if (unsigned int r = child->GetLowestNonEmptyChild(node))
            return r;
    }
    if (!*node && !IsEmpty())
        *node = this;
    return ERROR_SUCCESS;
}

// Puts a copy of the entry's bytes behind `prev`, or at the front when `prev` is null, and answers
// its position or a negated error code. The caller keeps ownership of `item`; `inserted` is the
// new item over the block's own bytes, and `prev` is dead once the parse has run.
int CIndexRecord::InsertItem(CBPlusTreeItem* prev, CBPlusTreeItem* item, CBPlusTreeItem** inserted) {
    auto* entry = static_cast<CIndexEntry*>(item);
    const uint32_t size = entry->GetEntrySize();
    int position = 0;
    uint32_t at = kIndexRecordHeader + FirstEntry();
    if (prev) {
        position = FindItem(prev);
        if (position < 0)
            return -static_cast<int>(ERROR_INTERNAL_ERROR);
        auto* p = static_cast<CIndexEntry*>(prev);
        at = static_cast<uint32_t>(p->GetEntry() - m_pRecord) + p->GetEntrySize();
        ++position;
    }
    const uint32_t length = IndexLength();
    if (length + size > AllocatedSize())
        return -static_cast<int>(ERROR_INSUFFICIENT_BUFFER);
    const uint32_t indexEnd = kIndexRecordHeader + length;
    // The tail, end entry included, moves up first. With entries ending at 224, an 80-byte entry
    // going in at 144 shifts 80 bytes to 224, and the index length grows by 80.
    std::memmove(m_pRecord + at + size, m_pRecord + at, indexEnd - at);
    std::memcpy(m_pRecord + at, entry->GetEntry(), size);
    SetIndexLength(length + size);
    // The node flag must agree with the child bits of the entries, or the parse below fails.
    if (entry->HasChild())
        PutLe32(m_pRecord + offsetof(_INDEX_RECORD_HEADER, Header.Flags),
            GetLe32(m_pRecord + offsetof(_INDEX_RECORD_HEADER, Header.Flags)) | kIndexNodeHasChildren);
    SetDirty();
    if (!Parse(true) || position >= GetItemCount())
        return -static_cast<int>(ERROR_FILE_CORRUPT);
    *inserted = GetItem(position);
    return position;
}

// Closes the gap over the entry and hands its child, if it has one, to the caller. The item itself
// is deleted by the parse, so a caller that still needs the entry must duplicate it first.
unsigned int CIndexRecord::RemoveItem(CBPlusTreeItem* item, CBPlusTreeNode** child) {
    *child = nullptr;
    int position = FindItem(item);
    if (position < 0)
        return ERROR_INTERNAL_ERROR;
    auto* entry = static_cast<CIndexEntry*>(item);
    // The child is fetched while the entry's bytes are still in place; the move below overwrites
    // them.
    if (unsigned int r = entry->GetChild(child))
        return r;
    const uint32_t size = entry->GetEntrySize();
    const uint32_t at = static_cast<uint32_t>(entry->GetEntry() - m_pRecord);
    const uint32_t indexEnd = kIndexRecordHeader + IndexLength();
    std::memmove(m_pRecord + at, m_pRecord + at + size, indexEnd - at - size);
    SetIndexLength(IndexLength() - size);
    SetDirty();
    return Parse(true) ? ERROR_SUCCESS : ERROR_FILE_CORRUPT;
}

// Splits a full block: entries below the median go to a new block, the median becomes the
// separator, and the rest stay here. This block keeps its VCN, so the reference its parent already
// holds remains right, and only the separator points to the new block. The caller owns the
// separator and has to insert it above.
unsigned int CIndexRecord::ExpandNode(CBPlusTreeItem** separator) {
    *separator = nullptr;
    // The median: the first item at which the bytes before it and up to it reach a block.
    const int count = GetItemCount();
    uint32_t before = 0;
    int median = -1;
    for (int i = 0; i < count; ++i) {
        uint32_t size = GetEntry(i)->GetEntrySize();
        uint32_t upTo = before + size;
        // The sum is twice the middle of entry i, so the test finds the entry lying across half
        // the block. With a 4096-byte block and 104-byte entries, i = 19 gives 1976 + 2080 = 4056,
        // too little, and i = 20 gives 2080 + 2184 = 4264, so the median is 20.
        if ((i == 0 && upTo >= AllocatedSize()) || (i > 0 && before + upTo >= static_cast<uint32_t>(m_iSize))) {
            median = i;
            break;
        }
        before = upTo;
    }
    // A block whose entries are too large to split near the middle is not one this engine made
    // or Windows would: refuse it rather than split it badly.
    if (median < 2 || median >= count - 1)
        return ERROR_FILE_CORRUPT;
    CIndexEntry* mid = GetEntry(median);

    long long vcn = 0;
    int got = 0;
    if (unsigned int r = m_pDirectory->AllocateIndexRecord(1, &vcn, &got))
        return r;
    auto* image = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(m_iSize)));
    if (!image) {
        m_pDirectory->ReleaseIndexRecord(vcn);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    InitializeEmptyRecord(image, m_iSize, 0, vcn);
    const uint32_t first = GetLe32(image + offsetof(_INDEX_RECORD_HEADER, Header.FirstEntryOffset));
    // Entries lie back to back, so the distance between the two pointers is the size of all
    // entries below the median, 2080 bytes in the example above.
    const uint32_t lowBytes = static_cast<uint32_t>(mid->GetEntry() - GetEntry(0)->GetEntry());
    const bool midChild = mid->HasChild();
    const uint32_t endSize = midChild ? 24 : 16;
    uint8_t* dst = image + kIndexRecordHeader + first;
    std::memcpy(dst, GetEntry(0)->GetEntry(), lowBytes);
    uint8_t* end = dst + lowBytes;
    std::memset(end, 0, endSize);
    PutLe16(end + offsetof(_INDEX_ENTRY, EntrySize), static_cast<uint16_t>(endSize));
    PutLe16(
        end + offsetof(_INDEX_ENTRY, IndexFlags), midChild ? (kIndexEntryEnd | kIndexEntryHasChild) : kIndexEntryEnd);
    // The median's child holds the keys between its predecessor and itself. These now belong at
    // the top of the new block, so its end entry takes over that child.
    if (midChild)
        PutLe64(end + 16, static_cast<uint64_t>(mid->GetChildIndex()));
    PutLe32(image + offsetof(_INDEX_RECORD_HEADER, Header.IndexLength), first + lowBytes + endSize);
    // Both halves stay on the same level of the tree, so the new block inherits the leaf or inner
    // flag.
    PutLe32(image + offsetof(_INDEX_RECORD_HEADER, Header.Flags),
        GetLe32(m_pRecord + offsetof(_INDEX_RECORD_HEADER, Header.Flags)));

    // The separator: the median, with room for the new block's VCN.
    auto* sep = static_cast<CIndexEntry*>(mid->Duplicate());
    // A median taken from a leaf has no space for a child VCN, yet as separator it must point to
    // the new block.
    if (sep && !sep->AddChildRoom()) {
        delete sep;
        sep = nullptr;
    }
    CIndexRecord* lower = nullptr;
    unsigned int r = sep ? m_pDirectory->CreateIndexRecord(image, vcn, &lower) : ERROR_NOT_ENOUGH_MEMORY;
    std::free(image);
    // Up to here this block is unchanged, so a failure only has to give back the separator and the
    // VCN.
    if (r || !lower) {
        delete sep;
        m_pDirectory->ReleaseIndexRecord(vcn);
        return r ? r : ERROR_INTERNAL_ERROR;
    }
    lower->SetDirty();
    sep->SetChild(lower);

    // This block keeps the entries after the median.
    const uint32_t midEnd = static_cast<uint32_t>(mid->GetEntry() - m_pRecord) + mid->GetEntrySize();
    const uint32_t indexEnd = kIndexRecordHeader + IndexLength();
    std::memmove(m_pRecord + kIndexRecordHeader + FirstEntry(), m_pRecord + midEnd, indexEnd - midEnd);
    SetIndexLength(FirstEntry() + (indexEnd - midEnd));
    SetDirty();
    if (!Parse(true)) {
        delete sep;
        return ERROR_FILE_CORRUPT;
    }
    *separator = sep;
    return ERROR_SUCCESS;
}

// Takes the highest entry out of the subtree under this block, for use in a parent position. It
// descends through the end entries to a leaf, removes the entry before the leaf's end entry and
// answers an owned copy with room for a child VCN.
unsigned int CIndexRecord::GenerateParentItem(CBPlusTreeItem** item) {
    *item = nullptr;
    const int count = GetItemCount();
    if (count < 1)
        return ERROR_FILE_CORRUPT;
    CIndexEntry* end = GetEntry(count - 1);
    if (end->HasChild()) {
        CBPlusTreeNode* child = nullptr;
        if (unsigned int r = end->GetChild(&child))
            return r;
        if (!child)
            return ERROR_FILE_CORRUPT;
        if (count == 1) {
            // Nothing but a way down: the parent item takes the child and this block goes.
            if (CBPlusTreeItem* parent = GetParent())
                parent->SetChild(child);
            // This must follow the hand-over to the parent item, because ReleaseNode clears this
            // block's parent link.
            ReleaseNode(this);
        }
        return child->GenerateParentItem(item);
    }
    // A leaf with nothing but its end entry has no key to give.
    if (count < 2)
        return ERROR_FILE_CORRUPT;
    CIndexEntry* last = GetEntry(count - 2);
    if (last->HasChild())
        return ERROR_FILE_CORRUPT;
    // Copied, with its child room, before the removal: RemoveItem destroys `last`, and a lack of
    // memory is noticed while the leaf is still whole.
    auto* copy = static_cast<CIndexEntry*>(last->Duplicate());
    if (!copy || !copy->AddChildRoom()) {
        delete copy;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    CBPlusTreeNode* none = nullptr;
    if (unsigned int r = RemoveItem(last, &none)) {
        delete copy;
        return r;
    }
    *item = copy;
    return ERROR_SUCCESS;
}

// Repairs the tree around an entry that has lost its child. An ordinary entry goes in again from
// the top; an end entry either takes over its predecessor's subtree or, when it stands alone,
// passes the problem up to the parent item, level by level.
unsigned int CIndexRecord::ReinsertItem(CBPlusTreeItem* target) {
    auto* item = static_cast<CIndexEntry*>(target);
    int p = FindItem(item);
    if (p < 0)
        return ERROR_INTERNAL_ERROR;
    if (!item->IsEndEntry())
        return ReinsertEntryAfresh(item);
    if (p == 0) {
        // The block is empty: it goes, and the item above it is re-inserted in turn.
        CBPlusTreeItem* parent = GetParent();
        if (!parent || !parent->GetHost())
            return ERROR_FILE_CORRUPT;
        // Read before the release, which cuts the link to the parent.
        CBPlusTreeNode* host = parent->GetHost();
        ReleaseNode(this);
        return host->ReinsertItem(parent);
    }
    return ReinsertEndPredecessor(p);
}
