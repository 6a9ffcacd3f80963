/*
 * Reads and edits one NTFS attribute through its raw little-endian bytes, which either lie inside
 * a FILE record's image or in a heap buffer the object frees itself. CheckHeader has to accept the
 * bytes before a view is built over them, because the getters trust the offsets and lengths they
 * find there. The getters switch between the resident and non-resident header layouts, while the
 * setters patch the same bytes and pass the dirty mark up to the owning record. Growth goes
 * through ChangeAttributeSize, which asks the parent record for room or reallocates the private
 * buffer, so pointers taken from the buffer earlier may be stale afterwards. The length is held
 * twice, in the header and in m_uLength, and the two must agree.
 */
#include "Library/Attribute.h"

#include <cstdlib>
#include <cstring>

#include "Common/Fatal.h"
#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/DataRun.h"
#include "Library/FileRecord.h"

// Checks the common header first, then the part that belongs to the resident or the non-resident
// layout. False means that no view may be built over these bytes.
bool CAttribute::CheckHeader(const uint8_t* bytes, unsigned int available)
{
    LeView v(bytes, available);
    uint32_t type, length;
    uint8_t nonres, nameLen;
    uint16_t nameOff;
    if (!v.u32(offsetof(ATTRIB_HEADER, Type), type) || !v.u32(offsetof(ATTRIB_HEADER, Length), length) ||
        !v.u8(offsetof(ATTRIB_HEADER, NonresidentFlag), nonres) ||
        !v.u8(offsetof(ATTRIB_HEADER, NameLength), nameLen) || !v.u16(offsetof(ATTRIB_HEADER, NameOffset), nameOff))
        return false;
    // A type must be a nonzero multiple of 0x10 up to 0x3F0, so 0x80 passes while 0x84, 0x400 and
    // the end marker 0xFFFFFFFF fail. The minimum length guarantees that the resident fields read
    // below lie inside the attribute.
    if ((type & ~0x3F0u) || type == 0 || length < kResidentHeaderSize || length % 8 || length > available)
        return false;
    // The name offset matters only when there is a name; an unnamed attribute may hold 0 there.
    if (nameLen && (nameOff < 0x10 || static_cast<uint64_t>(nameOff) + 2u * nameLen > length))
        return false;
    if (nonres == 0) {
        uint32_t valueLen = v.u32(offsetof(ATTRIB_HEADER, Resident.ValueLength));
        uint16_t valueOff = v.u16(offsetof(ATTRIB_HEADER, Resident.ValueOffset));
        // The sum is taken in 64 bits: a value length of 0xFFFFFFF8 at offset 0x18 would wrap to
        // 0x10 in 32 bits and pass.
        return valueOff >= kResidentHeaderSize && static_cast<uint64_t>(valueOff) + valueLen <= length;
    }
    if (nonres != 1 || length < kNonresidentHeaderSize)
        return false;
    int64_t lowest = static_cast<int64_t>(v.u64(offsetof(ATTRIB_HEADER, Nonresident.LowestVcn))),
            highest = static_cast<int64_t>(v.u64(offsetof(ATTRIB_HEADER, Nonresident.HighestVcn)));
    uint16_t mpo = v.u16(offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset));
    int64_t alloc = static_cast<int64_t>(v.u64(offsetof(ATTRIB_HEADER, Nonresident.AllocatedSize))),
            data = static_cast<int64_t>(v.u64(offsetof(ATTRIB_HEADER, Nonresident.DataSize))),
            init = static_cast<int64_t>(v.u64(offsetof(ATTRIB_HEADER, Nonresident.InitializedSize)));
    if (mpo < kNonresidentHeaderSize || mpo > length)
        return false;
    // An empty extent has its highest VCN one below its lowest, such as 0 and -1, so that one case
    // is allowed.
    if (lowest < 0 || highest < lowest - 1)
        return false;
    // The three sizes count only in the extent that starts at VCN 0; later extents of the same
    // attribute are not judged by them.
    if (lowest == 0 && (alloc < 0 || data < 0 || init < 0))
        return false;
    return true;
}

