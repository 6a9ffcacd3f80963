// Extension records and the $ATTRIBUTE_LIST that names them. The list lives
// in clusters of its own, so a file may have as many extension records as
// its runs need; the base record only keeps the list's small header.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>
#include <vector>

#include "Common/Fatal.h"
#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/FullFileRecord.h"
#include "Library/RecordVolume.h"

namespace {
// The fixed part takes 0x1A bytes and the total is rounded up to 8: an unnamed attribute needs 32
// bytes, one with a 4-unit name 40.
size_t ListEntryLength(CAttribute* a)
{
    return (0x1A + 2u * static_cast<size_t>(a->GetNameSize()) + 7) & ~static_cast<size_t>(7);
}

void PutListEntry(std::vector<uint8_t>& list, CAttribute* a, uint64_t reference)
{
    int nameUnits = a->GetNameSize();
    size_t length = ListEntryLength(a);
    size_t at = list.size();
    // The resize zeroes the padding and may reallocate the vector, so the entry pointer is taken
    // after it.
    list.resize(at + length, 0);
    uint8_t* e = list.data() + at;
    PutLe32(e, a->GetType());
    PutLe16(e + offsetof(_ATTRIBUTE_LIST_ENTRY, Length), static_cast<uint16_t>(length));
    e[6] = static_cast<uint8_t>(nameUnits);
    e[7] = 0x1A;
    long long lowest = 0, highest = 0;
    // GetVCNRange answers -1 for a resident attribute, while the entry must say 0, so the call is
    // made for non-resident ones only.
    if (!a->IsResident())
        a->GetVCNRange(&lowest, &highest);
    PutLe64(e + offsetof(_ATTRIBUTE_LIST_ENTRY, LowestVcn), static_cast<uint64_t>(lowest));
    PutLe64(e + offsetof(_ATTRIBUTE_LIST_ENTRY, SegmentReference), reference);
    PutLe16(e + offsetof(_ATTRIBUTE_LIST_ENTRY, AttributeId), a->GetID());
    if (nameUnits)
        std::memcpy(
            e + offsetof(_ATTRIBUTE_LIST_ENTRY, Name), a->GetNamePointer(), 2u * static_cast<size_t>(nameUnits));
}

// Mapping pairs for runs of clusters (absolute LCN, length), with terminator.
std::vector<char> EncodeClusterRuns(const std::vector<std::pair<long long, long long>>& runs)
{
    std::vector<char> out;
    long long prev = 0;
    char buf[24];
    for (const auto& r : runs) {
        // Pairs store the distance from the previous run's start: runs at 100 and then 80 are
        // written as 100 and -20.
        long long offset = r.first - prev;
        // The last byte of what GenerateRunData reports is dropped for every run; the single zero
        // after the loop ends the whole list.
        int n = CDataRun::GenerateRunData(&offset, static_cast<int>(r.second), buf) - 1;
        out.insert(out.end(), buf, buf + n);
        prev = r.first;
    }
    out.push_back(0);
    return out;
}

// What an entry says of its attribute: type, name, lowest VCN, record reference and attribute
// id, comparable whatever padding or order the list was written with.
using ListKey = std::tuple<uint32_t, std::vector<uint16_t>, int64_t, uint64_t, uint16_t>;

// The entries of `list`; false when they do not hold together.
bool ListKeys(const std::vector<uint8_t>& list, std::vector<ListKey>* keys)
{
    // An empty list is well formed and yields no keys. After a failure `keys` may already hold the
    // entries before the bad one.
    LeView v(list.data(), list.size());
    for (size_t pos = 0; pos < list.size();) {
        uint32_t type = 0;
        uint16_t length = 0;
        // The minimum length also guarantees that the position advances, so a zero length cannot
        // keep the loop going forever.
        if (!v.u32(pos, type) || !v.u16(pos + offsetof(_ATTRIBUTE_LIST_ENTRY, Length), length) ||
            length < kAttributeListEntryMinSize || !v.has(pos, length))
            return false;
        uint8_t nameLength = v.u8(pos + offsetof(_ATTRIBUTE_LIST_ENTRY, NameLength));
        uint8_t nameOffset = v.u8(pos + offsetof(_ATTRIBUTE_LIST_ENTRY, NameOffset));
        if (static_cast<size_t>(nameOffset) + 2u * nameLength > length)
            return false;
        std::vector<uint16_t> name(nameLength);
        for (uint8_t i = 0; i < nameLength; ++i)
            name[i] = v.u16(pos + nameOffset + 2u * i);
        keys->emplace_back(type, std::move(name),
                           static_cast<int64_t>(v.u64(pos + offsetof(_ATTRIBUTE_LIST_ENTRY, LowestVcn))),
                           v.u64(pos + offsetof(_ATTRIBUTE_LIST_ENTRY, SegmentReference)),
                           v.u16(pos + offsetof(_ATTRIBUTE_LIST_ENTRY, AttributeId)));
        pos += length;
    }
    return true;
}

// Copies the runs out, so they stay usable after the attribute is removed. Holes are missing
// because GetDataRuns leaves them out; a null or resident attribute gives an empty result.
std::vector<std::pair<long long, long long>> RunsOf(CAttribute* a)
{
    std::vector<std::pair<long long, long long>> out;
    if (!a || a->IsResident())
        return out;
    int count = 0;
    _LITEM_LIST* runs = a->GetDataRuns(&count);
    for (int i = 0; runs && i < count; ++i)
        out.emplace_back(runs[i].offset, runs[i].length);
    std::free(runs);
    return out;
}
} // namespace

