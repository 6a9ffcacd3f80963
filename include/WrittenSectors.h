#pragma once
// Sectors as this mount last wrote them. The device is this mount's alone, so it holds exactly
// these bytes, and reading them back needs no device read: an NTFS record taken from the MFT,
// a bitmap sector that each change rewrites, an exFAT entry set read again to be changed. A
// sector that a failed write touched may hold anything and is held no more. Bounded: room for a
// fixed number of sectors, the oldest going first. Not locked: its owner serialises the calls.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

class CWrittenSectors {
public:
    // Room for `bytes` worth of sectors of `sectorSize` bytes; whatever was held goes.
    void Configure(unsigned int sectorSize, size_t bytes);
    void Clear();
    // Sectors [first, first + count) now hold `data` on the device: those held take it, and
    // with `keep` the others join.
    void Written(long long first, long long count, const uint8_t* data, bool keep);
    // Sectors [first, first + count) may hold anything now.
    void Forget(long long first, long long count);
    // Copies sectors [first, first + count) into `out` when every one of them is held.
    bool Read(long long first, long long count, uint8_t* out) const;
    size_t Slots() const { return m_owner.size(); }

private:
    size_t Take(long long sector);
    void Release(size_t slot);

    unsigned int m_sectorSize = 0;
    std::vector<uint8_t> m_data;
    std::vector<long long> m_owner;  // the sector each slot holds, -1 for none
    std::unordered_map<long long, size_t> m_where;
    size_t m_next = 0;
};

inline void CWrittenSectors::Configure(unsigned int sectorSize, size_t bytes)
{
    m_sectorSize = sectorSize;
    const size_t slots = sectorSize ? bytes / sectorSize : 0;
    m_data.assign(slots * sectorSize, 0);
    m_owner.assign(slots, -1);
    m_where.clear();
    m_where.reserve(slots);
    m_next = 0;
}

inline void CWrittenSectors::Clear()
{
    std::fill(m_owner.begin(), m_owner.end(), -1);
    m_where.clear();
    m_next = 0;
}

inline size_t CWrittenSectors::Take(long long sector)
{
    const size_t slot = m_next;
    m_next = (m_next + 1) % m_owner.size();
    if (m_owner[slot] >= 0)
        m_where.erase(m_owner[slot]);
    m_owner[slot] = sector;
    m_where[sector] = slot;
    return slot;
}

inline void CWrittenSectors::Release(size_t slot)
{
    m_where.erase(m_owner[slot]);
    m_owner[slot] = -1;
}

inline void CWrittenSectors::Written(long long first, long long count, const uint8_t* data, bool keep)
{
    if (m_owner.empty() || count <= 0)
        return;
    // More sectors than the room holds: only the last ones could stay.
    if (keep && static_cast<size_t>(count) > m_owner.size()) {
        Forget(first, count - static_cast<long long>(m_owner.size()));
        const long long skip = count - static_cast<long long>(m_owner.size());
        first += skip;
        data += static_cast<size_t>(skip) * m_sectorSize;
        count -= skip;
    }
    if (!keep && static_cast<size_t>(count) > m_where.size()) {
        // A long write (file data): look at what is held rather than at every sector written.
        for (size_t slot = 0; slot < m_owner.size(); ++slot) {
            const long long s = m_owner[slot];
            if (s >= first && s < first + count)
                std::memcpy(&m_data[slot * m_sectorSize], data + static_cast<size_t>(s - first) * m_sectorSize,
                            m_sectorSize);
        }
        return;
    }
    for (long long i = 0; i < count; ++i) {
        auto it = m_where.find(first + i);
        size_t slot;
        if (it != m_where.end())
            slot = it->second;
        else if (keep)
            slot = Take(first + i);
        else
            continue;
        std::memcpy(&m_data[slot * m_sectorSize], data + static_cast<size_t>(i) * m_sectorSize, m_sectorSize);
    }
}

inline void CWrittenSectors::Forget(long long first, long long count)
{
    if (m_where.empty() || count <= 0)
        return;
    if (static_cast<size_t>(count) > m_where.size()) {
        for (size_t slot = 0; slot < m_owner.size(); ++slot)
            if (m_owner[slot] >= first && m_owner[slot] < first + count)
                Release(slot);
        return;
    }
    for (long long i = 0; i < count; ++i) {
        auto it = m_where.find(first + i);
        if (it != m_where.end())
            Release(it->second);
    }
}

inline bool CWrittenSectors::Read(long long first, long long count, uint8_t* out) const
{
    if (count <= 0 || static_cast<size_t>(count) > m_where.size())
        return false;
    for (long long i = 0; i < count; ++i)
        if (!m_where.count(first + i))
            return false;
    for (long long i = 0; i < count; ++i)
        std::memcpy(out + static_cast<size_t>(i) * m_sectorSize, &m_data[m_where.at(first + i) * m_sectorSize],
                    m_sectorSize);
    return true;
}