// Builds a detached attribute with type 0 and an empty value or empty pairs. A negative size
// counts as 0, and anything shorter than the chosen header is raised to it.
CAttribute::CAttribute(int size, int resident, const unsigned short* name)
{
    m_uLength = RoundUp8(static_cast<unsigned int>(size < 0 ? 0 : size));
    unsigned int minimum = resident ? kResidentHeaderSize : kNonresidentHeaderSize;
    if (m_uLength < minimum)
        m_uLength = minimum;
    m_pData = static_cast<uint8_t*>(std::calloc(1, m_uLength));
    NTFS_ASSERT(m_pData);
    m_bOwned = true;
    m_uValid = 1;
    put32(offsetof(ATTRIB_HEADER, Length), m_uLength);
    if (resident) {
        put16(offsetof(ATTRIB_HEADER, Resident.ValueOffset), kResidentHeaderSize);
    } else {
        m_pData[offsetof(ATTRIB_HEADER, NonresidentFlag)] = 1;
        put16(offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset), kNonresidentHeaderSize);
    }
    // The name comes last because SetName needs a valid object and a data offset already in the
    // header. It may enlarge the buffer: a resident attribute of 0x30 bytes given a 4-unit name
    // becomes 0x38 bytes, with its value moved from 0x18 to 0x20.
    if (name)
        SetName(name, lstrlenW(name));
}

// Takes the bytes as they are, without checking or copying them. m_bOwned stays false, so the
// destructor leaves them alone and they must outlive the view.
CAttribute::CAttribute(void* bytes, CFileRecord* parent)
    : m_pData(static_cast<uint8_t*>(bytes)), m_uInRecord(parent ? 1 : 0), m_pParent(parent)
{
    m_uValid = m_pData ? 1 : 0;
    m_uLength = m_pData ? u32(offsetof(ATTRIB_HEADER, Length)) : 0;
}

CAttribute::~CAttribute()
{
    if (m_bOwned)
        std::free(m_pData);
}

uint16_t CAttribute::GetLe16Ptr(unsigned off) const { return LeView(m_pData, m_uLength).u16(off); }
// Reads without the m_uLength bound, since the view constructor and RefreshLength use it to find
// that very length.
uint32_t CAttribute::u32(unsigned off) const { return GetLe32(m_pData + off); }
int64_t CAttribute::i64(unsigned off) const
{
    return static_cast<int64_t>(LeView(m_pData, m_uLength).u64(off));
}
// The put helpers write straight to the buffer with no length check; the caller must know that the
// field exists in this header form.
void CAttribute::put16(unsigned off, uint16_t v) { PutLe16(m_pData + off, v); }
void CAttribute::put32(unsigned off, uint32_t v) { PutLe32(m_pData + off, v); }
void CAttribute::put64(unsigned off, int64_t v) { PutLe64(m_pData + off, static_cast<uint64_t>(v)); }

// Brings the cached length back in step after the header's length field was changed by something
// other than this object.
unsigned int CAttribute::RefreshLength()
{
    m_uLength = m_pData ? u32(offsetof(ATTRIB_HEADER, Length)) : 0;
    return m_uLength;
}

// The copy is detached, clean and without a parent, and the caller deletes it. The constructor
// gets no name because the copied bytes already hold it.
CAttribute* CAttribute::Duplicate()
{
    if (!m_uValid)
        return nullptr;
    auto* a = new (std::nothrow) CAttribute(static_cast<int>(m_uLength), IsResident(), nullptr);
    if (!a)
        return nullptr;
    std::memcpy(a->m_pData, m_pData, m_uLength);
    a->m_uLength = m_uLength;
    return a;
}

// Turns a view into a detached copy and takes the original out of its record. The copy must be
// made first, as the removal destroys this object; the caller must drop its old pointer and owns
// the result.
CAttribute* CAttribute::Independence()
{
    if (!m_uValid || !m_uInRecord || !m_pParent)
        return nullptr;
    CAttribute* copy = Duplicate();
    if (!copy)
        return nullptr;
    m_pParent->RemoveAttribute(this);  // deletes this view
    return copy;
}