// Works from m_allAttributes, so GenerateAttributeArray must have run after the last move,
// insertion or removal. The list does not name itself. Each entry refers to the record that holds
// the attribute, which may be the base or an extension record.
void CFullFileRecord::GenerateAttributeList(std::vector<uint8_t>& list)
{
    list.clear();
    for (int i = 0; i < m_allAttributes.GetCount(); ++i) {
        CAttribute* a = m_allAttributes[i];
        if (a->GetType() == AttributeAttributeList)
            continue;
        CFileRecord* owner = a->GetParent();
        PutListEntry(list, a,
                     MakeReference(static_cast<uint64_t>(owner->GetFileRecordIndex()), owner->GetUsedCount()));
    }
}

// Compares bytes first and falls back to sorted keys. If either list cannot be read the answer is
// false, which leads to a rewrite rather than to keeping a doubtful list.
bool CFullFileRecord::ListNamesSame(const std::vector<uint8_t>& list) const
{
    if (list == m_list)
        return true;
    // A list another system wrote may differ in padding or order and still name the same attributes.
    std::vector<ListKey> now, written;
    if (!ListKeys(list, &now) || !ListKeys(m_list, &written))
        return false;
    std::sort(now.begin(), now.end());
    std::sort(written.begin(), written.end());
    return now == written;
}

// Builds the list in memory to compare it and writes nothing. While a list is being written the
// answer is false, so the record update inside GenerateAttributeListAttribute does not set off
// another one.
bool CFullFileRecord::AttributeListStale()
{
    if (!m_hasList || m_bWritingList)
        return false;
    std::vector<uint8_t> list;
    GenerateAttributeList(list);
    return !ListNamesSame(list);
}

// Gives back extension records that hold no attributes. The list has one entry per attribute, so
// an empty record is not named there and its removal needs no rewrite. A failure does not stop the
// loop; the first error is returned.
unsigned int CFullFileRecord::ReleaseEmptyExtensionRecords()
{
    unsigned int first = 0;
    // Going backwards keeps the indexes still to be visited valid when an item is removed.
    for (int i = m_extRecords.GetCount() - 1; i >= 0; --i) {
        CFileRecord* r = m_extRecords[i];
        if (r->GetOwnAttributes().GetCount() != 0)
            continue;
        const long long number = r->GetFileRecordIndex();
        m_extRecords.RemoveItem(i);
        delete r;
        GenerateAttributeArray();
        if (unsigned int err = m_pVolume->DeleteFileRecordFromMFT(number); err && !first)
            first = err;
    }
    return first;
}

