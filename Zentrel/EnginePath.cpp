#include "EnginePath.h"

#include "CharConverter.h"
#include "IVolume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

namespace {
constexpr unsigned short kSeparator = kEnginePathSeparator;

// The forms a name is looked up in, the composed one first.
constexpr int kNameForms[] = {kUTF8ToUTF16Flags, kUtfDecompose | kUtfPrivateUse, kUtfPrivateUse};

// The units a conversion of `bytes` bytes of UTF-8 may need: one per byte composed, at most one
// and a half decomposed; never more than an engine path may hold.
size_t UnitRoom(size_t bytes)
{
    return std::min<size_t>(kEnginePathMaxUnits, 2 * bytes + 1);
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

int ConvertPath(const char* path, EnginePath& out, int flags)
{
    out.units.assign(1, 0);
    if (path == nullptr || path[0] != '/')
        return -EINVAL;
    if (std::strchr(path, ':') != nullptr)
        return -EINVAL;
    const size_t room = UnitRoom(std::strlen(path));
    std::vector<unsigned short> units(room + 1, 0);
    // A unit is written only where its byte offset is below the capacity: room units at most.
    const int result = UTF8ToUTF16WithFlags(path, units.data(), static_cast<int>(2 * room - 1), flags);
    if (result < 0)
        return result == -ENAMETOOLONG ? -ENAMETOOLONG : -EINVAL;
    units.resize(static_cast<size_t>(result) / 2 + 1);
    units.back() = 0;
    if (int tooLong = CheckNameLengths(units))
        return tooLong;
    out.units = std::move(units);
    return 0;
}

bool IsAscii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Units before the terminating NUL.
size_t UnitCount(const EnginePath& path) { return path.units.size() - 1; }

bool Exists(IVolume* volume, EnginePath& path)
{
    _FIND_FILE_DATA record;
    std::memset(&record, 0, sizeof record);
    void* find = volume->FindFirstFile(path.get(), &record);
    if (find == nullptr)
        return false;
    volume->CloseFindHandle(find);
    return true;
}

// Appends a separator and the name `name` in the form `flags` to the first `length` units of
// `prefix`; false when the name has no such form or the path would pass what an engine path holds.
bool AppendName(EnginePath& prefix, size_t length, std::string_view name, int flags)
{
    EnginePath converted;
    const std::string asPath = "/" + std::string(name);
    if (ConvertPath(asPath.c_str(), converted, flags) != 0)
        return false;
    const size_t units = UnitCount(converted);  // the leading separator included
    if (length + units > static_cast<size_t>(kEnginePathMaxUnits))
        return false;
    prefix.units.resize(length);
    prefix.units.insert(prefix.units.end(), converted.units.begin(), converted.units.end());
    return true;
}

// Builds the path name by name, taking for each name with several forms the first form that
// names an entry; true (with `out` set) when some name was found in another form than the composed one.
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
        if (!AppendName(built, length, name, kNameForms[0]))
            return false;
        if (!IsAscii(name) && !Exists(volume, built)) {
            EnginePath composed = built;
            bool found = false;
            for (size_t form = 1; form < std::size(kNameForms) && !found; ++form) {
                if (!AppendName(built, length, name, kNameForms[form]))
                    continue;
                if (built.units == composed.units)
                    continue;
                found = Exists(volume, built);
            }
            if (found)
                changed = true;
            else
                built = composed;
            if (!found && !rest.empty())
                return false;  // a directory on the way exists in no form
        }
        length = UnitCount(built);
    }
    if (changed)
        out = built;
    return changed;
}
} // namespace

int MakeEnginePath(const char* path, EnginePath& out) { return ConvertPath(path, out, kUTF8ToUTF16Flags); }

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
    if (result != 0 || volume == nullptr || IsAscii(path) || Exists(volume, out))
        return result;
    ResolveByName(volume, path, out);
    return 0;
}

int MakeExistingListingPattern(IVolume* volume, const char* directory, EnginePath& out)
{
    int result = MakeListingPattern(directory, out);
    if (result != 0 || volume == nullptr || IsAscii(directory) || std::strcmp(directory, "/") == 0)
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
