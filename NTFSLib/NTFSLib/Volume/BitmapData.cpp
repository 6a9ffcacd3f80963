/*
 * Keeps a bitmap attribute of a file record, one bit per unit with a set bit meaning taken, and
 * looks at it through a single window of bytes in memory. Methods that read or change bits first
 * call LoadBitmap, which writes out pending changes before it moves the window. Changes are
 * collected as a dirty byte range and written by FlushBitmap. Allocation is a search followed by
 * ChangeRun, which marks the run and flushes it. CBitmap applies this to the volume's clusters and
 * also writes the record that holds the bitmap.
 */
#include "Volume/BitmapData.h"

#include <algorithm>
#include <cstring>

#include "CDevLogs.h"
#include "Common/Errors.h"
#include "Common/Fatal.h"
#include "Library/FullFileRecord.h"
#include "Volume/NTFSVolume.h"

// The attribute name is copied, so the caller's buffer need not last. A window size of 0 leaves
// the object without a buffer, and LoadBitmap then refuses with ERROR_INTERNAL_ERROR before it
// would divide by that size.
CBitmapData::CBitmapData(CFullFileRecord* record, CNTFSVolume* volume, unsigned int type, const unsigned short* name,
                         int nameLength, unsigned int windowSize, long long units)
    : m_AttributeType(type), m_iWindowSize(windowSize), m_lAvailableUnitSection(units), m_pBitmapRecord(record),
      m_pVolume(volume)
{
    if (name && nameLength > 0)
        m_AttributeName.assign(name, name + nameLength);
    if (windowSize > 0) {
        m_pData.assign(windowSize, 0);
        m_bBufferReady = 1;
    }
}

CBitmapData::~CBitmapData() = default;

// The reload flag makes the next LoadBitmap read the data again even if the window offset is the
// same, and makes the next search start at unit 0.
void CBitmapData::SetAvailableUnitSection(long long units)
{
    m_lAvailableUnitSection = units;
    m_bReload = 1;
}

// Returns the size in bytes, or -1 when the attribute's sizes cannot be had, which callers can
// tell from an empty bitmap of size 0.
long long CBitmapData::GetBitmapDataSize()
{
    long long size = 0;
    if (!m_pBitmapRecord->GetAttributeSizes(m_AttributeType, m_AttributeName.data(),
                                            static_cast<int>(m_AttributeName.size()), &size, nullptr, nullptr))
        return -1;
    return size;
}

unsigned int CBitmapData::LoadBitmap(long long unit)
{
    if (!m_bBufferReady)
        return ERROR_INTERNAL_ERROR;
    // Rounds the unit's byte down to a window boundary. With a window of 4096 bytes, unit 100000
    // lies in byte 12500, so the window starts at 12288.
    long long start = (unit / 8) / m_iWindowSize * m_iWindowSize;
    if (start == m_lWindowOffset && !m_bReload)
        return 0;
    // Pending changes go out before the buffer is refilled, because the dirty range is relative to
    // the old window offset. If that write fails, the window stays where it is.
    unsigned int err = FlushBitmap();
    if (err)
        return err;
    long long size = GetBitmapDataSize();
    if (size < 0)
        return ERROR_INTERNAL_ERROR;
    std::fill(m_pData.begin(), m_pData.end(), 0);
    unsigned int done = 0;
    // A window that starts past the end of the data gets a valid size of 0. That is not an error
    // here: callers compare their byte with m_iValidSize before touching it.
    if (start < size) {
        unsigned int want = static_cast<unsigned int>(std::min<long long>(m_iWindowSize, size - start));
        err = m_pBitmapRecord->GetAttributeData(m_AttributeType, m_AttributeName.data(),
                                                static_cast<int>(m_AttributeName.size()), start, want,
                                                m_pData.data(), &done);
        if (err)
            return err;
    }
    m_iValidSize = done;
    m_lWindowOffset = start;
    m_bReload = 0;
    return 0;
}

