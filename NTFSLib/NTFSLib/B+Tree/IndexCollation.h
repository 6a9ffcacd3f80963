#pragma once
// Collation of directory index keys. Names are folded unit by unit through the volume's
// $UpCase table, as Windows orders its indexes; without a table only a to z are folded.

// Longest name an index key can hold.
constexpr int kMaxIndexNameLength = 255;

inline unsigned short FoldIndexUnit(const unsigned short* upcase, unsigned short c) {
    if (upcase)
        return upcase[c];
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned short>(c - 'a' + 'A') : c;
}

// Folds `length` units of `name` in place.
void FoldIndexName(const unsigned short* upcase, unsigned short* name, int length);

// Compares a folded name of `length` units with a folded, zero-terminated key over
// `compareLength` units; units past the name's end count as 0 and the comparison stops where
// both have ended. Negative, zero or positive as the name sorts before, with or after the key.
int CollateFoldedName(const unsigned short* name, int length, const unsigned short* key, int compareLength);
