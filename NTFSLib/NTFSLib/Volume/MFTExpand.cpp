// Growing $MFT past what its base record maps: $DATA gets a new piece in an
// extension record of $MFT itself (record 15, a free record, or one that a
// growth at the tail makes), and $BITMAP moves out when it has no room.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "CDevLogs.h"
#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/DataRun.h"
#include "Library/FullFileRecord.h"
#include "Volume/MFT.h"
#include "Volume/NTFSVolume.h"

namespace {
// Where the new extension record came from. This decides how NewExtensionRecord builds its image
// and how ExpandItself takes the record back: only a kFromBitmap record has a bit and a place in
// the free count to return.
enum RecordSource { kFromBitmap, kRecord15, kFromTail };

// A detached, empty non-resident $DATA piece that starts after `last`.
CAttribute* EmptyPieceAfter(CAttribute* last)
{
    unsigned int mpo = kNonresidentHeaderSize;
    // Eight bytes behind the header keep an aligned place for the mapping pairs, which an empty
    // piece leaves without a run.
    auto* piece = new (std::nothrow) CAttribute(static_cast<int>(mpo + 8), 0, nullptr);
    if (!piece)
        return nullptr;
    uint8_t* p = piece->GetBytes();
    PutLe32(p, AttributeData);
    PutLe16(p + offsetof(ATTRIB_HEADER, Flags), last->GetFlags());
    PutLe16(p + offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset), static_cast<uint16_t>(mpo));
    long long lowest = 0, highest = 0;
    last->GetVCNRange(&lowest, &highest);
    // An empty VCN range is written as a highest VCN one below the lowest. If `last` covers VCNs 0
    // to 99, this piece gets 100 and 99, and the next cluster added to it becomes VCN 100.
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.LowestVcn), static_cast<uint64_t>(highest + 1));
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.HighestVcn), static_cast<uint64_t>(highest));
    return piece;
}

// Moves `a` whole into `target`; false when it does not fit there.
bool MoveAttribute(CAttribute* a, CFileRecord* target)
{
    // The size test and the duplicate come before the removal, so a failure in either leaves both
    // records as they were. If the insertion fails after the removal, the attribute is in neither
    // record, and the caller has to bring back the saved record set.
    if (static_cast<int>(a->GetLength()) > target->GetFreeSpaceSize(1))
        return false;
    CAttribute* copy = a->Duplicate();
    if (!copy)
        return false;
    a->GetParent()->RemoveAttribute(a);
    CAttribute* placed = target->InsertAttribute(copy, 1);
    // The detached copy still belongs to this function after InsertAttribute, so it is deleted
    // whether or not it was placed.
    delete copy;
    return placed != nullptr;
}
} // namespace

// What one expansion has done so far, so that a failure can undo it.
struct ExpandUndo {
    // Stays -1 until a record has been taken, so that a failure before that gives nothing back.
    long long record = -1;
    RecordSource source = kFromBitmap;
    std::vector<uint8_t> original;  // the record's bytes before it was written
    // Set just before the extension record is flushed, so that a write that failed halfway is also
    // put back.
    bool written = false;
    // Owned here until `attached` is set; from then on it belongs to $MFT's record set and must
    // not be deleted here.
    CFileRecord* ext = nullptr;
    bool attached = false;
    // Detached attributes owned here; each pointer is nulled once its content has been inserted,
    // so deleting it in the undo is harmless.
    CAttribute* piece = nullptr;
    CAttribute* openPiece = nullptr;  // the empty piece the base record keeps
    // The clusters GrowTail allocated for the tail run, -1 when there are none. A failure before
    // the commit frees them.
    long long tailLcn = -1, tailCount = 0;
    std::vector<DataRunItem> oldRuns;  // replaced by the tail run; freed at the end
    // The record count before the expansion, both for restoring it and for working out the new
    // one.
    long long oldLimit = 0;
    // Once the base record is on disk with the new layout, rolling back would contradict the disk,
    // so ExpandItself then leaves the layout alone.
    bool committed = false;
};

