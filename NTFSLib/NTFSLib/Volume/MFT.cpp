#include "Volume/MFT.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CDevLogs.h"
#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/NTFSVolume.h"

namespace {
long long MftInitializedSize(CFullFileRecord* mft)
{
    long long init = 0;
    mft->GetAttributeSizes(AttributeData, nullptr, 0, nullptr, nullptr, &init);
    return init;
}
} // namespace

CMFT::CMFT(CFullFileRecord* record, CNTFSVolume* volume)
    : CBitmapData(record, volume, AttributeBitmap, nullptr, 0, volume->GetClusterSize(),
                  MftInitializedSize(record) / volume->GetFileRecordSize()),
      m_iSectorsPerRecord(volume->GetFileRecordSize() / static_cast<int>(volume->GetSectorSize())),
      m_iRecordSize(volume->GetFileRecordSize())
{
}

CMFT::~CMFT()
{
    if (m_pBitmapRecord)
        m_pBitmapRecord->Dereference();
}

unsigned int CMFT::CountAvailableMFTUnit()
{
    long long records = m_lAvailableUnitSection;
    long long bytes = (records + 7) / 8;
    long long size = GetBitmapDataSize();
    if (size < 0)
        return ERROR_FILE_CORRUPT;
    if (size < bytes)
        return ERROR_FILE_CORRUPT;
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<long long>(bytes, 0x200000)));
    long long free = 0;
    for (long long off = 0; off < bytes;) {
        unsigned int want = static_cast<unsigned int>(std::min<long long>(chunk.size(), bytes - off));
        unsigned int done = 0;
        unsigned int err = m_pBitmapRecord->GetAttributeData(AttributeBitmap, nullptr, 0, off, want, chunk.data(),
                                                             &done);
        if (err)
            return err;
        if (done < want)
            return ERROR_FILE_CORRUPT;
        for (unsigned int i = 0; i < done; ++i) {
            long long first = (off + i) * 8;
            int bits = static_cast<int>(std::min<long long>(8, records - first));
            uint8_t mask = static_cast<uint8_t>(bits >= 8 ? 0xFF : (1u << bits) - 1);
            free += bits - __builtin_popcount(chunk[i] & mask);
        }
        off += done;
    }
    m_lFreeRecordCount = free;
    return 0;
}

unsigned int CMFT::ReadFileRecord(long long* index, void* buffer)
{
    m_pBitmapRecord->ReadLock();
    unsigned int err = m_pVolume->ReadFileRecord(*index, buffer);
    m_pBitmapRecord->ReadUnlock();
    return err;
}

unsigned int CMFT::WriteFileRecord(long long* index, void* buffer)
{
    return m_pVolume->WriteFileRecord(*index, buffer);
}

unsigned int CMFT::AllocateFileRecord(long long* index, int, std::vector<uint8_t>* image)
{
    // Writing $MFT's list while it expands may take or give back a record:
    // the expansion holds the lock already, and no growth starts then.
    if (m_bExpanding)
        return AllocateFileRecordEx(index, 0, image);
    m_pBitmapRecord->WriteLock();
    unsigned int err = AllocateFileRecordEx(index, 0, image);
    m_pBitmapRecord->WriteUnlock();
    return err;
}

unsigned int CMFT::SearchAndTake(long long* index, int ignoreReserved, long long lowest)
{
    // Records of the system area count as taken, so the search passes them
    // without writing the bitmap (taking and giving each back cost a write).
    SetSearchFloor(lowest);
    long long first = 0;
    int length = 0;
    unsigned int err = SearchContinousFreeItemsAndAllocate(1, &first, &length, ignoreReserved);
    SetSearchFloor(0);
    if (!err)
        *index = first;
    return err;
}

unsigned int CMFT::AllocateFileRecordEx(long long* index, int ignoreReserved, std::vector<uint8_t>* image)
{
    unsigned int err = ERROR_HANDLE_DISK_FULL;
    if (m_lFreeRecordCount > 2 || m_bExpanding) {
        err = SearchAndTake(index, ignoreReserved);
        if (err && (err != ERROR_HANDLE_DISK_FULL || m_bExpanding))
            return err;
    }
    if (err) {
        err = Grow(ignoreReserved);
        if (err)
            return err;
        err = SearchAndTake(index, ignoreReserved);
        if (err)
            return err;
    }
    image->assign(static_cast<size_t>(m_iRecordSize), 0);
    err = m_pVolume->ReadFileRecord(*index, image->data());
    if (err) {
        FreeItems(*index, 1);
        return err;
    }
    if (!CFileRecord::InitializeEmptyFileRecord(image->data(), m_iRecordSize, index)) {
        // A record marked free in the bitmap but in use: leave both alone.
        CDevLogs::Instance().WriteLog("NTFS: record %lld is free in $MFT's bitmap but in use", *index);
        return ERROR_FILE_CORRUPT;
    }
    // Not written here: the caller writes the record once, with its content. Until then the
    // bitmap alone holds it, and a crash leaves a free record whose bit is set, never an empty
    // record in use.
    PutLe16(image->data() + offsetof(_FILE_RECORD_HEADER, Flags), kRecordInUse);
    --m_lFreeRecordCount;
    return 0;
}

