/*
 * Holds one file record in memory as a byte image plus an array of CAttribute views pointing into
 * it. Edits move bytes inside the image, mark the record and its host dirty, and then either parse
 * the views anew or shift their pointers. Flush puts the image into its on-disk form, writes it
 * and turns it back. A second buffer keeps the last image loaded, written or explicitly backed up,
 * so that changes can be undone. Most operations depend on m_bValid, which reflects the latest
 * parse.
 */
#include "Library/FileRecord.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Common/Fatal.h"
#include "LeView.h"
#include "Library/FullFileRecord.h"

CFileRecord::CFileRecord(long long number, void* image, int size, CFullFileRecord* host, IFileRecordWriter* writer)
    : m_lRecordNumber(number), m_pHost(host), m_pWriter(writer), m_iSize(size)
{
    // The record owns `image` from here on, even if a check below fails. The destructor releases
    // it with free, so it must come from malloc.
    m_pRecord = static_cast<uint8_t*>(image);
    if (!m_pRecord || size < kUpdateStride || size % kUpdateStride)
        return;
    m_pBackup = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (!m_pBackup)
        return;
    if (GetLe32(m_pRecord) != kFileSignature)
        return;
    // The fixup puts back the real bytes at the end of each update stride; attributes can be
    // parsed only after that.
    if (!FixupRecord(reinterpret_cast<_RECORD_HEADER*>(m_pRecord), size))
        return;
    // The backup is taken after the fixup, so restoring it needs no second one.
    std::memcpy(m_pBackup, m_pRecord, static_cast<size_t>(size));
    m_bBaseRecord = GetLe64(m_pRecord + offsetof(_FILE_RECORD_HEADER, BaseRecordReference)) == 0;
    m_bValid = static_cast<unsigned int>(GenerateAttributeArray());
}

CFileRecord::~CFileRecord()
{
    DeleteViews();
    std::free(m_pRecord);
    std::free(m_pBackup);
}

// Deletes the view objects, not the attribute bytes. Every CAttribute pointer obtained from this
// array is dead afterwards.
void CFileRecord::DeleteViews()
{
    for (int i = 0; i < m_attributes.GetCount(); ++i)
        delete m_attributes[i];
    m_attributes.RemoveAll();
}

uint32_t CFileRecord::Used() const { return GetLe32(m_pRecord + offsetof(_FILE_RECORD_HEADER, UsedSize)); }
void CFileRecord::SetUsed(uint32_t used) { PutLe32(m_pRecord + offsetof(_FILE_RECORD_HEADER, UsedSize), used); }

// Parses the image into views in byte order and finds the end marker; on 0 there are no views and
// m_pEndMarker is null. The first attribute must lie behind the update sequence array: with the
// array at 0x30 and 3 entries it ends at 0x36, so the first multiple of 8 that passes is 0x38.
int CFileRecord::GenerateAttributeArray()
{
    DeleteViews();
    m_pEndMarker = nullptr;
    LeView v(m_pRecord, static_cast<size_t>(m_iSize));
    uint16_t first = v.u16(offsetof(_FILE_RECORD_HEADER, FirstAttributeOffset));
    uint32_t used = v.u32(offsetof(_FILE_RECORD_HEADER, UsedSize)),
             allocated = v.u32(offsetof(_FILE_RECORD_HEADER, AllocatedSize));
    uint16_t usaOff = v.u16(offsetof(_FILE_RECORD_HEADER, UsaOffset)),
             usaCount = v.u16(offsetof(_FILE_RECORD_HEADER, UsaCount));
    // Header sanity: the attribute area starts after the update sequence array
    // and everything lies within the record.
    if (allocated != static_cast<uint32_t>(m_iSize) || used > allocated || first < 0x30 || first % 8 ||
        first < usaOff + 2u * usaCount || static_cast<uint32_t>(first) + 4 > used)
        return 0;
    uint32_t pos = first;
    for (;;) {
        uint32_t type;
        if (!v.u32(pos, type))
            return 0;
        if (type == kAttributeEnd)
            break;
        // Each header is checked against the bytes left in the used area before a view is made,
        // because the next position comes from its length.
        if (pos >= allocated || !CAttribute::CheckHeader(m_pRecord + pos, used - pos)) {
            DeleteViews();
            return 0;
        }
        auto* view = new (std::nothrow) CAttribute(m_pRecord + pos, this);
        if (!view || !m_attributes.InsertItem(m_attributes.GetCount(), &view)) {
            delete view;
            DeleteViews();
            return 0;
        }
        pos += view->GetLength();
    }
    if (pos + 4 > allocated) {
        DebugPrint("Bad FILERECORD! The size of attributes is large than FILERECORD size.\n");
        DeleteViews();
        return 0;
    }
    m_pEndMarker = m_pRecord + pos;
    return 1;
}

