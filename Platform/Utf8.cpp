#include "Utf8.h"

#include <cstdint>

namespace platform {
namespace {

// The length of the sequence a lead byte opens; 0 for a byte that cannot lead.
size_t SequenceLength(unsigned char c)
{
    if (c < 0x80)
        return 1;
    if ((c & 0xe0) == 0xc0)
        return 2;
    if ((c & 0xf0) == 0xe0)
        return 3;
    if ((c & 0xf8) == 0xf0)
        return 4;
    return 0;
}

// The length of the well-formed character at the start of `text` (not empty); 0 when there is none.
size_t ValidCharacterAt(std::string_view text)
{
    const unsigned char c = static_cast<unsigned char>(text[0]);
    const size_t length = SequenceLength(c);
    if (length == 0 || length > text.size())
        return 0;
    if (length == 1)
        return 1;
    uint32_t code = c & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
        const unsigned char cc = static_cast<unsigned char>(text[k]);
        if ((cc & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (cc & 0x3f);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMin[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

}  // namespace

bool IsValidUtf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t length = ValidCharacterAt(text.substr(i));
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

size_t CompleteUtf8Prefix(std::string_view text)
{
    // Only the last three bytes can belong to an unfinished character.
    const size_t n = text.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = static_cast<unsigned char>(text[n - back]);
        if ((c & 0xc0) == 0x80)
            continue;  // a continuation byte: look further back for its lead
        const size_t length = SequenceLength(c);
        return length > back ? n - back : n;
    }
    return n;
}

}  // namespace platform
