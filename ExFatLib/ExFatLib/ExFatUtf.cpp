// Name conversions between the engine's UTF-8 paths and the on-disk UTF-16 names.
#include <cerrno>
#include <cstring>
#include <vector>

#include "CharConverter.h"
#include "ExFatEngine.h"

namespace {
constexpr size_t kMaxInput = 0x100000;
}

// `outsize` counts UTF-16 units, terminator included; `insize` is an upper bound in bytes, and a
// NUL before it ends the input. The result is built in a scratch buffer, so `output` is untouched
// on failure.
int utf8_to_utf16(uint16_t* output, const char* input, size_t outsize, size_t insize)
{
    if (!output || !input || outsize == 0) return -EXFAT_EINVAL;
    if (insize > kMaxInput) return -EXFAT_ENAMETOOLONG;
    std::vector<char> in(input, input + strnlen(input, insize));
    in.push_back('\0');
    // The converter adds a terminator after `capacity` bytes, so leave room for it.
    std::vector<unsigned short> out(outsize + 1, 0);
    // The capacity is in bytes and keeps one unit back for the terminator: an outsize of 256 gives
    // 510 bytes, or 255 units.
    int rc = UTF8ToUTF16(in.data(), out.data(), int((outsize - 1) * 2));
    if (rc < 0) return rc == -ENAMETOOLONG ? -EXFAT_ENAMETOOLONG : -EXFAT_EINVAL;
    size_t units = size_t(rc) / 2;
    if (units >= outsize) return -EXFAT_ENAMETOOLONG;
    memcpy(output, out.data(), units * 2);
    output[units] = 0;
    return 0;
}

// `insize` is an exact count of units, not a limit: all of them are copied with no stop at a zero,
// so `input` must hold that many.
int utf16_to_utf8(char* output, const uint16_t* input, size_t outsize, size_t insize)
{
    if (!output || !input || outsize == 0) return -EXFAT_EINVAL;
    if (insize > kMaxInput) return -EXFAT_ENAMETOOLONG;
    std::vector<unsigned short> in(input, input + insize);
    in.push_back(0);
    int rc = UTF16ToUTF8(in.data(), output, int(outsize));
    if (rc < 0) return rc == -ENAMETOOLONG ? -EXFAT_ENAMETOOLONG : -EXFAT_EINVAL;
    if (size_t(rc) >= outsize) return -EXFAT_ENAMETOOLONG;
    output[rc] = '\0';
    return 0;
}

// Counts units, not characters, so a surrogate pair counts as 2. The string must end in a zero
// unit.
size_t utf16_length(const uint16_t* str)
{
    size_t n = 0;
    while (str[n]) n++;
    return n;
}
