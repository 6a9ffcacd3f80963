/*
 * Runs XTS-AES over one data unit with single-block AES calls. The unit number is encrypted into a
 * starting tweak, which masks each block before and after AES and is doubled between blocks. A
 * length that is not a multiple of 16 leaves its last full block and the remainder to ciphertext
 * stealing.
 */
#include "Xts.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "tweaks are handled as two little-endian words");

namespace {

// Going through memcpy allows unaligned pointers and lets dst be one of the inputs.
inline void Xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b)
{
    uint64_t x[2], y[2];
    std::memcpy(x, a, 16);
    std::memcpy(y, b, 16);
    x[0] ^= y[0];
    x[1] ^= y[1];
    std::memcpy(dst, x, 16);
}

// One block: out = T xor AES(in xor T).
inline void CryptBlock(mbedtls_aes_context* key, int mode, const uint8_t tweak[16], const uint8_t* in, uint8_t* out)
{
    uint8_t buf[16];
    Xor16(buf, in, tweak);
    mbedtls_aes_crypt_ecb(key, mode, buf, buf);
    Xor16(out, buf, tweak);
}

}  // namespace

void gf128mul_x_ble(uint8_t t[16])
{
    uint64_t lo, hi;
    std::memcpy(&lo, t, 8);
    std::memcpy(&hi, t + 8, 8);
    // The bit shifted out at the top is folded back as 0x87: a tweak with only byte 15 set, to
    // 0x80, becomes 0x87 in byte 0 and zeros elsewhere.
    uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (carry * 0x87);
    std::memcpy(t, &lo, 8);
    std::memcpy(t + 8, &hi, 8);
}

bool bl_aes_crypt_xts(const mbedtls_aes_context* dataKey, const mbedtls_aes_context* tweakKey, int mode,
                      size_t length, const uint8_t unit[16], const uint8_t* in, uint8_t* out)
{
    if (!dataKey || !tweakKey || !unit || !in || !out || length < 16)
        return false;
    // mbed TLS takes non-const contexts but does not change them when crypting.
    auto* data = const_cast<mbedtls_aes_context*>(dataKey);
    auto* tweakCtx = const_cast<mbedtls_aes_context*>(tweakKey);
    uint8_t tweak[16];
    mbedtls_aes_crypt_ecb(tweakCtx, MBEDTLS_AES_ENCRYPT, unit, tweak);

    // A length of 520 gives 32 blocks and a rest of 8; the loop then takes 31, leaving 24 bytes
    // for the stealing.
    size_t blocks = length / 16;
    size_t rest = length % 16;
    if (rest)
        --blocks;  // the last full block takes part in the stealing
    uint64_t t[2];
    std::memcpy(t, tweak, 16);
    for (size_t i = 0; i < blocks; ++i) {
        uint64_t b[2];
        std::memcpy(b, in + 16 * i, 16);
        b[0] ^= t[0];
        b[1] ^= t[1];
        mbedtls_aes_crypt_ecb(data, mode, reinterpret_cast<unsigned char*>(b), reinterpret_cast<unsigned char*>(b));
        b[0] ^= t[0];
        b[1] ^= t[1];
        std::memcpy(out + 16 * i, b, 16);
        // Same doubling as gf128mul_x_ble, kept in words to avoid copying the tweak for each
        // block.
        uint64_t carry = t[1] >> 63;
        t[1] = (t[1] << 1) | (t[0] >> 63);
        t[0] = (t[0] << 1) ^ (carry * 0x87);
    }
    std::memcpy(tweak, t, 16);
    if (rest) {
        const uint8_t* lastIn = in + 16 * blocks;
        uint8_t* lastOut = out + 16 * blocks;
        uint8_t tail[16], cc[16];
        if (mode == MBEDTLS_AES_ENCRYPT) {
            CryptBlock(data, mode, tweak, lastIn, cc);
            gf128mul_x_ble(tweak);
            // The short piece is read before lastOut + 16 is written, which in-place use depends
            // on.
            std::memcpy(tail, lastIn + 16, rest);
            std::memcpy(tail + rest, cc + rest, 16 - rest);
            std::memcpy(lastOut + 16, cc, rest);
            CryptBlock(data, mode, tweak, tail, lastOut);
        } else {
            // The last full ciphertext block was made with the later tweak, so decryption uses the
            // doubled tweak first and the current one second.
            uint8_t next[16];
            std::memcpy(next, tweak, 16);
            gf128mul_x_ble(next);
            CryptBlock(data, mode, next, lastIn, cc);
            std::memcpy(tail, lastIn + 16, rest);
            std::memcpy(tail + rest, cc + rest, 16 - rest);
            std::memcpy(lastOut + 16, cc, rest);
            CryptBlock(data, mode, tweak, tail, lastOut);
        }
    }
    return true;
}