// Builds the image in memory and writes nothing; the caller fills the record and flushes it.
// `mode` is a RecordSource: a bitmap record starts from its old bytes on disk, the others from
// zeros. Returns null on any failure, and the caller owns the result.
CFileRecord* CMFT::NewExtensionRecord(long long index, int mode)
{
    auto* image = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(m_iRecordSize)));
    if (!image)
        return nullptr;
    // A record found free keeps counting its sequence numbers up.
    if (mode == kFromBitmap && m_pVolume->ReadFileRecord(index, image) != 0) {
        std::free(image);
        return nullptr;
    }
    if (!CFileRecord::InitializeEmptyFileRecord(image, m_iRecordSize, &index)) {
        std::free(image);
        return nullptr;
    }
    // By NTFS convention, the first sixteen records carry their own number as sequence number, so
    // record 15 gets 15.
    if (mode == kRecord15)
        PutLe16(image + offsetof(_FILE_RECORD_HEADER, SequenceNumber), static_cast<uint16_t>(kMftExtensionRecord));
    // Links are counted in the base record, so an extension record has none.
    PutLe16(image + offsetof(_FILE_RECORD_HEADER, HardLinkCount), 0);
    PutLe16(image + offsetof(_FILE_RECORD_HEADER, Flags), kRecordInUse);
    // The base is record 0 together with $MFT's own use count. With a count other than zero the
    // whole reference is nonzero, and this is how record 15 is later seen to be taken.
    PutLe64(
        image + offsetof(_FILE_RECORD_HEADER, BaseRecordReference), MakeReference(0, m_pBitmapRecord->GetUsedCount()));
    // From here the image belongs to the CFileRecord. It is freed by hand only when the object
    // could not be made; an invalid record is deleted and takes its image along.
    auto* r = new (std::nothrow) CFileRecord(index, image, m_iRecordSize, nullptr, m_pVolume);
    if (!r) {
        std::free(image);
        return nullptr;
    }
    if (!r->IsValid()) {
        delete r;
        return nullptr;
    }
    r->SetDirty();
    return r;
}

// Tries record 15 first and then a free record from the bitmap. `fromBitmap` tells the caller that
// a bit and the free count have already changed and need undoing on failure. Record 15's bit is
// left alone here and set once the new record set is committed.
unsigned int CMFT::AllocateExtendFileRecordFromReservedArea(long long* index, bool* fromBitmap)
{
    *fromBitmap = false;
    // A fresh volume keeps record 15 for $MFT: no base, no links, no name.
    if (kMftExtensionRecord < m_lAvailableUnitSection) {
        auto* image = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(m_iRecordSize)));
        if (!image)
            return ERROR_NOT_ENOUGH_MEMORY;
        long long n = kMftExtensionRecord;
        unsigned int err = m_pVolume->ReadFileRecord(n, image);
        if (err) {
            std::free(image);
            return err;
        }
        // A slot without the FILE signature holds no record at all and counts as free. Otherwise
        // the record must parse and show no sign of use.
        bool isRecord = GetLe32(image) == kFileSignature;
        CFileRecord probe(n, image, m_iRecordSize, nullptr, m_pVolume);
        bool free15 = !isRecord || (probe.IsValid() && probe.GetBaseReference() == 0 &&
                                    probe.GetHardLinkCount() == 0 &&
                                    !probe.GetAttribute(AttributeFileName, nullptr, 0, 0));
        if (free15) {
            *index = n;
            return 0;
        }
    }
    // When this reports ERROR_HANDLE_DISK_FULL, ExpandItselfSteps grows the table at its tail
    // instead of giving up.
    unsigned int err = SearchAndTake(index, 0, kFirstSpareSystemRecord);
    if (err)
        return err;
    *fromBitmap = true;
    --m_lFreeRecordCount;
    return 0;
}

// Gets at least 72 bytes free in the base record while it has no attribute list, by moving whole
// attributes into `newRecord`. With a list present, or with 72 bytes already free, nothing moves.
// Changes are in memory only; on an error some attributes may have moved already, and the caller
// restores the record set.
unsigned int CMFT::AdjustHostFileRecordForAttributeList(CFileRecord* newRecord)
{
    CFileRecord* base = m_pBitmapRecord;
    if (m_pBitmapRecord->HasAttributeList() || base->GetFreeSpaceSize(1) > 71)
        return 0;
    CAutoArray<CAttribute*>& own = base->GetOwnAttributes();
    // The attribute at index 0 stays where it is. After a move `i` is not advanced, because the
    // removal brings the next attribute into the same slot.
    for (int i = 1; i < own.GetCount();) {
        CAttribute* a = own[i];
        // $DATA stays, since the base record must keep its first piece; ExpandItselfSteps checks
        // that before it commits.
        if (a->GetType() == AttributeData || static_cast<int>(a->GetLength()) > newRecord->GetFreeSpaceSize(1)) {
            ++i;
            continue;
        }
        if (!MoveAttribute(a, newRecord))
            return ERROR_FILE_CORRUPT;
        if (base->GetFreeSpaceSize(1) >= 72)
            return 0;
    }
    return ERROR_HANDLE_DISK_FULL;
}

