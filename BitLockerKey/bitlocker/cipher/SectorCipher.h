#pragma once
// Decrypting and encrypting whole sectors of a BitLocker volume, keyed by their byte offset.
#include <cstddef>
#include <cstdint>

#include "AesContexts.h"

// The cipher sector size for a device sector size: itself when a multiple of 512 up to 4096, else 512.
int cipher_sector_size(int deviceSectorSize);

// Transform length bytes from in to out (may be the same), the first at byte offset of the volume.
// False with nothing done for null arguments, an algorithm the keys were not built for, or a length
// that is not a whole number of cipher sectors.
bool decrypt_sector(const _aes_contexts* keys, int sectorSize, size_t length, const uint8_t* in, uint64_t offset,
                    uint8_t* out);
bool encrypt_sector(const _aes_contexts* keys, int sectorSize, size_t length, const uint8_t* in, uint64_t offset,
                    uint8_t* out);

// One cipher sector each.
void decrypt_with_diffuser(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset,
                           uint8_t* out);
void encrypt_with_diffuser(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset,
                           uint8_t* out);
void decrypt_without_diffuser(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset,
                              uint8_t* out);
void encrypt_without_diffuser(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset,
                              uint8_t* out);
void decrypt_xts(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset, uint8_t* out);
void encrypt_xts(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset, uint8_t* out);
