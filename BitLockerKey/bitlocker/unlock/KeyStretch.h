#pragma once
// BitLocker's password stretching: a chain of 1,048,576 SHA-256 rounds over an 88-byte record.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct bitlocker_chain_hash_t {
    uint8_t updated_hash[32];
    uint8_t password_hash[32];
    uint8_t salt[16];
    uint64_t hash_count;  // stored little-endian (the only supported hosts are)
};
#pragma pack(pop)
static_assert(sizeof(bitlocker_chain_hash_t) == 88);

constexpr uint64_t kStretchIterations = 0x100000;

bool stretch_key(bitlocker_chain_hash_t* record, uint8_t out[32]);
// From the double SHA-256 of the UTF-16LE password.
bool stretch_user_key(const uint8_t hash[32], const uint8_t salt[16], uint8_t out[32]);
// From the 16 bytes of a recovery password.
bool stretch_recovery_key(const uint8_t key16[16], const uint8_t salt[16], uint8_t out[32]);
// UTF-16LE password bytes to the 32-byte key.
bool user_key(const uint8_t* utf16, size_t bytes, const uint8_t salt[16], uint8_t out[32]);
// Recovery password text to the 32-byte key; false when the text is not a valid recovery password.
bool intermediate_key(const char* recoveryPassword, const uint8_t salt[16], uint8_t out[32]);
