#pragma once
// The one version comparison of the application side (update kit, FUSE updater, root helper,
// operating-system version tests): one to four dot-separated decimal parts of at most nine
// digits each, missing parts counting as 0, compared part by part, so 1.10 > 1.9 and
// 10.13 == 10.13.0. Any other text ("", "1..2", "1.2 ", "v1", "1.2.3.4.5") is not a version.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct VersionNumber {
    std::array<uint32_t, 4> parts{};
};

std::optional<VersionNumber> ParseVersion(std::string_view text);
bool IsVersion(std::string_view text);

// -1, 0 or 1 as `a` is below, equal to or above `b`; empty when either is not a version.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);
int CompareVersions(const VersionNumber& a, const VersionNumber& b);

// True exactly when both are versions and `candidate` is above `current`.
bool IsNewerVersion(std::string_view candidate, std::string_view current);

}  // namespace platform
