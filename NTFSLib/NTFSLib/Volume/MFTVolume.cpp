// Writing FILE records: the $MFT mapping, its mirror, stamping times, and
// the allocators' life with the mount.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "CDevLogs.h"
#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/BitmapData.h"
#include "Volume/FileHandleIndex.h"
#include "Volume/MFT.h"
#include "Volume/NTFSVolume.h"

// Counts in units of 100 nanoseconds. A clock 1.5 seconds past the Unix epoch adds 15000000 ticks
// to the constant.
long long NtfsNowTicks()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return kFileTimeUnixEpochTicks + static_cast<long long>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

namespace {
// Writes one record image through a run list; the record's bytes are whole sectors.
// Records of $MFT itself are kept, those of the mirror (never read while mounted) are not.
unsigned int WriteThroughRuns(CNTFSVolume* volume, const std::vector<DataRunItem>& runs, long long number,
                              const void* image, bool keep)
{
    auto* in = static_cast<const uint8_t*>(image);
    // With clusters smaller than a record, the parts of one record may lie apart on the disk. `at`
    // is where a part starts within the image, so each write takes its own slice.
    return ForEachRecordExtent(runs, volume->Geometry(), number,
                               [&](long long sector, unsigned int sectors, unsigned int at) {
                                   return keep ? volume->WriteMetadataSectors(sector, sectors, in + at)
                                               : volume->WriteVolumeSectors(sector, sectors, in + at);
                               });
}

// Sets the times in $STANDARD_INFORMATION and in each $FILE_NAME of the record, in memory only.
// The change time is set to `now`; a null pointer leaves its time as it was. `changeTime` is
// filled only if the standard information was there to stamp.
void StampTimes(CFullFileRecord* record, long long now, const long long* access, const long long* write,
                const long long* creation, long long* changeTime)
{
    if (CAttribute* si = record->GetAttribute(AttributeStandardInformation, nullptr, 0, 0)) {
        const uint8_t* v;
        // The value must reach up to the attributes field, so that the time fields written before
        // it lie within it.
        if (si->GetResidentValue(&v) >= offsetof(_STANDARD_INFORMATION, FileAttributes)) {
            uint8_t* p = const_cast<uint8_t*>(v);
            PutLe64(p + offsetof(_STANDARD_INFORMATION, ChangeTime), static_cast<uint64_t>(now));
            if (access)
                PutLe64(p + offsetof(_STANDARD_INFORMATION, AccessTime), static_cast<uint64_t>(*access));
            if (write)
                PutLe64(p + offsetof(_STANDARD_INFORMATION, ModificationTime), static_cast<uint64_t>(*write));
            if (creation)
                PutLe64(p + offsetof(_STANDARD_INFORMATION, CreationTime), static_cast<uint64_t>(*creation));
            si->SetDirty();
            if (changeTime)
                *changeTime = now;
        }
    }
    // Goes through the names by instance until none is left; a value too short for the fixed
    // header is skipped, not treated as an error.
    for (int i = 0;; ++i) {
        CAttribute* fn = record->GetAttribute(AttributeFileName, nullptr, 0, i);
        if (!fn)
            break;
        const uint8_t* v;
        if (fn->GetResidentValue(&v) < kFileNameHeaderSize)
            continue;
        uint8_t* p = const_cast<uint8_t*>(v);
        PutLe64(p + offsetof(_FILE_NAME, ChangeTime), static_cast<uint64_t>(now));
        if (access)
            PutLe64(p + offsetof(_FILE_NAME, AccessTime), static_cast<uint64_t>(*access));
        if (write)
            PutLe64(p + offsetof(_FILE_NAME, ModificationTime), static_cast<uint64_t>(*write));
        if (creation)
            PutLe64(p + offsetof(_FILE_NAME, CreationTime), static_cast<uint64_t>(*creation));
        fn->SetDirty();
    }
}
} // namespace