// The range is in bytes from the window's start, with hi exclusive. A single range is kept, so
// [10, 11) followed by [500, 501) becomes [10, 501), including the unchanged bytes between.
void CBitmapData::MarkDirty(size_t lo, size_t hi)
{
    if (!m_bDirty) {
        m_iDirtyLo = static_cast<unsigned int>(lo);
        m_iDirtyHi = static_cast<unsigned int>(hi);
    } else {
        m_iDirtyLo = std::min(m_iDirtyLo, static_cast<unsigned int>(lo));
        m_iDirtyHi = std::max(m_iDirtyHi, static_cast<unsigned int>(hi));
    }
    m_bDirty = 1;
}

unsigned int CBitmapData::FlushBitmap()
{
    if (!m_bDirty)
        return 0;
    // Only the sectors holding changed bytes are written: a record taken or given back
    // touches one byte, and the rest of the window is already on disk as it stands.
    // Windows start on a sector boundary of the attribute, so these stay aligned.
    unsigned int lo = 0, hi = m_iValidSize;
    const IRecordVolume* volume = m_pBitmapRecord->GetVolume();
    const unsigned int sector = volume ? volume->Geometry().sectorSize : 0;
    // With 512-byte sectors, a dirty range of [700, 701) is written as [512, 1024), cut off at the
    // valid size. If the sector size is unknown or the window does not start on a sector boundary,
    // the whole valid part is written.
    if (sector > 0 && m_lWindowOffset % sector == 0 && m_iDirtyLo < m_iDirtyHi && m_iDirtyHi <= m_iValidSize) {
        lo = m_iDirtyLo / sector * sector;
        hi = std::min(m_iValidSize, (m_iDirtyHi + sector - 1) / sector * sector);
    }
    unsigned int done = 0;
    unsigned int err = m_pBitmapRecord->SetAttributeData(m_AttributeType, m_AttributeName.data(),
                                                         static_cast<int>(m_AttributeName.size()), m_lWindowOffset + lo,
                                                         hi - lo, m_pData.data() + lo, &done);
    // A device that fails a write is reported to the caller instead of ending
    // the process; the window stays dirty so nothing is handed out twice.
    if (err)
        return err;
    m_bDirty = 0;
    return 0;
}

// The count is cached, with 0 standing for "not counted yet", so a bitmap with no unit taken is
// scanned again on each call. The scan moves the window, and so also the place where the next
// search starts.
long long CBitmapData::GetUsedBlockCount()
{
    if (m_lUsedCount)
        return m_lUsedCount;
    long long size = GetBitmapDataSize();
    long long used = 0;
    for (long long off = 0; off < size; off += m_iWindowSize) {
        if (LoadBitmap(off * 8))
            break;
        for (unsigned int i = 0; i < m_iValidSize; ++i) {
            uint8_t b = m_pData[i];
            long long firstUnit = (off + i) * 8;
            // Padding bits past the last unit are not units.
            if (firstUnit >= m_lAvailableUnitSection)
                break;
            // With 20 units the third byte starts at unit 16, so 4 bits are real and the mask is
            // 0x0F.
            if (firstUnit + 8 > m_lAvailableUnitSection)
                b &= static_cast<uint8_t>((1u << (m_lAvailableUnitSection - firstUnit)) - 1);
            used += __builtin_popcount(b);
        }
    }
    m_lUsedCount = used;
    return used;
}

// Changes one bit in the window only; it reaches the attribute with the next FlushBitmap or when
// the window moves. The bit must be in the opposite state beforehand, as the assertions demand,
// because the change is made by toggling.
unsigned int CBitmapData::SetBit(long long unit, int set)
{
    unsigned int err = LoadBitmap(unit);
    if (err)
        return err;
    long long byte = unit / 8 - m_lWindowOffset;
    if (byte >= m_iValidSize)
        return ERROR_INVALID_PARAMETER;
    uint8_t mask = static_cast<uint8_t>(1u << (unit % 8));
    if (set)
        NTFS_ASSERT(!(m_pData[byte] & mask));
    else
        NTFS_ASSERT(m_pData[byte] & mask);
    m_pData[byte] ^= mask;
    MarkDirty(static_cast<size_t>(byte), static_cast<size_t>(byte) + 1);
    return 0;
}

// The value is the masked bit, not 0 or 1: a set bit 3 gives 8. Callers should test for nonzero.
unsigned int CBitmapData::GetBit(long long unit, int* value)
{
    unsigned int err = LoadBitmap(unit);
    if (err)
        return err;
    long long byte = unit / 8 - m_lWindowOffset;
    if (byte >= m_iValidSize)
        return ERROR_INVALID_PARAMETER;
    *value = m_pData[byte] & (1u << (unit % 8));
    return 0;
}

