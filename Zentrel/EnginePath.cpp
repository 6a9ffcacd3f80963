#include "EnginePath.h"

#include "CharConverter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {
constexpr unsigned short kSeparator = kEnginePathSeparator;
// U+F022 written in UTF-8: the separator's own unit.
constexpr char kSeparatorUtf8[] = "\xEF\x80\xA2";
// The form that keeps the characters as they are: no mapping at all.
constexpr int kAsStored = 0;

// The units a conversion of `bytes` bytes of UTF-8 may need: one per byte at most; never more
// than an engine path may hold.
size_t UnitRoom(size_t bytes)
{
    return std::min<size_t>(kEnginePathMaxUnits, bytes + 1);
}

// -ENAMETOOLONG when a name between separators passes what a volume can store, else 0.
int CheckNameLengths(const std::vector<unsigned short>& units)
{
    size_t length = 0;
    for (unsigned short unit : units) {
        length = unit == kSeparator || unit == 0 ? 0 : length + 1;
        if (length > static_cast<size_t>(kEngineNameMaxUnits))
            return -ENAMETOOLONG;
    }
    return 0;
}

// -EINVAL when a name of the engine path is the engines' listing pattern "*", else 0.
int CheckNoPattern(const std::vector<unsigned short>& units)
{
    for (size_t i = 1; i + 1 < units.size(); ++i)
        if (units[i] == '*' && units[i - 1] == kSeparator && (units[i + 1] == kSeparator || units[i + 1] == 0))
            return -EINVAL;
    return 0;
}

// Converts `text` (UTF-8 without "/") in the form `flags` into `out`.
int Convert(std::string_view text, std::vector<unsigned short>& out, int flags)
{
    const std::string copy(text);
    const size_t room = UnitRoom(copy.size());
    out.assign(room + 1, 0);
    // A unit is written only where its byte offset is below the capacity: room units at most.
    const int result = UTF8ToUTF16WithFlags(copy.c_str(), out.data(), static_cast<int>(2 * room - 1), flags);
    if (result < 0)
        return result == -ENAMETOOLONG ? -ENAMETOOLONG : -EINVAL;
    out.resize(static_cast<size_t>(result) / 2 + 1);
    out.back() = 0;
    return 0;
}

int ConvertPath(const char* path, EnginePath& out)
{
    out.units.assign(1, 0);
    if (path == nullptr || path[0] != '/' || std::strstr(path, kSeparatorUtf8) != nullptr)
        return -EINVAL;
    std::vector<unsigned short> units;
    if (int converted = Convert(path, units, kUTF8ToUTF16Flags))
        return converted;
    if (int tooLong = CheckNameLengths(units))
        return tooLong;
    if (int pattern = CheckNoPattern(units))
        return pattern;
    out.units = std::move(units);
    return 0;
}

// Whether a name written as `name` may name an entry that another system stored with the
// characters Windows forbids as themselves: it holds one, or ends in a space or a period.
bool MayBeStoredAsGiven(std::string_view name)
{
    if (name.empty())
        return false;
    if (name.back() == ' ' || name.back() == '.')
        return true;
    return std::any_of(name.begin(), name.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || std::strchr("\"*<>?\\|", c) != nullptr;
    });
}

bool PathMayBeStoredAsGiven(std::string_view path)
{
    size_t start = 1;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        if (MayBeStoredAsGiven(path.substr(start, slash - start)))
            return true;
        start = slash + 1;
    }
    return false;
}

bool IsWildcard(unsigned short unit) { return unit == '*' || unit == '?'; }

unsigned short FoldCase(unsigned short unit) { return unit >= 'a' && unit <= 'z' ? unit - 32 : unit; }

bool Exists(IVolume* volume, const EnginePath& path)
{
    _FIND_FILE_DATA record;
    return FindEngineEntry(volume, path.units.data(), &record);
}

// Appends a separator and `name` in the form `flags` to the first `length` units of `prefix`;
// false when the name has no such form or the path would pass what an engine path holds.
bool AppendName(EnginePath& prefix, size_t length, std::string_view name, int flags)
{
    std::vector<unsigned short> units;
    if (name.empty() || Convert(name, units, flags) != 0)
        return false;
    const size_t count = units.size() - 1;
    if (length + 1 + count > static_cast<size_t>(kEnginePathMaxUnits) || count > static_cast<size_t>(kEngineNameMaxUnits))
        return false;
    if (std::find(units.begin(), units.end() - 1, kSeparator) != units.end() - 1)
        return false;
    prefix.units.resize(length);
    prefix.units.push_back(kSeparator);
    prefix.units.insert(prefix.units.end(), units.begin(), units.end());
    return true;
}

// Builds the path name by name: a name that may be stored as given and is not found in its
// private-use form is looked for as given. True (with `out` set) when some name was found so.
bool ResolveByName(IVolume* volume, const char* path, EnginePath& out)
{
    EnginePath built;
    size_t length = 0;
    bool changed = false;
    std::string_view rest(path + 1);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (!AppendName(built, length, name, kUTF8ToUTF16Flags))
            return false;
        if (MayBeStoredAsGiven(name) && !Exists(volume, built)) {
            EnginePath mapped = built;
            const bool found = AppendName(built, length, name, kAsStored) && Exists(volume, built);
            if (found)
                changed = true;
            else
                built = mapped;
            if (!found && !rest.empty())
                return false;  // a directory on the way exists in neither form
        }
        length = built.units.size() - 1;
    }
    if (changed)
        out = built;
    return changed;
}
} // namespace