// Writes the image to $MFT first and then, for the lowest records, to the mirror. The record must
// lie within the range that RefreshMftMapping last set, so a growth has to refresh the mapping
// before it writes new records. The result is also kept in m_iLastError.
unsigned int CNTFSVolume::WriteFileRecord(long long number, const void* image)
{
    if (!m_bMounted && !m_pMftRecord)
        return m_iLastError = ERROR_INTERNAL_ERROR;
    if (m_bReadOnly)
        return m_iLastError = ERROR_ACCESS_DENIED;
    if (number < 0 || number >= m_lMftRecords)
        return m_iLastError = ERROR_FILE_CORRUPT;
    m_iLastError = WriteThroughRuns(this, m_mftRuns, number, image, true);
    // $MFTMirr mirrors four records, or a whole cluster of them when a cluster holds more.
    const long long mirrored = std::max<long long>(4, m_geo.clusterSize / std::max(1u, m_geo.fileRecordSize));
    // With 1024-byte records, 4096-byte clusters give 4 mirrored records and 65536-byte clusters
    // give 64. The mirror is not touched if the main write failed.
    if (m_iLastError == 0 && number < mirrored)
        m_iLastError = WriteMirrorRecord(number, image);
    return m_iLastError;
}

// Loads the mirror's runs on first use and keeps them. A negative m_lMirrRecords means not loaded;
// it stays negative when loading fails, so the next write tries again.
unsigned int CNTFSVolume::WriteMirrorRecord(long long number, const void* image)
{
    if (m_lMirrRecords < 0) {
        CFullFileRecord* mirr = nullptr;
        unsigned int err = ReferenceFileRecord(kMftRecordMftMirr, &mirr);
        if (err)
            return err;
        const std::vector<DataRunItem>* runs = nullptr;
        err = mirr->GetRunList(AttributeData, nullptr, 0, &runs);
        long long size = 0;
        mirr->GetAttributeSizes(AttributeData, nullptr, 0, &size, nullptr, nullptr);
        if (!err) {
            // Copied, because the list belongs to the record that is released below.
            m_mirrRuns = *runs;
            long long mapped = m_mirrRuns.empty() ? 0 : (m_mirrRuns.back().vcn + m_mirrRuns.back().length) *
                                                             static_cast<long long>(m_geo.clusterSize);
            m_lMirrRecords = std::min(size, mapped) / m_geo.fileRecordSize;
        }
        mirr->Dereference();
        if (err)
            return err;
    }
    // The mirror may be shorter than the caller's estimate; a record past its end is simply not
    // mirrored, which is no error.
    if (number >= m_lMirrRecords)
        return 0;
    return WriteThroughRuns(this, m_mirrRuns, number, image, false);
}

// Takes the mapping over from the $MFT record in memory, so it must run after each change to
// $DATA's runs or sizes. On an error the old mapping stays in use.
unsigned int CNTFSVolume::RefreshMftMapping()
{
    if (!m_pMftRecord)
        return ERROR_INTERNAL_ERROR;
    const std::vector<DataRunItem>* runs;
    unsigned int err = m_pMftRecord->GetRunList(AttributeData, nullptr, 0, &runs);
    if (err)
        return err;
    m_mftRuns = *runs;
    long long dataSize = 0, alloc = 0, init = 0;
    m_pMftRecord->GetAttributeSizes(AttributeData, nullptr, 0, &dataSize, &alloc, &init);
    long long mapped = runs->empty() ? 0 : (runs->back().vcn + runs->back().length) * m_geo.clusterSize;
    // A record counts only if it is both initialised and mapped. With 262144 bytes initialised,
    // 270336 mapped and 1024-byte records, the limit is 256.
    m_lMftRecords = std::min(init, mapped) / m_geo.fileRecordSize;
    return 0;
}

