#pragma once
#include <string_view>

#include "Memory.h"

namespace bl {

// UTF-8 text to UTF-16LE bytes without terminator; false for malformed UTF-8
// (overlong forms, surrogates, values above U+10FFFF, cut sequences).
bool Utf8ToUtf16Le(std::string_view text, SecureBuffer& out);

}  // namespace bl
