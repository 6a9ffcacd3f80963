#include "FATTable.h"

#include <cstring>
#include <unordered_set>

namespace {
constexpr uint64_t kMaxFatBytes = 0x10400000;
constexpr uint64_t kNoSector = ~0ULL;
}

template <typename T>
bool CFATTable<T>::Initialie(const CFATBoot* boot, IStorageDevice* device)
{
    if (!boot || !device) return false;
    const uint64_t bytes = static_cast<uint64_t>(boot->GetBytesPerSector()) * boot->GetFATSize();
    if (bytes == 0 || bytes > kMaxFatBytes) return false;
    std::vector<uint8_t> raw(bytes);
    if (!device->ReadSector(raw.data(), boot->GetFirstFATSector(0), boot->GetFATSize())) return false;
    const uint64_t entries = bytes / sizeof(T);
    m_lpTable.resize(entries);
    for (uint64_t i = 0; i < entries; ++i) {
        uint32_t v = 0;
        for (size_t b = 0; b < sizeof(T); ++b) v |= static_cast<uint32_t>(raw[i * sizeof(T) + b]) << (8 * b);
        m_lpTable[i] = static_cast<T>(v);
    }
    m_pFATBoot = boot;
    m_device = device;
    // Entries past the last data cluster are never followed or handed out.
    m_maxCluster = boot->GetMaxCluster();
    if (m_maxCluster >= entries) m_maxCluster = static_cast<uint32_t>(entries - 1);
    return true;
}

template <typename T>
uint32_t CFATTable<T>::Entry(uint32_t cluster) const
{
    uint32_t v = m_lpTable[cluster];
    return sizeof(T) == 4 ? (v & 0x0FFFFFFF) : v;
}

template <typename T>
void CFATTable<T>::SetEntry(uint32_t cluster, uint32_t value, std::set<uint32_t>& dirty)
{
    if (sizeof(T) == 4) value = (m_lpTable[cluster] & 0xF0000000u) | (value & 0x0FFFFFFF);
    m_lpTable[cluster] = static_cast<T>(value);
    dirty.insert(static_cast<uint32_t>(static_cast<uint64_t>(cluster) * sizeof(T) / m_pFATBoot->GetBytesPerSector()));
}

template <typename T>
uint32_t CFATTable<T>::SectorOf(uint32_t cluster) const
{
    return static_cast<uint32_t>(static_cast<uint64_t>(cluster) * sizeof(T) / m_pFATBoot->GetBytesPerSector());
}

template <typename T>
bool CFATTable<T>::WriteDirty(const std::set<uint32_t>& dirtySectors)
{
    return WriteOrdered(std::vector<uint32_t>(dirtySectors.begin(), dirtySectors.end()));
}

template <typename T>
bool CFATTable<T>::WriteOrdered(const std::vector<uint32_t>& sectors)
{
    if (sectors.empty()) return true;
    if (m_beforeChange && !m_beforeChange()) return false;
    m_changed = true;
    const uint32_t bps = m_pFATBoot->GetBytesPerSector();
    std::vector<uint8_t> buf;
    bool ok = true;
    size_t i = 0;
    while (i < sectors.size()) {
        // A run of sectors that follow each other on the device, in either direction of the list.
        uint32_t lo = sectors[i], hi = sectors[i];
        size_t j = i + 1;
        if (j < sectors.size() && (sectors[j] == hi + 1 || sectors[j] + 1 == lo)) {
            const bool up = sectors[j] == hi + 1;
            for (; j < sectors.size() && (up ? sectors[j] == hi + 1 : sectors[j] + 1 == lo); ++j)
                (up ? hi : lo) = sectors[j];
        }
        i = j;
        const uint32_t count = hi - lo + 1;
        buf.resize(static_cast<size_t>(count) * bps);
        // The table is kept in host order; the disk wants little-endian entries.
        const size_t perSector = bps / sizeof(T);
        for (size_t e = 0; e < count * perSector; ++e) {
            uint32_t v = m_lpTable[static_cast<size_t>(lo) * perSector + e];
            for (size_t b = 0; b < sizeof(T); ++b) buf[e * sizeof(T) + b] = static_cast<uint8_t>(v >> (8 * b));
        }
        // The first copy first: a crash between the copies leaves the second one behind, which the
        // checkers take for lost space and the first copy wins.
        for (uint32_t copy = 0; copy < m_pFATBoot->GetNumberOfFATs(); ++copy)
            ok = m_device->WriteSector(buf.data(), m_pFATBoot->GetFirstFATSector(copy) + lo, count) && ok;
    }
    if (!ok) m_writeFailed = true;
    return ok;
}

