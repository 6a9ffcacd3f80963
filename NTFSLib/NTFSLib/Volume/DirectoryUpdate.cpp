// Changing a directory's index: block slots, block writes, and the commit of one update.
// Without a journal an update must reach disk whole or leave the old tree readable: one changed
// node is written in place; several go to fresh slots children first, and one write of the
// directory's FILE record (which holds the root) makes them the tree; old slots are freed after.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "B+Tree/IndexCollation.h"
#include "CDevLogs.h"
#include "Common/Fatal.h"
#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Library/Record.h"
#include "Volume/Directory.h"
#include "Volume/NTFSVolume.h"

namespace {
constexpr unsigned int kIndexNameLength = 4;

bool Contains(const std::vector<long long>& list, long long v)
{
    return std::find(list.begin(), list.end(), v) != list.end();
}
} // namespace

bool CDirectory::HasIndexAllocation()
{
    return m_pRecord->GetAttribute(AttributeIndexAllocation, g_DefaultIndexName, kIndexNameLength, 0) != nullptr;
}

void CDirectory::RefreshAllocationSize()
{
    long long size = 0;
    if (!HasIndexAllocation() ||
        !m_pRecord->GetAttributeSizes(AttributeIndexAllocation, g_DefaultIndexName, kIndexNameLength, &size, nullptr,
                                      nullptr) ||
        size < 0)
        size = 0;
    m_lAllocationSize = size;
    SetAvailableUnitSection(size / m_iIndexRecordSize);
}

// ---- slots ----

unsigned int CDirectory::AllocateIndexRecord(int count, long long* vcn, int* allocated)
{
    *vcn = -1;
    *allocated = 0;
    if (count != 1)
        return ERROR_INVALID_PARAMETER;
    if (!HasIndexAllocation()) {
        if (unsigned int r = ExpandIndexRecord(1))
            return r;
    }
    long long first = 0;
    int length = 0;
    unsigned int r = SearchContinousFreeItemsAndAllocate(1, &first, &length, 1);
    if (r == ERROR_HANDLE_DISK_FULL || (r == 0 && length < 1)) {
        if ((r = ExpandIndexRecord(1)) != 0)
            return r;
        DebugPrint("Allocated %d virtual cluster for new IndexRecord.\n", 1);
        r = SearchContinousFreeItemsAndAllocate(1, &first, &length, 1);
    }
    if (r)
        return r;
    if (length < 1)
        return ERROR_HANDLE_DISK_FULL;
    *vcn = first * m_iIndexRecordSize / m_iIndexBlockUnit;
    *allocated = 1;
    m_newlyAllocated.push_back(*vcn);
    return 0;
}

void CDirectory::ReleaseIndexRecord(long long vcn) { FreeIndexSlot(vcn); }

bool CDirectory::FreeIndexSlot(long long vcn)
{
    long long slot = vcn * m_iIndexBlockUnit / m_iIndexRecordSize;
    int used = 0;
    // A slot whose bit is already clear belongs to a damaged bitmap; leave it.
    if (slot >= 0 && slot < GetAvailableUnitSection() && GetBit(slot, &used) == 0 && used)
        return FreeSingleItem(slot) == 0;
    return false;
}

void CDirectory::TakeIndexRecord(long long vcn)
{
    long long slot = vcn * m_iIndexBlockUnit / m_iIndexRecordSize;
    int used = 0;
    if (slot >= 0 && slot < GetAvailableUnitSection() && GetBit(slot, &used) == 0 && !used)
        SetBit(slot, 1);
}