// Unlike SetBit with 0, this accepts a unit that is already free, since it masks the bit out
// instead of toggling it. The change stays in the window until a flush.
unsigned int CBitmapData::FreeSingleItem(long long unit)
{
    unsigned int err = LoadBitmap(unit);
    if (err)
        return err;
    long long byte = unit / 8 - m_lWindowOffset;
    if (byte >= m_iValidSize)
        return ERROR_INVALID_PARAMETER;
    m_pData[byte] &= static_cast<uint8_t>(~(1u << (unit % 8)));
    MarkDirty(static_cast<size_t>(byte), static_cast<size_t>(byte) + 1);
    return 0;
}

// Sets or clears count units from first, window by window, and flushes at the end. allWere, when
// given, ends up true only if every unit touched already had the target state; requireClear
// asserts that the units were free before. Units past the end of the bitmap's data are left out
// without an error. Callers check that first is not negative.
unsigned int CBitmapData::ChangeRun(long long first, long long count, bool set, bool requireClear, bool* allWere)
{
    if (allWere)
        *allWere = true;
    long long unit = first, end = first + count;
    while (unit < end) {
        unsigned int err = LoadBitmap(unit);
        if (err)
            return err;
        long long windowFirst = m_lWindowOffset * 8;
        long long windowEnd = windowFirst + static_cast<long long>(m_iValidSize) * 8;
        if (unit >= windowEnd)
            break;  // past the bitmap's data: nothing to touch
        long long stop = std::min(end, windowEnd);
        const size_t firstByte = static_cast<size_t>(unit / 8 - m_lWindowOffset);
        // stop is exclusive, so the last unit is stop - 1: units 0 to 7 give stop 8 and an end
        // byte of 1, not 2.
        const size_t endByte = static_cast<size_t>((stop - 1) / 8 - m_lWindowOffset) + 1;
        for (; unit < stop;) {
            size_t byte = static_cast<size_t>(unit / 8 - m_lWindowOffset);
            int bit = static_cast<int>(unit % 8);
            // Whole bytes are handled at once; only the ragged ends of the run need a mask.
            if (bit == 0 && stop - unit >= 8) {
                uint8_t want = set ? 0xFF : 0x00;
                if (allWere && m_pData[byte] != want)
                    *allWere = false;
                if (requireClear)
                    NTFS_ASSERT(m_pData[byte] == 0);
                m_pData[byte] = want;
                unit += 8;
                continue;
            }
            int n = static_cast<int>(std::min<long long>(8 - bit, stop - unit));
            // Selects n bits starting at bit. For bit 2 and n 3, 0xFF >> 3 is 0x1F and 0xFF << 2
            // is 0x3FC, which together leave 0x1C, bits 2 to 4.
            uint8_t mask = static_cast<uint8_t>((0xFFu >> (8 - n - bit)) & (0xFFu << bit));
            uint8_t now = m_pData[byte] & mask;
            if (allWere && now != (set ? mask : 0))
                *allWere = false;
            if (requireClear)
                NTFS_ASSERT(!(m_pData[byte] & mask));
            m_pData[byte] = set ? (m_pData[byte] | mask) : (m_pData[byte] & static_cast<uint8_t>(~mask));
            unit += n;
        }
        // The range is marked before the next round, because LoadBitmap writes out only what is
        // marked when it moves on.
        MarkDirty(firstByte, endByte);
    }
    return FlushBitmap();
}

// Freeing 0 units succeeds without doing anything; a negative count, or a negative first with a
// positive count, is refused. The cached count is adjusted only if it has been taken, and is kept
// from going below 0.
unsigned int CBitmapData::FreeItems(long long first, long long count)
{
    if (first < 0 || count <= 0)
        return count == 0 ? 0 : ERROR_INVALID_PARAMETER;
    if (m_lUsedCount)
        m_lUsedCount = std::max<long long>(0, m_lUsedCount - count);
    return ChangeRun(first, count, false, false, nullptr);
}

