#include "EnginePath.h"

#include "CharConverter.h"
#include "IVolume.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

namespace {
// The conversion may fill 1,023 bytes, which admits 512 units and leaves room for the NUL.
constexpr int kCapacityBytes = 1023;
constexpr size_t kMaxUnits = 512;
constexpr unsigned short kSeparator = 0xF022;
constexpr size_t kBufferUnits = sizeof(EnginePath::units) / sizeof(EnginePath::units[0]);

// The forms a name is looked up in, the composed one first.
constexpr int kNameForms[] = {kUTF8ToUTF16Flags, kUtfDecompose | kUtfPrivateUse, kUtfPrivateUse};

int ConvertPath(const char* path, EnginePath& out, int flags)
{
    if (path == nullptr || path[0] != '/')
        return -EINVAL;
    if (std::strchr(path, ':') != nullptr)
        return -EINVAL;
    int result = UTF8ToUTF16WithFlags(path, out.units, kCapacityBytes, flags);
    if (result >= 0)
        return 0;
    return result == -ENAMETOOLONG ? -ENAMETOOLONG : -EINVAL;
}

bool IsAscii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

size_t UnitCount(const unsigned short* units)
{
    size_t n = 0;
    while (units[n] != 0)
        ++n;
    return n;
}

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

// Appends a separator and the name `name` in the form `flags` to `prefix` (`length` units);
// false when the name has no such form or the path would pass 512 units.
bool AppendName(EnginePath& prefix, size_t length, std::string_view name, int flags)
{
    EnginePath converted;
    const std::string asPath = "/" + std::string(name);
    if (ConvertPath(asPath.c_str(), converted, flags) != 0)
        return false;
    const size_t units = UnitCount(converted.units);  // the leading separator included
    if (length + units > kMaxUnits)
        return false;
    std::memcpy(prefix.units + length, converted.units, units * sizeof(unsigned short));
    prefix.units[length + units] = 0;
    return true;
}

// Builds the path name by name, taking for each name with several forms the first form that
// names an entry; true (with `out` set) when some name was found in another form than the composed one.
bool ResolveByName(IVolume* volume, const char* path, EnginePath& out)
{
    EnginePath built;
    built.units[0] = 0;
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
                if (std::memcmp(built.units, composed.units, (UnitCount(built.units) + 1) * sizeof(unsigned short)) == 0)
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
        length = UnitCount(built.units);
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
    const unsigned short star[2] = {'*', 0};
    if (UTF16StringCatBounded(out.units, star, static_cast<int>(kBufferUnits)) == nullptr)
        return -ENAMETOOLONG;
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
    const size_t length = UnitCount(found.units);
    if (length + 1 > kMaxUnits)
        return 0;
    found.units[length] = kSeparator;
    found.units[length + 1] = '*';
    found.units[length + 2] = 0;
    out = found;
    return 0;
}