// Lengthens $DATA without needing more room in its record: the last runs and the new tail are
// replaced by one contiguous run whose mapping pair fits the space the old pairs had. The old
// records are copied into the new run first. `first` and `count` get the records added, and `undo`
// gets what a failure has to give back.
unsigned int CMFT::GrowTail(long long* first, long long* count, ExpandUndo& undo)
{
    const NtfsGeometry& g = m_pVolume->Geometry();
    const long long cs = g.clusterSize;
    CAttribute* firstPiece = m_pBitmapRecord->GetAttribute(AttributeData, nullptr, 0, 0);
    CAttribute* last = m_pBitmapRecord->GetLastAttribute(AttributeData, nullptr, 0);
    if (!firstPiece || !last || firstPiece->IsResident() || last->IsResident())
        return ERROR_FILE_CORRUPT;
    // Room for four records, rounded up to whole clusters. With 1024-byte records and 4096-byte
    // clusters this is 1 cluster, with 4096-byte records it is 4.
    long long tail = (4LL * m_iRecordSize + cs - 1) / cs;
    long long lowest = 0, highest = 0;
    last->GetVCNRange(&lowest, &highest);
    const uint8_t* pairs;
    unsigned int size = last->GetMappingPairs(&pairs);
    std::vector<DataRunItem> runs;
    if (CDataRun::DecodeRuns(pairs, size, lowest, highest, runs) != 0)
        return ERROR_FILE_CORRUPT;
    // Where each run's pair starts within the mapping pairs.
    std::vector<unsigned int> at;
    {
        const char* p = reinterpret_cast<const char*>(pairs);
        unsigned int off = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            at.push_back(off);
            off += static_cast<unsigned int>(CDataRun::GetRunSize(p + off, p + size));
        }
        // One entry more than there are runs: the end of the last pair, which is 0 for an empty
        // piece and is then where the new pair goes.
        at.push_back(off);
    }
    size_t n = runs.size();
    long long lcn = -1, length = 0;
    // An empty piece just takes the new run.
    size_t k = n == 0 ? 0 : 1;
    char pair[24];
    int pairSize = 0;
    // Each turn merges one more run from the end. With last runs of 10 and 5 clusters and a tail
    // of 1, the first turn asks for 6 clusters and the second for 16. Merging more runs frees more
    // pair bytes but needs a longer stretch of free clusters.
    for (; k <= n; ++k) {
        long long total = tail;
        bool sparse = false;
        for (size_t i = n - k; i < n; ++i) {
            total += runs[i].length;
            sparse |= runs[i].lcn < 0;
        }
        // A sparse run has no clusters to copy, and the allocator counts in int, so neither case
        // can be merged.
        if (sparse || total > INT_MAX)
            return ERROR_HANDLE_DISK_FULL;
        long long got = 0;
        int gotInt = 0;
        unsigned int err = m_pVolume->SearchSpareClusterAndAllocateWithLeastItemNumber(
            static_cast<int>(total), &lcn, &gotInt, static_cast<int>(total), 0);
        got = gotInt;
        // A shorter stretch is of no use, because the merged runs must become a single one; it is
        // given back.
        if (err || got < total) {
            if (!err && got > 0)
                m_pVolume->FreeClusters(&lcn, gotInt);
            return err ? err : ERROR_HANDLE_DISK_FULL;
        }
        // A mapping pair stores its start relative to the previous run that has clusters, or to 0
        // when there is none. With that run at LCN 1000 and the new one at 1500, the offset is
        // 500.
        long long prev = 0;
        for (size_t i = 0; i < n - k; ++i)
            if (runs[i].lcn >= 0)
                prev = runs[i].lcn;
        long long offset = lcn - prev;
        pairSize = CDataRun::GenerateRunData(&offset, static_cast<int>(total), pair);  // with terminator
        // The pair must end within the old pair area. At offset 10 in an area of 16 bytes, a pair
        // of 6 bytes with its terminator just fits.
        if (at[n - k] + static_cast<unsigned int>(pairSize) <= size) {
            length = total;
            break;
        }
        m_pVolume->FreeClusters(&lcn, static_cast<int>(total));
        lcn = -1;
    }
    if (lcn < 0)
        return ERROR_HANDLE_DISK_FULL;
    // Noted before anything else can fail, so that the undo frees the new clusters on every later
    // error.
    undo.tailLcn = lcn;
    undo.tailCount = length;
    // The records of the replaced runs move to the start of the new run.
    long long to = lcn;
    // The old clusters are only read here. The record set on disk still maps them until the
    // commit, so they are remembered and freed after it.
    for (size_t i = n - k; i < n; ++i) {
        int done = 0;
        unsigned int err = m_pVolume->CopySector(runs[i].lcn * g.sectorsPerCluster, to * g.sectorsPerCluster,
                                                 static_cast<int>(runs[i].length * g.sectorsPerCluster), &done);
        if (err)
            return err;
        undo.oldRuns.push_back(runs[i]);
        to += runs[i].length;
    }
    uint8_t* area = last->GetDataOffset();
    unsigned int mpo = static_cast<unsigned int>(area - last->GetBytes());
    // Clears the old pairs first, so that nothing of them is left behind the new terminator.
    std::memset(area + at[n - k], 0, size - at[n - k]);
    std::memcpy(area + at[n - k], pair, static_cast<size_t>(pairSize));
    // The replaced runs keep their total length within the new run, so the VCN range grows by the
    // tail alone.
    highest += tail;
    last->SetVCNRange(&lowest, &highest);
    if (unsigned int err = last->ChangeAttributeSize(
            static_cast<int>(RoundUp8(mpo + at[n - k] + static_cast<unsigned int>(pairSize))), nullptr))
        return err;
    long long dataSize = 0, allocated = 0, initialized = 0;
    // The sizes of the whole attribute are kept in its first piece, whichever piece maps the tail.
    firstPiece->GetDataSize(&dataSize);
    firstPiece->GetAllocatedDataSize(&allocated);
    firstPiece->GetInitializedDataSize(&initialized);
    allocated += tail * cs;
    // Every record up to the new end is initialised, so the extension record
    // taken from it lies within the initialised size.
    long long oldLimit = m_lAvailableUnitSection;
    // Whole records only. If the allocated size rises from 262144 to 266240 bytes with 1024-byte
    // records, the limit goes from 256 to 260.
    long long newLimit = allocated / m_iRecordSize;
    long long newInit = newLimit * m_iRecordSize;
    firstPiece->SetDataSize(&allocated, &newInit, &newInit, nullptr);
    firstPiece->SetDirty();
    m_pBitmapRecord->SetDirtyFlag();
    // The volume's mapping must take in the new records before they are written, as
    // WriteFileRecord refuses a number past the records it knows.
    unsigned int err = m_pVolume->RefreshMftMapping();
    if (!err)
        err = InitializeEmptyFileRecords(oldLimit, newLimit - oldLimit);
    if (err)
        return err;
    *first = oldLimit;
    *count = newLimit - oldLimit;
    // The bitmap does not cover the new records yet, so up to eight of them are tracked in the
    // bits of m_cReservedUsed. Bit 0 is set at once, because the first new record becomes the
    // extension record. ExpandMFTBitmapSteps may take another one from here.
    m_lReservedFirst = oldLimit;
    m_iReservedCount = static_cast<int>(std::min<long long>(newLimit - oldLimit, 8));
    m_cReservedUsed = 1;
    return 0;
}