// Returns 1 only if every unit was already marked. Units that were free are marked as well, so a
// result of 0 can still mean that the bitmap changed; it also stands for bad arguments and for a
// failed read or write.
int CBitmapData::CheckAndSetItems(long long first, long long count)
{
    if (first < 0 || count <= 0)
        return 0;
    bool all = false;
    if (ChangeRun(first, count, true, false, &all))
        return 0;
    return all ? 1 : 0;
}

unsigned int CBitmapData::SearchSingleFreeItem(long long* unit, int ignoreReserved)
{
    int length = 0;
    return SearchContinousFreeItems(1, unit, &length, ignoreReserved);
}

// Returns 0 with the first run of count free units it meets. If there is none, it returns
// ERROR_HANDLE_DISK_FULL but still reports the longest run found, which
// SearchContinousFreeItemsAndAllocate relies on. The last parameter is unnamed and has no effect.
// Nothing is marked as taken here.
unsigned int CBitmapData::SearchContinousFreeItems(int count, long long* first, int* length, int)
{
    if (!first || !length || count < 1)
        return ERROR_INVALID_PARAMETER;
    *first = 0;
    *length = 0;
    if (!m_bBufferReady)
        return ERROR_INTERNAL_ERROR;
    long long limit = m_lAvailableUnitSection;
    if (limit <= 0)
        return ERROR_HANDLE_DISK_FULL;
    long long window = m_iWindowSize;
    // The search starts where the last window was loaded, so that allocations
    // after a free look at the freed place first.
    long long startWindow = m_bReload ? 0 : m_lWindowOffset;
    if (startWindow * 8 >= limit)
        startWindow = 0;
    long long runStart = -1, runLength = 0;
    long long bestStart = -1, bestLength = 0;
    auto record = [&]() {
        // The strict comparison keeps the run met first when two have the same length.
        if (runLength > bestLength) {
            bestStart = runStart;
            bestLength = runLength;
        }
        runStart = -1;
        runLength = 0;
    };
    // Only bytes that hold real units are searched: a limit of 20 units needs 3 bytes, even if the
    // attribute is longer.
    long long dataBytes = std::min(GetBitmapDataSize(), (limit + 7) / 8);
    if (dataBytes <= 0)
        return ERROR_HANDLE_DISK_FULL;
    if (startWindow >= dataBytes)
        startWindow = 0;
    long long w = startWindow;
    // Visits each window once, from the starting one to the end and then from 0 back to it. A run
    // carries over from one window to the next, as its start is an absolute unit number.
    do {
        unsigned int err = LoadBitmap(w * 8);
        if (err)
            return err;
        long long base = w * 8;
        long long endUnit = std::min<long long>(base + static_cast<long long>(m_iValidSize) * 8, limit);
        for (long long u = base; u < endUnit;) {
            uint8_t v = m_pData[static_cast<size_t>((u - base) / 8)];
            if (u < m_lSearchFloor) {
                // Units below the floor count as taken.
                record();
                // Skips a whole byte only if all of it lies below the floor. With a floor of 30,
                // unit 16 jumps to 24 and then goes one by one to 30.
                u = (u % 8 == 0 && m_lSearchFloor - u >= 8) ? u + 8 : u + 1;
                continue;
            }
            // Full and empty bytes are decided in one step. The last units before the limit, when
            // fewer than 8, go bit by bit, so padding is not counted as free.
            if (u % 8 == 0 && endUnit - u >= 8 && (v == 0xFF || v == 0x00)) {
                if (v == 0xFF) {
                    record();
                } else {
                    if (runLength == 0)
                        runStart = u;
                    runLength += 8;
                    if (runLength >= count) {
                        *first = runStart;
                        *length = count;
                        return 0;
                    }
                }
                u += 8;
                continue;
            }
            if (v & (1u << (u % 8))) {
                record();
            } else {
                if (runLength == 0)
                    runStart = u;
                if (++runLength >= count) {
                    *first = runStart;
                    *length = count;
                    return 0;
                }
            }
            ++u;
        }
        long long next = w + window;
        // Wrapping from the limit to unit 0 ends the run.
        if (next >= dataBytes) {
            next = 0;
            record();
        }
        w = next;
    } while (w != startWindow);
    record();
    if (bestLength > 0) {
        *first = bestStart;
        *length = static_cast<int>(std::min<long long>(bestLength, count));
    }
    return ERROR_HANDLE_DISK_FULL;
}