// The mark reaches the record only for a view. A detached attribute with a parent set just marks
// itself.
void CAttribute::SetDirty()
{
    m_uChanged = 1;
    if (m_uInRecord && m_pParent)
        m_pParent->SetDirty();
}

unsigned int CAttribute::GetType() { return m_uValid ? u32(offsetof(ATTRIB_HEADER, Type)) : 0; }
unsigned short CAttribute::GetFlags() { return m_uValid ? u16(offsetof(ATTRIB_HEADER, Flags)) : 0; }
unsigned short CAttribute::GetID() { return m_uValid ? u16(offsetof(ATTRIB_HEADER, AttributeId)) : 0; }
// An invalid attribute answers 0 here, the same as a non-resident one, so code that picks a layout
// by this result tests m_uValid first.
int CAttribute::IsResident() { return m_uValid && m_pData[offsetof(ATTRIB_HEADER, NonresidentFlag)] == 0 ? 1 : 0; }
int CAttribute::GetNameSize() { return m_uValid ? m_pData[offsetof(ATTRIB_HEADER, NameLength)] : -1; }

const uint16_t* CAttribute::GetNamePointer()
{
    return m_uValid ? reinterpret_cast<const uint16_t*>(m_pData + u16(offsetof(ATTRIB_HEADER, NameOffset))) : nullptr;
}

// `bytes` is the buffer's size in bytes, and the result counts the terminator when one was
// written. A 4-unit name returns 10 with a 10-byte buffer, but 8 and no terminator with an 8-byte
// one.
int CAttribute::GetName(unsigned short* buffer, int bytes)
{
    if (!m_uValid || bytes <= 0)
        return 0;
    int nameBytes = 2 * m_pData[offsetof(ATTRIB_HEADER, NameLength)];
    int n = nameBytes < bytes ? nameBytes : bytes;
    std::memcpy(buffer, m_pData + u16(offsetof(ATTRIB_HEADER, NameOffset)), static_cast<size_t>(n));
    if (bytes - n >= 2) {
        buffer[n / 2] = 0;
        n += 2;
    }
    return n;
}

// Compares unit by unit, so case matters. A null name or zero units matches only an unnamed
// attribute.
bool CAttribute::NameEquals(const unsigned short* name, int units)
{
    if (!m_uValid)
        return false;
    int len = m_pData[offsetof(ATTRIB_HEADER, NameLength)];
    if (units == 0 || !name)
        return len == 0;
    if (len != units)
        return false;
    const uint8_t* p = m_pData + u16(offsetof(ATTRIB_HEADER, NameOffset));
    for (int i = 0; i < units; ++i)
        if (GetLe16(p + 2 * i) != name[i])
            return false;
    return true;
}

uint8_t* CAttribute::GetDataOffset()
{
    if (!m_uValid)
        return nullptr;
    return m_pData +
        (IsResident() ? u16(offsetof(ATTRIB_HEADER, Resident.ValueOffset))
                      : u16(offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset)));
}

// The attribute's name lies before the value or the pairs, so this size covers the name and its
// padding too.
int CAttribute::GetAttributeHeaderSize()
{
    if (!m_uValid)
        return -1;
    return IsResident() ? u16(offsetof(ATTRIB_HEADER, Resident.ValueOffset))
                        : u16(offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset));
}

// The return value is just the low 32 bits: a size of 0x140000000 returns 0x40000000. Callers that
// may meet large streams must take the full value through `size`.
unsigned int CAttribute::GetDataSize(_LARGE_INTEGER* size)
{
    long long s = 0;
    if (m_uValid)
        s = IsResident() ? static_cast<long long>(u32(offsetof(ATTRIB_HEADER, Resident.ValueLength)))
                         : i64(offsetof(ATTRIB_HEADER, Nonresident.DataSize));
    if (size)
        *size = s;
    return static_cast<unsigned int>(s);
}

