/*
 * Keeps a directory's names and free slots in memory so that lookups and placements need no scan.
 * Free runs are held twice, by start and by length, and the two maps must change together; freeing
 * joins neighbouring runs and taking splits them. Names are held by slot and, in folded form, by
 * name, so a slot leads to its keys and a key back to its slots. Nothing here reads the volume, so
 * callers must report every change.
 */
#include "DirectoryIndex.h"

#include <algorithm>
#include <iterator>

// Only ASCII letters change; the bytes of other UTF-8 characters stay as they are, so names
// differing in the case of an accented letter remain different.
std::string FoldFatName(const std::string& name)
{
    std::string out = name;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

void CFreeSlots::Clear()
{
    m_runs.clear();
    m_byLength.clear();
}

// Does no merging: the caller must first have dropped any run that overlaps or touches this one.
void CFreeSlots::AddRun(uint32_t start, uint32_t length)
{
    if (length == 0) return;
    m_runs[start] = length;
    m_byLength[length].insert(start);
}

void CFreeSlots::DropRun(std::map<uint32_t, uint32_t>::iterator it)
{
    auto byLen = m_byLength.find(it->second);
    if (byLen != m_byLength.end()) {
        byLen->second.erase(it->first);
        // Empty sets must go, because FindRun takes the first element of each set without
        // checking.
        if (byLen->second.empty()) m_byLength.erase(byLen);
    }
    m_runs.erase(it);
}

// Joins the new slots with runs that touch or overlap them. With runs 5-7 and 10-11, freeing 8-9
// drops both and adds one run at 5 of length 7.
void CFreeSlots::Free(uint32_t first, uint32_t count)
{
    if (count == 0) return;
    uint32_t start = first, end = first + count;
    auto next = m_runs.lower_bound(first);
    if (next != m_runs.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second >= first) {
            start = prev->first;
            end = std::max(end, prev->first + prev->second);
            DropRun(prev);
        }
    }
    next = m_runs.lower_bound(start);
    while (next != m_runs.end() && next->first <= end) {
        end = std::max(end, next->first + next->second);
        // Step on before dropping, since DropRun invalidates the iterator it is given.
        auto gone = next++;
        DropRun(gone);
    }
    AddRun(start, end - start);
}

// Cuts the range out of each run it meets, keeping what sticks out on either side: taking 6-7 from
// run 4-9 leaves 4-5 and 8-9.
void CFreeSlots::Take(uint32_t first, uint32_t count)
{
    const uint32_t end = first + count;
    auto it = m_runs.upper_bound(first);
    // The run that covers `first` may begin before it, so the search steps back by one.
    if (it != m_runs.begin()) --it;
    while (it != m_runs.end() && it->first < end) {
        const uint32_t runStart = it->first, runEnd = it->first + it->second;
        auto next = std::next(it);
        if (runEnd > first) {
            DropRun(it);
            if (runStart < first) AddRun(runStart, first - runStart);
            if (runEnd > end) AddRun(end, runEnd - end);
        }
        it = next;
    }
}

// Picks the lowest start among all runs long enough, not the tightest fit, so every length from
// `n` up is looked at. `start` is left alone when there is none.
bool CFreeSlots::FindRun(uint32_t n, uint32_t& start) const
{
    bool found = false;
    for (auto it = m_byLength.lower_bound(n); it != m_byLength.end(); ++it) {
        const uint32_t s = *it->second.begin();
        if (!found || s < start) start = s;
        found = true;
    }
    return found;
}

uint32_t CFreeSlots::RunEndingAt(uint32_t slot) const
{
    auto it = m_runs.lower_bound(slot);
    if (it == m_runs.begin()) return 0;
    // Runs never overlap, so only the last one starting before `slot` can end there: run 5-7 gives
    // 3 for slot 8 and 0 for slot 9.
    --it;
    return it->first + it->second == slot ? it->second : 0;
}

void CDirectoryIndex::Clear()
{
    shortNames.Clear();
    freeSlots.Clear();
    m_named.clear();
    m_byName.clear();
    endSlot = 0;
    built = false;
    partial = false;
}

void CDirectoryIndex::AddNames(uint32_t slot, const std::string& fileName, const std::string& shortName,
                               const std::string& longName, uint32_t lfnFirst, uint32_t lfnCount)
{
    // Clears out the slot's old keys first, so the strings passed in must not be those Info
    // returned for this same slot.
    RemoveNames(slot);
    Named n;
    n.longName = longName;
    n.lfnFirst = lfnFirst;
    n.lfnCount = lfnCount;
    n.fileKey = FoldFatName(fileName);
    n.shortKey = FoldFatName(shortName);
    m_byName.emplace(n.fileKey, slot);
    // Equal keys are stored once, so a slot appears only once under any name.
    if (n.shortKey != n.fileKey) m_byName.emplace(n.shortKey, slot);
    m_named.emplace(slot, std::move(n));
}

void CDirectoryIndex::RemoveNames(uint32_t slot)
{
    auto it = m_named.find(slot);
    if (it == m_named.end()) return;
    for (const std::string* key : {&it->second.fileKey, &it->second.shortKey}) {
        auto range = m_byName.equal_range(*key);
        for (auto r = range.first; r != range.second; ++r) {
            if (r->second == slot) {
                m_byName.erase(r);
                // The erased iterator cannot be advanced, and a slot has at most one entry under a
                // key.
                break;
            }
        }
    }
    m_named.erase(it);
}

bool CDirectoryIndex::Find(const std::string& name, uint32_t& slot) const
{
    auto range = m_byName.equal_range(FoldFatName(name));
    bool found = false;
    for (auto r = range.first; r != range.second; ++r) {
        // The multimap keeps no slot order among equal keys, so the lowest slot is picked by
        // comparison.
        if (!found || r->second < slot) slot = r->second;
        found = true;
    }
    return found;
}

// The pointer holds until this slot's names are removed or replaced, or the index is cleared.
const CDirectoryIndex::Named* CDirectoryIndex::Info(uint32_t slot) const
{
    auto it = m_named.find(slot);
    return it == m_named.end() ? nullptr : &it->second;
}
