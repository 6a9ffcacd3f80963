/*
 * Splits BMP characters into canonical parts, joins pairs again and sorts combining marks. Hangul
 * syllables are computed from their position in the block; other characters are looked up in
 * generated tables, first by bitmap and then by binary search. Full decomposition applies the
 * one-level step recursively, and prioritysort builds its order by calling push for one unit after
 * another. The functions keep no state, and the caller supplies the output buffers.
 */
#include "UnicodeCompose.h"

#include <algorithm>

#include "UnicodeTables.h"

namespace {

using namespace tw_unicode_tables;

constexpr std::uint16_t kHangulBase = 0xAC00;
constexpr std::uint16_t kHangulLast = 0xD7A3;
constexpr std::uint16_t kLeadBase = 0x1100;
constexpr std::uint16_t kVowelBase = 0x1161;
constexpr std::uint16_t kTrailBase = 0x11A7;  // index 0 means "no trailing consonant"
constexpr int kLeadCount = 19;
constexpr int kVowelCount = 21;
constexpr int kTrailCount = 28;
constexpr int kSyllablesPerLead = kVowelCount * kTrailCount;

bool TestBit(const std::uint8_t* bits, std::uint16_t ch)
{
    // One bit per character, lowest bit first: the upper 13 bits of `ch` pick the byte, the lower
    // 3 the bit.
    return (bits[ch >> 3] >> (ch & 7)) & 1;
}

bool IsHangulSyllable(std::uint16_t ch)
{
    return ch >= kHangulBase && ch <= kHangulLast;
}

const DecompositionEntry* FindDecomposition(std::uint16_t ch)
{
    const DecompositionEntry* end = kDecompositions + kDecompositionCount;
    // The binary search needs kDecompositions sorted by `code`.
    const DecompositionEntry* it = std::lower_bound(
        kDecompositions, end, ch,
        [](const DecompositionEntry& e, std::uint16_t c) { return e.code < c; });
    return (it != end && it->code == ch) ? it : nullptr;
}

}  // namespace

bool unicode_combinable(std::uint16_t ch)
{
    return ch >= 0x0300 && TestBit(kCombiningBitmap, ch);
}

bool unicode_decomposeable(std::uint16_t ch)
{
    if (ch < 0x00C0)
        return false;
    return IsHangulSyllable(ch) || TestBit(kDecomposableBitmap, ch);
}

std::uint8_t unicode_combining_class(std::uint16_t ch)
{
    // The high byte selects a page number and the low byte the entry within that page, so blocks
    // with equal contents can share a page.
    return kCombiningClassPages[kCombiningClassIndex[ch >> 8]][ch & 0xFF];
}

int unicode_decompose(std::uint16_t ch, std::uint16_t* out)
{
    if (IsHangulSyllable(ch)) {
        // U+D55C has index 10588: lead 10588 / 588 = 18, vowel 4 / 28 = 0, trail 10588 % 28 = 4,
        // giving 1112 1161 11AB.
        int index = ch - kHangulBase;
        out[0] = static_cast<std::uint16_t>(kLeadBase + index / kSyllablesPerLead);
        out[1] = static_cast<std::uint16_t>(kVowelBase + (index % kSyllablesPerLead) / kTrailCount);
        int trail = index % kTrailCount;
        if (trail == 0)
            return 2;
        out[2] = static_cast<std::uint16_t>(kTrailBase + trail);
        return 3;
    }
    if (!unicode_decomposeable(ch))
        return 0;
    const DecompositionEntry* entry = FindDecomposition(ch);
    if (!entry)
        return 0;
    out[0] = entry->first;
    if (entry->second == 0)
        return 1;
    out[1] = entry->second;
    return 2;
}

int unicode_recursive_decompose(std::uint16_t ch, std::uint16_t* out, int capacity)
{
    std::uint16_t parts[3];
    int count = unicode_decompose(ch, parts);
    if (count == 0) {
        if (capacity < 1)
            return 0;
        out[0] = ch;
        return 1;
    }
    // Only the first part of a mapping decomposes further; the others are marks
    // or jamo, but expand them all the same so that no table quirk is lost.
    int written = 0;
    for (int i = 0; i < count; ++i) {
        // U+1EA4 gives 00C2 0301, then 0041 0302 0301. When the space runs out the result is 0,
        // though `out` may already hold some units.
        int n = unicode_recursive_decompose(parts[i], out + written, capacity - written);
        if (n == 0)
            return 0;
        written += n;
    }
    return written;
}

std::uint16_t unicode_combine(std::uint16_t base, std::uint16_t combining)
{
    // Lead and vowel make a syllable without a trail: 1112 and 1161 give AC00 + 18 * 588 = D558.
    if (base >= kLeadBase && base < kLeadBase + kLeadCount &&
        combining >= kVowelBase && combining < kVowelBase + kVowelCount) {
        return static_cast<std::uint16_t>(kHangulBase + (base - kLeadBase) * kSyllablesPerLead +
                                          (combining - kVowelBase) * kTrailCount);
    }
    // A remainder of 0 means the syllable has no trail yet. The trail must lie above kTrailBase,
    // as index 0 stands for none: D558 and 11AB give D55C.
    if (IsHangulSyllable(base) && (base - kHangulBase) % kTrailCount == 0 &&
        combining > kTrailBase && combining < kTrailBase + kTrailCount) {
        return static_cast<std::uint16_t>(base + (combining - kTrailBase));
    }
    if (combining < 0x0300 || combining > 0x309A)
        return 0;
    const CompositionEntry* end = kCompositions + kCompositionCount;
    const CompositionEntry* it = std::lower_bound(
        kCompositions, end, std::make_pair(base, combining),
        [](const CompositionEntry& e, const std::pair<std::uint16_t, std::uint16_t>& key) {
            // This must match the table's order, first part before second, or the search misses
            // pairs.
            return e.first < key.first || (e.first == key.first && e.second < key.second);
        });
    if (it != end && it->first == base && it->second == combining)
        return it->composite;
    return 0;
}

void push(std::uint16_t ch, std::uint16_t* run, int count)
{
    std::uint8_t klass = unicode_combining_class(ch);
    int at = count;
    if (klass != 0) {
        while (at > 0) {
            std::uint8_t before = unicode_combining_class(run[at - 1]);
            // Stopping at an equal class keeps marks of the same class in their given order, and
            // class 0 is a barrier. A 0323 (class 220) pushed after 0301 (class 230) moves in
            // front of it.
            if (before == 0 || before <= klass)
                break;
            run[at] = run[at - 1];
            --at;
        }
    }
    run[at] = ch;
}

void prioritysort(std::uint16_t* run, int count)
{
    // Units before `i` are already in order. run[i] is passed by value, so push may overwrite its
    // slot while shifting.
    for (int i = 1; i < count; ++i)
        push(run[i], run, i);
}