unsigned int CAttribute::GetAllocatedDataSize(_LARGE_INTEGER* size)
{
    long long s = (m_uValid && !IsResident()) ? i64(offsetof(ATTRIB_HEADER, Nonresident.AllocatedSize)) : 0;
    if (size)
        *size = s;
    return static_cast<unsigned int>(s);
}

int CAttribute::GetInitializedDataSize(_LARGE_INTEGER* size)
{
    long long s = !m_uValid ? -1 : (IsResident() ? 0 : i64(offsetof(ATTRIB_HEADER, Nonresident.InitializedSize)));
    if (size)
        *size = s;
    return static_cast<int>(s);
}

// The result says whether the field exists, not how large the data is. The compressed size sits
// past the ordinary non-resident header, so a short attribute has no such field.
int CAttribute::GetCompressedDataSize(_LARGE_INTEGER* size)
{
    if (!m_uValid || IsResident() || m_uLength < kCompressedHeaderSize) {
        if (size)
            *size = 0;
        return 0;
    }
    if (size)
        *size = i64(offsetof(ATTRIB_HEADER, Nonresident.CompressedSize));
    return 1;
}

// The value is a power of two in clusters, as NTFS stores it: 4 means units of 16 clusters. Asking
// a resident attribute trips the assertion.
int CAttribute::GetCompressUnitSize()
{
    NTFS_ASSERT(m_uValid && !IsResident());
    return m_pData[offsetof(ATTRIB_HEADER, Nonresident.CompressionUnit)];
}

// Returns the number of clusters in the extent, capped at 0xFFFFFFFF. VCNs 0 to 15 give 16, and
// the empty range 0 to -1 gives 0. Both pointers are written unconditionally, so neither may be
// null.
unsigned int CAttribute::GetVCNRange(_LARGE_INTEGER* lowest, _LARGE_INTEGER* highest)
{
    if (!m_uValid || IsResident()) {
        *lowest = -1;
        *highest = -1;
        return 0;
    }
    *lowest = i64(offsetof(ATTRIB_HEADER, Nonresident.LowestVcn));
    *highest = i64(offsetof(ATTRIB_HEADER, Nonresident.HighestVcn));
    long long n = *highest - *lowest + 1;
    if (n < 0)
        return 0;
    return n > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<unsigned int>(n);
}

int CAttribute::GetAttribute(void* buffer, int size)
{
    if (!m_uValid || size <= 0)
        return 0;
    int n = static_cast<unsigned int>(size) < m_uLength ? size : static_cast<int>(m_uLength);
    std::memcpy(buffer, m_pData, static_cast<size_t>(n));
    return n;
}

// The pointer leads into the attribute's own buffer and goes stale when the attribute is resized
// or moved.
unsigned int CAttribute::GetResidentValue(const uint8_t** value)
{
    if (!m_uValid || !IsResident()) {
        *value = nullptr;
        return 0;
    }
    *value = m_pData + u16(offsetof(ATTRIB_HEADER, Resident.ValueOffset));
    return u32(offsetof(ATTRIB_HEADER, Resident.ValueLength));
}

unsigned int CAttribute::GetMappingPairs(const uint8_t** pairs)
{
    if (!m_uValid || IsResident()) {
        *pairs = nullptr;
        return 0;
    }
    unsigned int off = u16(offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset));
    *pairs = m_pData + off;
    // The size runs to the attribute's end, so it includes the terminator and padding; the reader
    // has to stop at the terminator itself.
    return off <= m_uLength ? m_uLength - off : 0;
}

