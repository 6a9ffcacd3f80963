/*
 * Applies and undoes two mixing passes over a sector in place. Each step adds to one word a mix of
 * two others, wrapping round the sector, and the encrypt functions subtract the same mixes in
 * exactly the reverse order. Sectors of fewer than 8 or more than 1024 words are left unchanged.
 */
#include "Diffuser.h"

#include <bit>

#include "LeView.h"

namespace {

constexpr int kCyclesA = 5;
constexpr int kCyclesB = 3;
// Rotation counts, picked by the word index modulo 4.
constexpr int kRa[4] = {9, 0, 13, 0};
constexpr int kRb[4] = {0, 10, 0, 25};

// Works on a word copy of the sector so the word arithmetic stays endian-clean.
template <typename Step>
void OnWords(uint8_t* sector, size_t size, Step step)
{
    size_t n = size / 4;
    if (n < 8)
        return;
    uint32_t words[4096 / 4];
    if (n > sizeof(words) / sizeof(words[0]))
        return;
    for (size_t i = 0; i < n; ++i)
        words[i] = GetLe32(sector + 4 * i);
    step(words, n);
    for (size_t i = 0; i < n; ++i)
        PutLe32(sector + 4 * i, words[i]);
}

}  // namespace

// Indices wrap only near the ends of the sector, so those steps take the modulo and the
// rest index directly.
void diffuserA_decrypt(uint8_t* sector, size_t size)
{
    OnWords(sector, size, [](uint32_t* d, size_t n) {
        for (int c = 0; c < kCyclesA; ++c) {
            // Adding n first keeps the unsigned index from wrapping below zero: with n = 128, word
            // 0 mixes words 126 and 123.
            for (size_t i = 0; i < 5; ++i)
                d[i] += d[(i + n - 2) % n] ^ std::rotl(d[(i + n - 5) % n], kRa[i & 3]);
            for (size_t i = 5; i < n; ++i)
                d[i] += d[i - 2] ^ std::rotl(d[i - 5], kRa[i & 3]);
        }
    });
}

void diffuserA_encrypt(uint8_t* sector, size_t size)
{
    OnWords(sector, size, [](uint32_t* d, size_t n) {
        for (int c = 0; c < kCyclesA; ++c) {
            // Runs from n - 1 down to 5, so each word is restored while the words it was mixed
            // from still hold their values from that step.
            for (size_t i = n; i-- > 5;)
                d[i] -= d[i - 2] ^ std::rotl(d[i - 5], kRa[i & 3]);
            for (size_t i = 5; i-- > 0;)
                d[i] -= d[(i + n - 2) % n] ^ std::rotl(d[(i + n - 5) % n], kRa[i & 3]);
        }
    });
}

void diffuserB_decrypt(uint8_t* sector, size_t size)
{
    OnWords(sector, size, [](uint32_t* d, size_t n) {
        for (int c = 0; c < kCyclesB; ++c) {
            for (size_t i = 0; i + 5 < n; ++i)
                d[i] += d[i + 2] ^ std::rotl(d[i + 5], kRb[i & 3]);
            // The last five words reach past the end: with n = 128, word 123 mixes words 125 and
            // 0.
            for (size_t i = n - 5; i < n; ++i)
                d[i] += d[(i + 2) % n] ^ std::rotl(d[(i + 5) % n], kRb[i & 3]);
        }
    });
}

void diffuserB_encrypt(uint8_t* sector, size_t size)
{
    OnWords(sector, size, [](uint32_t* d, size_t n) {
        for (int c = 0; c < kCyclesB; ++c) {
            // Visits n - 1 down to n - 5, undoing the wrapped steps first because decryption did
            // them last.
            for (size_t i = n; i-- > n - 5;)
                d[i] -= d[(i + 2) % n] ^ std::rotl(d[(i + 5) % n], kRb[i & 3]);
            for (size_t i = n - 5; i-- > 0;)
                d[i] -= d[i + 2] ^ std::rotl(d[i + 5], kRb[i & 3]);
        }
    });
}