void CDirectory::MakeEmptyIndexAttributes(CAttribute* bitmap, CAttribute* allocation)
{
    // $BITMAP "$I30": resident, 8 zero bytes.
    uint8_t* b = bitmap->GetBytes();
    PutLe32(b, AttributeBitmap);
    b[9] = kIndexNameLength;
    PutLe16(b + offsetof(ATTRIB_HEADER, NameOffset), kResidentHeaderSize);
    PutLe32(b + offsetof(ATTRIB_HEADER, Resident.ValueLength), 8);
    PutLe16(b + offsetof(ATTRIB_HEADER, Resident.ValueOffset), kResidentHeaderSize + 8);
    for (unsigned int i = 0; i < kIndexNameLength; ++i)
        PutLe16(b + kResidentHeaderSize + 2 * i, g_DefaultIndexName[i]);
    // $INDEX_ALLOCATION "$I30": non-resident, no clusters yet.
    uint8_t* a = allocation->GetBytes();
    PutLe32(a, AttributeIndexAllocation);
    a[8] = 1;
    a[9] = kIndexNameLength;
    PutLe16(a + offsetof(ATTRIB_HEADER, NameOffset), kNonresidentHeaderSize);
    PutLe64(a + offsetof(ATTRIB_HEADER, Nonresident.LowestVcn), 0);
    PutLe64(a + offsetof(ATTRIB_HEADER, Nonresident.HighestVcn), static_cast<uint64_t>(-1LL));
    PutLe16(a + offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset), kNonresidentHeaderSize + 8);
    for (unsigned int i = 0; i < kIndexNameLength; ++i)
        PutLe16(a + kNonresidentHeaderSize + 2 * i, g_DefaultIndexName[i]);
}

unsigned int CDirectory::InsertEmptyIndexAttributes()
{
    CFileRecord* base = m_pRecord;
    CAttribute bitmap(kEmptyIndexBitmapLength, 1, nullptr);
    CAttribute alloc(kEmptyIndexAllocationLength, 0, nullptr);
    MakeEmptyIndexAttributes(&bitmap, &alloc);
    if (!base->InsertAttribute(&bitmap, 0))
        return ERROR_INSUFFICIENT_BUFFER;
    if (!base->InsertAttribute(&alloc, 0)) {
        if (CAttribute* bm = m_pRecord->GetAttribute(AttributeBitmap, g_DefaultIndexName, kIndexNameLength, 0))
            bm->GetParent()->RemoveAttribute(bm);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    m_pRecord->SetDirtyFlag();
    RefreshAllocationSize();
    return 0;
}

unsigned int CDirectory::ExpandIndexRecord(int count)
{
    if (!HasIndexAllocation()) {
        DebugPrint("There is no IndexAllocation attribute in directory.\n");
        if (unsigned int r = InsertEmptyIndexAttributes())
            return r;
    }
    long long dataSize = 0, allocated = 0, initialized = 0;
    if (!m_pRecord->GetAttributeSizes(AttributeIndexAllocation, g_DefaultIndexName, kIndexNameLength, &dataSize,
                                      &allocated, &initialized))
        return ERROR_FILE_CORRUPT;
    const long long recordSize = m_iIndexRecordSize;
    const long long slots = dataSize / recordSize;
    const long long newSize = (slots + count) * recordSize;
    if (unsigned int r = ChangeBitmapSize(slots + count, 0)) {
        DebugPrint("Change bitmap size fail.");
        if (r == ERROR_INSUFFICIENT_BUFFER)
            m_bMoveBitmap = true;
        return r;
    }
    const long long cs = m_pVolume->GetClusterSize();
    if (newSize > allocated) {
        // Clusters come in steps that grow with the directory, so that a directory growing
        // beside other files keeps a short run list (it must fit in the FILE record).
        long long have = allocated / cs;
        long long need = (newSize + cs - 1) / cs;
        // The first step stays at 16 clusters whatever their size: on cut-up free space each
        // cluster may be a run of its own, and the runs share the record with the root.
        long long step = std::max<long long>(std::min<long long>((16 * recordSize + cs - 1) / cs, 16), have / 4);
        long long to = std::max(need, have + step);
        std::vector<std::pair<long long, long long>> added;
        unsigned int r = m_pRecord->AllocateVcnRange(AttributeIndexAllocation, g_DefaultIndexName, kIndexNameLength,
                                                     have, to, &added);
        if (r == ERROR_HANDLE_DISK_FULL && to > need) {
            m_addedRuns.insert(m_addedRuns.end(), added.begin(), added.end());
            added.clear();
            r = m_pRecord->AllocateVcnRange(AttributeIndexAllocation, g_DefaultIndexName, kIndexNameLength, have,
                                            need, &added);
        }
        m_addedRuns.insert(m_addedRuns.end(), added.begin(), added.end());
        if (r) {
            DebugPrint("Allocate cluster for new IndexRecord fail.");
            return r;
        }
    }
    m_pRecord->SetSizes(AttributeIndexAllocation, g_DefaultIndexName, kIndexNameLength, newSize, newSize);
    m_pRecord->SetDirtyFlag();
    m_lAllocationSize = newSize;
    SetAvailableUnitSection(newSize / recordSize);
    // Fresh slots hold empty blocks, so that a slot read before its first write is still a block.
    std::vector<uint8_t> image(m_iIndexRecordSize);
    for (long long slot = slots + count - 1; slot >= slots; --slot) {
        long long vcn = slot * recordSize / m_iIndexBlockUnit;
        CIndexRecord::InitializeEmptyRecord(image.data(), static_cast<int>(m_iIndexRecordSize), 0, vcn);
        if (unsigned int r = WriteNewIndexRecord(image.data(), vcn)) {
            DebugPrint("Initialize empty IndexRecord fail.");
            return r;
        }
    }
    m_iAddedUnits += count;
    GetDirectoryRoot();
    return 0;
}

// ---- blocks ----

unsigned int CDirectory::CreateIndexRecord(const unsigned char* image, long long vcn, CIndexRecord** block)
{
    *block = nullptr;
    std::vector<uint8_t> disk(image, image + m_iIndexRecordSize);
    if (!CRecord::GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(disk.data()), static_cast<int>(disk.size())))
        return ERROR_INTERNAL_ERROR;
    auto* b = new (std::nothrow) CIndexRecord(disk.data(), static_cast<int>(disk.size()), vcn, this);
    if (!b)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (!b->IsValid()) {
        delete b;
        return ERROR_INTERNAL_ERROR;
    }
    auto it = m_blocks.find(vcn);
    if (it != m_blocks.end())
        m_retired.push_back(it->second);
    m_blocks[vcn] = b;
    *block = b;
    return 0;
}

