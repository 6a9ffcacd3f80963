#pragma once

// UTF-8 <-> UTF-16 conversion with optional composition, decomposition and the
// private-use mapping of the characters that Windows names forbid.
#include <cstddef>
#include <cstdint>

enum : int {
    UTF_REVERSE_ENDIAN = 0x01,   // UTF-16 side in the opposite byte order
    UTF_NO_NULL_TERM = 0x02,     // write no terminating NUL
    UTF_DECOMPOSED = 0x04,       // canonical decomposition
    UTF_PRECOMPOSED = 0x08,      // pairwise canonical composition
    UTF_ESCAPE_ILLEGAL = 0x10,   // malformed UTF-8 bytes become "%XX" instead of failing
    UTF_SFM_CONVERSIONS = 0x20,  // forbidden characters <-> U+F000..U+F029
    // With UTF_SFM_CONVERSIONS: the mapping trades places both ways, so that every name has one
    // form on each side. A private-use unit written in UTF-8 becomes the character it stands for,
    // and that character, stored as such, comes back as the private-use unit; U+F028 and U+F029
    // only at the end of a name. ":" stays itself (its private-use unit is the separator).
    UTF_SFM_TRADE = 0x40,
};

// UTF-8 (`utf8len` bytes, or up to a NUL byte) to UTF-16. With UTF_PRECOMPOSED a
// combining character joins the last unit, or a mark the last starter it is not
// blocked from, when the pair has a canonical composite; the marks left over are put
// in canonical order. A unit is written only when the byte offset where it starts is
// below `buflen`, so `ucsp` must hold (buflen + 1) / 2 units plus one for the
// terminating NUL. `*ucslen` receives the number of bytes written (without the NUL).
// A nonzero `altslash` trades places with "/": a "/" byte becomes that unit and that
// character becomes "/". Returns 0, EINVAL for malformed input or ENAMETOOLONG when
// the output does not fit; on failure the output holds what was converted so far.
int utf8_decodestr(const std::uint8_t* utf8p, std::size_t utf8len, std::uint16_t* ucsp,
                   std::size_t* ucslen, std::size_t buflen, std::uint16_t altslash, int flags);

// UTF-16 (`ucslen` bytes) to UTF-8 in `buflen` bytes, the terminating NUL included.
// `*utf8len` receives the number of bytes written (without the NUL). A nonzero
// `altslash` trades places with "/" as in utf8_decodestr; without it a "/" unit is
// written as "_" and the result is EINVAL, the conversion going on. Returns 0,
// EINVAL (that, or U+FFFE/U+FFFF, which stop it) or ENAMETOOLONG.
int utf8_encodestr(const std::uint16_t* ucsp, std::size_t ucslen, std::uint8_t* utf8p,
                   std::size_t* utf8len, std::size_t buflen, std::uint16_t altslash, int flags);
