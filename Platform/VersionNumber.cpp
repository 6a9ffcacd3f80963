/*
 * Turns version text into four numbers and orders them part by part. The text comparisons and the
 * yes/no check all go through the one parser, so they agree on what counts as a version.
 */
#include "VersionNumber.h"

namespace platform {

std::optional<VersionNumber> ParseVersion(std::string_view text)
{
    VersionNumber version;
    size_t part = 0, digits = 0;
    uint32_t value = 0;
    // Runs one step past the end so that the last part is closed by the same branch as a dot:
    // "1.10" stores 1 at the dot and 10 at the end.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (digits == 0 || part == version.parts.size())
                return std::nullopt;
            version.parts[part++] = value;
            value = 0;
            digits = 0;
            continue;
        }
        char c = text[i];
        // Nine digits keep value at 999999999 or less, so the uint32_t cannot overflow.
        if (c < '0' || c > '9' || ++digits > 9)
            return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return version;
}

bool IsVersion(std::string_view text)
{
    return ParseVersion(text).has_value();
}

int CompareVersions(const VersionNumber& a, const VersionNumber& b)
{
    for (size_t i = 0; i < a.parts.size(); ++i) {
        if (a.parts[i] != b.parts[i])
            return a.parts[i] < b.parts[i] ? -1 : 1;
    }
    return 0;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b)
{
    auto va = ParseVersion(a), vb = ParseVersion(b);
    if (!va || !vb)
        return std::nullopt;
    return CompareVersions(*va, *vb);
}

bool IsNewerVersion(std::string_view candidate, std::string_view current)
{
    auto order = CompareVersions(candidate, current);
    return order && *order > 0;
}

}  // namespace platform
