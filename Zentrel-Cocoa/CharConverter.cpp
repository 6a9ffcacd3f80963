/*
 * Guards two conversion routines, utf8_decodestr and utf8_encodestr, with checks on pointers,
 * capacity and flags, and hands their error codes back negated. The plain wrappers only add fixed
 * flags and go through the same checks. Two further functions append one NUL-terminated UTF-16
 * string to another, one of them within a given capacity.
 */
#include "CharConverter.h"

#include <cerrno>
#include <cstring>

#include "UtfConv.h"

namespace {

constexpr int kAllowedFlags = UTF_DECOMPOSED | UTF_PRECOMPOSED | UTF_SFM_CONVERSIONS | UTF_SFM_TRADE;

std::size_t UnitLength(const unsigned short* text)
{
    std::size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

}  // namespace

int UTF8ToUTF16WithFlags(const char* text, unsigned short* out, int capacity, int flags)
{
    if (!text || !out)
        return -1;
    // A negative capacity would become a huge size_t in the cast below and no longer limit the
    // output.
    if (capacity < 0)
        return -EINVAL;
    // Without trading places, ":" would map onto the separator.
    const bool colonRefused = (flags & UTF_SFM_CONVERSIONS) && !(flags & UTF_SFM_TRADE);
    if ((flags & ~kAllowedFlags) || (colonRefused && std::strchr(text, ':'))) {
        out[0] = 0;
        return -EINVAL;
    }
    std::size_t written = 0;
    int err = utf8_decodestr(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text),
                             out, &written, static_cast<std::size_t>(capacity), 0, flags);
    if (err != 0) {
        out[0] = 0;
        return -err;
    }
    return static_cast<int>(written);
}

int UTF16ToUTF8WithFlags(const unsigned short* text, char* out, int capacity, int flags)
{
    if (!text || !out)
        return -1;
    // Without room for even the NUL, `out` is left untouched.
    if (capacity <= 0)
        return -ENAMETOOLONG;
    if (flags & ~kAllowedFlags) {
        out[0] = 0;
        return -EINVAL;
    }
    std::size_t written = 0;
    // The input length is passed in bytes, two for each 16-bit unit.
    int err = utf8_encodestr(text, UnitLength(text) * 2, reinterpret_cast<std::uint8_t*>(out),
                             &written, static_cast<std::size_t>(capacity), 0, flags);
    if (err != 0) {
        out[0] = 0;
        return -err;
    }
    return static_cast<int>(written);
}

int UTF8ToUTF16(const char* text, unsigned short* out, int capacity)
{
    return UTF8ToUTF16WithFlags(text, out, capacity, kUTF8ToUTF16Flags);
}

int UTF16ToUTF8(unsigned short* text, char* out, int capacity)
{
    return UTF16ToUTF8WithFlags(text, out, capacity, kUTF16ToUTF8Flags);
}

unsigned short* UTF16StringCat(unsigned short* target, unsigned short* tail)
{
    if (!target || !tail)
        return target;
    // `end` starts on the target's NUL, which the first copied unit replaces. `tail` must not be
    // `target` itself, since the NUL that ends the loop would then be overwritten.
    unsigned short* end = target + UnitLength(target);
    while ((*end++ = *tail++) != 0) {
    }
    return target;
}

unsigned short* UTF16StringCatBounded(unsigned short* target, const unsigned short* tail,
                                      int capacity)
{
    if (!target || !tail || capacity <= 0)
        return nullptr;
    std::size_t limit = static_cast<std::size_t>(capacity);
    std::size_t have = 0;
    while (have < limit && target[have] != 0)
        ++have;
    if (have == limit)
        return nullptr;  // target itself is not terminated within its capacity
    std::size_t add = UnitLength(tail);
    // With capacity 8 and 5 units in place, a tail of 2 fits exactly (5 + 2 + 1); a tail of 3 is
    // refused before anything is written.
    if (have + add + 1 > limit)
        return nullptr;
    std::memcpy(target + have, tail, (add + 1) * sizeof(unsigned short));
    return target;
}
