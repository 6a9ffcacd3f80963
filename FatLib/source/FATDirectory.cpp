/*
 * Reads and edits one directory through a memory image of its units. Open lists the units, and
 * Slot loads each one from disk when it is first touched. Listings walk the slots directly, while
 * lookups and placement use an index of names and free slots that EnsureIndex builds in one pass.
 * Changes go into the image first, are mirrored in the index if needed, and reach the disk through
 * WriteSlots, which writes whole sectors. Open has to succeed before the other operations are
 * used.
 */
#include "FATDirectory.h"

#include <cerrno>
#include <cstring>

#include "FATVolume.h"
#include "FatFormat.h"
#include "LongFileName.h"
#include "ShortName.h"

namespace {
// The largest directory FAT allows: 65,536 slots.
constexpr uint64_t kMaxDirectoryBytes = 65536ULL * 32;

// All 11 name bytes have to match, padding included, so another name that merely starts with a dot
// is not taken for one.
bool IsDotEntry(const uint8_t* s)
{
    static const uint8_t dot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    static const uint8_t dotdot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    return std::memcmp(s, dot, 11) == 0 || std::memcmp(s, dotdot, 11) == 0;
}
} // namespace

CFATDirectory::CFATDirectory(CFATVolume& volume, const CDirectoryEntry& entry) : m_volume(volume), m_entry(entry) {}