unsigned int CDirectory::WriteNewIndexRecord(unsigned char* image, long long vcn)
{
    std::vector<uint8_t> disk(image, image + m_iIndexRecordSize);
    if (!CRecord::GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(disk.data()), static_cast<int>(disk.size())))
        return ERROR_INTERNAL_ERROR;
    unsigned int done = 0;
    unsigned int r = m_pRecord->SetAttributeData(AttributeIndexAllocation, g_DefaultIndexName, kIndexNameLength,
                                                 vcn * static_cast<long long>(m_iIndexBlockUnit), m_iIndexRecordSize,
                                                 disk.data(), &done);
    if (r == 0 && done != m_iIndexRecordSize)
        r = ERROR_FILE_CORRUPT;
    return r;
}

unsigned int CDirectory::WriteIndexRecord(CIndexRecord* block)
{
    std::vector<uint8_t> image(m_iIndexRecordSize, 0);
    if (block->GetRecordData(image.data(), static_cast<int>(image.size())) <= 0)
        return ERROR_INTERNAL_ERROR;
    return WriteNewIndexRecord(image.data(), block->GetVirtualClusterNumber());
}

// ---- one update ----

unsigned int CDirectory::InsertIndexEntry(CBPlusTreeNode* start, CIndexEntry* entry)
{
    CIndexRoot* root = GetDirectoryRoot();
    if (!root)
        return ERROR_FILE_CORRUPT;
    CBPlusTreeNode* node = nullptr;
    int index = 0;
    CBPlusTreeNode* from = start ? start : root;
    if (m_iUpdateDepth > 0) {
        // Inside a running update (a re-insertion during a deletion): its commit covers this.
        if (unsigned int r = from->SearchMatchedNode(entry, &node, &index))
            return r;
        return node->AddItem(index, entry, nullptr);
    }
    ++m_iUpdateDepth;
    unsigned int r = 0;
    for (int round = 0;; ++round) {
        r = TryAddIndexEntryIntoDirectory(from, entry);
        // A full disk is not cured by moving attributes; the attempt gave back what it took.
        if (r != ERROR_INSUFFICIENT_BUFFER)
            break;
        DebugPrint("There is no space to store new data in FileRecord, Adjust it.\n");
        if (round >= kMaxExpansions)
            break;
        // No room for the index attributes beside the root: they start in an extension record.
        if (unsigned int e = HasIndexAllocation() ? ExpandLargeDirectory() : PlaceIndexAttributesOutside()) {
            r = e;
            break;
        }
        // The rollback and the move rebuilt the root; the search starts there again.
        from = GetDirectoryRoot();
        if (!from) {
            r = ERROR_FILE_CORRUPT;
            break;
        }
    }
    --m_iUpdateDepth;
    return r;
}

