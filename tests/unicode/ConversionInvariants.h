#pragma once

// Properties every conversion keeps for any input: no write outside the buffer the
// contract asks for, a terminated result within its bound, an empty output on
// failure, and engine names that always convert back. Shared by the random-input
// test and the libFuzzer target. Returns a description of the first violation, or
// nullptr.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CharConverter.h"
#include "UnicodeCompose.h"
#include "UtfConv.h"

inline const char* CheckConversionInvariants(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return nullptr;
    const int capacity = ((data[0] << 8) | data[1]) % 1100;
    const std::uint8_t* body = data + 2;
    const std::size_t bodySize = size - 2;

    // Towards the engine, into exactly the units the contract asks for.
    std::vector<char> text(body, body + bodySize);
    text.push_back('\0');
    std::vector<unsigned short> units(static_cast<std::size_t>((capacity + 1) / 2 + 1), 0xBEEF);
    int r = UTF8ToUTF16(text.data(), units.data(), capacity);
    if (r < 0) {
        if (r != -EINVAL && r != -ENAMETOOLONG)
            return "UTF8ToUTF16: unexpected error";
        if (units[0] != 0)
            return "UTF8ToUTF16: output not emptied on failure";
    } else {
        if (r % 2 != 0 || r / 2 > (capacity + 1) / 2)
            return "UTF8ToUTF16: length beyond the capacity";
        std::size_t n = static_cast<std::size_t>(r / 2);
        if (units[n] != 0)
            return "UTF8ToUTF16: not terminated";
        for (std::size_t i = 0; i < n; ++i) {
            if (units[i] == 0 || units[i] == '/' || units[i] == 0xFFFE || units[i] == 0xFFFF)
                return "UTF8ToUTF16: unit that has no place in an engine path";
        }
        // The wrappers undo each other: a path comes back as it was written, unless it wrote the
        // separator's own unit.
        if (std::strstr(text.data(), "\xEF\x80\xA2") == nullptr) {
            std::vector<char> back(n * 4 + 1, 'Z');
            if (UTF16ToUTF8(units.data(), back.data(), static_cast<int>(back.size())) < 0 ||
                std::strcmp(back.data(), text.data()) != 0)
                return "UTF16ToUTF8: a path does not come back as written";
        }
        // Every engine name converts back, in either form, when the buffer is large enough.
        for (int flags : {kUTF16ToUTF8Flags, kUtfDecompose | kUtfPrivateUse}) {
            std::vector<char> back(n * 3 * kMaxDecomposition + 1, 'Z');
            int b = UTF16ToUTF8WithFlags(units.data(), back.data(), static_cast<int>(back.size()), flags);
            if (b < 0)
                return "UTF16ToUTF8: engine name does not convert back";
            if (std::strlen(back.data()) != static_cast<std::size_t>(b))
                return "UTF16ToUTF8: length does not match";
        }
    }

    // Towards UTF-8 from arbitrary units, into exactly `capacity` bytes.
    std::vector<unsigned short> in(bodySize / 2 + 1, 0);
    for (std::size_t i = 0; i < bodySize / 2; ++i)
        in[i] = static_cast<unsigned short>(body[2 * i] | (body[2 * i + 1] << 8));
    for (int flags : {kUTF16ToUTF8Flags, kUtfDecompose | kUtfPrivateUse}) {
        std::vector<char> out(static_cast<std::size_t>(capacity > 0 ? capacity : 1), 'Z');
        int w = UTF16ToUTF8WithFlags(in.data(), out.data(), capacity, flags);
        if (w >= 0) {
            if (w >= capacity || out[static_cast<std::size_t>(w)] != 0)
                return "UTF16ToUTF8: length beyond the capacity or not terminated";
        } else if (w != -EINVAL && w != -ENAMETOOLONG) {
            return "UTF16ToUTF8: unexpected error";
        } else if (capacity > 0 && out[0] != 0) {
            return "UTF16ToUTF8: output not emptied on failure";
        }
    }

    // The inner routines with every flag, into exact buffers.
    for (int flags = 0; flags < 0x80; ++flags) {
        std::vector<std::uint16_t> u(static_cast<std::size_t>((capacity + 1) / 2 + 1));
        std::size_t len = 0;
        int e = utf8_decodestr(body, bodySize, u.data(), &len, static_cast<std::size_t>(capacity), 0, flags);
        if (e != 0 && e != EINVAL && e != ENAMETOOLONG)
            return "utf8_decodestr: unexpected error";
        if (len / 2 > static_cast<std::size_t>((capacity + 1) / 2))
            return "utf8_decodestr: length beyond the capacity";
        std::vector<std::uint8_t> b(static_cast<std::size_t>(capacity));
        e = utf8_encodestr(reinterpret_cast<const std::uint16_t*>(in.data()), bodySize & ~std::size_t{1},
                           b.data(), &len, b.size(), 0, flags);
        if (e != 0 && e != EINVAL && e != ENAMETOOLONG)
            return "utf8_encodestr: unexpected error";
        if (len > b.size())
            return "utf8_encodestr: length beyond the capacity";
    }
    return nullptr;
}