// `index` counts matches, not positions: 0 is the first attribute with this type and name, 1 the
// second. The search runs over the list m_pAttributeList points to, which need not be this
// record's own array.
CAttribute* CFileRecord::GetAttribute(unsigned int type, const unsigned short* name, int nameLength, int index)
{
    if (!m_bValid)
        return nullptr;
    CAutoArray<CAttribute*>& list = *m_pAttributeList;
    for (int i = 0; i < list.GetCount(); ++i) {
        CAttribute* a = list[i];
        if (a->GetType() != type || !a->NameEquals(name, nameLength))
            continue;
        if (index-- == 0)
            return a;
    }
    return nullptr;
}

CAttribute* CFileRecord::GetLastAttribute(unsigned int type, const unsigned short* name, int nameLength)
{
    CAttribute* last = nullptr;
    for (int i = 0;; ++i) {
        CAttribute* a = GetAttribute(type, name, nameLength, i);
        if (!a)
            return last;
        last = a;
    }
}

// Orders by type, then by name unit by unit without folding case. The shorter name is padded with
// zeros, so an unnamed attribute comes before a named one and "ab" before "abc".
int CFileRecord::CompareTypeAndName(CAttribute* a, CAttribute* b)
{
    unsigned int ta = a->GetType(), tb = b->GetType();
    if (ta != tb)
        return ta < tb ? -1 : 1;
    int la = a->GetNameSize(), lb = b->GetNameSize();
    const uint8_t* na = reinterpret_cast<const uint8_t*>(a->GetNamePointer());
    const uint8_t* nb = reinterpret_cast<const uint8_t*>(b->GetNamePointer());
    int n = la > lb ? la : lb;
    for (int i = 0; i < n; ++i) {
        unsigned ca = i < la ? GetLe16(na + 2 * i) : 0;
        unsigned cb = i < lb ? GetLe16(nb + 2 * i) : 0;
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return 0;
}

// `index` is set in either case: to the slot of the returned attribute, or to the count when a new
// one belongs at the end.
CAttribute* CFileRecord::GetFirstLargeAttribute(CAttribute* attribute, int* index)
{
    for (int i = 0; i < m_attributes.GetCount(); ++i) {
        // Equal names sort after themselves, so a new attribute goes behind its namesakes.
        if (CompareTypeAndName(m_attributes[i], attribute) > 0) {
            *index = i;
            return m_attributes[i];
        }
    }
    *index = m_attributes.GetCount();
    return nullptr;
}

// With 1024 bytes and 900 used, 100 are free after the reserve of 8. A strict caller gets 100;
// others get 0, because less than 128 counts as full for them.
int CFileRecord::GetFreeSpaceSize(int strict)
{
    if (!m_bValid)
        return 0;
    long long free = static_cast<long long>(m_iSize) - Used() - 8;
    if (free < 8)
        return 0;
    if (!strict && free < 128)
        return 0;
    return static_cast<int>(free);
}

int CFileRecord::GetAttributeIndex(CAttribute* attribute)
{
    for (int i = 0; i < m_attributes.GetCount(); ++i)
        if (m_attributes[i] == attribute)
            return i;
    return -1;
}

// Nothing here checks for room, so callers must ask GetFreeSpaceSize before a positive distance.
// The views still point at the old places afterwards and must be rebuilt or shifted by the caller.
void CFileRecord::MoveBytes(uint8_t* from, int distance)
{
    // Moves everything from `from` through the end marker by `distance`.
    uint8_t* endOfMarker = m_pEndMarker + 8;
    // The ranges overlap, hence memmove. The 8 bytes are the end marker and the 4 bytes behind it.
    std::memmove(from + distance, from, static_cast<size_t>(endOfMarker - from));
    m_pEndMarker += distance;
    SetUsed(static_cast<uint32_t>(static_cast<long long>(Used()) + distance));
    SetDirty();
}

// Copies the attribute's bytes into sorted position and returns a new view of the copy;
// `attribute` itself is left as it was. Success replaces all views of this record, so pointers to
// the old ones must not be used again.
CAttribute* CFileRecord::InsertAttribute(CAttribute* attribute, int strict)
{
    if (!m_bValid || !attribute || !attribute->IsValid())
        return nullptr;
    int length = static_cast<int>(attribute->GetLength());
    if (length > GetFreeSpaceSize(strict))
        return nullptr;
    int index;
    GetFirstLargeAttribute(attribute, &index);
    // Must be read before MoveBytes, which moves m_pEndMarker along with the tail.
    uint8_t* at = index < m_attributes.GetCount() ? m_attributes[index]->GetBytes() : m_pEndMarker;
    uint16_t id = GetLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, NextAttributeId));
    MoveBytes(at, length);
    std::memcpy(at, attribute->GetBytes(), static_cast<size_t>(length));
    // The copy gets this record's next id, since the id it brought may already be in use here.
    PutLe16(at + offsetof(ATTRIB_HEADER, AttributeId), id);
    PutLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, NextAttributeId), static_cast<uint16_t>(id + 1));
    if (!GenerateAttributeArray()) {
        m_bValid = 0;
        return nullptr;
    }
    // Views are built in byte order, so the slot found before the move is also the new attribute's
    // index.
    CAttribute* view = m_attributes[index];
    view->m_uChanged = 1;
    if (m_pHost)
        m_pHost->GenerateAttributeArray();
    return view;
}