// Takes a record, prepares the $DATA piece for it, writes the extension record, attaches it and
// then commits the base record. The bitmap and the replaced clusters follow after the commit. Each
// step leaves its trace in `u`, since this function returns on an error without cleaning up;
// ExpandItself does that.
unsigned int CMFT::ExpandItselfSteps(long long* tailAdded, ExpandUndo& u)
{
    CFullFileRecord* mft = m_pBitmapRecord;
    const long long cs = m_pVolume->GetClusterSize();
    u.oldLimit = m_lAvailableUnitSection;
    CAttribute* last = mft->GetLastAttribute(AttributeData, nullptr, 0);
    if (!last || last->IsResident())
        return ERROR_FILE_CORRUPT;
    long long index = -1, added = 0, firstAdded = 0;
    bool fromBitmap = false;
    unsigned int err = AllocateExtendFileRecordFromReservedArea(&index, &fromBitmap);
    if (err == 0) {
        u.record = index;
        u.source = fromBitmap ? kFromBitmap : kRecord15;
        // The old bytes are saved before anything is written to the record, so that the undo can
        // put them back.
        u.original.resize(static_cast<size_t>(m_iRecordSize));
        err = m_pVolume->ReadFileRecord(index, u.original.data());
        if (err)
            return err;
        long long lowest = 0, highest = 0;
        last->GetVCNRange(&lowest, &highest);
        // Without a list the base record keeps the runs that map the new
        // record; the rest of $DATA moves into it.
        long long split = ((index + 1) * m_iRecordSize + cs - 1) / cs;
        // A split piece is built in a buffer of one small record at most.
        const uint8_t* pairs;
        bool fits = last->GetMappingPairs(&pairs) + kNonresidentHeaderSize + 8 <= 0x400 - 0x30;
        // The piece that is full leaves the base record, which keeps a new,
        // open piece at the end: later growths then change the base record
        // alone, and a write that is lost never leaves two records that
        // disagree about where $DATA ends.
        CFileRecord* base = mft;
        // The split must leave at least one cluster on each side: above `lowest` so that the base
        // piece is not empty, and at most `highest` so that there is something to move.
        if (!mft->HasAttributeList() && fits && split > lowest && split <= highest) {
            // SplitFromVCN counts from the start of the piece, hence the subtraction of `lowest`.
            u.piece = last->SplitFromVCN(split - lowest, 0);
            if (!u.piece)
                return ERROR_NOT_ENOUGH_MEMORY;
            mft->SetDirtyFlag();
            u.openPiece = EmptyPieceAfter(u.piece);
        } else if (last->GetParent() == base && last != mft->GetAttribute(AttributeData, nullptr, 0, 0) &&
                   split <= lowest) {
            // Only a record that pieces before this one map can hold it: a
            // reader opens the pieces in order.
            u.piece = last->Duplicate();
            if (!u.piece)
                return ERROR_NOT_ENOUGH_MEMORY;
            // The open piece reads the VCN range of `last`, so it is made before `last` is
            // removed.
            u.openPiece = EmptyPieceAfter(last);
            base->RemoveAttribute(last);
            mft->SetDirtyFlag();
        } else {
            // Nothing can be moved in this case; the new record starts with an empty piece that
            // follows the current end.
            u.piece = EmptyPieceAfter(last);
        }
    } else if (err == ERROR_HANDLE_DISK_FULL) {
        err = GrowTail(&firstAdded, &added, u);
        if (err)
            return err;
        index = firstAdded;
        u.record = index;
        u.source = kFromTail;
        // Fetched anew because GrowTail has changed the piece's size and range.
        last = mft->GetLastAttribute(AttributeData, nullptr, 0);
        // The new record lies in the last piece's runs, so it takes the next,
        // empty piece: a reader opens the pieces in order.
        u.piece = EmptyPieceAfter(last);
    } else {
        return err;
    }
    if (!u.piece)
        return ERROR_NOT_ENOUGH_MEMORY;
    u.ext = NewExtensionRecord(index, u.source);
    if (!u.ext)
        return u.source == kFromBitmap ? ERROR_FILE_CORRUPT : ERROR_NOT_ENOUGH_MEMORY;
    // Comes before the $DATA piece goes in, so the piece has to fit into what the moved attributes
    // leave; if it does not, the whole expansion is undone.
    err = AdjustHostFileRecordForAttributeList(u.ext);
    if (err)
        return err;
    if (!u.ext->InsertAttribute(u.piece, 1))
        return ERROR_INSUFFICIENT_BUFFER;
    delete u.piece;
    u.piece = nullptr;
    if (u.openPiece) {
        if (!static_cast<CFileRecord*>(mft)->InsertAttribute(u.openPiece, 1))
            return ERROR_INSUFFICIENT_BUFFER;
        delete u.openPiece;
        u.openPiece = nullptr;
    }
    // Set before the flush, as even a failed one may have changed the record on disk. The
    // extension record is written before the base record, so that the base never refers to a
    // record that is not there yet.
    u.written = true;
    err = u.ext->Flush();
    if (err)
        return err;
    err = mft->AttachExtensionRecord(u.ext);
    if (err)
        return err;
    u.attached = true;
    // Reading $MFT starts from record 0, so the first $DATA piece must still be there before this
    // layout is committed.
    CAttribute* first = mft->GetAttribute(AttributeData, nullptr, 0, 0);
    if (!first || first->GetParent() != static_cast<CFileRecord*>(mft))
        return ERROR_FILE_CORRUPT;
    err = CommitMftRecord();
    if (err)
        return err;
    u.committed = true;
    m_pVolume->RefreshMftMapping();
    // From here on the new record set is on disk; what fails leaves it so.
    if (added > 0) {
        // The bitmap must cover the new records before their bits can be set. CoverRecords may
        // itself take a reserved record, which is why the used ones are counted after it. With 4
        // records added and 2 used, the free count rises by 2.
        SetAvailableUnitSection(u.oldLimit + added);
        err = CoverRecords(u.oldLimit + added);
        if (err)
            return err;
        int used = 0;
        for (int i = 0; i < m_iReservedCount; ++i) {
            if (m_cReservedUsed & (1u << i)) {
                CheckAndSetItems(m_lReservedFirst + i, 1);
                ++used;
            }
        }
        m_lFreeRecordCount += added - used;
    } else if (u.source == kRecord15) {
        // Record 15 was used without touching the bitmap, so its bit is set now that the commit
        // has made it part of $MFT.
        CheckAndSetItems(index, 1);
    }
    // The record set on disk no longer maps these clusters, so they can be reused from here on.
    for (DataRunItem& r : u.oldRuns)
        m_pVolume->FreeClusters(&r.lcn, static_cast<int>(r.length));
    u.oldRuns.clear();
    *tailAdded = added;
    CDevLogs::Instance().WriteLog("NTFS: $MFT has a new extension record %lld", index);
    return 0;
}

