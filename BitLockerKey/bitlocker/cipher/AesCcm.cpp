/*
 * Implements AES-CCM with a 256-bit key on top of single-block AES. Both entry points check their
 * arguments, build a key schedule that lives for one call, and combine a counter-mode pass with a
 * CBC-MAC over the plaintext. Since the MAC covers plaintext, decryption runs the counter pass
 * first and encryption takes the MAC first. The tag is that MAC xored with encrypted counter block
 * 0, while the data uses counters from 1 up.
 */
#include "AesCcm.h"

#include <cstring>

#include <mbedtls/aes.h>

#include "../support/Memory.h"

namespace bl {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint8_t kCounterFlags = 14 - kNonceSize;  // L' = L - 1 with L = 3
// Adata 0, M' = (16 - 2) / 2 = 7, L' = 2.
constexpr uint8_t kMacFlags = (((kTagSize - 2) / 2) << 3) | kCounterFlags;
constexpr size_t kMaxLength = 0xFFFFFF;  // three length bytes

// The block is flags, nonce, then a 24-bit big-endian counter: counter 0x010203 puts 01 02 03 in
// bytes 13 to 15.
void CounterBlock(const uint8_t nonce[12], uint32_t counter, uint8_t block[16])
{
    block[0] = kCounterFlags;
    std::memcpy(block + 1, nonce, kNonceSize);
    block[13] = static_cast<uint8_t>(counter >> 16);
    block[14] = static_cast<uint8_t>(counter >> 8);
    block[15] = static_cast<uint8_t>(counter);
}

// Counter mode from counter 1; in and out may be the same.
void Ctr(mbedtls_aes_context* aes, const uint8_t nonce[12], const uint8_t* in, size_t length, uint8_t* out)
{
    uint8_t ctr[16], stream[16];
    for (size_t pos = 0, counter = 1; pos < length; pos += 16, ++counter) {
        CounterBlock(nonce, static_cast<uint32_t>(counter), ctr);
        mbedtls_aes_crypt_ecb(aes, MBEDTLS_AES_ENCRYPT, ctr, stream);
        // The last block may be short: a length of 20 gives 16, then 4, and the unused keystream
        // is dropped.
        size_t n = length - pos < 16 ? length - pos : 16;
        for (size_t i = 0; i < n; ++i)
            out[pos + i] = static_cast<uint8_t>(in[pos + i] ^ stream[i]);
    }
    secure_zero(stream, sizeof(stream));
}

// The first block holds the flags, nonce and length, so a change to any of them changes the MAC.
void CbcMac(mbedtls_aes_context* aes, const uint8_t nonce[12], const uint8_t* plain, size_t length, uint8_t mac[16])
{
    uint8_t b[16];
    b[0] = kMacFlags;
    std::memcpy(b + 1, nonce, kNonceSize);
    b[13] = static_cast<uint8_t>(length >> 16);
    b[14] = static_cast<uint8_t>(length >> 8);
    b[15] = static_cast<uint8_t>(length);
    mbedtls_aes_crypt_ecb(aes, MBEDTLS_AES_ENCRYPT, b, mac);
    for (size_t pos = 0; pos < length; pos += 16) {
        // Xoring only n bytes of a short last block is the same as padding it with zeros.
        size_t n = length - pos < 16 ? length - pos : 16;
        for (size_t i = 0; i < n; ++i)
            mac[i] ^= plain[pos + i];
        mbedtls_aes_crypt_ecb(aes, MBEDTLS_AES_ENCRYPT, mac, mac);
    }
}

// Tag mask: counter block 0, encrypted.
void TagMask(mbedtls_aes_context* aes, const uint8_t nonce[12], uint8_t s0[16])
{
    uint8_t ctr[16];
    CounterBlock(nonce, 0, ctr);
    mbedtls_aes_crypt_ecb(aes, MBEDTLS_AES_ENCRYPT, ctr, s0);
}

// Null in and out are accepted only for length 0. The length limit keeps the length in its three
// bytes and the block counter in its 24 bits.
bool ArgumentsOk(const uint8_t* key, const uint8_t* nonce, const uint8_t* tag, const uint8_t* in, size_t length,
                 const uint8_t* out)
{
    return key && nonce && tag && (!length || (in && out)) && length <= kMaxLength;
}

// An AES-256 encryption schedule for one call, freed when it goes.
class Aes256 {
public:
    explicit Aes256(const uint8_t key[32])
    {
        mbedtls_aes_init(&m_ctx);
        m_ok = mbedtls_aes_setkey_enc(&m_ctx, key, 256) == 0;
    }
    ~Aes256() { mbedtls_aes_free(&m_ctx); }
    Aes256(const Aes256&) = delete;
    Aes256& operator=(const Aes256&) = delete;
    bool ok() const { return m_ok; }
    mbedtls_aes_context* get() { return &m_ctx; }

private:
    mbedtls_aes_context m_ctx;
    bool m_ok = false;
};

}  // namespace

bool AesCcmDecrypt(const uint8_t key[32], const uint8_t nonce[12], const uint8_t tag[16], const uint8_t* in,
                   size_t length, uint8_t* out)
{
    if (!ArgumentsOk(key, nonce, tag, in, length, out))
        return false;
    Aes256 aes(key);
    if (!aes.ok())
        return false;
    uint8_t expected[16], mac[16];
    TagMask(aes.get(), nonce, expected);
    // Unmasking the stored tag yields the MAC that the decrypted data has to reproduce.
    xor_buffer(expected, tag, nullptr, kTagSize);
    Ctr(aes.get(), nonce, in, length, out);
    // Reads out, so it must follow the counter pass.
    CbcMac(aes.get(), nonce, out, length, mac);
    // Differences are collected over the whole tag, so the loop's length does not reveal where the
    // first mismatch lies.
    uint8_t diff = 0;
    for (size_t i = 0; i < kTagSize; ++i)
        diff |= static_cast<uint8_t>(expected[i] ^ mac[i]);
    secure_zero(expected, sizeof(expected));
    secure_zero(mac, sizeof(mac));
    return diff == 0;
}

bool AesCcmEncrypt(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t length, uint8_t* out,
                   uint8_t tag[16])
{
    if (!ArgumentsOk(key, nonce, tag, in, length, out))
        return false;
    Aes256 aes(key);
    if (!aes.ok())
        return false;
    uint8_t mac[16], s0[16];
    // Must come before the counter pass, which overwrites the plaintext when in and out are the
    // same buffer.
    CbcMac(aes.get(), nonce, in, length, mac);
    TagMask(aes.get(), nonce, s0);
    xor_buffer(mac, s0, tag, kTagSize);
    Ctr(aes.get(), nonce, in, length, out);
    secure_zero(mac, sizeof(mac));
    secure_zero(s0, sizeof(s0));
    return true;
}

}  // namespace bl