unsigned int CDirectory::DeleteEntry(const unsigned short* name, int length)
{
    return DeleteEntry(name, length, ~0ULL);
}

unsigned int CDirectory::DeleteEntry(const unsigned short* name, int length, uint64_t reference)
{
    ++m_iUpdateDepth;
    BeginUpdate();
    CIndexEntry* entry = nullptr;
    unsigned int r = LookupName(name, length, &entry);
    if (r == 0 && reference != ~0ULL && ReferenceRecord(entry->GetFileReference()) != ReferenceRecord(reference))
        r = ERROR_FILE_NOT_FOUND;
    if (r == 0)
        r = DeleteItem(entry);
    r = r == ERROR_FILE_NOT_FOUND && !IsUpdateDirty() ? r : FinishUpdate(r);
    --m_iUpdateDepth;
    return r;
}

void CDirectory::BeginUpdate()
{
    m_released.clear();
    m_modified.clear();
    m_newlyAllocated.clear();
    m_addedRuns.clear();
    m_iAddedUnits = 0;
}

bool CDirectory::IsUpdateDirty()
{
    return !m_modified.empty() || !m_released.empty() || !m_newlyAllocated.empty() ||
           (m_pIndexRoot && m_pIndexRoot->IsDirty()) || m_pRecord->IsDirty();
}

unsigned int CDirectory::FinishUpdate(unsigned int r)
{
    if (r == 0) {
        bool needRestore = true;
        r = FlushNode(&needRestore);
        if (!needRestore) {
            UpdateOriginalRecord();
            return r;
        }
        if (r == 0)
            r = ERROR_INTERNAL_ERROR;
    }
    RestoreOriginalRecord();
    return r;
}

int CDirectory::LevelOf(CIndexRecord* block)
{
    int level = 0;
    CBPlusTreeNode* node = block;
    while (node && node != m_pIndexRoot && level < kMaxBPlusTreeDepth + 1) {
        CBPlusTreeItem* parent = node->GetParent();
        node = parent ? parent->GetHost() : nullptr;
        ++level;
    }
    return level;
}

unsigned int CDirectory::WriteDirectoryRecord()
{
    if (!m_pVolume->UpdateFileRecord(m_pRecord, static_cast<long long*>(nullptr), nullptr, nullptr)) {
        unsigned int e = m_pVolume->GetLastError();
        DebugPrint("Update FileRecord %04X%08X fail.", 0, 0);
        return e ? e : ERROR_INTERNAL_ERROR;
    }
    return 0;
}