// Ids tell attributes apart within one record, hence the owner argument. Callers keep the id
// across steps that rebuild the views and then use this to find the attribute again.
CAttribute* CFullFileRecord::FindAttributeById(CFileRecord* owner, unsigned short id)
{
    CAutoArray<CAttribute*>& own = owner->GetOwnAttributes();
    for (int i = 0; i < own.GetCount(); ++i)
        if (own[i]->GetID() == id)
            return own[i];
    return nullptr;
}

// Links a record to this file by writing the base reference and setting the host. The attribute
// list is left as it was; ExpandFileRecord adds that step.
unsigned int CFullFileRecord::InsertFileRecord(CFileRecord* record)
{
    if (!record || !record->IsValid())
        return ERROR_INVALID_PARAMETER;
    PutLe64(record->GetImage() + offsetof(_FILE_RECORD_HEADER, BaseRecordReference),
        MakeReference(static_cast<uint64_t>(m_lNumber), GetUsedCount()));
    // Names are counted in the base record only.
    PutLe16(record->GetImage() + offsetof(_FILE_RECORD_HEADER, HardLinkCount), 0);
    record->SetHost(this);
    record->SetUsedFlag();
    m_extRecords.InsertItem(m_extRecords.GetCount(), &record);
    GenerateAttributeArray();
    SetDirtyFlag();
    return 0;
}

// Undoes the link but neither deletes the object nor frees the record in the MFT; both stay with
// the caller.
unsigned int CFullFileRecord::RemoveFileRecord(CFileRecord* record)
{
    for (int i = 0; i < m_extRecords.GetCount(); ++i) {
        if (m_extRecords[i] != record)
            continue;
        m_extRecords.RemoveItem(i);
        PutLe64(record->GetImage() + offsetof(_FILE_RECORD_HEADER, BaseRecordReference), 0);
        record->SetHost(nullptr);
        record->SetDirty();
        GenerateAttributeArray();
        SetDirtyFlag();
        return 0;
    }
    return ERROR_INVALID_PARAMETER;
}

// If the list cannot be written, the record is unlinked again and still belongs to the caller.
unsigned int CFullFileRecord::ExpandFileRecord(CFileRecord* record)
{
    unsigned int err = InsertFileRecord(record);
    if (err)
        return err;
    err = GenerateAttributeListAttribute();
    if (err)
        RemoveFileRecord(record);
    return err;
}

// Gives back the clusters but leaves the attribute's pairs as they are, so the caller must remove
// or rewrite it. Holes own no clusters and are skipped.
unsigned int CFullFileRecord::FreeNonresidentAttributeData(CAttribute* attribute)
{
    for (auto& r : RunsOf(attribute))
        m_pVolume->FreeClusters(&r.first, static_cast<int>(r.second));
    return 0;
}

