#pragma once
// Long-name entries: collected while a directory is read and joined only when their order
// numbers and checksums agree with the short entry; built for names that need them.
#include <cstdint>
#include <string>
#include <vector>

constexpr unsigned kMaxLongNameUnits = 255;

class CLongFileName {
public:
    // A long-name slot met at `slot`.
    void Push(uint32_t slot, const uint8_t* raw32);
    void Clear() { m_entries.clear(); }
    // The UTF-8 long name for a short entry with `checksum` directly after the collected slots;
    // empty when the chain is incomplete, out of order, of another checksum or unreadable.
    std::string GetFileName(uint8_t checksum, uint32_t& firstSlot, uint32_t& count) const;

private:
    struct Slot {
        uint32_t index;
        uint8_t raw[32];
    };
    std::vector<Slot> m_entries;  // in disk order
};

// The long-name entries (disk order) for `name`; false when the name cannot be stored
// (no conversion, empty, or longer than 255 units).
bool GetLongNameFDT(const std::string& name, uint8_t checksum, std::vector<uint8_t>& out);
// UTF-16 units of `name` as stored in long-name entries; false when it does not convert.
bool NameToUnits(const std::string& name, std::vector<uint16_t>& units);