// Closes the gap by pulling the tail over the attribute. The rebuild then deletes the views, so
// `attribute` is no longer usable after the call.
void CFileRecord::RemoveAttribute(CAttribute* attribute)
{
    NTFS_ASSERT(m_bValid);
    int i = GetAttributeIndex(attribute);
    NTFS_ASSERT(i != -1);
    uint8_t* at = attribute->GetBytes();
    int length = static_cast<int>(attribute->GetLength());
    MoveBytes(at + length, -length);
    int rebuilt = GenerateAttributeArray();
    NTFS_ASSERT(rebuilt);
    if (m_pHost)
        m_pHost->GenerateAttributeArray();
}

// Opens or closes room at the end of one attribute. The length field in its header is not changed
// here, so the caller must store it before the record is parsed again. When shrinking, the tail
// overwrites the cut bytes; when growing, the new bytes hold leftovers until the caller fills
// them.
unsigned int CFileRecord::ChangeAttributeSize(CAttribute** attribute, int* newLength, int strict)
{
    NTFS_ASSERT(m_bValid);
    CAttribute* a = *attribute;
    int i = GetAttributeIndex(a);
    if (i == -1)
        return ERROR_FILE_CORRUPT;
    int diff = *newLength - static_cast<int>(a->GetLength());
    if (diff > 0 && diff > GetFreeSpaceSize(strict))
        return ERROR_INSUFFICIENT_BUFFER;
    if (diff == 0)
        return 0;
    uint8_t* after = a->GetBytes() + a->GetLength();
    MoveBytes(after, diff);
    // The view objects survive, so pointers to them stay usable; the data pointers behind the
    // resized attribute move by `diff`.
    for (int k = i + 1; k < m_attributes.GetCount(); ++k)
        m_attributes[k]->m_pData += diff;
    return 0;
}

void CFileRecord::SortAttributeArray(CAttribute** array, int count)
{
    // Stable: only neighbours out of order swap.
    for (int pass = 0; pass < count; ++pass) {
        bool swapped = false;
        for (int i = 0; i + 1 < count - pass; ++i) {
            int c = CompareTypeAndName(array[i], array[i + 1]);
            // Extents of one attribute share type and name, so their lowest VCN decides and they
            // end up in VCN order.
            if (c == 0) {
                long long la, ha, lb, hb;
                array[i]->GetVCNRange(&la, &ha);
                array[i + 1]->GetVCNRange(&lb, &hb);
                c = la > lb ? 1 : 0;
            }
            if (c > 0) {
                CAttribute* t = array[i];
                array[i] = array[i + 1];
                array[i + 1] = t;
                swapped = true;
            }
        }
        if (!swapped)
            break;
    }
}

