#pragma once
// XTS-AES (IEEE 1619) over one data unit, built on AES-ECB.
#include <cstddef>
#include <cstdint>

#include <mbedtls/aes.h>

// Multiplies the 128-bit little-endian tweak by x in GF(2^128).
void gf128mul_x_ble(uint8_t tweak[16]);

// mode is MBEDTLS_AES_ENCRYPT or MBEDTLS_AES_DECRYPT; dataKey is the matching schedule,
// tweakKey an encryption schedule; unit is the 16-byte data unit number (little-endian).
// Units not a multiple of 16 use ciphertext stealing; shorter than 16 bytes are refused.
bool bl_aes_crypt_xts(const mbedtls_aes_context* dataKey, const mbedtls_aes_context* tweakKey, int mode,
                      size_t length, const uint8_t unit[16], const uint8_t* in, uint8_t* out);