// Runs the steps under a saved record set and undoes them if they fail before the commit. After
// the commit an error is returned, but the new layout stays. The flag keeps the allocator from
// growing again while this growth is under way.
unsigned int CMFT::ExpandItself(long long* tailAdded)
{
    *tailAdded = 0;
    m_bExpanding = 1;
    m_lReservedFirst = -1;
    m_iReservedCount = 0;
    m_cReservedUsed = 0;
    m_pBitmapRecord->SaveRecordSet();
    ExpandUndo u;
    unsigned int err = ExpandItselfSteps(tailAdded, u);
    // `original` is filled for record 15 and for bitmap records only. A record from the tail has
    // nothing to write back, because it lies past the end that is being restored.
    if (err && !u.committed) {
        // The record taken goes back as it was; memory goes back to the last write.
        if (u.written && !u.original.empty())
            m_pVolume->WriteFileRecord(u.record, u.original.data());
        // Only this source changed the bitmap and the free count, so only here are both reversed.
        if (u.record >= 0 && u.source == kFromBitmap) {
            FreeItems(u.record, 1);
            ++m_lFreeRecordCount;
        }
        delete u.piece;
        delete u.openPiece;
        if (u.ext && !u.attached)
            delete u.ext;
        // The record set goes back first, then the limit and the volume's mapping that depend on
        // it. The tail clusters are freed last, when the mapping no longer points at them.
        m_pBitmapRecord->RestoreRecordSet();
        SetAvailableUnitSection(u.oldLimit);
        m_pVolume->RefreshMftMapping();
        if (u.tailLcn >= 0)
            m_pVolume->FreeClusters(&u.tailLcn, static_cast<int>(u.tailCount));
        m_lReservedFirst = -1;
        m_iReservedCount = 0;
        m_cReservedUsed = 0;
    } else if (err) {
        delete u.piece;
        delete u.openPiece;
    }
    m_bExpanding = 0;
    return err;
}

