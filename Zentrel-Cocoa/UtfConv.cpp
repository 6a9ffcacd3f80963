#include "UtfConv.h"

#include <cerrno>

#include "UnicodeCompose.h"

namespace {

constexpr std::uint16_t kPrivateBase = 0xF000;
constexpr std::uint16_t kTrailingSpace = 0xF028;
constexpr std::uint16_t kTrailingPeriod = 0xF029;

// ASCII characters that Windows names forbid, in the order of their private-use
// code points U+F020 upward (U+F022 carries both "/" and ":").
constexpr char kForbidden[] = {'"', '*', '/', '<', '>', '?', '\\', '|', ' ', '.'};

std::uint16_t Swap(std::uint16_t u)
{
    return static_cast<std::uint16_t>((u << 8) | (u >> 8));
}

// The private-use unit of an ASCII byte, or the byte itself.
std::uint16_t MapToPrivate(std::uint8_t b, bool endOfName)
{
    if (b >= 0x01 && b <= 0x1F)
        return static_cast<std::uint16_t>(kPrivateBase + b);
    switch (b) {
    case '"': return 0xF020;
    case '*': return 0xF021;
    case '/':
    case ':': return 0xF022;
    case '<': return 0xF023;
    case '>': return 0xF024;
    case '?': return 0xF025;
    case '\\': return 0xF026;
    case '|': return 0xF027;
    case ' ': return endOfName ? kTrailingSpace : b;
    case '.': return endOfName ? kTrailingPeriod : b;
    default: return b;
    }
}

// The character a private-use code point stands for, where the mapping trades places; -1 for
// any other code point. U+F022 is the separator, and U+F028 and U+F029 count only at the end of a
// name.
int TradedCharacter(std::uint32_t cp, bool endOfName)
{
    if (cp > kPrivateBase && cp < 0xF020)
        return static_cast<int>(cp - kPrivateBase);
    if (cp >= 0xF020 && cp <= 0xF027 && cp != 0xF022)
        return static_cast<std::uint8_t>(kForbidden[cp - 0xF020]);
    if ((cp == kTrailingSpace || cp == kTrailingPeriod) && endOfName)
        return static_cast<std::uint8_t>(kForbidden[cp - 0xF020]);
    return -1;
}

// The private-use unit a character stored as itself comes back as, where the mapping trades
// places; 0 for a character that stays itself.
std::uint16_t TradedUnit(std::uint16_t unit, bool endOfName)
{
    if (unit > 0x7F || unit == '/' || unit == ':')
        return 0;
    const std::uint16_t mapped = MapToPrivate(static_cast<std::uint8_t>(unit), endOfName);
    return mapped != unit ? mapped : 0;
}

// The character a written unit stands for when it is the base of a composition:
// "<" and ">" compose with U+0338 although they are carried as private-use units.
std::uint16_t BaseOf(std::uint16_t unit, bool sfm)
{
    if (sfm && unit >= 0xF020 && unit <= 0xF027)
        return static_cast<std::uint8_t>(kForbidden[unit - 0xF020]);
    return unit;
}

bool IsContinuation(std::uint8_t b)
{
    return (b & 0xC0) == 0x80;
}

// Decodes one multi-byte sequence at `p` (`avail` bytes, NUL-free). Returns its
// length, or 0 when it is malformed.
std::size_t DecodeSequence(const std::uint8_t* p, std::size_t avail, std::uint32_t* cp)
{
    std::uint8_t lead = p[0];
    std::size_t len;
    std::uint32_t value;
    std::uint32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2; value = lead & 0x1F; minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3; value = lead & 0x0F; minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4; value = lead & 0x07; minimum = 0x10000;
    } else {
        return 0;  // stray continuation, overlong two-byte lead or beyond U+10FFFF
    }
    if (avail < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if (!IsContinuation(p[i]))
            return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF)
        return 0;
    if ((value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE || value == 0xFFFF)
        return 0;
    *cp = value;
    return len;
}

// Output of the decoder: units in host order, canonical ordering of the run of
// combining characters at the end.
class UnitWriter {
public:
    UnitWriter(std::uint16_t* out, std::size_t buflen) : out_(out), buflen_(buflen) {}

    std::size_t count() const { return count_; }
    std::uint16_t at(long index) const { return out_[index]; }
    void replace(long index, std::uint16_t u) { out_[index] = u; }

    // The unit a combining character of class `klass` may compose with: the last
    // unit, or for a mark the last starter when no mark in between has class 0 or
    // a class as high as its own (so decomposed text in canonical order composes
    // fully). -1 when there is none.
    long composeTarget(std::uint8_t klass) const
    {
        long k = static_cast<long>(count_) - 1;
        if (k < 0 || klass == 0)
            return k;
        for (; k >= 0; --k) {
            std::uint8_t before = unicode_combining_class(out_[k]);
            if (before == 0)
                return k;
            if (before >= klass)
                return -1;
        }
        return -1;
    }

