#pragma once
// AES-CCM as BitLocker wraps its keys: 12-byte nonce, 16-byte tag, no associated data.
#include <cstddef>
#include <cstdint>

namespace bl {

// Decrypts length bytes of in into out with the 256-bit key; true only when the tag verifies.
// The plaintext is written either way (the caller decides what to do with it).
bool AesCcmDecrypt(const uint8_t key[32], const uint8_t nonce[12], const uint8_t tag[16], const uint8_t* in,
                   size_t length, uint8_t* out);
// The reverse, for tests and round trips: writes out and the tag.
bool AesCcmEncrypt(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t length, uint8_t* out,
                   uint8_t tag[16]);

}  // namespace bl