// Writes the list to newly allocated clusters, swaps the list attribute in the base record, writes
// the records and only then frees the old clusters. Until that write succeeds, m_list and the old
// clusters stay reserved as the previous state, and a failure goes through freeRuns or undo.
unsigned int CFullFileRecord::GenerateAttributeListAttribute()
{
    std::vector<uint8_t> list;
    GenerateAttributeList(list);
    // The CFileRecord:: calls in this method work on the base record alone. This class's own
    // RemoveAttribute and InsertAttribute may call back into this method.
    CAttribute* old = CFileRecord::GetAttribute(AttributeAttributeList, nullptr, 0, 0);
    if (old && old->GetParent() != static_cast<CFileRecord*>(this))
        return ERROR_FILE_CORRUPT;
    // Most run changes leave every extent where it was: nothing to write then.
    if (old && !old->IsResident() && m_hasList && ListNamesSame(list))
        return 0;
    const long long cs = m_pVolume->GetClusterSize();
    // Rounds up to whole clusters and takes at least one: 5,000 bytes in 4,096-byte clusters need
    // 2.
    const long long clusters = std::max<long long>(1, (static_cast<long long>(list.size()) + cs - 1) / cs);

    std::vector<std::pair<long long, long long>> runs;
    // Set when the list is rewritten over its own clusters.
    bool inPlace = false;
    auto freeRuns = [&]() {
        // When the list is rewritten in place, these runs are the old list's own clusters and must
        // not be freed.
        if (!inPlace)
            for (auto& r : runs)
                m_pVolume->FreeClusters(&r.first, static_cast<int>(r.second));
        runs.clear();
    };
    // One request may return fewer clusters than asked for, so the loop collects pieces until none
    // are left to find.
    for (long long left = clusters; left > 0;) {
        long long lcn = 0;
        int got = 0;
        unsigned int err = m_pVolume->SearchSpareClusterAndAllocate(static_cast<int>(left), &lcn, &got, 0);
        // Success with no clusters would leave `left` unchanged and repeat the loop endlessly, so
        // it counts as a full disk.
        if (!err && got <= 0)
            err = ERROR_HANDLE_DISK_FULL;
        if (err == ERROR_HANDLE_DISK_FULL && old && !old->IsResident()) {
            // A full volume must still let a file shrink: the list then goes
            // over its old clusters when they hold it.
            long long allocated = 0;
            old->GetAllocatedDataSize(&allocated);
            std::vector<std::pair<long long, long long>> own = RunsOf(old);
            long long ownClusters = 0;
            for (auto& r : own)
                ownClusters += r.second;
            // The old runs must hold exactly as many clusters as the new list needs, since all of
            // them go into the new pairs with a highest VCN of clusters - 1.
            if (allocated >= clusters * cs && ownClusters == clusters) {
                // Pieces already taken go back before inPlace is set; afterwards freeRuns would no
                // longer release them.
                freeRuns();
                runs = own;
                inPlace = true;
                break;
            }
        }
        if (err) {
            freeRuns();
            return err;
        }
        got = static_cast<int>(std::min<long long>(got, left));
        runs.emplace_back(lcn, got);
        left -= got;
    }
    std::vector<char> pairs = EncodeClusterRuns(runs);
    const unsigned int length = RoundUp8(kNonresidentHeaderSize + static_cast<unsigned int>(pairs.size()));
    CAttribute fresh(static_cast<int>(length), 0, nullptr);
    uint8_t* p = fresh.GetBytes();
    PutLe32(p, AttributeAttributeList);
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.LowestVcn), 0);
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.HighestVcn), static_cast<uint64_t>(clusters - 1));
    PutLe16(p + offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset), static_cast<uint16_t>(kNonresidentHeaderSize));
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.AllocatedSize), static_cast<uint64_t>(clusters * cs));
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.DataSize), list.size());
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.InitializedSize), list.size());
    std::memcpy(p + kNonresidentHeaderSize, pairs.data(), pairs.size());

    const long long oldLength = old ? old->GetLength() : 0;
    RoomMove move;
    // The old list leaves before the new one enters, so its length counts as free: replacing 64
    // bytes with 72 needs 8 more bytes.
    if (static_cast<long long>(length) > GetFreeSpaceSize(1) + oldLength) {
        unsigned int err = MakeRoomInBase(static_cast<int>(length - oldLength), &move);
        if (err) {
            freeRuns();
            return err;
        }
        // Moving an attribute changes the base record, so the old list's view is looked up again
        // rather than reused.
        old = CFileRecord::GetAttribute(AttributeAttributeList, nullptr, 0, 0);
        // The attribute moved out has a new record and id: the list names it there. Its entry
        // keeps its length, so the clusters taken still hold the list.
        GenerateAttributeList(list);
    }
    // Left empty for a rewrite in place; otherwise the last loop would free the clusters that now
    // hold the new list.
    std::vector<std::pair<long long, long long>> oldRuns;
    if (!inPlace)
        oldRuns = RunsOf(old);
    CAttribute* oldCopy = nullptr;
    if (old) {
        // Removing the attribute destroys its view, and undo needs the bytes to put the old list
        // back.
        oldCopy = old->Duplicate();
        if (!oldCopy) {
            UndoRoomMove(move);
            freeRuns();
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        CFileRecord::RemoveAttribute(old);
    }
    // Puts the old list back, so that a failure leaves the records as they were.
    auto undo = [&](unsigned int err) {
        // The new list may not have been inserted yet, so its absence is normal here. It must be
        // out before UndoRoomMove, because the attribute coming back needs the room it took.
        if (CAttribute* placed = CFileRecord::GetAttribute(AttributeAttributeList, nullptr, 0, 0))
            CFileRecord::RemoveAttribute(placed);
        if (oldCopy) {
            CAttribute* back = CFileRecord::InsertAttribute(oldCopy, 1);
            NTFS_ASSERT(back);
            delete oldCopy;
        }
        GenerateAttributeArray();
        UndoRoomMove(move);
        freeRuns();
        return err;
    };
    if (!CFileRecord::InsertAttribute(&fresh, 1))
        return undo(ERROR_INSUFFICIENT_BUFFER);
    SetDirtyFlag();
    std::vector<uint8_t> image;
    try {
        // The image covers whole clusters and is zeroed, so the space behind the list does not
        // keep what the clusters held before.
        image.assign(static_cast<size_t>(clusters * cs), 0);
    } catch (const std::bad_alloc&) {
        return undo(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::memcpy(image.data(), list.data(), list.size());
    unsigned int done = 0;
    // The data is written through the attribute found in the record, which is why the new list had
    // to be inserted first.
    unsigned int err = SetNoncompressAttributeData(AttributeAttributeList, nullptr, 0, 0,
                                                   static_cast<unsigned int>(image.size()), image.data(), &done);
    if (err)
        return undo(err);
    // The records name the new clusters before the old ones are given back. The write must not
    // find the list out of step and start another rewrite: the list copy changes only after it.
    m_bWritingList = true;
    const bool written = m_pVolume->UpdateFileRecord(this, static_cast<long long*>(nullptr), nullptr, nullptr);
    m_bWritingList = false;
    if (!written) {
        err = m_pVolume->GetLastError();
        // A failed write that left no error number must still not return 0, which means success.
        return undo(err ? err : ERROR_INTERNAL_ERROR);
    }
    delete oldCopy;
    m_list = std::move(list);
    m_hasList = true;
    for (auto& r : oldRuns)
        m_pVolume->FreeClusters(&r.first, static_cast<int>(r.second));
    return 0;
}

// Makes the room for good: the record of the move is dropped, so it cannot be undone, and the
// attribute list is not rewritten here.
unsigned int CFullFileRecord::CleanupFileRecordForReserveSpace(int needed)
{
    RoomMove move;
    return MakeRoomInBase(needed, &move);
}

// Takes the attribute back into the base record, then gives up the extension record if
// MakeRoomInBase had taken one for it. A move without a target means that nothing was moved. The
// list attribute is not touched.
void CFullFileRecord::UndoRoomMove(const RoomMove& move)
{
    if (!move.to)
        return;
    if (CAttribute* a = FindAttributeById(move.to, move.id)) {
        if (CAttribute* copy = a->Duplicate()) {
            move.to->CFileRecord::RemoveAttribute(a);
            CAttribute* back = CFileRecord::InsertAttribute(copy, 1);
            NTFS_ASSERT(back);
            delete copy;
        }
    }
    if (move.taken) {
        long long number = move.taken->GetFileRecordIndex();
        RemoveFileRecord(move.taken);
        delete move.taken;
        m_pVolume->DeleteFileRecordFromMFT(number);
    }
    GenerateAttributeArray();
}

// Moves one attribute from the base record to an extension record so that at least `needed` bytes
// are free. `move` records the target, the new id and any record taken, which is what UndoRoomMove
// needs. The list is out of step until the caller rewrites it.
unsigned int CFullFileRecord::MakeRoomInBase(int needed, RoomMove* move)
{
    *move = RoomMove{};
    const int baseFree = GetFreeSpaceSize(1);
    CFileRecord* last = m_extRecords.GetCount() ? m_extRecords[m_extRecords.GetCount() - 1] : nullptr;
    auto pick = [&](int room) -> CAttribute* {
        CAttribute* choice = nullptr;
        CAutoArray<CAttribute*>& own = GetOwnAttributes();
        for (int i = 0; i < own.GetCount(); ++i) {
            CAttribute* a = own[i];
            unsigned int type = a->GetType();
            // $STANDARD_INFORMATION stays in the base record, and so does the list.
            if (type == AttributeStandardInformation || type == AttributeAttributeList)
                continue;
            int len = static_cast<int>(a->GetLength());
            // A candidate must fit its new place and free enough by itself: with 16 bytes free and
            // 40 needed, it must be at least 24 bytes long. The largest one wins, the first among
            // equals.
            if (len > room || len + baseFree < needed)
                continue;
            if (!choice || len > static_cast<int>(choice->GetLength()))
                choice = a;
        }
        return choice;
    };
    CAttribute* choice = last ? pick(last->GetFreeSpaceSize(1)) : nullptr;
    CFileRecord* fresh = nullptr;
    if (!choice) {
        // The last extension record is full too: one more record takes it.
        choice = pick(m_pVolume->GetFileRecordSize() - CFileRecord::FirstAttributeOffsetFor(m_pVolume->GetFileRecordSize()) - 8);
        // The choice is made before a record is taken from the MFT, so giving up here leaves
        // everything unchanged.
        if (!choice)
            return ERROR_INTERNAL_ERROR;
        unsigned int err = m_pVolume->ReferenceEmptyFileRecordFromMFT(&fresh, 0);
        if (err)
            return err;
        InsertFileRecord(fresh);
        last = fresh;
    }
    CAttribute* copy = choice->Duplicate();
    if (!copy) {
        if (fresh) {
            long long number = fresh->GetFileRecordIndex();
            RemoveFileRecord(fresh);
            delete fresh;
            m_pVolume->DeleteFileRecordFromMFT(number);
        }
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The base class call is needed: this class's RemoveAttribute would rewrite the attribute
    // list, which may be what is asking for the room.
    CFileRecord::RemoveAttribute(choice);
    CAttribute* placed = last->InsertAttribute(copy, 1);
    delete copy;
    // pick has already compared the length with the target's free space, so the insertion is
    // expected to succeed.
    NTFS_ASSERT(placed);
    move->to = last;
    move->id = placed->GetID();
    move->taken = fresh;
    GenerateAttributeArray();
    SetDirtyFlag();
    return 0;
}

// Tries the base record, then the first extension record with room, then a new one. On success the
// caller's pointer is changed to the placed attribute; the one passed in is not deleted here.
unsigned int CFullFileRecord::InsertAttribute(CAttribute** attribute, int strict)
{
    if (!attribute || !*attribute || !(*attribute)->IsValid())
        return ERROR_INVALID_PARAMETER;
    const int length = static_cast<int>((*attribute)->GetLength());
    const bool isList = (*attribute)->GetType() == AttributeAttributeList;
    CFileRecord* target = nullptr;
    if (GetFreeSpaceSize(strict) >= length) {
        target = this;
    } else {
        for (int i = 0; i < m_extRecords.GetCount() && !target; ++i)
            if (m_extRecords[i]->GetFreeSpaceSize(0) >= length)
                target = m_extRecords[i];
    }
    if (target) {
        CAttribute* placed = target->InsertAttribute(*attribute, target == this ? strict : 0);
        if (!placed)
            return ERROR_NOT_ENOUGH_MEMORY;
        GenerateAttributeArray();
        SetDirtyFlag();
        // Without a list there is no entry to add, and the list does not name itself, so neither
        // case needs a rewrite.
        if (!m_hasList || isList) {
            *attribute = placed;
            return 0;
        }
        // The id is saved now because the rewrite may replace the view that `placed` points to.
        unsigned short id = placed->GetID();
        unsigned int err = GenerateAttributeListAttribute();
        if (err)
            return err;
        // Views of the base record were rebuilt with the list: find it again.
        *attribute = FindAttributeById(target, id);
        NTFS_ASSERT(*attribute);
        return 0;
    }
    CFileRecord* fresh = nullptr;
    unsigned int err = m_pVolume->ReferenceEmptyFileRecordFromMFT(&fresh, 0);
    if (err)
        return err;
    long long number = fresh->GetFileRecordIndex();
    // ExpandFileRecord has already unlinked the record when it fails, so deleting it here leaves
    // no pointer to it in m_extRecords.
    auto giveBack = [&](unsigned int e) {
        delete fresh;
        m_pVolume->DeleteFileRecordFromMFT(number);
        return e;
    };
    CAttribute* placed = fresh->InsertAttribute(*attribute, 0);
    if (!placed)
        return giveBack(ERROR_NOT_ENOUGH_MEMORY);
    unsigned short id = placed->GetID();
    // This is also how a file gets its first list: linking an extension record writes one even
    // when none existed.
    err = ExpandFileRecord(fresh);
    if (err)
        return giveBack(err);
    *attribute = FindAttributeById(fresh, id);
    NTFS_ASSERT(*attribute);
    return 0;
}

// Called once the base record holds all the attributes again. The clusters are queued instead of
// freed, since another file could otherwise be given them while the record on disk still points
// there.
void CFullFileRecord::DropAttributeList()
{
    CAttribute* list = CFileRecord::GetAttribute(AttributeAttributeList, nullptr, 0, 0);
    if (list) {
        // Still named on disk until the base record is written again.
        for (auto& r : RunsOf(list))
            m_pendingFree.push_back(r);
        list->GetParent()->RemoveAttribute(list);
    }
    GenerateAttributeArray();
    m_list.clear();
    m_hasList = false;
    SetDirtyFlag();
}

// Removes the attribute from whichever record holds it and then brings the list up to date. The
// attribute must belong to this file; its pointer is dead afterwards.
unsigned int CFullFileRecord::RemoveAttribute(CAttribute* attribute)
{
    CFileRecord* owner = attribute ? attribute->GetParent() : nullptr;
    if (!owner || (owner != static_cast<CFileRecord*>(this) && owner->GetHost() != this) ||
        owner->GetAttributeIndex(attribute) < 0)
        return ERROR_INVALID_PARAMETER;
    owner->CFileRecord::RemoveAttribute(attribute);
    SetDirtyFlag();
    if (!m_hasList) {
        GenerateAttributeArray();
        return 0;
    }
    // An extension record left empty is given back. Its number is read before the object is
    // deleted, because the MFT call still needs it.
    if (owner != static_cast<CFileRecord*>(this) && owner->GetOwnAttributes().GetCount() == 0) {
        long long number = owner->GetFileRecordIndex();
        RemoveFileRecord(owner);
        delete owner;
        m_pVolume->DeleteFileRecordFromMFT(number);
    }
    GenerateAttributeArray();
    // While extension records remain, the list must be rewritten without the removed entry; with
    // none left, the file needs no list.
    if (m_extRecords.GetCount() > 0)
        return GenerateAttributeListAttribute();
    DropAttributeList();
    return 0;
}
