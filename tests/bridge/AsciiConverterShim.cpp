// Stands in for the name converter while the product's is still a placeholder (CMake picks this
// file only then): ASCII names with the private-use mapping, enough for the bridge's tests.
#include "CharConverter.h"

#include <cerrno>

namespace {
// Maps control characters and those Windows does not allow in names to units from 0xF001 to
// 0xF029. A space or dot is mapped only at the end of a name: "a.b." becomes a, ., b, 0xF029.
unsigned short MapAscii(unsigned char c, bool endOfName)
{
    if (c >= 0x01 && c <= 0x1F)
        return static_cast<unsigned short>(0xF000 + c);
    switch (c) {
    case '"': return 0xF020;
    case '*': return 0xF021;
    case '/':
    case ':': return 0xF022;
    case '<': return 0xF023;
    case '>': return 0xF024;
    case '?': return 0xF025;
    case '\\': return 0xF026;
    case '|': return 0xF027;
    case ' ': return endOfName ? 0xF028 : ' ';
    case '.': return endOfName ? 0xF029 : '.';
    default: return c;
    }
}
} // namespace

int UTF8ToUTF16(const char* text, unsigned short* out, int capacity)
{
    if (text == nullptr || out == nullptr)
        return -1;
    int units = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p >= 0x80)
            return -EINVAL;
        if (units * 2 >= capacity)
            return -ENAMETOOLONG;
        // A slash ends a name just as the end of the text does, so in "a./b" the dot is the last
        // of its name.
        out[units++] = MapAscii(*p, p[1] == 0 || p[1] == '/');
    }
    out[units] = 0;
    return units * 2;
}

int UTF16ToUTF8(unsigned short* text, char* out, int capacity)
{
    if (text == nullptr || out == nullptr || capacity < 1)
        return -1;
    // Ordered as 0xF020 to 0xF029, so the unit less 0xF020 is the index: 0xF025 gives a question
    // mark.
    static const char kBack[] = "\"*/<>?\\| .";
    int n = 0;
    for (; *text != 0; ++text) {
        // Keeps one byte for the terminator, so text cut short is still a proper string.
        if (n >= capacity - 1) {
            out[n] = 0;
            return -ENAMETOOLONG;
        }
        unsigned short u = *text;
        char c = u < 0x80 ? static_cast<char>(u)
                 : (u >= 0xF000 && u <= 0xF01F) ? static_cast<char>(u - 0xF000)
                 : (u >= 0xF020 && u <= 0xF029) ? kBack[u - 0xF020]
                                                : '?';
        out[n++] = c;
    }
    out[n] = 0;
    return n;
}

unsigned short* UTF16StringCat(unsigned short* target, unsigned short* tail)
{
    unsigned short* end = target;
    while (*end != 0)
        ++end;
    // Copies the terminator too and then stops; the caller must have left room in `target` for
    // both texts.
    while ((*end++ = *tail++) != 0) {
    }
    return target;
}