template <typename T>
bool CFATTable<T>::IsMarkedClean() const
{
    return m_lpTable.size() > 1 && (m_lpTable[1] & kCleanBit) != 0;
}

template <typename T>
bool CFATTable<T>::WriteCleanMark(bool clean)
{
    if (m_lpTable.size() < 2) return false;
    m_lpTable[1] = static_cast<T>(clean ? (m_lpTable[1] | kCleanBit) : (m_lpTable[1] & ~kCleanBit));
    const uint32_t bps = m_pFATBoot->GetBytesPerSector();
    std::vector<uint8_t> sector(bps);
    bool ok = true;
    for (uint32_t copy = 0; copy < m_pFATBoot->GetNumberOfFATs(); ++copy) {
        const uint32_t at = m_pFATBoot->GetFirstFATSector(copy);
        if (!m_device->ReadSector(sector.data(), at, 1)) {
            ok = false;
            continue;
        }
        uint8_t* entry = sector.data() + sizeof(T);
        if (clean) entry[sizeof(T) - 1] |= static_cast<uint8_t>(kCleanBit >> (8 * (sizeof(T) - 1)));
        else entry[sizeof(T) - 1] &= static_cast<uint8_t>(~(kCleanBit >> (8 * (sizeof(T) - 1))));
        ok = m_device->WriteSector(sector.data(), at, 1) && ok;
    }
    if (!ok) m_writeFailed = true;
    return ok;
}

template <typename T>
void CFATTable<T>::CountUsed()
{
    m_used = 0;
    for (uint32_t c = 2; c <= m_maxCluster; ++c)
        if (Entry(c) != 0) ++m_used;
    m_counted = true;
}

template <typename T>
uint32_t CFATTable<T>::GetUsedClusterCount()
{
    if (!m_counted) CountUsed();
    return m_used;
}

template <typename T>
uint32_t CFATTable<T>::GetFreeClusterCount()
{
    return m_maxCluster >= 1 ? (m_maxCluster - 1) - GetUsedClusterCount() : 0;
}

template <typename T>
bool CFATTable<T>::IsClusterValid(uint32_t value)
{
    if (value < 2 || value > m_maxCluster) return false;
    return sizeof(T) != 2 || value < 0xFFF7;
}

template <typename T>
uint32_t CFATTable<T>::GetNextCluster(uint32_t cluster)
{
    if (sizeof(T) == 4) cluster &= 0x0FFFFFFF;
    if (cluster < 2 || cluster > m_maxCluster) return 0xFFFFFFFF;
    return Entry(cluster);
}

template <typename T>
uint64_t CFATTable<T>::ConvertToSector(uint32_t cluster)
{
    if (cluster == 0xFFFFFFFF) return sizeof(T) == 2 ? m_pFATBoot->GetRootFirstSector() : kNoSector;
    if (!IsClusterValid(cluster)) return kNoSector;
    return m_pFATBoot->GetFirstDataSector() + static_cast<uint64_t>(m_pFATBoot->GetSectorsPerCluster()) * (cluster - 2);
}

template <typename T>
bool CFATTable<T>::AllocateCluster(uint32_t linkFrom, uint32_t count, std::vector<_CLUSTER_RUN>& runs)
{
    runs.clear();
    if (count == 0 || count > GetFreeClusterCount()) return false;
    std::vector<uint32_t> found;
    found.reserve(count);
    uint32_t start = (m_hint >= 2 && m_hint <= m_maxCluster) ? m_hint : 2;
    uint32_t c = start;
    for (uint32_t scanned = 0; scanned < m_maxCluster - 1 && found.size() < count; ++scanned) {
        if (Entry(c) == 0) found.push_back(c);
        c = (c == m_maxCluster) ? 2 : c + 1;
    }
    if (found.size() < count) return false;

    // Every prefix of the writes must leave a chain that ends with an end mark or runs into
    // clusters marked in use: a cluster's entry reaches the disk before any entry that links to
    // it, and the link from the old end comes last. The chain runs through ever higher sectors
    // when the search did not wrap around: its sectors then go down from the highest. Otherwise
    // every new cluster is first marked as a chain end on its own, and linked after that.
    std::vector<std::pair<uint32_t, uint32_t>> undo;
    std::set<uint32_t> touched;
    auto set = [&](uint32_t cl, uint32_t v, std::set<uint32_t>& dirty) {
        undo.emplace_back(cl, m_lpTable[cl]);
        SetEntry(cl, v, dirty);
    };
    const bool linked = IsClusterValid(linkFrom);
    bool rising = true;
    for (size_t i = 1; i < found.size() && rising; ++i) rising = SectorOf(found[i]) >= SectorOf(found[i - 1]);
    if (linked) rising = rising && SectorOf(found.front()) >= SectorOf(linkFrom);
    bool written = true;
    if (!rising) {
        std::set<uint32_t> ends;
        for (uint32_t cl : found) set(cl, kEndOfChain, ends);
        written = WriteDirty(ends);
        touched.insert(ends.begin(), ends.end());
    }
    std::set<uint32_t> dirty;
    for (size_t i = 0; i < found.size(); ++i)
        set(found[i], i + 1 < found.size() ? found[i + 1] : kEndOfChain, dirty);
    if (linked) set(linkFrom, found.front(), dirty);
    touched.insert(dirty.begin(), dirty.end());
    if (written) written = rising ? WriteOrdered(std::vector<uint32_t>(dirty.rbegin(), dirty.rend())) : WriteDirty(dirty);
    if (!written) {
        // Keep memory equal to what the disk most likely holds: nothing handed out.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) m_lpTable[it->first] = static_cast<T>(it->second);
        WriteDirty(touched);
        return false;
    }
    for (uint32_t cl : found) {
        if (!runs.empty() && runs.back().first + runs.back().count == cl) ++runs.back().count;
        else runs.push_back({cl, 1});
    }
    m_hint = found.back();
    if (m_counted) m_used += count;
    return true;
}