// Turns the stored offsets, which are relative to the previous run, into absolute LCNs. The caller
// frees the result with std::free.
_LITEM_LIST* CAttribute::GetDataRuns(int* count)
{
    *count = 0;
    const uint8_t* pairs;
    unsigned int size = GetMappingPairs(&pairs);
    if (!pairs)
        return nullptr;
    long long lowest, highest;
    GetVCNRange(&lowest, &highest);
    std::vector<DataRunItem> runs;
    // Coverage is not required here: the caller asks for the runs as they stand.
    const char* p = reinterpret_cast<const char*>(pairs);
    const char* end = p + size;
    long long lcn = 0;
    while (p < end) {
        _LITEM_LIST item;
        int ob, lb;
        int n = CDataRun::GetRunData(p, end, &item, &ob, &lb);
        if (n <= 0)
            break;
        // A run without offset bytes is a hole: it is left out and does not move the LCN. Offsets
        // +100 for 4 clusters, a hole of 8, then -20 for 2 clusters give (100, 4) and (80, 2).
        if (ob) {
            lcn += item.offset;
            runs.push_back({0, lcn, item.length});
        }
        p += n;
    }
    // The spare element keeps the request above zero bytes, so an attribute without allocated runs
    // yields a non-null list with a count of 0.
    auto* out = static_cast<_LITEM_LIST*>(std::malloc(sizeof(_LITEM_LIST) * (runs.size() + 1)));
    if (!out)
        return nullptr;
    for (size_t i = 0; i < runs.size(); ++i)
        out[i] = {runs[i].lcn, runs[i].length};
    *count = static_cast<int>(runs.size());
    return out;
}

unsigned int CAttribute::SetType(unsigned int type)
{
    if (!m_uValid)
        return 0;
    unsigned int old = u32(offsetof(ATTRIB_HEADER, Type));
    put32(offsetof(ATTRIB_HEADER, Type), type);
    // SetName stores a name offset of 0 for an unnamed attribute; a file name attribute carries
    // 0x18 instead.
    if (type == AttributeFileName)
        put16(offsetof(ATTRIB_HEADER, NameOffset), 0x18);
    SetDirty();
    return old;
}

unsigned short CAttribute::SetFlags(unsigned short flags)
{
    if (!m_uValid)
        return 0;
    unsigned short old = u16(offsetof(ATTRIB_HEADER, Flags));
    put16(offsetof(ATTRIB_HEADER, Flags), flags);
    SetDirty();
    return old;
}

unsigned short CAttribute::SetID(unsigned short id)
{
    if (!m_uValid)
        return 0;
    unsigned short old = u16(offsetof(ATTRIB_HEADER, AttributeId));
    put16(offsetof(ATTRIB_HEADER, AttributeId), id);
    SetDirty();
    return old;
}

void CAttribute::SetIndexFlag()
{
    if (m_uValid && IsResident()) {
        m_pData[offsetof(ATTRIB_HEADER, Resident.IndexedFlag)] = 1;
        SetDirty();
    }
}

// A resident attribute uses `data` alone, so the other two sizes may be null there; a non-resident
// one reads all three. `old` is filled before the new sizes are read, so it must not point at one
// of them. Nothing is resized.
void CAttribute::SetDataSize(_LARGE_INTEGER* allocated, _LARGE_INTEGER* initialized, _LARGE_INTEGER* data,
                             _LARGE_INTEGER* old)
{
    if (!m_uValid)
        return;
    if (IsResident()) {
        if (old)
            *old = u32(offsetof(ATTRIB_HEADER, Resident.ValueLength));
        put32(offsetof(ATTRIB_HEADER, Resident.ValueLength), static_cast<uint32_t>(*data));
    } else {
        if (old)
            *old = i64(offsetof(ATTRIB_HEADER, Nonresident.DataSize));
        put64(offsetof(ATTRIB_HEADER, Nonresident.AllocatedSize), *allocated);
        put64(offsetof(ATTRIB_HEADER, Nonresident.DataSize), *data);
        put64(offsetof(ATTRIB_HEADER, Nonresident.InitializedSize), *initialized);
    }
    SetDirty();
}

int CAttribute::SetCompressedDataSize(_LARGE_INTEGER* size)
{
    if (!m_uValid || IsResident() || m_uLength < kCompressedHeaderSize)
        return 0;
    put64(offsetof(ATTRIB_HEADER, Nonresident.CompressedSize), *size);
    SetDirty();
    return 1;
}

unsigned short CAttribute::SetCompressUnitData(unsigned short unit)
{
    if (!m_uValid || IsResident())
        return 0;
    unsigned short old = u16(offsetof(ATTRIB_HEADER, Nonresident.CompressionUnit));
    put16(offsetof(ATTRIB_HEADER, Nonresident.CompressionUnit), unit);
    SetDirty();
    return old;
}