unsigned int CMFT::Grow(int ignoreReserved)
{
    // Every record the table holds is taken, as on a fresh volume, whose free records below the
    // first user record stay the system's: growing is the table's ordinary way, no event to log.
    DebugPrint("$MFT file is full. Enlarge it to store more data.\n");
    long long data = 0, alloc = 0, init = 0;
    m_pBitmapRecord->GetAttributeSizes(AttributeData, nullptr, 0, &data, &alloc, &init);
    if (alloc - init < m_iRecordSize) {
        long long tailAdded = 0;
        unsigned int err = InsertClusterIntoMFT(alloc / m_iRecordSize, ignoreReserved, &tailAdded);
        if (err)
            return err;
        m_pBitmapRecord->GetAttributeSizes(AttributeData, nullptr, 0, &data, &alloc, &init);
    }
    long long limit = init / m_iRecordSize;
    long long n = std::min<long long>((alloc - init) / m_iRecordSize, 10);
    if (n <= 0)
        // A growth at the tail may have initialised records of its own.
        return m_lFreeRecordCount > 0 ? 0 : ERROR_HANDLE_DISK_FULL;
    unsigned int err = CoverRecords(limit + n);
    if (err)
        return err;
    err = InitializeEmptyFileRecords(limit, n);
    if (err)
        return err;
    long long newInit = init + n * m_iRecordSize;
    m_pBitmapRecord->SetSizes(AttributeData, nullptr, 0, newInit, newInit);
    if (!m_pVolume->UpdateFileRecord(m_pBitmapRecord, static_cast<long long*>(nullptr), nullptr, nullptr)) {
        m_pBitmapRecord->SetSizes(AttributeData, nullptr, 0, data, init);
        return m_pVolume->GetLastError() ? m_pVolume->GetLastError() : ERROR_INTERNAL_ERROR;
    }
    m_pVolume->RefreshMftMapping();
    SetAvailableUnitSection(newInit / m_iRecordSize);
    m_lFreeRecordCount += n;
    return 0;
}

unsigned int CMFT::InitializeEmptyFileRecords(long long first, long long count)
{
    // A few records to a write (they lie past the initialized size until the caller moves it),
    // at most 64 at a time so that a long growth needs no large buffer.
    const size_t rs = static_cast<size_t>(m_iRecordSize);
    std::vector<uint8_t> images;
    for (long long at = 0; at < count;) {
        const long long n = std::min<long long>(count - at, 64);
        images.assign(rs * static_cast<size_t>(n), 0);
        for (long long i = 0; i < n; ++i) {
            long long number = first + at + i;
            uint8_t* image = images.data() + rs * static_cast<size_t>(i);
            CFileRecord::InitializeEmptyFileRecord(image, m_iRecordSize, &number);
            PutLe16(image + offsetof(_FILE_RECORD_HEADER, SequenceNumber), 0);
            PutLe16(image + offsetof(_FILE_RECORD_HEADER, HardLinkCount), 0);
        }
        unsigned int done = 0;
        unsigned int err = m_pBitmapRecord->SetAttributeData(AttributeData, nullptr, 0, (first + at) * m_iRecordSize,
                                                             static_cast<unsigned int>(images.size()), images.data(),
                                                             &done);
        if (err)
            return err;
        at += n;
    }
    return 0;
}

unsigned int CMFT::CommitMftRecord()
{
    // The base record first: a new extension record is on disk before the
    // list names it, and pieces in extension records never map past the
    // allocated size the base record holds.
    CFullFileRecord* mft = m_pBitmapRecord;
    unsigned int err = mft->CFileRecord::Flush();
    for (int i = 0; !err && i < mft->GetExtensionRecordCount(); ++i) {
        CFileRecord* ext = mft->GetExtensionRecord(i);
        if (ext->CFileRecord::IsDirty())
            err = ext->Flush();
    }
    m_pVolume->SetLastError(err);
    if (!err)
        mft->ClearDirty();
    return err;
}

