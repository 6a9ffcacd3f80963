#pragma once
// An open directory: its units (clusters, or the fixed root region), read on demand, and the
// operations that find, place, rewrite and remove entries in it.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "DirectoryEntry.h"
#include "DirectoryIndex.h"

class CFATVolume;

// Names compare with the ASCII letters folded, as FAT lookups do.
bool FatNamesEqual(const std::string& a, const std::string& b);

class CFATDirectory {
public:
    // `entry` is the directory's own entry (the synthetic root entry for the root).
    CFATDirectory(CFATVolume& volume, const CDirectoryEntry& entry);

    // Builds the unit list; false when the directory has no readable start.
    bool Open();
    uint32_t FirstCluster() const { return m_entry.GetFirstCluster(); }
    const CDirectoryEntry& Entry() const { return m_entry; }
    // Whether `cluster` is one of this directory's units.
    bool HoldsCluster(uint32_t cluster) const { return m_unitOf.count(cluster) != 0; }
    const std::vector<uint32_t>& Units() const { return m_units; }
    // A write failed: the buffer may differ from the disk.
    bool IsStale() const { return m_stale; }
    // About the memory the directory holds: its units and the index of its names.
    size_t MemoryBytes() const { return m_data.size() + m_index.NamedCount() * 600; }

    // The next valid entry from slot `cursor` on (advanced past it); false at the end.
    bool NextEntry(uint32_t& cursor, CDirectoryEntry& out, bool includeLabels);
    // The first entry whose long or short name equals `name` (ASCII case folded).
    std::optional<CDirectoryEntry> GetEntryFromName(const std::string& name);
    // Slots in use other than the two dot entries; false when the directory cannot be read.
    bool CountUsedSlots(uint32_t& used);

    // Short name and case flags for `name` in this directory; `ignore` is a position whose
    // short name may be reused (the entry being renamed).
    bool GetShortName(const std::string& name, uint8_t out11[11], uint8_t& caseFlags, uint64_t ignore = ~0ULL);
    // Writes `entry` with long-name entries for `name` into free slots, growing the directory
    // when needed; on success the entry carries its new position and long slots. A directory
    // at its 65,536-slot limit fails with ENOSPC noted.
    bool AppendEntry(CDirectoryEntry& entry, const std::string& name);
    // Marks the entry and its long-name slots deleted.
    bool RemoveEntry(const CDirectoryEntry& entry);
    // Makes a new file or directory entry named `name` (nothing is looked up first).
    std::optional<CDirectoryEntry> AppendNewEntry(const std::string& name, uint8_t attributes);
    // Rewrites the short entry at `entry`'s position with its 32 bytes, when that slot still
    // holds the entry's name.
    bool UpdateEntryInfo(const CDirectoryEntry& entry);
    // Points this directory's ".." (slot 1) at `parent` (0 for the root).
    bool SetDotDot(uint32_t parent);

private:
    uint8_t* Slot(uint32_t index);
    uint32_t SlotCount() const { return static_cast<uint32_t>(m_units.size() * (m_unitBytes / 32)); }
    uint64_t PositionOf(uint32_t slot) const;
    bool WriteSlots(uint32_t first, uint32_t last);
    bool ExpandDirectory();
    bool FindFreeRun(uint32_t n, uint32_t& start);
    // Reads the whole directory once into the index.
    bool EnsureIndex();
    // The entry at `slot` with its long name, as a listing shows it; false when a listing
    // skips it (invalid, deleted or a label).
    bool ParseAt(uint32_t slot, CDirectoryEntry& out);
    // Brings the names of `slot` in the index up to date with its bytes.
    void IndexNamesAt(uint32_t slot);

    CFATVolume& m_volume;
    CDirectoryEntry m_entry;
    bool m_fixedRoot = false;
    // The chain does not end with an end mark: entries are read, never added.
    bool m_damaged = false;
    bool m_stale = false;
    uint32_t m_unitBytes = 0;
    std::vector<uint32_t> m_units;     // cluster numbers (kFixedRoot for the fixed root)
    std::unordered_map<uint32_t, uint32_t> m_unitOf;  // cluster -> unit
    std::vector<uint8_t> m_data;       // all units, read on demand
    std::vector<uint8_t> m_loaded;     // per unit
    CDirectoryIndex m_index;
};