unsigned int CAttribute::SetVCNRange(_LARGE_INTEGER* lowest, _LARGE_INTEGER* highest)
{
    if (!m_uValid || IsResident())
        return 0;
    put64(offsetof(ATTRIB_HEADER, Nonresident.LowestVcn), *lowest);
    put64(offsetof(ATTRIB_HEADER, Nonresident.HighestVcn), *highest);
    SetDirty();
    return static_cast<unsigned int>(*highest - *lowest + 1);
}

// Replaces the resident value, or the mapping pairs of a non-resident attribute, not the data in
// its clusters. It does not grow the attribute, so call ChangeAttributeSize first when the bytes
// may not fit.
int CAttribute::SetData(const void* data, int size)
{
    if (!m_uValid || size < 0)
        return 0;
    unsigned int off = IsResident() ? u16(offsetof(ATTRIB_HEADER, Resident.ValueOffset))
                                    : u16(offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset));
    // Subtracting after the offset check keeps the comparison free of overflow.
    if (off > m_uLength || static_cast<unsigned int>(size) > m_uLength - off)
        return 0;
    std::memcpy(m_pData + off, data, static_cast<size_t>(size));
    if (IsResident())
        put32(offsetof(ATTRIB_HEADER, Resident.ValueLength), static_cast<uint32_t>(size));
    SetDirty();
    return 1;
}

// Rewrites the header into the other layout and keeps the name, but not the value or the runs.
// After a switch to non-resident the caller still has to set the VCN range, the sizes and the
// pairs, since those fields hold leftover bytes.
void CAttribute::SetResidentFlag(int resident)
{
    bool want = resident != 0;
    if (!m_uValid || (IsResident() != 0) == want)
        return;
    int nameLen = m_pData[offsetof(ATTRIB_HEADER, NameLength)];
    unsigned int nameBytes = 2u * static_cast<unsigned int>(nameLen);
    uint16_t nameOff = u16(offsetof(ATTRIB_HEADER, NameOffset));
    if (want) {
        unsigned int valueOff = RoundUp8(kResidentHeaderSize + nameBytes);
        if (nameLen)
            std::memmove(m_pData + kResidentHeaderSize, m_pData + nameOff, nameBytes);
        m_pData[offsetof(ATTRIB_HEADER, NonresidentFlag)] = 0;
        put16(offsetof(ATTRIB_HEADER, NameOffset), nameLen ? kResidentHeaderSize : 0);
        put32(offsetof(ATTRIB_HEADER, Resident.ValueLength), 0);
        put16(offsetof(ATTRIB_HEADER, Resident.ValueOffset), static_cast<uint16_t>(valueOff));
        m_pData[offsetof(ATTRIB_HEADER, Resident.IndexedFlag)] = 0;
        m_pData[offsetof(ATTRIB_HEADER, Resident.Padding)] = 0;
    } else {
        // The pairs start on a 4-byte boundary: a 0x40-byte header with a 5-unit name ends at
        // 0x4A, so they start at 0x4C. If the room cannot be had, the attribute stays resident and
        // unchanged.
        unsigned int mpo = (kNonresidentHeaderSize + nameBytes + 3u) & ~3u;
        if (mpo > m_uLength && ChangeAttributeSize(static_cast<int>(mpo), nullptr) != 0)
            return;
        // The name moves before the non-resident fields are written, because those fields cover
        // the place where a resident attribute keeps its name. It is addressed by offset, as the
        // resize may have replaced the buffer.
        if (nameLen)
            std::memmove(m_pData + kNonresidentHeaderSize, m_pData + nameOff, nameBytes);
        m_pData[offsetof(ATTRIB_HEADER, NonresidentFlag)] = 1;
        put16(offsetof(ATTRIB_HEADER, NameOffset), nameLen ? kNonresidentHeaderSize : 0);
        put16(offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset), static_cast<uint16_t>(mpo));
        // The compression unit's high byte and the reserved bytes after it.
        std::memset(m_pData + offsetof(ATTRIB_HEADER, Nonresident.CompressionUnit) + 1, 0, 5);
    }
    SetDirty();
}