unsigned int CMFT::InsertClusterIntoMFT(long long firstRecord, int, long long* tailAdded)
{
    *tailAdded = 0;
    const NtfsGeometry& g = m_pVolume->Geometry();
    // One step per 16 MiB rounded up to 16 records; a volume below 16 MiB still grows by 16, or it
    // would report itself full with most of its clusters free.
    const long long growth = std::max<long long>(16, ((g.totalSectors / 32768) + 15) / 16 * 16);
    unsigned int err = CoverRecords(firstRecord + growth);
    if (err)
        return err;
    long long cs = g.clusterSize;
    long long clusters = (growth * m_iRecordSize + cs - 1) / cs;
    if (clusters == 0)
        return ERROR_HANDLE_DISK_FULL;
    std::vector<std::pair<long long, long long>> runs;
    long long held = 0;
    auto freeFrom = [&](size_t from) {
        for (size_t i = from; i < runs.size(); ++i)
            m_pVolume->FreeClusters(&runs[i].first, static_cast<int>(runs[i].second));
    };
    while (held < clusters) {
        long long lcn = 0;
        int got = 0;
        err = m_pVolume->SearchSpareClusterAndAllocate(static_cast<int>(clusters - held), &lcn, &got, 0);
        if (err == ERROR_HANDLE_DISK_FULL && got == 0)
            break;
        if (!err && got <= 0)
            break;
        if (err) {
            freeFrom(0);
            return err;
        }
        runs.emplace_back(lcn, got);
        held += got;
    }
    // Whole records only: a cluster that holds part of one more record goes back.
    if (m_iRecordSize > cs) {
        long long extra = held % (m_iRecordSize / cs);
        while (extra > 0 && !runs.empty()) {
            auto& last = runs.back();
            long long k = std::min(extra, last.second);
            long long at = last.first + last.second - k;
            m_pVolume->FreeClusters(&at, static_cast<int>(k));
            last.second -= k;
            held -= k;
            extra -= k;
            if (last.second == 0)
                runs.pop_back();
        }
    }
    if (runs.empty())
        return ERROR_HANDLE_DISK_FULL;
    // Runs appended since the last write of the $MFT record; given back on failure.
    size_t committed = 0;
    size_t expandedFor = runs.size();
    auto fail = [&](size_t from, unsigned int e) {
        freeFrom(from);
        m_pBitmapRecord->RestoreOriginalRecord();
        m_pVolume->RefreshMftMapping();
        return e;
    };
    for (size_t i = 0; i < runs.size();) {
        CAttribute* last = m_pBitmapRecord->GetLastAttribute(AttributeData, nullptr, 0);
        CAttribute* first = m_pBitmapRecord->GetAttribute(AttributeData, nullptr, 0, 0);
        if (!last || !first || last->IsResident() || first->IsResident())
            return fail(committed, ERROR_FILE_CORRUPT);
        err = last->AddRuns(runs[i].first, static_cast<int>(runs[i].second), nullptr);
        if (err == ERROR_INSUFFICIENT_BUFFER && expandedFor == i) {
            // A new piece that cannot take even one run: no use taking more records.
            return fail(committed, ERROR_HANDLE_DISK_FULL);
        }
        if (err == ERROR_INSUFFICIENT_BUFFER) {
            // The record holding the last piece is full: what is appended so far
            // goes to disk, then $DATA gets a piece in a new extension record.
            err = CommitMftRecord();
            if (err)
                return fail(committed, err);
            committed = i;
            m_pVolume->RefreshMftMapping();
            long long added = 0;
            err = ExpandItself(&added);
            if (err) {
                freeFrom(i);
                return err;
            }
            *tailAdded += added;
            expandedFor = i;
            continue;
        }
        if (err)
            return fail(committed, err);
        long long lowest = 0, highest = 0;
        last->GetVCNRange(&lowest, &highest);
        highest += runs[i].second;
        last->SetVCNRange(&lowest, &highest);
        long long dataSize = 0, allocated = 0, initialized = 0;
        first->GetDataSize(&dataSize);
        first->GetAllocatedDataSize(&allocated);
        first->GetInitializedDataSize(&initialized);
        allocated += runs[i].second * cs;
        first->SetDataSize(&allocated, &initialized, &dataSize, nullptr);
        first->SetDirty();
        m_pBitmapRecord->SetDirtyFlag();
        ++i;
    }
    err = CommitMftRecord();
    if (err)
        return fail(committed, err);
    return m_pVolume->RefreshMftMapping();
}

unsigned int CMFT::FreeFileRecord(long long* index)
{
    if (m_bExpanding)
        return FreeFileRecordEx(index);
    m_pBitmapRecord->WriteLock();
    unsigned int err = FreeFileRecordEx(index);
    m_pBitmapRecord->WriteUnlock();
    return err;
}

unsigned int CMFT::FreeFileRecordEx(long long* index)
{
    if (*index < kFirstUserRecord / 2 || *index >= m_lAvailableUnitSection)
        return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> image(static_cast<size_t>(m_iRecordSize));
    unsigned int err = m_pVolume->ReadFileRecord(*index, image.data());
    if (err)
        return err;
    // A delete has written the record free already; writing it again would change nothing.
    if (GetLe16(image.data() + offsetof(_FILE_RECORD_HEADER, Flags)) != 0) {
        PutLe16(image.data() + offsetof(_FILE_RECORD_HEADER, Flags), 0);
        err = m_pVolume->WriteFileRecord(*index, image.data());
        if (err)
            return err;
    }
    err = FreeSingleItem(*index);
    if (err)
        return err;
    // Counted free again, so that churn reuses records instead of growing the table.
    ++m_lFreeRecordCount;
    return FlushBitmap();
}

unsigned int CMFT::Flush()
{
    unsigned int err = FlushBitmap();
    if (err)
        return err;
    if (m_pBitmapRecord->IsDirty() &&
        !m_pVolume->UpdateFileRecord(m_pBitmapRecord, static_cast<long long*>(nullptr), nullptr, nullptr))
        return m_pVolume->GetLastError();
    return 0;
}
