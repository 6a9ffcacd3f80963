#pragma once
// 8.3 short names: when a name needs long-name entries, the direct and generated short forms,
// their display form and checksum.
#include <cstdint>
#include <set>
#include <string>

// The 16 characters a short name never holds (besides bytes below 0x20).
bool IsShortNameRefused(uint8_t c);
uint8_t ShortNameChecksum(const uint8_t name11[11]);
// Base, ".", extension, each part lowered when its case flag is set; bytes that are not
// ASCII show as "_".
std::string ShortNameDisplay(const uint8_t name11[11], uint8_t caseFlags);

// Whether `name` (UTF-8) can only be kept with long-name entries.
bool IsLongNameNeed(const std::string& name);
// The short name of a name that needs no long name, with its case flags.
void MakeDirectShortName(const std::string& name, uint8_t out11[11], uint8_t& caseFlags);
// A generated short name (BASE~N.EXT) that differs from every name in `taken` (11-byte keys).
// False when no free name could be found.
bool MakeGeneratedShortName(const std::string& name, const std::set<std::string>& taken, uint8_t out11[11]);
// The next 6-byte base of the process-wide sequence.
void GetRandShortName(uint8_t out6[6]);