// Stamps the times and writes the whole record set. A stale attribute list takes the first path,
// where building the list also writes the records; otherwise the dirty extension records and then
// the base record are flushed. False means that m_iLastError holds the reason, unless `record` was
// null.
bool CNTFSVolume::UpdateFileRecord(CFullFileRecord* record, long long* access, long long* write,
                                   long long* changeTime)
{
    if (!record)
        return false;
    StampTimes(record, NtfsNowTicks(), access, write, nullptr, changeTime);
    // A name, extent or attribute added, removed or moved leaves the list out of step: it is
    // written anew (its own clusters, then these records). $MFT keeps its record set in step
    // itself, in the order its growth needs.
    if (record->GetRecordNumber() != kMftRecordMft && record->AttributeListStale()) {
        m_iLastError = record->GenerateAttributeListAttribute();
        if (m_iLastError)
            return false;
        // An extension record whose last name went is listed no more: it is free now.
        if (unsigned int err = record->ReleaseEmptyExtensionRecords())
            CDevLogs::Instance().WriteLog("NTFS: record %lld: an empty extension record could not be freed (%u)",
                                          record->GetRecordNumber(), err);
        // The list and the records are written by now, so an extension record that could not be
        // freed is logged and does not fail the update.
        return true;
    }
    // Extension records first: the base record's list must never name one
    // that is not on disk yet.
    m_iLastError = 0;
    for (int i = 0; m_iLastError == 0 && i < record->GetExtensionRecordCount(); ++i) {
        CFileRecord* ext = record->GetExtensionRecord(i);
        // One left empty is freed once the base record lists it no more; until then it keeps
        // on disk what the list on disk still names.
        if (ext->CFileRecord::IsDirty() && ext->GetOwnAttributes().GetCount() > 0)
            m_iLastError = ext->Flush();
    }
    // Naming the class picks CFileRecord's own Flush for the base record, as the loop has already
    // dealt with the extension records.
    if (m_iLastError == 0)
        m_iLastError = record->CFileRecord::Flush();
    // The dirty state is cleared only after all writes succeeded, so that a failed update can be
    // tried again.
    if (m_iLastError == 0)
        record->ClearDirty();
    return m_iLastError == 0;
}

// Writes the given times first and then calls the other overload with null pointers. That call
// sets the change time once more and leaves the times stamped here alone; the cast is needed to
// select it.
bool CNTFSVolume::UpdateFileRecord(CFullFileRecord* record, _FILETIME* access, _FILETIME* write,
                                   _FILETIME* creation)
{
    if (!record)
        return false;
    long long a = access ? FileTimeToTicks(*access) : 0, w = write ? FileTimeToTicks(*write) : 0,
              c = creation ? FileTimeToTicks(*creation) : 0;
    StampTimes(record, NtfsNowTicks(), access ? &a : nullptr, write ? &w : nullptr, creation ? &c : nullptr, nullptr);
    return UpdateFileRecord(record, static_cast<long long*>(nullptr), nullptr, nullptr);
}

