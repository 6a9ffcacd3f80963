/*
 * Folds index names and orders them against a folded search key by the difference of the first
 * units that differ.
 */
#include "B+Tree/IndexCollation.h"

void FoldIndexName(const unsigned short* upcase, unsigned short* name, int length) {
    for (int i = 0; i < length; ++i)
        name[i] = FoldIndexUnit(upcase, name[i]);
}

int CollateFoldedName(const unsigned short* name, int length, const unsigned short* key, int compareLength) {
    for (int i = 0; i < compareLength; ++i) {
        // The name AB against key ABC over 3 units gives 0 - 67, so the shorter name sorts first.
        int a = i < length ? name[i] : 0;
        int b = key[i];
        if (a != b)
            return a - b;
        if (a == 0)
            return 0;
    }
    return 0;
}