unsigned int CBitmapData::SearchContinousFreeItemsAndAllocate(int count, long long* first, int* length,
                                                              int ignoreReserved)
{
    unsigned int err = SearchContinousFreeItems(count, first, length, ignoreReserved);
    // A shorter run is accepted as a partial success: if 100 units are asked for and the longest
    // free run is 40, the call returns 0 with a length of 40. Callers have to look at the length
    // and ask again for the rest.
    if (err == ERROR_HANDLE_DISK_FULL && *length > 0)
        err = 0;
    if (err || *first >= m_lAvailableUnitSection) {
        if (!err)
            CDevLogs::Instance().WriteLog("There is no spare unit in bitmap.");
        *first = 0;
        *length = 0;
        return err ? err : ERROR_HANDLE_DISK_FULL;
    }
    *length = std::min(*length, count);
    err = ChangeRun(*first, *length, true, true, nullptr);
    if (err) {
        // Nobody got the units: their bits go back to free, so that a later write of the
        // window does not leave them marked with no owner.
        ChangeRun(*first, *length, false, false, nullptr);
        *first = 0;
        *length = 0;
        return err;
    }
    // Without a cached count there is nothing to adjust, as the next GetUsedBlockCount scans the
    // new bits itself.
    if (m_lUsedCount)
        m_lUsedCount += *length;
    return 0;
}

// Grows the attribute to hold the given units and never shrinks it. The size is rounded up to a
// multiple of 8 bytes: 100 units need 13 bytes and get 16. The limit used by searches does not
// change here; SetAvailableUnitSection sets that.
unsigned int CBitmapData::ChangeBitmapSize(long long units, int flag)
{
    const unsigned short* name = m_AttributeName.empty() ? nullptr : m_AttributeName.data();
    int nameLength = static_cast<int>(m_AttributeName.size());
    CAttribute* a = m_pBitmapRecord->GetAttribute(m_AttributeType, name, nameLength, 0);
    if (!a)
        return ERROR_INTERNAL_ERROR;
    long long needed = (units + 7) / 8;
    long long size = GetBitmapDataSize();
    if (size >= needed)
        return 0;
    // Changes in the window are written before the attribute changes under it. The reload flag set
    // afterwards makes the next access read the window again with its new valid size.
    unsigned int err = FlushBitmap();
    if (err)
        return err;
    long long newSize = (needed + 7) / 8 * 8;
    err = m_pBitmapRecord->GrowAttribute(m_AttributeType, name, nameLength, newSize, flag);
    m_bReload = 1;
    return err;
}

// Uses the record's unnamed data attribute with a window of one cluster and one unit per cluster
// of the volume. No reference is taken on the record, yet the destructor drops one, so the caller
// hands its own over.
CBitmap::CBitmap(CFullFileRecord* record, CNTFSVolume* volume)
    : CBitmapData(record, volume, AttributeData, nullptr, 0, volume->GetClusterSize(), volume->GetTotalClusters())
{
}

// Only the record reference is released; pending bits are not written, so Flush has to come before
// destruction.
CBitmap::~CBitmap()
{
    if (m_pBitmapRecord)
        m_pBitmapRecord->Dereference();
}

unsigned int CBitmap::Initialize()
{
    // The data must cover every cluster, or the volume's own accounting is broken.
    long long size = GetBitmapDataSize();
    // For 1000 clusters the data must be at least 125 bytes. A size of -1, from an attribute that
    // could not be read, is refused the same way.
    if (size < 0 || size * 8 < m_lAvailableUnitSection)
        return ERROR_FILE_CORRUPT;
    return LoadBitmap(0);
}

// The bits go first, because writing them can change the record itself, for instance when the
// attribute is resident. Its dirty state is therefore checked only afterwards.
unsigned int CBitmap::Flush()
{
    unsigned int err = FlushBitmap();
    if (err)
        return err;
    if (m_pBitmapRecord->IsDirty() && !m_pVolume->UpdateFileRecord(m_pBitmapRecord, static_cast<long long*>(nullptr), nullptr, nullptr))
        return m_pVolume->GetLastError();
    return 0;
}
