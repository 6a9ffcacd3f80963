#pragma once
// The Elephant diffuser of BitLocker's AES-CBC mode, on a sector of 32-bit little-endian words.
#include <cstddef>
#include <cstdint>

void diffuserA_decrypt(uint8_t* sector, size_t size);
void diffuserA_encrypt(uint8_t* sector, size_t size);
void diffuserB_decrypt(uint8_t* sector, size_t size);
void diffuserB_encrypt(uint8_t* sector, size_t size);