    bool append(std::uint16_t u, bool combining)
    {
        if (!combining)
            closeRun();
        if (count_ * 2 >= buflen_)
            return false;
        if (combining && runStart_ < 0)
            runStart_ = static_cast<long>(count_);
        out_[count_++] = u;
        return true;
    }

    void closeRun()
    {
        if (runStart_ >= 0 && count_ - runStart_ >= 2)
            prioritysort(out_ + runStart_, static_cast<int>(count_ - runStart_));
        runStart_ = -1;
    }

private:
    std::uint16_t* out_;
    std::size_t buflen_;
    std::size_t count_ = 0;
    long runStart_ = -1;
};

bool AppendHex(UnitWriter& w, std::uint8_t b)
{
    static const char digits[] = "0123456789ABCDEF";
    return w.append('%', false) && w.append(static_cast<std::uint8_t>(digits[b >> 4]), false) &&
           w.append(static_cast<std::uint8_t>(digits[b & 0xF]), false);
}

}  // namespace

int utf8_decodestr(const std::uint8_t* utf8p, std::size_t utf8len, std::uint16_t* ucsp,
                   std::size_t* ucslen, std::size_t buflen, std::uint16_t altslash, int flags)
{
    if (!utf8p || !ucsp || !ucslen)
        return EINVAL;
    const bool sfm = flags & UTF_SFM_CONVERSIONS;
    const bool trade = sfm && (flags & UTF_SFM_TRADE);
    const bool compose = flags & UTF_PRECOMPOSED;
    const bool decompose = (flags & UTF_DECOMPOSED) && !compose;
    const bool order = compose || decompose;

    UnitWriter w(ucsp, buflen);
    int result = 0;
    std::size_t i = 0;
    while (i < utf8len && utf8p[i] != 0 && result == 0) {
        std::uint8_t b = utf8p[i];
        if (b < 0x80) {
            ++i;
            std::uint16_t u = b;
            if (altslash && b == '/') {
                u = altslash;
            } else if (altslash && b == altslash) {
                u = '/';
            } else if (trade && b == ':') {
                u = ':';
            } else if (sfm) {
                bool endOfName = i == utf8len || utf8p[i] == 0 || utf8p[i] == '/';
                u = MapToPrivate(b, endOfName);
            }
            if (!w.append(u, false))
                result = ENAMETOOLONG;
            continue;
        }

        std::size_t avail = 0;
        while (avail < 4 && i + avail < utf8len && utf8p[i + avail] != 0)
            ++avail;
        std::uint32_t cp = 0;
        std::size_t len = DecodeSequence(utf8p + i, avail, &cp);
        if (len == 0) {
            if (!(flags & UTF_ESCAPE_ILLEGAL)) {
                result = EINVAL;
            } else {
                if (!AppendHex(w, b))
                    result = ENAMETOOLONG;
                ++i;
            }
            continue;
        }
        i += len;

        if (cp > 0xFFFF) {
            cp -= 0x10000;
            if (!w.append(static_cast<std::uint16_t>(0xD800 + (cp >> 10)), false) ||
                !w.append(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)), false))
                result = ENAMETOOLONG;
            continue;
        }

        std::uint16_t ch = static_cast<std::uint16_t>(cp);
        if (ch == altslash && altslash)
            ch = '/';
        if (trade) {
            const bool endOfName = i == utf8len || utf8p[i] == 0 || utf8p[i] == '/';
            const int traded = TradedCharacter(ch, endOfName);
            if (traded >= 0) {
                if (!w.append(static_cast<std::uint16_t>(traded), false))
                    result = ENAMETOOLONG;
                continue;
            }
        }
        if (decompose && unicode_decomposeable(ch)) {
            std::uint16_t parts[kMaxDecomposition];
            int n = unicode_recursive_decompose(ch, parts, kMaxDecomposition);
            for (int k = 0; k < n && result == 0; ++k) {
                if (!w.append(parts[k], unicode_combinable(parts[k])))
                    result = ENAMETOOLONG;
            }
            continue;
        }
        bool combining = order && unicode_combinable(ch);
        if (compose && combining) {
            long target = w.composeTarget(unicode_combining_class(ch));
            if (target >= 0) {
                std::uint16_t composite = unicode_combine(BaseOf(w.at(target), sfm), ch);
                if (composite) {
                    w.replace(target, composite);
                    continue;
                }
            }
        }
        if (!w.append(ch, combining))
            result = ENAMETOOLONG;
    }
    w.closeRun();

    std::size_t n = w.count();
    if (!(flags & UTF_NO_NULL_TERM))
        ucsp[n] = 0;
    if (flags & UTF_REVERSE_ENDIAN) {
        for (std::size_t k = 0; k < n; ++k)
            ucsp[k] = Swap(ucsp[k]);
    }
    *ucslen = n * 2;
    return result;
}

