/*
 * Decodes Base64 through a lookup table, four characters to three bytes, and rejects no input.
 * Padding therefore shows up as zero bytes that are counted in the length: "QQ==" gives "A" and
 * two zeros, length 3.
 */
#include "Base64.h"

#include <array>
#include <cstring>
#include <new>

namespace {

constexpr std::array<unsigned char, 256> MakeDecodingTable()
{
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = static_cast<unsigned char>(i);
        table['a' + i] = static_cast<unsigned char>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        table['0' + i] = static_cast<unsigned char>(52 + i);
    table['+'] = 62;
    table['/'] = 63;
    return table;
}

constexpr std::array<unsigned char, 256> kDecodingTable = MakeDecodingTable();

}  // namespace

unsigned char* base64Decode(const char* text, unsigned int* length)
{
    // Null text counts as empty: the loop is skipped and the answer is a one-byte buffer holding
    // only the NUL.
    size_t size = text ? strlen(text) : 0;
    size_t groups = size / 4;
    auto* out = new (std::nothrow) unsigned char[groups * 3 + 1];
    if (!out) {
        if (length)
            *length = 0;
        return nullptr;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    for (size_t g = 0; g < groups; ++g) {
        unsigned value = 0;
        // "QUJD" looks up 16, 20, 9 and 3, which pack into 0x414243, the bytes "ABC".
        for (int i = 0; i < 4; ++i)
            value = (value << 6) | kDecodingTable[in[g * 4 + i]];
        out[g * 3] = static_cast<unsigned char>(value >> 16);
        out[g * 3 + 1] = static_cast<unsigned char>(value >> 8);
        out[g * 3 + 2] = static_cast<unsigned char>(value);
    }
    out[groups * 3] = 0;
    if (length)
        *length = static_cast<unsigned int>(groups * 3);
    return out;
}
