#include "EnginePath.h"

#include "CharConverter.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {
// The conversion may fill 1,023 bytes, which admits 512 units and leaves room for the NUL.
constexpr int kCapacityBytes = 1023;
} // namespace

int MakeEnginePath(const char* path, EnginePath& out)
{
    if (path == nullptr || path[0] != '/')
        return -EINVAL;
    if (std::strchr(path, ':') != nullptr)
        return -EINVAL;
    int result = UTF8ToUTF16(path, out.units, kCapacityBytes);
    if (result >= 0)
        return 0;
    return result == -ENAMETOOLONG ? -ENAMETOOLONG : -EINVAL;
}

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
    if (UTF16StringCatBounded(out.units, star, static_cast<int>(sizeof out.units / sizeof out.units[0])) == nullptr)
        return -ENAMETOOLONG;
    return 0;
}