// Bytes outside A to Z are compared as they are, so accented letters that differ in case make two
// names different.
bool FatNamesEqual(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Loads just the first unit, so an unreadable start fails here; a bad unit further on shows up
// when its slots are used.
bool CFATDirectory::Open()
{
    m_units.clear();
    const CFATBoot& boot = m_volume.Boot();
    const uint32_t first = m_entry.GetFirstCluster();
    if (!m_volume.Table()) return false;
    if (m_entry.IsRoot() && !boot.IsFat32()) {
        m_fixedRoot = true;
        // The whole fixed root counts as a single unit, for example 16384 bytes for 512 entries,
        // so the slot arithmetic is the same for both kinds of directory.
        m_unitBytes = boot.GetRootSectors() * boot.GetBytesPerSector();
        if (m_unitBytes == 0) return false;
        m_units.push_back(fat::kFixedRoot);
    } else {
        m_unitBytes = boot.GetClusterBytes();
        if (!m_entry.IsDirectory()) return false;
        bool complete = false;
        m_units = m_volume.Table()->GetChain(first, &complete);
        if (m_units.empty()) return false;
        // A broken chain can still be listed, but AppendEntry refuses to add to it.
        m_damaged = !complete;
        // With 4096-byte clusters the limit is 2097152 / 4096 = 512 units; anything beyond is
        // ignored.
        const uint64_t maxUnits = kMaxDirectoryBytes / m_unitBytes ? kMaxDirectoryBytes / m_unitBytes : 1;
        if (m_units.size() > maxUnits) m_units.resize(maxUnits);
    }
    m_unitOf.clear();
    for (size_t i = 0; i < m_units.size(); ++i) m_unitOf.emplace(m_units[i], static_cast<uint32_t>(i));
    // The buffer starts as zeros, which look like end marks, so m_loaded has to tell whether a
    // unit's bytes are real.
    m_data.assign(m_units.size() * static_cast<size_t>(m_unitBytes), 0);
    m_loaded.assign(m_units.size(), 0);
    m_index.Clear();
    return Slot(0) != nullptr;
}

// Gives a pointer into m_data, or null past the last slot or when the unit cannot be read.
// ExpandDirectory resizes that buffer, so a pointer must not be kept across it.
uint8_t* CFATDirectory::Slot(uint32_t index)
{
    const uint64_t off = static_cast<uint64_t>(index) * 32;
    if (off + 32 > m_data.size()) return nullptr;
    // Slot 130 starts at byte 4160, which with 4096-byte units lies in unit 1.
    const size_t unit = static_cast<size_t>(off / m_unitBytes);
    if (!m_loaded[unit]) {
        const uint64_t sector = m_volume.Table()->ConvertToSector(m_units[unit]);
        const uint32_t sectors = m_unitBytes / m_volume.Boot().GetBytesPerSector();
        if (sector == ~0ULL || !m_volume.ReadSectors(m_data.data() + unit * m_unitBytes, sector, sectors))
            return nullptr;
        m_loaded[unit] = 1;
    }
    return m_data.data() + off;
}

// Puts the unit's number in the high half and the slot in the low half: slot 130 in cluster 5
// gives 0x500000082. Comparing positions therefore also catches a slot number that belongs to
// another directory's cluster. The slot must lie inside a unit, as there is no range check.
uint64_t CFATDirectory::PositionOf(uint32_t slot) const
{
    const size_t unit = static_cast<size_t>(static_cast<uint64_t>(slot) * 32 / m_unitBytes);
    return (static_cast<uint64_t>(m_units[unit]) << 32) | slot;
}

// The collector can be local because a successful call leaves the cursor right after a short
// entry, where no long name is half read. A caller that starts the cursor inside a long name gets
// the entry without it.
bool CFATDirectory::NextEntry(uint32_t& cursor, CDirectoryEntry& out, bool includeLabels)
{
    CLongFileName collector;
    const bool fat32 = m_volume.Boot().IsFat32();
    while (cursor < SlotCount()) {
        const uint32_t index = cursor;
        const uint8_t* s = Slot(index);
        if (!s || s[0] == 0x00) {
            cursor = SlotCount();  // the end, for later calls too
            return false;
        }
        ++cursor;
        // A deleted slot breaks the run, so long-name parts before it cannot attach to a later
        // entry.
        if (s[0] == fat::kDeletedMark) {
            collector.Clear();
            continue;
        }
        if (s[11] == fat::kAttrLongName) {
            collector.Push(index, s);
            continue;
        }
        CDirectoryEntry e(s, PositionOf(index), fat32);
        if (!e.IsValid() || e.IsDeleted() || (e.IsLabel() && !includeLabels)) {
            collector.Clear();
            continue;
        }
        uint32_t lfnFirst = 0, lfnCount = 0;
        // The checksum of the short name ties the long-name slots to this entry; parts left behind
        // by another entry do not match.
        const std::string longName = collector.GetFileName(e.Checksum(), lfnFirst, lfnCount);
        // Only a chain that ends right before this entry belongs to it.
        if (!longName.empty() && lfnFirst + lfnCount == index) {
            e.SetLongName(longName);
            e.SetLongSlots(lfnFirst, lfnCount);
        }
        collector.Clear();
        out = e;
        return true;
    }
    return false;
}

// The index yields only a slot number; the entry itself is parsed again from the buffer, so it
// carries the bytes as they are now.
std::optional<CDirectoryEntry> CFATDirectory::GetEntryFromName(const std::string& name)
{
    if (name.empty() || !EnsureIndex()) return std::nullopt;
    uint32_t slot = 0;
    CDirectoryEntry e;
    if (!m_index.Find(name, slot) || !ParseAt(slot, e)) return std::nullopt;
    return e;
}

// Follows the same slot rules as NextEntry, so a lookup finds what a listing shows. It returns
// true even after a failed read; callers that place entries have to check m_index.partial as well.
bool CFATDirectory::EnsureIndex()
{
    if (m_index.built) return true;
    m_index.Clear();
    CLongFileName collector;
    const bool fat32 = m_volume.Boot().IsFat32();
    const uint32_t count = SlotCount();
    uint32_t i = 0;
    for (; i < count; ++i) {
        const uint8_t* s = Slot(i);
        if (!s) {
            // What lies beyond an unreadable unit is unknown: lookups see what a listing sees,
            // and nothing is placed in this directory.
            m_index.partial = true;
            break;
        }
        if (s[0] == 0x00) break;
        if (s[0] == fat::kDeletedMark) {
            m_index.freeSlots.Free(i, 1);
            collector.Clear();
            continue;
        }
        if (s[11] == fat::kAttrLongName) {
            collector.Push(i, s);
            continue;
        }
        // Added before the validity test: labels and entries that listings skip still occupy their
        // short names, and a generated name must not collide with them.
        m_index.shortNames.Add(s);
        CDirectoryEntry e(s, PositionOf(i), fat32);
        if (e.IsValid() && !e.IsDeleted() && !e.IsLabel()) {
            uint32_t lfnFirst = 0, lfnCount = 0;
            std::string longName = collector.GetFileName(e.Checksum(), lfnFirst, lfnCount);
            if (longName.empty() || lfnFirst + lfnCount != i) {
                longName.clear();
                lfnFirst = lfnCount = 0;
            }
            e.SetLongName(longName);
            m_index.AddNames(i, e.GetFileName(), e.GetShortName(), longName, lfnFirst, lfnCount);
        }
        collector.Clear();
    }
    // This is the first slot with an end mark, the first unreadable one, or the slot count when
    // the directory is full to its last slot.
    m_index.endSlot = i;
    m_index.built = true;
    return true;
}

// Starts from a known slot and looks backwards for the long name, where a listing meets it going
// forwards.
bool CFATDirectory::ParseAt(uint32_t slot, CDirectoryEntry& out)
{
    const uint8_t* s = Slot(slot);
    if (!s || s[0] == 0x00 || s[11] == fat::kAttrLongName) return false;
    CDirectoryEntry e(s, PositionOf(slot), m_volume.Boot().IsFat32());
    if (!e.IsValid() || e.IsDeleted() || e.IsLabel()) return false;
    // The long-name slots a listing would have collected: the unbroken run right before.
    uint32_t first = slot;
    while (first > 0) {
        const uint8_t* p = Slot(first - 1);
        if (!p || p[0] == 0x00 || p[0] == fat::kDeletedMark || p[11] != fat::kAttrLongName) break;
        --first;
    }
    CLongFileName collector;
    // Pushed in ascending order, as a listing does. The walk above has already loaded these slots,
    // so none of them is null here.
    for (uint32_t i = first; i < slot; ++i) collector.Push(i, Slot(i));
    uint32_t lfnFirst = 0, lfnCount = 0;
    const std::string longName = collector.GetFileName(e.Checksum(), lfnFirst, lfnCount);
    if (!longName.empty() && lfnFirst + lfnCount == slot) {
        e.SetLongName(longName);
        e.SetLongSlots(lfnFirst, lfnCount);
    }
    out = e;
    return true;
}

// The old names go first, so a slot that no longer parses simply drops out of the index.
void CFATDirectory::IndexNamesAt(uint32_t slot)
{
    m_index.RemoveNames(slot);
    CDirectoryEntry e;
    if (ParseAt(slot, e))
        m_index.AddNames(slot, e.GetFileName(), e.GetShortName(), e.GetLongName(), e.LongFirstSlot(),
                         e.LongSlotCount());
}

// Long-name slots and labels count too; a result of 0 means that nothing but the dot entries is
// left.
bool CFATDirectory::CountUsedSlots(uint32_t& used)
{
    used = 0;
    for (uint32_t i = 0; i < SlotCount(); ++i) {
        const uint8_t* s = Slot(i);
        if (!s) return false;
        if (s[0] == 0x00) break;
        if (s[0] == fat::kDeletedMark) continue;
        if (s[11] != fat::kAttrLongName && IsDotEntry(s)) continue;
        ++used;
    }
    return true;
}

// A name that fits the short form is converted directly and not checked against existing entries.
// Only a generated name needs the index, and a partial one is refused because a name in the unread
// part could collide.
bool CFATDirectory::GetShortName(const std::string& name, uint8_t out11[11], uint8_t& caseFlags, uint64_t ignore)
{
    caseFlags = 0;
    if (!IsLongNameNeed(name)) {
        MakeDirectShortName(name, out11, caseFlags);
        return true;
    }
    if (!EnsureIndex() || m_index.partial) return false;
    const uint8_t* reusable = nullptr;
    if (ignore != ~0ULL) {
        const uint32_t slot = static_cast<uint32_t>(ignore);
        const uint8_t* s = slot < m_index.endSlot ? Slot(slot) : nullptr;
        // The position has to match in full, cluster included, and the slot has to hold a live
        // short entry; otherwise no name is released.
        if (s && PositionOf(slot) == ignore && s[0] != fat::kDeletedMark && s[11] != fat::kAttrLongName) reusable = s;
    }
    // Taken out just for the search, so a renamed entry does not collide with itself, and put back
    // whatever the outcome because its slot is still in use.
    if (reusable) m_index.shortNames.Remove(reusable);
    const bool ok = MakeGeneratedShortName(name, m_index.shortNames, out11);
    if (reusable) m_index.shortNames.Add(reusable);
    return ok;
}

// Both ends are inclusive, and the range is widened to whole sectors, so neighbouring slots are
// written again from the buffer.
bool CFATDirectory::WriteSlots(uint32_t first, uint32_t last)
{
    const uint32_t bps = m_volume.Boot().GetBytesPerSector();
    const uint64_t firstByte = static_cast<uint64_t>(first) * 32;
    const uint64_t endByte = static_cast<uint64_t>(last + 1) * 32;
    if (endByte > m_data.size()) return false;
    // For slots 14 to 17 with 512-byte sectors, bytes 448 to 576 widen to 0 to 1024, which is two
    // sectors.
    uint64_t b = firstByte - firstByte % bps;
    while (b < endByte) {
        // One write per run of sectors inside one unit.
        const size_t unit = static_cast<size_t>(b / m_unitBytes);
        const uint64_t unitEnd = static_cast<uint64_t>(unit + 1) * m_unitBytes;
        const uint64_t stop = std::min<uint64_t>(unitEnd, ((endByte + bps - 1) / bps) * bps);
        const uint64_t base = m_volume.Table()->ConvertToSector(m_units[unit]);
        // Writing a unit that was never read would put the buffer's zeros over the neighbouring
        // entries on disk.
        if (base == ~0ULL || !m_loaded[unit]) return false;
        const uint64_t sector = base + (b - unit * static_cast<uint64_t>(m_unitBytes)) / bps;
        if (!m_volume.WriteSectors(m_data.data() + b, sector, (stop - b) / bps)) {
            // The buffer no longer matches the disk: the next user reads the directory again.
            m_stale = true;
            return false;
        }
        b = stop;
    }
    return true;
}

// Adds one zeroed cluster to the chain. The members change only after the disk steps have
// succeeded, so a failure leaves the unit list and buffer as they were.
bool CFATDirectory::ExpandDirectory()
{
    // A FAT16 root and a directory at its size limit cannot grow: the directory is full.
    if (m_fixedRoot || (m_units.size() + 1) * static_cast<uint64_t>(m_unitBytes) > kMaxDirectoryBytes) {
        m_volume.NoteError(ENOSPC);
        return false;
    }
    IFATTable* table = m_volume.Table();
    const uint32_t last = m_units.back();
    // A chain cut short by the size limit or a loop is not extended.
    if (table->GetLastCluster(m_entry.GetFirstCluster()) != last) return false;
    std::vector<_CLUSTER_RUN> runs;
    // The new cluster is zeroed before it is linked, so no reader ever sees stale slots in it.
    if (!table->AllocateCluster(0xFFFFFFFF, 1, runs) || runs.empty()) {
        m_volume.NoteAllocationFailure(1);
        return false;
    }
    const uint32_t cluster = runs[0].first;
    std::vector<uint8_t> zero(m_unitBytes, 0);
    const uint64_t sector = table->ConvertToSector(cluster);
    if (!m_volume.WriteSectors(zero.data(), sector, table->GetSectorPerCluster()) ||
        !table->LinkCluster(last, cluster)) {
        // Gives the cluster back, whether zeroing or linking failed, so it does not stay allocated
        // without an owner.
        table->FreeClusterList(cluster);
        return false;
    }
    m_unitOf.emplace(cluster, static_cast<uint32_t>(m_units.size()));
    m_units.push_back(cluster);
    m_data.resize(m_data.size() + m_unitBytes, 0);
    // The zeros in memory equal what was just written, so the unit needs no read.
    m_loaded.push_back(1);
    return true;
}

bool CFATDirectory::FindFreeRun(uint32_t n, uint32_t& start)
{
    // First fit: deleted slots before the end mark, then the end with the deleted run before it.
    if (m_index.freeSlots.FindRun(n, start)) return true;
    const uint32_t end = m_index.endSlot;
    const uint32_t before = m_index.freeSlots.RunEndingAt(end);
    if (SlotCount() - end + before < n) return false;
    // With 128 slots, the end at 120 and slots 118 and 119 deleted, 8 + 2 slots are available, so
    // a run of 10 starts at 118.
    start = end - before;
    return true;
}

// Places the long-name slots and then the short entry in one unbroken run, since readers accept a
// long name only when it ends right before its short entry. The entry's short name must be set
// already, because its checksum goes into each long-name slot.
bool CFATDirectory::AppendEntry(CDirectoryEntry& entry, const std::string& name)
{
    if (m_damaged || !EnsureIndex() || m_index.partial) return false;
    std::vector<uint8_t> lfn;
    if (IsLongNameNeed(name) && !GetLongNameFDT(name, entry.Checksum(), lfn)) return false;
    // A long-name slot holds 13 characters, so a 20-character name needs two of them and n is 3.
    const uint32_t n = static_cast<uint32_t>(lfn.size() / 32) + 1;
    uint32_t start = 0;
    int grown = 0;
    while (!FindFreeRun(n, start)) {
        // The longest name, 255 characters, takes 20 slots plus the short entry. Even 512-byte
        // clusters hold 16 slots each, so two new ones cover those 21 and three growths are
        // enough.
        if (grown++ >= 3 || !ExpandDirectory()) return false;
    }
    const uint32_t shortSlot = start + n - 1;
    // Loads each unit of the run before any byte changes, so a read error leaves the buffer
    // untouched; WriteSlots also requires loaded units.
    for (uint32_t i = start; i <= shortSlot; ++i)
        if (!Slot(i)) return false;
    // Whether the run reaches past the end mark: then the slot after it must end the directory.
    const bool pastEnd = shortSlot >= m_index.endSlot;
    for (uint32_t i = 0; i + 1 < n; ++i) std::memcpy(Slot(start + i), lfn.data() + i * 32, 32);
    std::memcpy(Slot(shortSlot), entry.Raw(), 32);
    uint32_t last = shortSlot;
    if (pastEnd && shortSlot + 1 < SlotCount()) {
        uint8_t* next = Slot(shortSlot + 1);
        if (next && next[0] != 0x00) {
            next[0] = 0x00;
            // The new end mark may lie in the next sector, so the write has to reach that far.
            last = shortSlot + 1;
        }
    }
    m_index.freeSlots.Take(start, n);
    if (pastEnd) m_index.endSlot = shortSlot + 1;
    m_index.shortNames.Add(entry.Name11());
    // The names are parsed back from the buffer, which is why the slots are copied in before this
    // call.
    IndexNamesAt(shortSlot);
    entry.SetPosition(PositionOf(shortSlot));
    entry.SetLongSlots(start, n - 1);
    entry.SetLongName(lfn.empty() ? std::string() : name);
    if (!WriteSlots(start, last)) return false;
    entry.SetModified(false);
    return true;
}

// Marks the run deleted but leaves endSlot where it is; the freed slots become available through
// the free list instead.
bool CFATDirectory::RemoveEntry(const CDirectoryEntry& entry)
{
    const uint32_t slot = entry.SlotIndex();
    uint8_t* s = Slot(slot);
    // Never mark a slot that no longer holds this entry.
    if (!s || PositionOf(slot) != entry.Position() || std::memcmp(s, entry.Name11(), 11) != 0) return false;
    const uint32_t first = entry.LongSlotCount() ? entry.LongFirstSlot() : slot;
    if (first > slot) return false;
    // Checks and loads the whole run before marking anything, so a refusal changes nothing. A slot
    // in it that is no longer a long-name part means the entry's information is out of date.
    for (uint32_t i = first; i <= slot; ++i) {
        uint8_t* p = Slot(i);
        if (!p) return false;
        if (i < slot && p[11] != fat::kAttrLongName) return false;
    }
    // The deletion mark overwrites the first name byte, so the full name is kept for removal from
    // the set of short names.
    uint8_t name11[11];
    std::memcpy(name11, s, sizeof name11);
    std::vector<uint8_t> marks;
    for (uint32_t i = first; i <= slot; ++i) {
        marks.push_back(Slot(i)[0]);
        Slot(i)[0] = fat::kDeletedMark;
    }
    // A write that fails leaves the entry standing, in memory too, so that a caller can undo
    // what it did before; a sector that did go down is put back.
    if (!WriteSlots(first, slot)) {
        for (uint32_t i = first; i <= slot; ++i) Slot(i)[0] = marks[i - first];
        WriteSlots(first, slot);
        return false;
    }
    if (m_index.built) {
        m_index.RemoveNames(slot);
        if (slot < m_index.endSlot) m_index.shortNames.Remove(name11);
        // Freed as one run, long-name slots included, so a later entry of the same length fits
        // into it again.
        m_index.freeSlots.Free(first, slot + 1 - first);
    }
    return true;
}

// A new directory's cluster is filled before the entry that points to it is written, so an
// interruption leaves an unused cluster and not an entry leading to stale data.
std::optional<CDirectoryEntry> CFATDirectory::AppendNewEntry(const std::string& name, uint8_t attributes)
{
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const bool fat32 = m_volume.Boot().IsFat32();
    CDirectoryEntry entry = CDirectoryEntry::NewFDT(attributes, fat32);
    uint8_t name11[11];
    uint8_t caseFlags = 0;
    if (!GetShortName(name, name11, caseFlags)) return std::nullopt;
    entry.SetShortName(name11, caseFlags);

    IFATTable* table = m_volume.Table();
    uint32_t newCluster = 0;
    if (attributes & fat::kAttrDirectory) {
        std::vector<_CLUSTER_RUN> runs;
        if (!table->AllocateCluster(0xFFFFFFFF, 1, runs) || runs.empty()) {
            m_volume.NoteAllocationFailure(1);
            return std::nullopt;
        }
        newCluster = runs[0].first;
        // The rest of the cluster stays zero, which makes slot 2 the end mark of the new
        // directory.
        std::vector<uint8_t> unit(m_volume.Boot().GetClusterBytes(), 0);
        CDirectoryEntry dot = CDirectoryEntry::NewFDT(fat::kAttrDirectory, fat32);
        CDirectoryEntry dotdot = dot;
        uint8_t n1[11], n2[11];
        std::memset(n1, ' ', 11);
        std::memset(n2, ' ', 11);
        n1[0] = '.';
        n2[0] = n2[1] = '.';
        dot.SetShortName(n1, 0);
        dot.SetFirstCluster(newCluster);
        dotdot.SetShortName(n2, 0);
        // By FAT convention a parent that is the root is stored as 0, even on FAT32, where the
        // root has a cluster number of its own.
        dotdot.SetFirstCluster(m_entry.IsRoot() ? 0 : m_entry.GetFirstCluster());
        std::memcpy(unit.data(), dot.Raw(), 32);
        std::memcpy(unit.data() + 32, dotdot.Raw(), 32);
        if (!m_volume.WriteSectors(unit.data(), table->ConvertToSector(newCluster), table->GetSectorPerCluster())) {
            table->FreeClusterList(newCluster);
            return std::nullopt;
        }
        entry.SetFirstCluster(newCluster);
    }
    if (!AppendEntry(entry, name)) {
        // Data clusters start at 2, so 0 can stand for no cluster allocated.
        if (newCluster) table->FreeClusterList(newCluster);
        return std::nullopt;
    }
    return entry;
}

// The stored name has to equal the entry's, so this serves changes of size, dates, attributes or
// cluster; a new name cannot be written this way.
bool CFATDirectory::UpdateEntryInfo(const CDirectoryEntry& entry)
{
    const uint32_t slot = entry.SlotIndex();
    uint8_t* s = slot < SlotCount() ? Slot(slot) : nullptr;
    // Only the slot that still holds this entry is rewritten.
    if (!s || PositionOf(slot) != entry.Position() || std::memcmp(s, entry.Name11(), 11) != 0) return false;
    std::memcpy(s, entry.Raw(), 32);
    // New dates can make an entry valid or invalid for listings.
    if (m_index.built && slot < m_index.endSlot) IndexNamesAt(slot);
    return WriteSlots(slot, slot);
}

// Relies on the second slot holding the parent entry, as AppendNewEntry lays it out, and checks
// that before writing. The fixed root has no such entry and is refused.
bool CFATDirectory::SetDotDot(uint32_t parent)
{
    uint8_t* s = m_fixedRoot ? nullptr : Slot(1);
    if (!s || s[0] != '.' || s[1] != '.' || !(s[11] & fat::kAttrDirectory)) return false;
    LeWriter w(s, 32);
    w.u16(offsetof(tag_FAT_FDT, firstClusterLow), static_cast<uint16_t>(parent));
    // The high half of the cluster number exists only on FAT32; on FAT16 it is written as 0.
    // Parent cluster 0x00012345 is split into 0x2345 and 0x0001.
    w.u16(offsetof(tag_FAT_FDT, firstClusterHigh), m_volume.Boot().IsFat32() ? static_cast<uint16_t>(parent >> 16) : 0);
    return WriteSlots(1, 1);
}
