/*
 * Converts strictly checked UTF-8 to UTF-16LE one code point at a time, working in SecureBuffers
 * so that the text is wiped from scratch memory. The output is replaced only after the whole input
 * has decoded.
 */
#include "Utf16.h"

#include <cstdint>

namespace bl {

namespace {

// Decodes one scalar value at text[i]; advances i. False on malformed input.
bool DecodeOne(std::string_view text, size_t& i, uint32_t& cp)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t b0 = byte(i);
    size_t n;
    // Smallest value that needs n bytes, used to refuse overlong forms: C0 80 decodes to 0, below
    // 0x80.
    uint32_t min;
    if (b0 < 0x80) {
        cp = b0;
        i += 1;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    // The caller keeps i below text.size(), so the subtraction cannot wrap.
    if (text.size() - i < n)
        return false;
    for (size_t k = 1; k < n; ++k) {
        uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    i += n;
    return true;
}

}  // namespace

bool Utf8ToUtf16Le(std::string_view text, SecureBuffer& out)
{
    // Every UTF-8 sequence of n bytes gives at most n UTF-16 bytes, ASCII gives 2.
    SecureBuffer buffer(text.size() * 2);
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp;
        if (!DecodeOne(text, i, cp))
            return false;
        uint16_t units[2];
        int count = 1;
        if (cp >= 0x10000) {
            // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, giving units D83D and
            // DE00, stored as 3D D8 00 DE.
            cp -= 0x10000;
            units[0] = static_cast<uint16_t>(0xD800 | (cp >> 10));
            units[1] = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
            count = 2;
        } else {
            units[0] = static_cast<uint16_t>(cp);
        }
        for (int k = 0; k < count; ++k) {
            buffer.data()[used++] = static_cast<uint8_t>(units[k]);
            buffer.data()[used++] = static_cast<uint8_t>(units[k] >> 8);
        }
    }
    // The worst-case buffer is cut to the bytes used, because callers take size() as the text
    // length.
    SecureBuffer result(used);
    for (size_t k = 0; k < used; ++k)
        result.data()[k] = buffer.data()[k];
    out = std::move(result);
    return true;
}

}  // namespace bl
