#pragma once

// Canonical decomposition, pairwise canonical composition and canonical ordering of
// Basic Multilingual Plane characters (Hangul syllables by their algorithm, the rest
// from the generated tables).
#include <cstdint>

// Longest full canonical decomposition of a BMP character, in units.
constexpr int kMaxDecomposition = 8;

// True for characters that can follow a base and combine with it or be reordered:
// marks with a nonzero combining class, second parts of compositions, Hangul
// vowels and trailing consonants.
bool unicode_combinable(std::uint16_t ch);

// True for characters with a canonical decomposition (Hangul syllables included).
bool unicode_decomposeable(std::uint16_t ch);

// Canonical combining class (0 for starters).
std::uint8_t unicode_combining_class(std::uint16_t ch);

// One level of decomposition into `out` (at least 3 units); Hangul syllables give
// their two or three jamo. Returns the number of units, 0 when `ch` does not decompose.
int unicode_decompose(std::uint16_t ch, std::uint16_t* out);

// Full decomposition into `out` (capacity units). Returns the number of units
// (1 with `ch` itself when it does not decompose), or 0 when `out` is too small.
int unicode_recursive_decompose(std::uint16_t ch, std::uint16_t* out, int capacity);

// The precomposed character for `base` followed by `combining`, or 0 when the pair
// does not compose (Hangul LV and LVT included).
std::uint16_t unicode_combine(std::uint16_t base, std::uint16_t combining);

// Inserts `ch` at the end of the run `run[0..count)` and moves it in front of marks
// of a higher class, never past a class-0 character. The run must have room for it.
void push(std::uint16_t ch, std::uint16_t* run, int count);

// Puts a run of combining characters in canonical order: stable by combining class,
// class-0 characters staying in place.
void prioritysort(std::uint16_t* run, int count);
