#include "LongFileName.h"

#include <cstddef>
#include <cstring>

#include "CharConverter.h"
#include "FatFormat.h"

namespace {
// Offsets of the 13 units in a long-name entry.
constexpr size_t kUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr unsigned kMaxLongEntries = 20;
} // namespace

void CLongFileName::Push(uint32_t slot, const uint8_t* raw32)
{
    const uint8_t order = raw32[0];
    // A new chain starts at the entry that carries the last-entry flag.
    if (order & fat::kLastLongEntry) m_entries.clear();
    if (m_entries.size() >= kMaxLongEntries) {
        m_entries.clear();
        return;
    }
    Slot s;
    s.index = slot;
    std::memcpy(s.raw, raw32, 32);
    m_entries.push_back(s);
}

std::string CLongFileName::GetFileName(uint8_t checksum, uint32_t& firstSlot, uint32_t& count) const
{
    firstSlot = 0;
    count = 0;
    const size_t n = m_entries.size();
    if (n == 0 || n > kMaxLongEntries) return {};
    if (m_entries[0].raw[0] != (fat::kLastLongEntry | n)) return {};
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = m_entries[i].raw;
        const uint8_t expect = static_cast<uint8_t>((n - i) | (i == 0 ? fat::kLastLongEntry : 0));
        if (e[0] != expect || e[offsetof(tag_FAT_LN, checksum)] != checksum) return {};
        if (i > 0 && m_entries[i].index != m_entries[i - 1].index + 1) return {};
    }
    std::vector<unsigned short> units;
    bool ended = false;
    for (size_t i = n; i-- > 0 && !ended;) {
        LeView v(m_entries[i].raw, 32);
        for (size_t off : kUnitOffsets) {
            const uint16_t u = v.u16(off);
            if (u == 0) {
                ended = true;
                break;
            }
            units.push_back(u);
        }
    }
    if (units.empty() || units.size() > kMaxLongNameUnits) return {};
    units.push_back(0);
    char buf[1024];
    if (UTF16ToUTF8(units.data(), buf, sizeof buf) <= 0) return {};
    firstSlot = m_entries[0].index;
    count = static_cast<uint32_t>(n);
    return std::string(buf);
}

bool NameToUnits(const std::string& name, std::vector<uint16_t>& units)
{
    units.clear();
    unsigned short buf[kMaxLongNameUnits + 2];
    // Room for 256 units: one more than allowed tells a name that is too long.
    const int r = UTF8ToUTF16(name.c_str(), buf, static_cast<int>((kMaxLongNameUnits + 1) * 2 - 1));
    if (r <= 0) return false;
    for (int i = 0; i < static_cast<int>(kMaxLongNameUnits + 2) && buf[i]; ++i) units.push_back(buf[i]);
    return !units.empty() && units.size() <= kMaxLongNameUnits;
}

bool GetLongNameFDT(const std::string& name, uint8_t checksum, std::vector<uint8_t>& out)
{
    out.clear();
    std::vector<uint16_t> units;
    if (!NameToUnits(name, units)) return false;
    const size_t count = (units.size() + 12) / 13;
    out.assign(count * 32, 0);
    for (size_t k = 0; k < count; ++k) {
        // Disk order: the entry holding the end of the name comes first.
        const size_t order = count - k;
        LeWriter w(out.data() + k * 32, 32);
        w.u8(0, static_cast<uint8_t>(order | (k == 0 ? fat::kLastLongEntry : 0)));
        w.u8(offsetof(tag_FAT_LN, attributes), fat::kAttrLongName);
        w.u8(offsetof(tag_FAT_LN, checksum), checksum);
        for (size_t j = 0; j < 13; ++j) {
            const size_t idx = (order - 1) * 13 + j;
            uint16_t u = 0xFFFF;
            if (idx < units.size()) u = units[idx];
            else if (idx == units.size()) u = 0;
            w.u16(kUnitOffsets[j], u);
        }
    }
    return true;
}