unsigned int CDirectory::UpdateModifiedRecords(std::vector<CIndexRecord*>* list)
{
    DebugPrint("There are %d records need to be modified.\n", static_cast<int>(list->size()));
    for (size_t i = 0; i < list->size(); ++i) {
        CIndexRecord* block = (*list)[i];
        if (Contains(m_newlyAllocated, block->GetVirtualClusterNumber()))
            continue;
        if (block->GetTempVirtualClusterNumber() != block->GetVirtualClusterNumber())
            continue;
        long long vcn = 0;
        int got = 0;
        if (unsigned int r = AllocateIndexRecord(1, &vcn, &got)) {
            DebugPrint("Allocate IndexRecord for backup original data fail.");
            return r;
        }
        block->SetTempVirtualClusterNumber(vcn);
        auto* parent = static_cast<CIndexEntry*>(block->GetParent());
        if (!parent || !parent->GetHost())
            return ERROR_INTERNAL_ERROR;
        parent->SetChildIndex(vcn);
        CBPlusTreeNode* host = parent->GetHost();
        if (host != m_pIndexRoot) {
            auto* hostBlock = static_cast<CIndexRecord*>(host);
            if (std::find(list->begin(), list->end(), hostBlock) == list->end())
                list->push_back(hostBlock);
        }
    }
    // Children before their parents: a parent may point only at what is already written.
    std::vector<std::pair<int, CIndexRecord*>> ordered;
    for (CIndexRecord* block : *list)
        ordered.push_back({LevelOf(block), block});
    std::stable_sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (auto& [level, block] : ordered) {
        long long own = block->GetVirtualClusterNumber();
        long long target = block->GetTempVirtualClusterNumber();
        block->SetVirtualClusterNumber(target);
        DebugPrint("Write Record %d to Record %d.\n", static_cast<int>(own), static_cast<int>(target));
        unsigned int r = WriteIndexRecord(block);
        block->SetVirtualClusterNumber(own);
        if (r)
            return r;
    }
    return 0;
}

bool CDirectory::BitmapBesideRoot()
{
    CAttribute* bitmap = m_pRecord->GetAttribute(AttributeBitmap, g_DefaultIndexName, kIndexNameLength, 0);
    CAttribute* root = m_pRecord->GetAttribute(AttributeIndexRoot, g_DefaultIndexName, kIndexNameLength, 0);
    return bitmap && root && bitmap->IsResident() && bitmap->GetParent() == root->GetParent();
}

// A listing by another system reads every block its bitmap marks, reachable or not, and a block
// the tree reaches but the bitmap leaves free is handed out again: the bitmap and the tree on
// disk must change together. With the bitmap in the root's own record, the one write of that
// record carries both; otherwise the slots taken are written before the tree names them, and the
// slots given back after it no longer does.
unsigned int CDirectory::FlushNode(bool* needRestore)
{
    *needRestore = true;
    std::vector<CIndexRecord*> changed;
    for (CIndexRecord* block : m_modified)
        if (block->IsDirty() && std::find(m_released.begin(), m_released.end(), block) == m_released.end())
            changed.push_back(block);
    const bool rootDirty = (m_pIndexRoot && m_pIndexRoot->IsDirty()) || m_pRecord->IsDirty() ||
                           !m_newlyAllocated.empty() || !m_released.empty();
    if (changed.empty() && !rootDirty) {
        DebugPrint("No item need to be flushed.");
        return 0;
    }
    unsigned int r = 0;
    if (changed.size() == 1 && !rootDirty) {
        // One block in place: the tree's shape and the bitmap stay as they are.
        if ((r = WriteIndexRecord(changed[0])) != 0)
            return r;
        *needRestore = false;
        return 0;
    }
    if (!changed.empty() && (r = UpdateModifiedRecords(&changed)) != 0)
        return r;
    // The slots the old tree holds and the new one does not.
    std::vector<long long> oldSlots;
    for (CIndexRecord* block : changed)
        if (block->GetTempVirtualClusterNumber() != block->GetVirtualClusterNumber())
            oldSlots.push_back(block->GetVirtualClusterNumber());
    for (CIndexRecord* block : m_released)
        oldSlots.push_back(block->GetVirtualClusterNumber());
    const bool beside = BitmapBesideRoot();
    std::vector<long long> freedEarly;
    if (beside) {
        for (long long vcn : oldSlots)
            if (FreeIndexSlot(vcn))
                freedEarly.push_back(vcn);
    }
    if ((r = FlushBitmap()) == 0)
        r = WriteDirectoryRecord(); // the commit point: the root now names the new copies
    if (r) {
        // The old tree stays: so do its slots.
        for (long long vcn : freedEarly)
            TakeIndexRecord(vcn);
        return r;
    }
    *needRestore = false;
    if (m_pIndexRoot)
        m_pIndexRoot->ClearDirty();

    // From here on the new tree is on disk; what follows only gives old slots back.
    for (CIndexRecord* block : changed) {
        long long own = block->GetVirtualClusterNumber();
        long long target = block->GetTempVirtualClusterNumber();
        if (target == own)
            continue;
        block->SetVirtualClusterNumber(target);
        m_blocks.erase(own);
        m_blocks[target] = block;
    }
    for (CIndexRecord* block : m_released) {
        long long vcn = block->GetVirtualClusterNumber();
        block->ClearDirty();
        auto it = m_blocks.find(vcn);
        if (it != m_blocks.end() && it->second == block)
            m_blocks.erase(it);
        m_retired.push_back(block);
        DebugPrint("Free abate IndexRecord %08XH.\n", static_cast<unsigned int>(vcn));
    }
    m_released.clear();
    if (beside)
        return 0;
    for (long long vcn : oldSlots)
        ReleaseIndexRecord(vcn);
    unsigned int late = FlushBitmap();
    if (!late && m_pRecord->IsDirty())
        late = WriteDirectoryRecord();
    // The change itself is on disk; a bitmap that could not be written stays dirty and goes
    // with the next write of the directory, so the caller is not told of a failure that
    // undid nothing.
    if (late)
        CDevLogs::Instance().WriteLog("NTFS: directory %lld: freeing old index slots failed (%u)", m_lNumber, late);
    return 0;
}