// Grows $BITMAP where it is and never shrinks it. ERROR_INSUFFICIENT_BUFFER means that the record
// has no room, which is the signal for CoverRecords to move the attribute. The changed records are
// marked dirty and left for the caller to commit.
unsigned int CMFT::ChangeMftBitmapSize(long long bits, int flag)
{
    CFullFileRecord* mft = m_pBitmapRecord;
    CAttribute* first = mft->GetAttribute(AttributeBitmap, nullptr, 0, 0);
    if (!first)
        return ERROR_FILE_CORRUPT;
    // Bits become bytes, rounded up to a multiple of 8. For 260 bits this is 33 bytes and then 40,
    // which covers 320 records.
    long long needed = ((bits + 7) / 8 + 7) / 8 * 8;
    long long size = GetBitmapDataSize();
    if (size >= needed)
        return 0;
    unsigned int err = FlushBitmap();
    if (err)
        return err;
    // Changes held in memory were flushed just above, so the bitmap can be read anew at its new
    // size without losing any.
    m_bReload = 1;
    if (first->IsResident()) {
        unsigned int valueOff = static_cast<unsigned int>(first->GetAttributeHeaderSize());
        // Measured on the rounded attribute length, because a value that grows within its padding
        // needs no more room in the record.
        long long growth = static_cast<long long>(RoundUp8(valueOff + static_cast<unsigned int>(needed))) -
                           first->GetLength();
        if (growth > first->GetParent()->GetFreeSpaceSize(0))
            return ERROR_INSUFFICIENT_BUFFER;
        return mft->GrowAttribute(AttributeBitmap, nullptr, 0, needed, flag);
    }
    const long long cs = m_pVolume->GetClusterSize();
    long long data = 0, alloc = 0, init = 0;
    first->GetDataSize(&data);
    first->GetAllocatedDataSize(&alloc);
    first->GetInitializedDataSize(&init);
    long long oldAlloc = alloc;
    if (needed > alloc) {
        long long want = (needed - alloc + cs - 1) / cs;
        std::vector<std::pair<long long, int>> runs;
        // Used by the error paths up to the point where the runs are in the attribute; until then
        // no record refers to these clusters.
        auto freeRuns = [&]() {
            for (auto& r : runs)
                m_pVolume->FreeClusters(&r.first, r.second);
        };
        // The allocator may find less than was asked for, so the loop gathers several runs. A want
        // of 3 may be met by runs of 2 and 1.
        for (long long held = 0; held < want;) {
            long long lcn = 0;
            int got = 0;
            err = m_pVolume->SearchSpareClusterAndAllocate(static_cast<int>(want - held), &lcn, &got, 0);
            if (!err && got <= 0)
                err = ERROR_HANDLE_DISK_FULL;
            if (err) {
                freeRuns();
                return err;
            }
            runs.emplace_back(lcn, got);
            held += got;
        }
        // Leftover bits in a new cluster would make records look taken, so the clusters are zeroed
        // before the attribute maps them.
        for (auto& r : runs) {
            err = m_pVolume->ZeroClusters(r.first, r.second);
            if (err) {
                freeRuns();
                return err;
            }
        }
        // The runs are appended to a copy first, so that a piece without room stays as it is.
        CAttribute* last = mft->GetLastAttribute(AttributeBitmap, nullptr, 0);
        CAttribute* copy = last->Duplicate();
        if (!copy) {
            freeRuns();
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        for (auto& r : runs) {
            err = copy->AddRuns(r.first, r.second, nullptr);
            if (err)
                break;
        }
        long long growth = static_cast<long long>(copy->GetLength()) - last->GetLength();
        if (!err && growth > 0 && growth > last->GetParent()->GetFreeSpaceSize(0))
            err = ERROR_INSUFFICIENT_BUFFER;
        // The attribute is resized before the pairs are copied, so that the longer pairs have
        // their place.
        if (!err)
            err = last->ChangeAttributeSize(static_cast<int>(copy->GetLength()), nullptr);
        if (err) {
            delete copy;
            freeRuns();
            return err;
        }
        // Only the mapping pairs come from the copy. The header stays that of the real piece, and
        // its VCN range is raised separately below.
        unsigned int mpo = static_cast<unsigned int>(last->GetDataOffset() - last->GetBytes());
        std::memcpy(last->GetBytes() + mpo, copy->GetBytes() + mpo, copy->GetLength() - mpo);
        delete copy;
        long long lowest = 0, highest = 0;
        last->GetVCNRange(&lowest, &highest);
        highest += want;
        last->SetVCNRange(&lowest, &highest);
        alloc += want * cs;
    }
    // Bytes past the old initialised size in clusters the bitmap already had may hold anything.
    long long zeroTo = std::min(needed, oldAlloc);
    first = mft->GetAttribute(AttributeBitmap, nullptr, 0, 0);
    // The data size grows while the initialised size stays, so that the zeroing below works within
    // the attribute. The initialised size follows once the bytes are zero. With 1000 bytes
    // initialised, 4096 allocated and 5000 needed, bytes 1000 to 4095 are cleared here; the new
    // clusters already are.
    first->SetDataSize(&alloc, &init, &needed, nullptr);
    first->SetDirty();
    mft->SetDirtyFlag();
    if (init < zeroTo) {
        err = mft->ZeroAttributeData(AttributeBitmap, nullptr, 0, init, zeroTo);
        if (err)
            return err;
    }
    first->SetDataSize(&alloc, &needed, &needed, nullptr);
    first->SetDirty();
    return 0;
}

// Only a lack of room in the record leads to the move; other errors go straight back.
unsigned int CMFT::CoverRecords(long long bits)
{
    unsigned int err = ChangeMftBitmapSize(bits, 0);
    if (err == ERROR_INSUFFICIENT_BUFFER)
        err = ExpandMFTBitmap(bits);
    return err;
}

unsigned int CMFT::ExpandMFTBitmap(long long bits)
{
    // Writing the list may take a record while the lock is held: no growth then.
    int wasExpanding = m_bExpanding;
    m_bExpanding = 1;
    unsigned int err = ExpandMFTBitmapSteps(bits);
    // The old value is put back rather than 0, because ExpandItself may be the caller and is then
    // still expanding.
    m_bExpanding = wasExpanding;
    return err;
}

// Takes a record, moves $BITMAP or its last run there, commits that, and then grows the attribute
// in its new place and commits again. Up to the first commit an error goes through `release`,
// which undoes the move; later ones leave it in place.
unsigned int CMFT::ExpandMFTBitmapSteps(long long bits)
{
    CFullFileRecord* mft = m_pBitmapRecord;
    long long index = -1;
    int reservedBit = -1;
    if (m_lFreeRecordCount > 0) {
        unsigned int err = SearchAndTake(&index, 0, kFirstSpareSystemRecord);
        if (err)
            return err;
        --m_lFreeRecordCount;
    } else {
        // No free record is known, so one that GrowTail has just added is used. Its bit cannot be
        // set yet; m_cReservedUsed holds the claim until ExpandItselfSteps transfers it to the
        // bitmap.
        for (int i = 0; i < m_iReservedCount; ++i) {
            if (!(m_cReservedUsed & (1u << i))) {
                reservedBit = i;
                break;
            }
        }
        if (reservedBit < 0)
            return ERROR_HANDLE_DISK_FULL;
        index = m_lReservedFirst + reservedBit;
        m_cReservedUsed = static_cast<uint8_t>(m_cReservedUsed | (1u << reservedBit));
    }
    std::vector<uint8_t> original(static_cast<size_t>(m_iRecordSize));
    unsigned int err = m_pVolume->ReadFileRecord(index, original.data());
    CFileRecord* ext = err ? nullptr : NewExtensionRecord(index, reservedBit < 0 ? kFromBitmap : kFromTail);
    bool written = false, attached = false;
    // Puts the old bytes back on disk if they were overwritten, restores the record set in memory
    // and returns the record to where it came from. It hands back the error, so that a failing
    // step can return in one line.
    auto release = [&](unsigned int e) {
        if (written)
            m_pVolume->WriteFileRecord(index, original.data());
        if (ext && !attached)
            delete ext;
        mft->RestoreRecordSet();
        m_bReload = 1;
        if (reservedBit >= 0) {
            m_cReservedUsed = static_cast<uint8_t>(m_cReservedUsed & ~(1u << reservedBit));
        } else {
            FreeItems(index, 1);
            ++m_lFreeRecordCount;
        }
        return e;
    };
    mft->SaveRecordSet();
    if (!ext)
        return release(err ? err : ERROR_FILE_CORRUPT);
    CAttribute* firstB = mft->GetAttribute(AttributeBitmap, nullptr, 0, 0);
    CAttribute* lastB = mft->GetLastAttribute(AttributeBitmap, nullptr, 0);
    if (!firstB || !lastB)
        return release(ERROR_FILE_CORRUPT);
    bool moved = false;
    // A bitmap in one piece is moved whole if the new record has room for it; otherwise only its
    // end is moved.
    if (firstB == lastB && static_cast<int>(firstB->GetLength()) < ext->GetFreeSpaceSize(1))
        moved = MoveAttribute(firstB, ext);
    if (!moved) {
        std::vector<DataRunItem> runs;
        long long lowest = 0, highest = 0;
        lastB->GetVCNRange(&lowest, &highest);
        const uint8_t* pairs;
        unsigned int size = lastB->GetMappingPairs(&pairs);
        if (lastB->IsResident() || CDataRun::DecodeRuns(pairs, size, lowest, highest, runs) != 0)
            return release(ERROR_INSUFFICIENT_BUFFER);
        if (runs.size() >= 2) {
            // With several runs only the last one leaves. If the piece starts at VCN 0 and its
            // last run at VCN 4, the split is at 4 and the new record maps from there on.
            CAttribute* part = lastB->SplitFromVCN(runs.back().vcn - lowest, 0);
            if (!part)
                return release(ERROR_NOT_ENOUGH_MEMORY);
            mft->SetDirtyFlag();
            CAttribute* placed = ext->InsertAttribute(part, 1);
            delete part;
            if (!placed)
                return release(ERROR_INSUFFICIENT_BUFFER);
        } else if (!MoveAttribute(lastB, ext)) {
            return release(ERROR_INSUFFICIENT_BUFFER);
        }
    }
    written = true;
    err = ext->Flush();
    if (!err)
        err = mft->AttachExtensionRecord(ext);
    if (err)
        return release(err);
    attached = true;
    m_bReload = 1;
    err = CommitMftRecord();
    if (err)
        return release(err);
    m_pVolume->RefreshMftMapping();
    // The last piece now lies in the new record, so its runs can grow there. The growth changes
    // the records once more and needs a commit of its own.
    err = ChangeMftBitmapSize(bits, 1);
    if (!err)
        err = CommitMftRecord();
    CDevLogs::Instance().WriteLog("NTFS: $MFT's $BITMAP moved to record %lld", index);
    return err;
}