// Sets up the cluster bitmap first and then the FILE record allocator, each of which takes over
// one reference to its record. The result is that of counting the MFT records.
unsigned int CNTFSVolume::MountAllocators()
{
    CFullFileRecord* rec = nullptr;
    unsigned int err = ReferenceFileRecord(kMftRecordBitmap, &rec);
    if (err)
        return err;
    m_pBitmap = new (std::nothrow) CBitmap(rec, this);
    if (!m_pBitmap) {
        // No allocator exists to take over the reference, so it is given back here.
        rec->Dereference();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    err = m_pBitmap->Initialize();
    if (err)
        return err;
    // The volume keeps its own reference to the $MFT record, so the allocator gets an extra one.
    m_pMftRecord->Reference();
    m_pMFT = new (std::nothrow) CMFT(m_pMftRecord, this);
    if (!m_pMFT) {
        m_pMftRecord->Dereference();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return m_pMFT->CountAvailableMFTUnit();
}

// Both flushes are tried even if the first fails, and both allocators are deleted in any case.
// $MFT's allocator goes first, so that the cluster bitmap written afterwards includes any cluster
// change made by that flush.
bool CNTFSVolume::FlushAllocators()
{
    bool ok = true;
    if (m_pMFT && !m_bReadOnly && m_pMFT->Flush() != 0)
        ok = false;
    if (m_pBitmap && !m_bReadOnly && m_pBitmap->Flush() != 0)
        ok = false;
    if (!ok)
        CDevLogs::Instance().WriteLog("NTFS: writing the allocation bitmaps failed at unmount");
    delete m_pBitmap;
    m_pBitmap = nullptr;
    delete m_pMFT;
    m_pMFT = nullptr;
    return ok;
}

// Takes a free record and returns its empty image in a malloc buffer that the caller owns. On
// failure `image` is null.
unsigned int CNTFSVolume::TakeEmptyFileRecord(long long* index, void** image)
{
    *image = nullptr;
    if (!m_pMFT)
        return m_iLastError = ERROR_INTERNAL_ERROR;
    std::vector<uint8_t> empty;
    unsigned int err = m_pMFT->AllocateFileRecord(index, 0, &empty);
    if (err)
        return m_iLastError = err;
    const size_t rs = static_cast<size_t>(GetFileRecordSize());
    *image = empty.size() == rs ? std::malloc(rs) : nullptr;
    // An image of the wrong size is handled like a failed allocation. The record is already marked
    // as taken, so it goes back to the bitmap.
    if (!*image) {
        m_pMFT->FreeFileRecord(index);
        return m_iLastError = ERROR_NOT_ENOUGH_MEMORY;
    }
    std::memcpy(*image, empty.data(), rs);
    return m_iLastError = 0;
}

unsigned int CNTFSVolume::ReferenceEmptyFileRecordFromMFT(CFileRecord** record, int)
{
    *record = nullptr;
    long long index = 0;
    void* image = nullptr;
    if (unsigned int err = TakeEmptyFileRecord(&index, &image))
        return err;
    // A CFileRecord that was created owns the image, even if it is invalid, so deleting it is
    // enough. The image is freed directly only when there is no object.
    auto* r = new (std::nothrow) CFileRecord(index, image, GetFileRecordSize(), nullptr, this);
    if (!r || !r->IsValid()) {
        if (r)
            delete r;
        else
            std::free(image);
        m_pMFT->FreeFileRecord(&index);
        return m_iLastError = ERROR_NOT_ENOUGH_MEMORY;
    }
    *record = r;
    return m_iLastError = 0;
}

unsigned int CNTFSVolume::DeleteFileRecordFromMFT(long long index)
{
    if (!m_pMFT)
        return ERROR_INTERNAL_ERROR;
    return m_pMFT->FreeFileRecord(&index);
}

// Copies in steps of at most 128 sectors; 300 sectors go as 128, 128 and 44. `done` holds the
// sectors copied so far, also when an error ends the copy early.
unsigned int CNTFSVolume::CopySector(long long from, long long to, int count, int* done)
{
    *done = 0;
    if (count <= 0)
        return 0;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(128) * m_geo.sectorSize]);
    if (!buffer)
        return ERROR_NOT_ENOUGH_MEMORY;
    while (*done < count) {
        int n = std::min(count - *done, 128);
        unsigned int err = ReadVolumeSectors(from, n, buffer.get());
        if (!err)
            err = WriteVolumeSectors(to, n, buffer.get());
        if (err)
            return err;
        from += n;
        to += n;
        *done += n;
    }
    return 0;
}

// Maps $MFT from those $DATA pieces that can be reached so far, so that further extension records
// can be read through the part already known. It stops at the first gap instead of failing.
unsigned int CNTFSVolume::MapOpenMftPieces(CFullFileRecord* mft)
{
    std::vector<DataRunItem> runs;
    long long next = 0;
    for (int i = 0;; ++i) {
        CAttribute* a = mft->GetAttribute(AttributeData, nullptr, 0, i);
        if (!a)
            break;
        if (a->IsResident())
            return ERROR_FILE_CORRUPT;
        long long lowest = 0, highest = 0;
        a->GetVCNRange(&lowest, &highest);
        // Pieces not open yet leave a gap; the mapping ends before it.
        if (lowest != next)
            break;
        const uint8_t* pairs;
        unsigned int size = a->GetMappingPairs(&pairs);
        unsigned int err = CDataRun::DecodeRuns(pairs, size, lowest, highest, runs);
        if (err)
            return err;
        // An empty piece leaves this unchanged: a range of 100 to 99 sets it to 100 again, so the
        // piece that follows still connects.
        next = highest + 1;
    }
    // Sparse runs and runs past the end of the volume are refused. The length is compared with the
    // clusters left after the start, which avoids a sum that could overflow.
    for (const DataRunItem& r : runs)
        if (r.lcn < 0 || r.lcn >= m_geo.totalClusters || r.length > m_geo.totalClusters - r.lcn)
            return ERROR_FILE_CORRUPT;
    long long dataSize = 0, alloc = 0, init = 0;
    mft->GetAttributeSizes(AttributeData, nullptr, 0, &dataSize, &alloc, &init);
    // The members change only after all checks have passed, so an error leaves the earlier mapping
    // in use.
    m_mftRuns = std::move(runs);
    m_lMftRecords = std::min(init, next * static_cast<long long>(m_geo.clusterSize)) / m_geo.fileRecordSize;
    return 0;
}
