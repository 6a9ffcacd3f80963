#pragma once
// The running system's version and comparisons against it. On Linux the system's version is the
// kernel's: the first three numbers of its release ("6.1.0-13-amd64" gives "6.1.0").
#include <string>

class XUIVersion {
public:
    // "%i.%i.%i" of the kernel release's major, minor and patch numbers; "" when unknown.
    static std::string macOSVersionString();

    // Part by part, missing parts 0 (10.13 == 10.13.0); a text that is not a version gives false.
    static bool versionEqualTo(const std::string& version);
    static bool versionGreaterThan(const std::string& version);
    static bool versionGreaterThanOrEqualTo(const std::string& version);
    static bool versionLessThan(const std::string& version);
    static bool versionLessThanOrEqualTo(const std::string& version);

    // The three numbers that lead a kernel release text, as "%i.%i.%i"; "" when it has none.
    static std::string versionFromRelease(const std::string& release);
};
