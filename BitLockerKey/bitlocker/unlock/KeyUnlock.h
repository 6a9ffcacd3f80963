#pragma once
// Turning a password into the key schedules of a BitLocker volume.
#include <cstddef>
#include <cstdint>

#include "../cipher/AesContexts.h"
#include "../metadata/Datum.h"
#include "../support/Memory.h"

namespace bl {

// Keys already stretched during one unlock, by salt and kind, so that trying another metadata copy
// does not run the chain again. Bound to one password: another password empties it. Wiped on destruction.
class StretchCache {
public:
    void bind(const char* password);
    bool find(const uint8_t salt[16], bool recovery, uint8_t key[32]) const;
    void add(const uint8_t salt[16], bool recovery, const uint8_t key[32]);

private:
    static constexpr size_t kEntry = 16 + 1 + 32;
    static constexpr size_t kMaxEntries = 16;
    SecureBuffer m_entries{kEntry * kMaxEntries};
    SecureBuffer m_password{32};  // SHA-256 of the password the entries belong to
    bool m_bound = false;
    size_t m_count = 0;
};

// Longest password accepted, in UTF-8 bytes: the one limit of the whole service.
constexpr size_t kMaxPasswordBytes = 127;

}  // namespace bl

// The key schedules for the volume whose FVE metadata block is given, or null. password is UTF-8;
// a text shaped like a recovery password is tried as one first. Free the result with free_aes_contexts.
_aes_contexts* init_key_param(const uint8_t* block, size_t length, const char* password,
                              bl::StretchCache* cache = nullptr);

// Unwraps an AES-CCM datum with a 256-bit key; true only when its tag verifies. The plaintext
// (payload size bytes) is handed to the caller either way; free it with memclean.
bool decrypt_key(const bl::Datum& ccm, const uint8_t key[32], uint8_t** buffer, size_t* size);
// The VMK key datum unwrapped from a protector's AES-CCM datum.
bool get_vmk(const bl::Datum& ccm, const uint8_t* key, size_t keySize, bl::SecureBuffer& vmk);
// The FVEK key datum unwrapped with a VMK key datum.
bool get_fvek(const bl::DatasetView& dataset, const bl::SecureBuffer& vmk, bl::SecureBuffer& fvek);