// On a failed write the record stays dirty and the backup keeps the earlier image, so the caller
// can either flush again or restore.
unsigned int CFileRecord::Flush()
{
    if (!m_bValid || !m_pWriter)
        return ERROR_INTERNAL_ERROR;
    // A new sequence number per write lets a torn write show up on reading.
    auto* header = reinterpret_cast<_RECORD_HEADER*>(m_pRecord);
    AdvanceUpdateSequence(header);
    if (!GenerateFixup(header, m_iSize))
        return ERROR_INTERNAL_ERROR;
    unsigned int err = m_pWriter->WriteFileRecord(m_lRecordNumber, m_pRecord);
    // Needed whether or not the write worked: the image still carries sequence numbers at the
    // stride ends, and views would read those as attribute data.
    FixupRecord(header, m_iSize);
    if (err == 0) {
        m_bDirty = 0;
        std::memcpy(m_pBackup, m_pRecord, static_cast<size_t>(m_iSize));
    }
    return err;
}

// Makes the present image the state to return to and clears the dirty flag, although nothing is
// written here.
int CFileRecord::BackupOriginalRecord()
{
    if (!m_bValid)
        return 0;
    std::memcpy(m_pBackup, m_pRecord, static_cast<size_t>(m_iSize));
    m_bDirty = 0;
    return 1;
}

// Copies the backup over the image and parses it, which can make a record valid again after a
// failed edit. Views obtained before the call are deleted.
int CFileRecord::RestoreOriginalRecord()
{
    if (!m_pBackup)
        return 0;
    std::memcpy(m_pRecord, m_pBackup, static_cast<size_t>(m_iSize));
    m_bDirty = 0;
    m_bValid = static_cast<unsigned int>(GenerateAttributeArray());
    return static_cast<int>(m_bValid);
}

// `image` must hold m_iSize bytes with the fixup already undone, since none is applied here. The
// backup is not touched, so RestoreOriginalRecord still leads back to the earlier content.
bool CFileRecord::ReplaceImage(const uint8_t* image)
{
    if (!m_pRecord || !image)
        return false;
    std::memcpy(m_pRecord, image, static_cast<size_t>(m_iSize));
    m_bValid = static_cast<unsigned int>(GenerateAttributeArray());
    SetDirty();
    if (m_pHost)
        m_pHost->GenerateAttributeArray();
    return m_bValid != 0;
}

void CFileRecord::SetDirty()
{
    m_bDirty = 1;
    if (m_pHost)
        m_pHost->SetDirtyFlag();
}

void CFileRecord::SetUsedFlag()
{
    PutLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, Flags),
        static_cast<uint16_t>(GetLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, Flags)) | kRecordInUse));
    SetDirty();
}

// Clears just the in-use bit and keeps the directory flag, while ReleaseFileRecord zeroes the
// whole flags field.
void CFileRecord::ClearUsedFlag()
{
    PutLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, Flags),
        static_cast<uint16_t>(GetLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, Flags)) & ~kRecordInUse));
    SetDirty();
}

void CFileRecord::SetDirectoryFlag()
{
    PutLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, Flags),
        static_cast<uint16_t>(GetLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, Flags)) | kRecordIsDirectory));
    SetDirty();
}

void CFileRecord::ReleaseFileRecord()
{
    PutLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, Flags), 0);
    SetDirty();
}

unsigned short CFileRecord::GetUsedCount() const
{
    return m_bValid ? GetLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, SequenceNumber)) : 0;
}
unsigned short CFileRecord::GetFlags() const
{
    return m_bValid ? GetLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, Flags)) : 0;
}
unsigned short CFileRecord::GetHardLinkCount() const
{
    return m_bValid ? GetLe16(m_pRecord + offsetof(_FILE_RECORD_HEADER, HardLinkCount)) : 0;
}
// 0 stands for a base record as well as for an invalid one, so check validity first where that
// matters.
unsigned long long CFileRecord::GetBaseReference() const
{
    return m_bValid ? GetLe64(m_pRecord + offsetof(_FILE_RECORD_HEADER, BaseRecordReference)) : 0;
}