template <typename T>
bool CFATTable<T>::FreeFrom(uint32_t start, bool keepFirst)
{
    std::set<uint32_t> dirty;
    uint32_t cur = start;
    bool first = true;
    // Freed entries read 0 afterwards, so a loop ends at the first cluster seen twice; the
    // step bound covers anything else.
    for (uint32_t steps = 0; IsClusterValid(cur) && steps <= m_maxCluster; ++steps) {
        const uint32_t next = Entry(cur);
        if (first && keepFirst) {
            SetEntry(cur, kEndOfChain, dirty);
        } else if (Entry(cur) != 0) {
            SetEntry(cur, 0, dirty);
            if (m_counted && m_used) --m_used;
        } else {
            break;
        }
        first = false;
        cur = next;
    }
    if (!keepFirst || dirty.empty()) return WriteDirty(dirty);
    // The kept part's new end goes down first: until it does, the chain runs on into the tail,
    // never into a cluster already free for others.
    std::vector<uint32_t> order{SectorOf(start)};
    for (uint32_t sector : dirty)
        if (sector != order.front()) order.push_back(sector);
    return WriteOrdered(order);
}

template <typename T>
bool CFATTable<T>::FreeClusterList(uint32_t first)
{
    if (!IsClusterValid(first)) return true;
    return FreeFrom(first, false);
}

template <typename T>
bool CFATTable<T>::LinkCluster(uint32_t last, uint32_t next)
{
    if (!IsClusterValid(last) || !IsClusterValid(next)) return false;
    std::set<uint32_t> dirty;
    const uint32_t old = m_lpTable[last];
    SetEntry(last, next, dirty);
    if (WriteDirty(dirty)) return true;
    m_lpTable[last] = static_cast<T>(old);
    return false;
}

template <typename T>
bool CFATTable<T>::TruncateClusterList(uint32_t first, uint32_t keep)
{
    if (!IsClusterValid(first)) return true;
    if (keep == 0) return FreeFrom(first, false);
    uint32_t cur = first;
    for (uint32_t i = 1; i < keep && i <= m_maxCluster; ++i) {
        const uint32_t next = Entry(cur);
        if (!IsClusterValid(next)) return true;  // the chain is already that short
        cur = next;
    }
    return FreeFrom(cur, true);
}

template <typename T>
std::vector<uint32_t> CFATTable<T>::GetChain(uint32_t first, bool* complete)
{
    std::vector<uint32_t> chain;
    if (complete) *complete = false;
    if (!IsClusterValid(first)) return chain;
    std::unordered_set<uint32_t> seen;
    uint32_t cur = first;
    while (true) {
        if (!seen.insert(cur).second) return chain;  // loop
        chain.push_back(cur);
        const uint32_t next = Entry(cur);
        if (!IsClusterValid(next)) {
            if (complete) *complete = next >= (sizeof(T) == 2 ? 0xFFF8u : 0x0FFFFFF8u);
            return chain;
        }
        cur = next;
    }
}

template <typename T>
uint32_t CFATTable<T>::GetLastCluster(uint32_t first)
{
    if (!IsClusterValid(first)) return first;
    uint32_t cur = first;
    for (uint32_t steps = 0; steps <= m_maxCluster; ++steps) {
        const uint32_t next = Entry(cur);
        if (!IsClusterValid(next)) return cur;
        cur = next;
    }
    return 0xFFFFFFFF;  // a loop has no last cluster
}

template class CFATTable<uint16_t>;
template class CFATTable<uint32_t>;
