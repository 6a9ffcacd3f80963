/*
 * Encodes test text as UTF-8, runs a converter on it and hands back the converter's return value
 * together with the output up to its first zero. Tests build input with Utf8 or AppendUtf8, pass
 * it to ToEngine or ToUtf8 and compare both members. Default flags go through the plain converter
 * functions, other flags through the WithFlags ones.
 */
#pragma once

// Small helpers shared by the conversion tests: an independent UTF-8 encoder and
// wrappers that run the converters on vectors.
#include <string>
#include <vector>

#include "CharConverter.h"

using Units = std::vector<unsigned short>;

// Does no validation, so a lone surrogate is written as three bytes. 0x301 becomes CC 81.
inline void AppendUtf8(std::string& s, unsigned cp)
{
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Encodes units one by one; a surrogate pair would become two three-byte sequences.
inline std::string Utf8(const Units& units)
{
    std::string s;
    for (unsigned short u : units)
        AppendUtf8(s, u);
    return s;
}

struct ToUnits {
    int result;
    Units units;
};

// UTF8ToUTF16 (or its flagged form) into the bridge's 1,024-unit buffer.
inline ToUnits ToEngine(const std::string& text, int capacity = 1023, int flags = kUTF8ToUTF16Flags)
{
    // The filler is non-zero, so a missing terminator shows up as BEEF units in the result.
    Units buffer(1024, 0xBEEF);
    int r = flags == kUTF8ToUTF16Flags ? UTF8ToUTF16(text.c_str(), buffer.data(), capacity)
                                       : UTF8ToUTF16WithFlags(text.c_str(), buffer.data(), capacity, flags);
    Units out;
    for (std::size_t i = 0; i < buffer.size() && buffer[i] != 0; ++i)
        out.push_back(buffer[i]);
    return {r, out};
}

struct ToText {
    int result;
    std::string text;
};

inline ToText ToUtf8(Units units, int capacity = 1024, int flags = kUTF16ToUTF8Flags)
{
    // The converter receives no length and relies on this terminator.
    units.push_back(0);
    std::string buffer(static_cast<std::size_t>(capacity > 0 ? capacity : 1), '\x7E');
    int r = flags == kUTF16ToUTF8Flags ? UTF16ToUTF8(units.data(), buffer.data(), capacity)
                                       : UTF16ToUTF8WithFlags(units.data(), buffer.data(), capacity, flags);
    return {r, std::string(buffer.c_str())};
}
