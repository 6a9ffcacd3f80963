#pragma once
// 8.3 short names: when a name needs long-name entries, the direct and generated short forms,
// their display form and checksum.
#include <cstdint>
#include <string>
#include <unordered_map>

// The 16 characters a short name never holds (besides bytes below 0x20).
bool IsShortNameRefused(uint8_t c);
uint8_t ShortNameChecksum(const uint8_t name11[11]);
// Base, ".", extension, each part lowered when its case flag is set; bytes that are not
// ASCII show as the characters of code page 437, as Linux and Windows show them.
std::string ShortNameDisplay(const uint8_t name11[11], uint8_t caseFlags);

// Whether `name` (UTF-8) can only be kept with long-name entries.
bool IsLongNameNeed(const std::string& name);
// The short name of a name that needs no long name, with its case flags.
void MakeDirectShortName(const std::string& name, uint8_t out11[11], uint8_t& caseFlags);
// The 11-byte short names a directory holds, counted, with the number sharing each 7-byte
// prefix, so that a generated name is checked without walking the directory.
class CShortNameSet {
public:
    void Add(const uint8_t name11[11]);
    void Remove(const uint8_t name11[11]);
    bool Contains(const uint8_t name11[11]) const;
    uint32_t CountPrefix(const uint8_t prefix7[7]) const;
    void Clear();

private:
    std::unordered_map<std::string, uint32_t> m_names;
    std::unordered_map<std::string, uint32_t> m_prefixes;
};

// A generated short name (BASE~N.EXT) that differs from every name in `taken`. False only when
// none could be found, which cannot happen below a directory's 65,536 slots.
bool MakeGeneratedShortName(const std::string& name, const CShortNameSet& taken, uint8_t out11[11]);
// The next 6-byte base of the process-wide sequence; 36^6 values pass before one repeats.
void GetRandShortName(uint8_t out6[6]);
// The base the sequence gives for counter value `c`.
void RandShortNameAt(uint32_t c, uint8_t out6[6]);
