#pragma once
#include <cstdint>

#include <mbedtls/aes.h>
#include <openssl/evp.h>

// The key schedules of an unlocked volume and the algorithm they serve, fixed at unlock.
struct _aes_contexts {
    mbedtls_aes_context FVEK_E_ctx;
    mbedtls_aes_context FVEK_D_ctx;
    mbedtls_aes_context TWEAK_E_ctx;
    mbedtls_aes_context TWEAK_D_ctx;
    uint16_t algorithm;
    // XTS keyed once in libcrypto, which works on a whole sector at a time; null when libcrypto
    // refuses the key (identical halves), and the block-by-block path serves then. Only copied
    // from, never used directly, so threads may share them.
    EVP_CIPHER_CTX* xtsEncrypt;
    EVP_CIPHER_CTX* xtsDecrypt;
};

// A zeroed record with initialised contexts.
_aes_contexts* new_aes_contexts();
// Wipes and frees the record; null is ignored.
void free_aes_contexts(_aes_contexts* contexts);

// Sets the schedules for `contexts->algorithm` from the volume key (`bits` wide) and, for the
// algorithms that have one, the tweak or sector key (null for none). False when a key is refused.
bool set_aes_keys(_aes_contexts* contexts, const uint8_t* fvek, const uint8_t* tweak, unsigned bits);