// Copies at most `size` bytes of the image as it is in memory, with the fixup undone, and returns
// the number copied.
int CFileRecord::GetFileRecord(void* buffer, int size)
{
    if (!m_bValid || size <= 0)
        return 0;
    int n = size < m_iSize ? size : m_iSize;
    std::memcpy(buffer, m_pRecord, static_cast<size_t>(n));
    return n;
}

CFullFileRecord* CFileRecord::SetHost(CFullFileRecord* host)
{
    CFullFileRecord* old = m_pHost;
    m_pHost = host;
    return old;
}

// Formats a free record in place and refuses one whose in-use flag is set. The flags stay 0, so
// the record counts as used only after SetUsedFlag.
int CFileRecord::InitializeEmptyFileRecord(void* image, int size, _LARGE_INTEGER* number)
{
    auto* p = static_cast<uint8_t*>(image);
    if (size < kUpdateStride || size % kUpdateStride)
        return 0;
    bool isRecord = GetLe32(p) == kFileSignature;
    if (isRecord && (GetLe16(p + offsetof(_FILE_RECORD_HEADER, Flags)) & kRecordInUse))
        return 0;
    // The old sequence number is carried on so that references to the record's former content no
    // longer match. 65535 wraps to 0, which is skipped in favour of 1.
    uint16_t oldSeq = isRecord ? GetLe16(p + offsetof(_FILE_RECORD_HEADER, SequenceNumber)) : 0;
    uint16_t oldUsn = 0;
    if (isRecord) {
        uint16_t off = GetLe16(p + offsetof(_FILE_RECORD_HEADER, UsaOffset));
        // The offset comes from the old image, so it is checked against the size before the read.
        if (static_cast<int>(off) + 2 <= size)
            oldUsn = GetLe16(p + off);
    }
    std::memset(p, 0, static_cast<size_t>(size));
    // One entry for the sequence number itself and one per stride: 1024 bytes in strides of 512
    // give 3.
    int count = size / kUpdateStride + 1;
    int first = FirstAttributeOffsetFor(size);
    PutLe32(p, kFileSignature);
    PutLe16(p + offsetof(_FILE_RECORD_HEADER, UsaOffset), offsetof(_FILE_RECORD_HEADER, UpdateSequenceNumber));
    PutLe16(p + offsetof(_FILE_RECORD_HEADER, UsaCount), static_cast<uint16_t>(count));
    uint16_t seq = static_cast<uint16_t>(oldSeq + 1);
    PutLe16(p + offsetof(_FILE_RECORD_HEADER, SequenceNumber), seq ? seq : 1);
    PutLe16(p + offsetof(_FILE_RECORD_HEADER, HardLinkCount), 1);
    PutLe16(p + offsetof(_FILE_RECORD_HEADER, FirstAttributeOffset), static_cast<uint16_t>(first));
    // The used size covers the end marker and the 4 bytes after it, the same 8 that MoveBytes
    // carries along.
    PutLe32(p + offsetof(_FILE_RECORD_HEADER, UsedSize), static_cast<uint32_t>(first + 8));
    PutLe32(p + offsetof(_FILE_RECORD_HEADER, AllocatedSize), static_cast<uint32_t>(size));
    // The number is split: 0x100000005 stores 1 in the high field and 5 in the low one.
    PutLe16(p + offsetof(_FILE_RECORD_HEADER, RecordNumberHigh),
        static_cast<uint16_t>(static_cast<uint64_t>(*number) >> 32));
    PutLe32(p + offsetof(_FILE_RECORD_HEADER, RecordNumber), static_cast<uint32_t>(*number));
    uint16_t usn = static_cast<uint16_t>(oldUsn + 1);
    PutLe16(p + offsetof(_FILE_RECORD_HEADER, UpdateSequenceNumber), usn ? usn : 1);
    PutLe32(p + first, kAttributeEnd);
    // Comes last because it replaces the stride ends with the sequence number. The image is then
    // in on-disk form, as the constructor expects it.
    GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(p), size);
    return 1;
}
