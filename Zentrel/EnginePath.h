#pragma once
#include <string>
#include <vector>

#include "IVolume.h"

// A FUSE path in the engines' form (UTF-16, U+F022 separators, NUL-terminated), as long as the
// path needs.
struct EnginePath {
    std::vector<unsigned short> units{0};
    unsigned short* get() { return units.data(); }
};

// Names reach the engines as they are given, nothing composed or decomposed, with the characters
// Windows forbids in names ("*?<>|\ and control characters, a space or a period ending a name)
// stored as their private-use units. The mapping trades places, so every name a volume holds has
// one FUSE form: a private-use unit written in the FUSE name stands for the character itself, as
// another system may have stored it. Letter case is the volume's own business.

// Converts the whole path; 0, or a negative errno when the path has no engine form: -EINVAL for
// malformed text, a name "*" (the engines' listing pattern) or a U+F022 written in a name (it
// would reach the engine as a separator), -ENAMETOOLONG when a name would pass 255 units or the
// path kEnginePathMaxUnits. A partial result is never used.
int MakeEnginePath(const char* path, EnginePath& out);
// The listing pattern of a directory: its engine path, a separator and "*".
int MakeListingPattern(const char* directory, EnginePath& out);

// As MakeEnginePath, for a path that may name an entry already on the volume. A name holding a
// character Windows forbids names, in its private-use form, the entry stored so; only when there
// is none, the entry another system stored with the character itself (as ntfs-3g and exfat-fuse
// store a name ending in a period). A name found in neither form keeps its private-use form, so
// whatever is created from the result is stored as Windows can open it.
int MakeExistingEnginePath(IVolume* volume, const char* path, EnginePath& out);
// The listing pattern of an existing directory, found as MakeExistingEnginePath finds it.
int MakeExistingListingPattern(IVolume* volume, const char* directory, EnginePath& out);

// The find record of the entry `path` names, exactly: a "*" or "?" that a name holds is no
// wildcard here. False when there is none.
bool FindEngineEntry(IVolume* volume, const unsigned short* path, _FIND_FILE_DATA* record);

// Whether the stored name holds a character Windows forbids in names as itself, or ends in a
// space or a period: its FUSE name depends on what else the directory holds.
bool NameMayBeStoredAsGiven(const unsigned short* stored);

// The FUSE name under which a listing of the directory `pattern` lists the entry stored as
// `stored`, found again by MakeExistingEnginePath: the name with the characters stored as such
// when no entry holds their private-use form, else the name with their private-use units. False
// for a name that has no FUSE form (a dot entry, a "/" or separator inside, the name "*").
bool ListedName(IVolume* volume, const EnginePath& pattern, const unsigned short* stored, std::string& name);