void CDirectory::UpdateOriginalRecord()
{
    // Every block changed in this update is on the modified list (marking dirty puts it there).
    for (CIndexRecord* block : m_modified) {
        if (std::find(m_released.begin(), m_released.end(), block) != m_released.end())
            continue;
        if (block->IsDirty()) {
            block->BackupOriginalRecord();
            block->ClearDirty();
        }
        block->SetTempVirtualClusterNumber(block->GetVirtualClusterNumber());
    }
    // A record still dirty here holds what a write after the commit failed to write: it stays
    // dirty, so that the next write of the directory takes it along.
    const bool unwritten = m_pRecord->IsDirty();
    m_pRecord->CFileRecord::BackupOriginalRecord();
    if (unwritten)
        m_pRecord->CFileRecord::SetDirty();
    if (m_pIndexRoot)
        m_pIndexRoot->ClearDirty();
    NotifyAssociateObjects();
    m_modified.clear();
    m_released.clear();
    m_newlyAllocated.clear();
    m_addedRuns.clear();
    m_iAddedUnits = 0;
}

void CDirectory::RestoreOriginalRecord()
{
    // Blocks made in this update go; the others return to their last accepted images.
    for (auto it = m_blocks.begin(); it != m_blocks.end();) {
        CIndexRecord* block = it->second;
        if (Contains(m_newlyAllocated, it->first)) {
            block->ClearDirty();
            m_retired.push_back(block);
            it = m_blocks.erase(it);
            continue;
        }
        block->RestoreOriginalRecord();
        block->SetTempVirtualClusterNumber(block->GetVirtualClusterNumber());
        ++it;
    }
    for (long long vcn : m_newlyAllocated)
        ReleaseIndexRecord(vcn);
    // Allocation wrote the slots' bits through: the bitmap on disk must give them back too, or
    // another system's listing reads the blocks written into them.
    if (!BitmapBesideRoot())
        FlushBitmap();
    // Clusters this update added to $INDEX_ALLOCATION go back with the record's old runs.
    for (auto& [lcn, count] : m_addedRuns) {
        long long first = lcn;
        m_pVolume->FreeClusters(&first, static_cast<int>(count));
    }
    m_pRecord->RestoreOriginalRecord();
    // An extent added for runs this update no longer has was written when it was added; left
    // empty it is a piece other systems refuse, so it goes again.
    if (HasIndexAllocation())
        m_pRecord->DropEmptyExtents(AttributeIndexAllocation, g_DefaultIndexName, kIndexNameLength);
    DropRoot();
    GetDirectoryRoot();
    // Children connect afresh to the restored nodes.
    for (auto& [vcn, block] : m_blocks)
        block->RestoreOriginalRecord();
    RefreshAllocationSize();
    NotifyAssociateObjects();
    m_modified.clear();
    m_released.clear();
    m_newlyAllocated.clear();
    m_addedRuns.clear();
    m_iAddedUnits = 0;
}