int MakeEnginePath(const char* path, EnginePath& out) { return ConvertPath(path, out); }

int MakeListingPattern(const char* directory, EnginePath& out)
{
    if (directory == nullptr)
        return -EINVAL;
    std::string withSlash(directory);
    if (withSlash.empty() || withSlash.back() != '/')
        withSlash.push_back('/');
    int result = MakeEnginePath(withSlash.c_str(), out);
    if (result != 0)
        return result;
    out.units.insert(out.units.end() - 1, '*');
    return 0;
}

int MakeExistingEnginePath(IVolume* volume, const char* path, EnginePath& out)
{
    int result = MakeEnginePath(path, out);
    if (result != 0 || volume == nullptr || !PathMayBeStoredAsGiven(path) || Exists(volume, out))
        return result;
    ResolveByName(volume, path, out);
    return 0;
}

int MakeExistingListingPattern(IVolume* volume, const char* directory, EnginePath& out)
{
    int result = MakeListingPattern(directory, out);
    if (result != 0 || volume == nullptr || std::strcmp(directory, "/") == 0 || !PathMayBeStoredAsGiven(directory))
        return result;
    std::string path(directory);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    EnginePath found;
    if (MakeEnginePath(path.c_str(), found) != 0 || Exists(volume, found) || !ResolveByName(volume, path.c_str(), found))
        return 0;
    found.units.insert(found.units.end() - 1, {kSeparator, '*'});
    out = std::move(found);
    return 0;
}

bool FindEngineEntry(IVolume* volume, const unsigned short* path, _FIND_FILE_DATA* record)
{
    if (volume == nullptr || path == nullptr || record == nullptr)
        return false;
    size_t length = 0;
    size_t lastName = 0;
    bool wildcard = false;
    for (; path[length] != 0; ++length) {
        if (path[length] == kSeparator) {
            lastName = length + 1;
            wildcard = false;
        } else if (IsWildcard(path[length])) {
            wildcard = true;
        }
    }
    std::memset(record, 0, sizeof *record);
    void* find = volume->FindFirstFile(const_cast<unsigned short*>(path), record);
    if (find == nullptr)
        return false;
    if (!wildcard) {
        volume->CloseFindHandle(find);
        return true;
    }
    // An engine may take "*" and "?" in the last name as wildcards: of what they match, only the
    // entry of that name counts, letter case aside.
    const std::u16string_view wanted(reinterpret_cast<const char16_t*>(path + lastName), length - lastName);
    auto same = [&](const _FIND_FILE_DATA& entry, bool exact) {
        size_t n = 0;
        while (n < 512 && entry.cFileName[n] != 0)
            ++n;
        if (n != wanted.size())
            return false;
        for (size_t i = 0; i < n; ++i) {
            const unsigned short a = entry.cFileName[i];
            const unsigned short b = static_cast<unsigned short>(wanted[i]);
            if (exact ? a != b : FoldCase(a) != FoldCase(b))
                return false;
        }
        return true;
    };
    bool found = false;
    _FIND_FILE_DATA folded{};
    bool haveFolded = false;
    do {
        if (same(*record, true)) {
            found = true;
            break;
        }
        if (!haveFolded && same(*record, false)) {
            folded = *record;
            haveFolded = true;
        }
        std::memset(record, 0, sizeof *record);
    } while (volume->FindNextFile(find, record));
    volume->CloseFindHandle(find);
    if (!found && haveFolded) {
        *record = folded;
        found = true;
    }
    return found;
}

bool NameMayBeStoredAsGiven(const unsigned short* stored)
{
    size_t length = 0;
    while (stored[length] != 0 && length < 512)
        ++length;
    if (length == 0)
        return false;
    if (stored[length - 1] == ' ' || stored[length - 1] == '.')
        return true;
    return std::any_of(stored, stored + length, [](unsigned short u) {
        return u < 0x20 || (u < 0x80 && std::strchr("\"*<>?\\|", static_cast<char>(u)) != nullptr);
    });
}

bool ListedName(IVolume* volume, const EnginePath& pattern, const unsigned short* stored, std::string& name)
{
    name.clear();
    size_t length = 0;
    while (stored[length] != 0 && length < 512)
        ++length;
    const std::u16string_view units(reinterpret_cast<const char16_t*>(stored), length);
    if (units.empty() || units == u"." || units == u".." || units == u"*" ||
        units.find(static_cast<char16_t>(kSeparator)) != std::u16string_view::npos)
        return false;
    std::vector<unsigned short> copy(stored, stored + length);
    copy.push_back(0);
    char buffer[1023];
    if (UTF16ToUTF8(copy.data(), buffer, sizeof buffer) < 0 || buffer[0] == '\0' || std::strchr(buffer, '/') != nullptr)
        return false;
    name = buffer;
    // Characters stored as themselves: shown as themselves unless their private-use form names
    // another entry, which then has that name.
    if (!NameMayBeStoredAsGiven(stored) || volume == nullptr || pattern.units.size() < 3)
        return true;
    char plain[1023];
    if (UTF16ToUTF8WithFlags(copy.data(), plain, sizeof plain, kAsStored) < 0 || std::strchr(plain, '/') != nullptr)
        return true;
    EnginePath twin;
    twin.units.assign(pattern.units.begin(), pattern.units.end() - 3);  // the directory, without "/*"
    if (!AppendName(twin, twin.units.size(), plain, kUTF8ToUTF16Flags) || Exists(volume, twin))
        return true;
    name = plain;
    return true;
}
