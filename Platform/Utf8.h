#pragma once
// UTF-8 checks for text that crosses to another process.
#include <cstddef>
#include <string_view>

namespace platform {

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The length of the longest prefix of `text` that does not end inside a multi-byte character
// (bytes of a character not yet complete are left for later).
size_t CompleteUtf8Prefix(std::string_view text);

}  // namespace platform
