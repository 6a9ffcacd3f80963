#pragma once
#include <cstddef>

// Layout of an XSym link file: every size and offset in bytes.
namespace SymbolLinkFormat {
constexpr size_t kFileSize = 1067;
constexpr size_t kMaxTarget = 1023;
constexpr size_t kLengthOffset = 5;
constexpr size_t kDigestOffset = 10;
constexpr size_t kDigestLength = 32;
constexpr size_t kTargetOffset = 43;
static_assert(kTargetOffset + kMaxTarget + 1 == kFileSize);
static_assert(kDigestOffset + kDigestLength + 1 == kTargetOffset);
} // namespace SymbolLinkFormat