int utf8_encodestr(const std::uint16_t* ucsp, std::size_t ucslen, std::uint8_t* utf8p,
                   std::size_t* utf8len, std::size_t buflen, std::uint16_t altslash, int flags)
{
    if (!ucsp || !utf8p || !utf8len)
        return EINVAL;
    *utf8len = 0;
    const bool terminate = !(flags & UTF_NO_NULL_TERM);
    if (terminate && buflen == 0)
        return ENAMETOOLONG;
    const std::size_t limit = terminate ? buflen - 1 : buflen;
    const bool sfm = flags & UTF_SFM_CONVERSIONS;
    const bool trade = sfm && (flags & UTF_SFM_TRADE);
    const bool swap = flags & UTF_REVERSE_ENDIAN;
    const std::size_t units = ucslen / 2;

    auto unitAt = [&](std::size_t k) { return swap ? Swap(ucsp[k]) : ucsp[k]; };

    std::size_t pos = 0;
    int result = 0;
    bool stop = false;
    for (std::size_t k = 0; k < units && !stop; ++k) {
        std::uint16_t parts[kMaxDecomposition];
        int count = 1;
        parts[0] = unitAt(k);
        if ((flags & UTF_DECOMPOSED) && unicode_decomposeable(parts[0]))
            count = unicode_recursive_decompose(unitAt(k), parts, kMaxDecomposition);

        for (int p = 0; p < count && !stop; ++p) {
            std::uint32_t ch = parts[p];
            const bool endOfName = p == count - 1 && (k + 1 >= units || unitAt(k + 1) == 0xF022);
            std::uint8_t bytes[4];
            std::size_t len;
            if (ch >= 0xD800 && ch <= 0xDBFF && count == 1 && k + 1 < units &&
                unitAt(k + 1) >= 0xDC00 && unitAt(k + 1) <= 0xDFFF) {
                ch = 0x10000 + ((ch - 0xD800) << 10) + (unitAt(k + 1) - 0xDC00);
                ++k;
            } else if (ch == 0) {
                ch = 0x2400;  // a NUL inside the text would end the UTF-8 name
            } else if (altslash && ch == '/') {
                ch = altslash;
            } else if (altslash && ch == altslash) {
                ch = '/';
            } else if (ch == '/') {
                ch = '_';
                result = EINVAL;
            } else if (ch == 0xFFFE || ch == 0xFFFF) {
                result = EINVAL;
                stop = true;
                break;
            } else if (trade && (ch == kTrailingSpace || ch == kTrailingPeriod) && !endOfName) {
                // Inside a name they stand for nothing else.
            } else if (sfm && ch > kPrivateBase && ch <= 0xF029) {
                // U+F000 would be a NUL byte and cut the name: it stays as it is.
                ch = ch < 0xF020 ? ch - kPrivateBase
                                 : static_cast<std::uint8_t>(kForbidden[ch - 0xF020]);
            } else if (trade) {
                if (const std::uint16_t traded = TradedUnit(static_cast<std::uint16_t>(ch), endOfName))
                    ch = traded;
            }

            if (ch < 0x80) {
                bytes[0] = static_cast<std::uint8_t>(ch);
                len = 1;
            } else if (ch < 0x800) {
                bytes[0] = static_cast<std::uint8_t>(0xC0 | (ch >> 6));
                bytes[1] = static_cast<std::uint8_t>(0x80 | (ch & 0x3F));
                len = 2;
            } else if (ch < 0x10000) {
                bytes[0] = static_cast<std::uint8_t>(0xE0 | (ch >> 12));
                bytes[1] = static_cast<std::uint8_t>(0x80 | ((ch >> 6) & 0x3F));
                bytes[2] = static_cast<std::uint8_t>(0x80 | (ch & 0x3F));
                len = 3;
            } else {
                bytes[0] = static_cast<std::uint8_t>(0xF0 | (ch >> 18));
                bytes[1] = static_cast<std::uint8_t>(0x80 | ((ch >> 12) & 0x3F));
                bytes[2] = static_cast<std::uint8_t>(0x80 | ((ch >> 6) & 0x3F));
                bytes[3] = static_cast<std::uint8_t>(0x80 | (ch & 0x3F));
                len = 4;
            }
            if (pos + len > limit) {
                result = ENAMETOOLONG;
                stop = true;
                break;
            }
            for (std::size_t b = 0; b < len; ++b)
                utf8p[pos++] = bytes[b];
        }
    }
    if (terminate)
        utf8p[pos] = 0;
    *utf8len = pos;
    return result;
}
