/*
 * Reads the kernel's release with uname, cuts it to three numbers and compares them with a given
 * version. The five tests go through CompareSystemWith and differ only in how they read the sign
 * of its result. With no comparison they give false, so a false versionLessThan does not prove
 * that the system is at least that version.
 */
#include "XUIVersion.h"

#include <sys/utsname.h>

#include <cstdio>
#include <optional>

#include "VersionNumber.h"

namespace {

// The comparison of the running system's version with `version`, or nothing when either is
// not a version.
std::optional<int> CompareSystemWith(const std::string& version)
{
    return platform::CompareVersions(XUIVersion::macOSVersionString(), version);
}

}  // namespace

std::string XUIVersion::versionFromRelease(const std::string& release)
{
    unsigned long numbers[3] = {0, 0, 0};
    int count = 0;
    size_t at = 0;
    // A release may stop after two numbers ("6.1-rc2"); the missing ones are 0.
    while (count < 3) {
        size_t start = at;
        unsigned long value = 0;
        // At most nine digits are taken, so the value fits even a 32-bit unsigned long.
        while (at < release.size() && release[at] >= '0' && release[at] <= '9' && at - start < 9)
            value = value * 10 + static_cast<unsigned long>(release[at++] - '0');
        if (at == start)
            break;
        numbers[count++] = value;
        // A dot is passed only when a digit follows: "6.1-rc2" stops at the hyphen and gives
        // "6.1.0", and "6." gives "6.0.0".
        if (at + 1 < release.size() && release[at] == '.' && release[at + 1] >= '0' && release[at + 1] <= '9')
            ++at;
        else
            break;
    }
    if (count == 0)
        return {};
    // Three numbers of nine digits and two dots need 29 characters, well within 48.
    char text[48];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu", numbers[0], numbers[1], numbers[2]);
    return text;
}

std::string XUIVersion::macOSVersionString()
{
    struct utsname name {};
    if (uname(&name) != 0)
        return {};
    return versionFromRelease(name.release);
}

bool XUIVersion::versionEqualTo(const std::string& version)
{
    auto order = CompareSystemWith(version);
    return order && *order == 0;
}

bool XUIVersion::versionGreaterThan(const std::string& version)
{
    auto order = CompareSystemWith(version);
    return order && *order > 0;
}

bool XUIVersion::versionGreaterThanOrEqualTo(const std::string& version)
{
    auto order = CompareSystemWith(version);
    return order && *order >= 0;
}

bool XUIVersion::versionLessThan(const std::string& version)
{
    auto order = CompareSystemWith(version);
    return order && *order < 0;
}

bool XUIVersion::versionLessThanOrEqualTo(const std::string& version)
{
    auto order = CompareSystemWith(version);
    return order && *order <= 0;
}
