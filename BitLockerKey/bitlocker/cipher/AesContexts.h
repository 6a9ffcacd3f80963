#pragma once
#include <cstdint>

#include <mbedtls/aes.h>

// The key schedules of an unlocked volume and the algorithm they serve, fixed at unlock.
struct _aes_contexts {
    mbedtls_aes_context FVEK_E_ctx;
    mbedtls_aes_context FVEK_D_ctx;
    mbedtls_aes_context TWEAK_E_ctx;
    mbedtls_aes_context TWEAK_D_ctx;
    uint16_t algorithm;
};

// A zeroed record with initialised contexts.
_aes_contexts* new_aes_contexts();
// Wipes and frees the record; null is ignored.
void free_aes_contexts(_aes_contexts* contexts);
