// Test-only stand-in for the name converter until the real one is merged: UTF-8 <-> UTF-16
// with the private-use mapping, without composition.
#include <cerrno>
#include <cstring>

#include "CharConverter.h"

namespace {
// Space and dot move only at the end of a name: "a.b." keeps its first dot and ends in 0xF029.
int MapAscii(unsigned char c, bool lastOfName)
{
    if (c >= 0x01 && c <= 0x1F) return 0xF000 + c;
    switch (c) {
    case '"': return 0xF020;
    case '*': return 0xF021;
    // Both share one unit, and UTF16ToUTF8 turns it into '/', so a ':' does not survive the round
    // trip.
    case '/': case ':': return 0xF022;
    case '<': return 0xF023;
    case '>': return 0xF024;
    case '?': return 0xF025;
    case '\\': return 0xF026;
    case '|': return 0xF027;
    case ' ': return lastOfName ? 0xF028 : ' ';
    case '.': return lastOfName ? 0xF029 : '.';
    default: return c;
    }
}
} // namespace

int UTF8ToUTF16(const char* text, unsigned short* out, int capacity)
{
    if (!text || !out) return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int n = 0;
    auto put = [&](unsigned u) {
        // The capacity is in bytes and leaves out the terminator: 8 admits four units, and the
        // closing zero then goes into a fifth, which the caller must provide.
        if (n * 2 >= capacity) return false;
        out[n++] = static_cast<unsigned short>(u);
        return true;
    };
    while (*p) {
        unsigned cp;
        int len;
        if (*p < 0x80) { cp = *p; len = 1; }
        else if ((*p & 0xE0) == 0xC0) { cp = *p & 0x1F; len = 2; }
        else if ((*p & 0xF0) == 0xE0) { cp = *p & 0x0F; len = 3; }
        else if ((*p & 0xF8) == 0xF0) { cp = *p & 0x07; len = 4; }
        else { out[n] = 0; return -EINVAL; }
        for (int i = 1; i < len; ++i) {
            // The terminating zero is not a continuation byte either, so a sequence cut short by
            // the end of the text stops here before anything beyond it is read.
            if ((p[i] & 0xC0) != 0x80) { out[n] = 0; return -EINVAL; }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (len == 1) {
            const bool last = p[1] == 0 || p[1] == '/';
            if (!put(MapAscii(*p, last))) { out[n] = 0; return -ENAMETOOLONG; }
        } else if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
            cp -= 0x10000;
            if (!put(0xD800 + (cp >> 10)) || !put(0xDC00 + (cp & 0x3FF))) { out[n] = 0; return -ENAMETOOLONG; }
        } else if (!put(cp)) { out[n] = 0; return -ENAMETOOLONG; }
        p += len;
    }
    out[n] = 0;
    // The result is a length in bytes, like the capacity, not a count of units.
    return n * 2;
}

int UTF16ToUTF8(unsigned short* text, char* out, int capacity)
{
    if (!text || !out || capacity < 1) return -1;
    int n = 0;
    int err = 0;
    for (const unsigned short* p = text; *p; ++p) {
        unsigned cp = *p;
        char buf[4];
        int len;
        if (cp >= 0xF000 && cp <= 0xF01F) { buf[0] = static_cast<char>(cp - 0xF000); len = 1; }
        else if (cp >= 0xF020 && cp <= 0xF029) { buf[0] = "\"*/<>?\\| ."[cp - 0xF020]; len = 1; }
        else if (cp == '/') { buf[0] = '_'; len = 1; err = -EINVAL; }
        else if (cp < 0x80) { buf[0] = static_cast<char>(cp); len = 1; }
        else if (cp < 0x800) { buf[0] = static_cast<char>(0xC0 | (cp >> 6)); buf[1] = static_cast<char>(0x80 | (cp & 0x3F)); len = 2; }
        else if (cp >= 0xD800 && cp < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            // The reverse of the split above: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            const unsigned c = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
            buf[0] = static_cast<char>(0xF0 | (c >> 18));
            buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[3] = static_cast<char>(0x80 | (c & 0x3F));
            len = 4;
        } else if (cp == 0xFFFE || cp == 0xFFFF) { out[n] = 0; return -EINVAL; }
        else {
            // A surrogate without its partner also ends up here and becomes three bytes, which
            // UTF8ToUTF16 turns back into the same unit.
            buf[0] = static_cast<char>(0xE0 | (cp >> 12));
            buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 3;
        }
        // One byte is held back for the terminator, and the whole sequence is tested at once, so
        // no character is cut in half.
        if (n + len > capacity - 1) { out[n] = 0; return -ENAMETOOLONG; }
        std::memcpy(out + n, buf, len);
        n += len;
    }
    out[n] = 0;
    // A plain '/' unit does not stop the loop: the output is complete with '_' in its place, yet
    // the result is -EINVAL.
    return err ? err : n;
}

unsigned short* UTF16StringCat(unsigned short* target, unsigned short* tail)
{
    unsigned short* p = target;
    while (*p) ++p;
    // Copies the closing zero as well, so target needs room for both strings and one terminator.
    while ((*p++ = *tail++)) {}
    return target;
}
