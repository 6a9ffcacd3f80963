#pragma once
// What a directory holds, kept in memory while the directory object lives, so that a lookup, a
// uniqueness check or a placement costs the same in a directory of 20 entries and of 60,000:
// the names of its entries, its short names, and its free slots.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "ShortName.h"

// Runs of deleted slots before the directory's end mark.
class CFreeSlots {
public:
    void Clear();
    // Slots [first, first + count) became free.
    void Free(uint32_t first, uint32_t count);
    // Slots [first, first + count), all free, are taken.
    void Take(uint32_t first, uint32_t count);
    // The first run of at least `n` free slots.
    bool FindRun(uint32_t n, uint32_t& start) const;
    // The length of the free run that ends right before `slot`.
    uint32_t RunEndingAt(uint32_t slot) const;

private:
    void AddRun(uint32_t start, uint32_t length);
    void DropRun(std::map<uint32_t, uint32_t>::iterator it);

    std::map<uint32_t, uint32_t> m_runs;                 // start -> length
    std::map<uint32_t, std::set<uint32_t>> m_byLength;  // length -> starts
};

class CDirectoryIndex {
public:
    struct Named {
        std::string longName;  // empty when the entry has none
        uint32_t lfnFirst = 0;
        uint32_t lfnCount = 0;
        std::string fileKey;   // folded long name, else short name
        std::string shortKey;  // folded short name
    };

    void Clear();
    // A listed entry (valid, not a label) at `slot`.
    void AddNames(uint32_t slot, const std::string& fileName, const std::string& shortName, const std::string& longName,
                  uint32_t lfnFirst, uint32_t lfnCount);
    void RemoveNames(uint32_t slot);
    // The first slot whose long or short name equals `name`, ASCII letters folded.
    bool Find(const std::string& name, uint32_t& slot) const;
    const Named* Info(uint32_t slot) const;
    size_t NamedCount() const { return m_named.size(); }

    CShortNameSet shortNames;  // every short entry before the end mark, labels and dot entries too
    CFreeSlots freeSlots;
    uint32_t endSlot = 0;      // the slot of the end mark, or the slot count when there is none
    bool built = false;
    // A unit could not be read: names after it are unknown, so nothing is added.
    bool partial = false;

private:
    std::unordered_map<uint32_t, Named> m_named;
    std::unordered_multimap<std::string, uint32_t> m_byName;
};

// `name` with ASCII A to Z lowered, as FAT lookups compare.
std::string FoldFatName(const std::string& name);
