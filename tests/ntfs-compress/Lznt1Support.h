#pragma once
// Small helpers shared by the LZNT1 tests: exact-size buffers, so that the sanitizer build
// catches any byte read or written outside them.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Common/Errors.h"
#include "Compress/compress.h"
#include "Compress/lznt1.h"

using Bytes = std::vector<unsigned char>;

struct CompressResult {
    unsigned int status;
    Bytes stream; // the counted bytes only
    Bytes whole;  // the whole output buffer
};

inline CompressResult CompressWith(unsigned short formatAndEngine, const Bytes& input, size_t outputSize) {
    unsigned int wsSize = 0, fragmentSize = 0;
    CompressResult r{};
    r.status = RtlGetCompressionWorkSpaceSize(formatAndEngine, &wsSize, &fragmentSize);
    if (r.status != ERROR_SUCCESS)
        return r;
    Bytes workspace(wsSize, 0xCC);
    r.whole.assign(outputSize, 0xEE);
    unsigned int final = 0xFFFFFFFF;
    r.status = RtlCompressBuffer(formatAndEngine, input.data(), static_cast<unsigned int>(input.size()),
                                 r.whole.data(), static_cast<unsigned int>(r.whole.size()), 4096, &final,
                                 workspace.data());
    if (r.status == ERROR_SUCCESS || r.status == ERROR_ALL_ZERO_DATA)
        r.stream.assign(r.whole.begin(), r.whole.begin() + final);
    return r;
}

struct DecompressResult {
    unsigned int status;
    Bytes output; // the whole output buffer
    unsigned int finalSize;
};

inline DecompressResult DecompressInto(const Bytes& stream, size_t outputSize) {
    DecompressResult r{};
    r.output.assign(outputSize, 0xEE);
    // A copy of exactly the stream's length, so no read past it goes unseen.
    Bytes exact(stream);
    r.status = RtlDecompressBuffer(COMPRESSION_FORMAT_LZNT1, r.output.data(), static_cast<unsigned int>(outputSize),
                                   exact.data(), static_cast<unsigned int>(exact.size()), &r.finalSize);
    return r;
}

inline Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

// English-like text: words drawn from a small vocabulary, so it compresses as text does.
inline Bytes TextBytes(size_t n, uint32_t seed) {
    static const char* words[] = {"the ",   "volume ", "record ", "index ", "cluster ", "of ",     "and ",
                                  "file ",  "name ",   "data ",   "run ",   "\n",       "NTFS ",   "a ",
                                  "block ", "entry ",  "sector ", "is ",    "to ",      "compressed "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        for (const char* p = w; *p && b.size() < n; ++p)
            b.push_back(static_cast<unsigned char>(*p));
    }
    return b;
}

// Bytes in which no 3-byte sequence occurs twice: a de Bruijn-like walk over distinct triples.
inline Bytes NoRepeatedTriples(size_t n) {
    Bytes b;
    std::vector<bool> seen(1u << 24);
    std::mt19937 rng(7);
    b.push_back(0);
    b.push_back(1);
    while (b.size() < n) {
        uint32_t prefix = (uint32_t{b[b.size() - 2]} << 16) | (uint32_t{b[b.size() - 1]} << 8);
        uint32_t start = rng() & 0xFF;
        for (uint32_t k = 0; k < 256; ++k) {
            uint32_t c = (start + k) & 0xFF;
            if (!seen[prefix | c]) {
                seen[prefix | c] = true;
                b.push_back(static_cast<unsigned char>(c));
                break;
            }
            if (k == 255)
                return b; // dead end; callers check the size
        }
    }
    return b;
}