// Returns how far the value or pairs moved, negative for a shorter name. 0 means either failure or
// no move, so it cannot serve as an error test. The limit of 255 units comes from the one-byte
// length field.
int CAttribute::SetName(const unsigned short* name, int units)
{
    if (!m_uValid || units < 0 || units > 255)
        return 0;
    bool resident = IsResident();
    unsigned int nameOff = resident ? kResidentHeaderSize : kNonresidentHeaderSize;
    unsigned int dataField = resident ? 0x14 : 0x20;
    unsigned int oldDataOff = u16(dataField);
    unsigned int newDataOff = RoundUp8(nameOff + 2u * static_cast<unsigned int>(units));
    int distance = static_cast<int>(newDataOff) - static_cast<int>(oldDataOff);
    unsigned int tail = m_uLength > oldDataOff ? m_uLength - oldDataOff : 0;
    if (newDataOff + tail > m_uLength) {
        // Grow so that the value or pairs still fit behind the name.
        CAttribute* self;
        if (ChangeAttributeSize(static_cast<int>(newDataOff + tail), &self) != 0)
            return 0;
    }
    unsigned int moveBytes = m_uLength > newDataOff && m_uLength > oldDataOff
                                 ? (tail < m_uLength - newDataOff ? tail : m_uLength - newDataOff)
                                 : 0;
    // The data must move before the name is written, because a longer name covers the place where
    // the data began.
    if (distance != 0 && moveBytes)
        std::memmove(m_pData + newDataOff, m_pData + oldDataOff, moveBytes);
    if (units)
        for (int i = 0; i < units; ++i)
            PutLe16(m_pData + nameOff + 2 * i, name[i]);
    put16(offsetof(ATTRIB_HEADER, NameOffset), units ? static_cast<uint16_t>(nameOff) : 0);
    put16(dataField, static_cast<uint16_t>(newDataOff));
    m_pData[offsetof(ATTRIB_HEADER, NameLength)] = static_cast<uint8_t>(units);
    SetDirty();
    return distance;
}

// Rounds the size up to 8, so 0x1D becomes 0x20, and zeroes the bytes gained. The value length and
// data offsets stay as they were. A detached attribute that shrinks keeps its buffer and changes
// just its length.
unsigned int CAttribute::ChangeAttributeSize(int size, CAttribute** result, int strict)
{
    if (!m_uValid || size < static_cast<int>(kResidentHeaderSize))
        return ERROR_INVALID_PARAMETER;
    unsigned int newLen = RoundUp8(static_cast<unsigned int>(size));
    if (m_uInRecord && m_pParent) {
        CAttribute* self = this;
        int nl = static_cast<int>(newLen);
        unsigned int err = m_pParent->ChangeAttributeSize(&self, &nl, strict);
        if (err)
            return err;
        if (newLen > m_uLength)
            std::memset(m_pData + m_uLength, 0, newLen - m_uLength);
    } else if (newLen > m_uLength) {
        // The result goes into a separate pointer so that the old buffer is still owned and intact
        // when realloc fails.
        auto* p = static_cast<uint8_t*>(std::realloc(m_pData, newLen));
        if (!p)
            return ERROR_NOT_ENOUGH_MEMORY;
        std::memset(p + m_uLength, 0, newLen - m_uLength);
        m_pData = p;
    }
    put32(offsetof(ATTRIB_HEADER, Length), newLen);
    m_uLength = newLen;
    SetDirty();
    if (result)
        *result = this;
    return 0;
}

// Shifts the bytes and the view together; memmove allows the two ranges to overlap. The caller
// must have cleared the destination, so when several neighbours move up, the last one has to go
// first.
void CAttribute::MoveInRecord(int distance)
{
    std::memmove(m_pData + distance, m_pData, m_uLength);
    m_pData += distance;
    if (m_pParent)
        m_pParent->SetDirty();
}
