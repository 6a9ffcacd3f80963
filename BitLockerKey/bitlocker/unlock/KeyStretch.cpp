/*
 * Derives a 32-byte key from a password and a salt by a long hash chain. user_key hashes the
 * UTF-16 bytes twice, while intermediate_key packs the eight values of a recovery password into 16
 * bytes that are hashed once. Both paths meet in Stretch, which builds the record and lets
 * stretch_key run the chain. Hashes and packed key bytes are wiped before returning.
 */
#include "KeyStretch.h"

#include <bit>
#include <cstring>

#include <mbedtls/sha256.h>

#include "../support/Memory.h"
#include "RecoveryPassword.h"

static_assert(std::endian::native == std::endian::little, "the chain record is hashed as stored");

bool stretch_key(bitlocker_chain_hash_t* record, uint8_t out[32])
{
    if (!record || !out)
        return false;
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    for (uint64_t i = 0; i < kStretchIterations; ++i) {
        mbedtls_sha256_starts_ret(&ctx, 0);
        mbedtls_sha256_update_ret(&ctx, reinterpret_cast<const unsigned char*>(record), sizeof(*record));
        // The digest overwrites the first field of the record, so each round hashes the previous
        // result together with the same password hash and salt.
        mbedtls_sha256_finish_ret(&ctx, record->updated_hash);
        // Counting after the hash means a zeroed record is hashed with counts 0 to 0xFFFFF.
        record->hash_count++;
    }
    mbedtls_sha256_free(&ctx);
    std::memcpy(out, record->updated_hash, 32);
    return true;
}

namespace {

bool Stretch(const uint8_t hash[32], const uint8_t salt[16], uint8_t out[32])
{
    auto* record = static_cast<bitlocker_chain_hash_t*>(xmalloc(sizeof(bitlocker_chain_hash_t)));
    // The chain must start from an all-zero updated_hash and a zero count; any other start gives a
    // different key.
    std::memset(record, 0, sizeof(*record));
    std::memcpy(record->password_hash, hash, 32);
    std::memcpy(record->salt, salt, 16);
    bool ok = stretch_key(record, out);
    memclean(record, sizeof(*record));
    return ok;
}

}  // namespace

bool stretch_user_key(const uint8_t hash[32], const uint8_t salt[16], uint8_t out[32])
{
    return hash && salt && out && Stretch(hash, salt, out);
}

bool stretch_recovery_key(const uint8_t key16[16], const uint8_t salt[16], uint8_t out[32])
{
    if (!key16 || !salt || !out)
        return false;
    uint8_t hash[32];
    mbedtls_sha256_ret(key16, 16, hash, 0);
    bool ok = Stretch(hash, salt, out);
    secure_zero(hash, sizeof(hash));
    return ok;
}

bool user_key(const uint8_t* utf16, size_t bytes, const uint8_t salt[16], uint8_t out[32])
{
    if (!utf16 || bytes == 0 || !salt || !out)
        return false;
    uint8_t hash[32];
    mbedtls_sha256_ret(utf16, bytes, hash, 0);
    // Hashing in place works because the digest is written only after the input has been consumed.
    mbedtls_sha256_ret(hash, 32, hash, 0);
    bool ok = stretch_user_key(hash, salt, out);
    secure_zero(hash, sizeof(hash));
    return ok;
}

bool intermediate_key(const char* recoveryPassword, const uint8_t salt[16], uint8_t out[32])
{
    uint16_t values[8];
    if (!is_valid_key(recoveryPassword, values))
        return false;
    uint8_t key16[16];
    for (int i = 0; i < 8; ++i) {
        // Low byte first: 0x0102 is stored as 02 01. The order is part of the derivation.
        key16[2 * i] = static_cast<uint8_t>(values[i]);
        key16[2 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
    }
    bool ok = stretch_recovery_key(key16, salt, out);
    secure_zero(key16, sizeof(key16));
    secure_zero(values, sizeof(values));
    return ok;
}
