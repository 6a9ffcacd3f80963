#pragma once

// Canonical composition data of the Basic Multilingual Plane, generated from the
// Unicode Character Database by gen_unicode_tables.py (UnicodeTables.cpp).
#include <cstddef>
#include <cstdint>

namespace tw_unicode_tables {

// One level of a canonical decomposition: `second` is 0 for a singleton mapping.
struct DecompositionEntry {
    std::uint16_t code;
    std::uint16_t first;
    std::uint16_t second;
};

// A primary composite made of a starter and one combining character; sorted by
// (first, second).
struct CompositionEntry {
    std::uint16_t first;
    std::uint16_t second;
    std::uint16_t composite;
};

extern const std::uint8_t kCombiningBitmap[8192];
extern const std::uint8_t kDecomposableBitmap[8192];
extern const std::uint8_t kCombiningClassIndex[256];
extern const std::uint8_t kCombiningClassPages[][256];
extern const DecompositionEntry kDecompositions[];
extern const std::size_t kDecompositionCount;
extern const CompositionEntry kCompositions[];
extern const std::size_t kCompositionCount;

}  // namespace tw_unicode_tables
