#pragma once
#include <vector>

class IVolume;

// A FUSE path in the engines' form (UTF-16, U+F022 separators, NUL-terminated), as long as the
// path needs.
struct EnginePath {
    std::vector<unsigned short> units{0};
    unsigned short* get() { return units.data(); }
};

// Converts the whole path; 0, or a negative errno when the path has no engine form: -EINVAL for
// malformed text or a ":" in a name (it would reach the engine as a separator), -ENAMETOOLONG when
// a name would pass 255 units or the path kEnginePathMaxUnits. A partial result is never used.
int MakeEnginePath(const char* path, EnginePath& out);
// The listing pattern of a directory: its engine path, a separator and "*".
int MakeListingPattern(const char* directory, EnginePath& out);

// As MakeEnginePath, for a path that may name an entry already on the volume. Names are composed
// first; only when that form names nothing, each name that has other forms is looked up in its
// decomposed form and as given, so an entry another system stored decomposed is found. A name
// found in no form keeps its composed form, so whatever is created from the result is composed.
int MakeExistingEnginePath(IVolume* volume, const char* path, EnginePath& out);
// The listing pattern of an existing directory, found as MakeExistingEnginePath finds it.
int MakeExistingListingPattern(IVolume* volume, const char* directory, EnginePath& out);
