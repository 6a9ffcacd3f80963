/*
 * Decrypts and encrypts runs of volume sectors, choosing the mode from the algorithm stored with
 * the keys. decrypt_sector and encrypt_sector settle the cipher sector size and hand over to
 * AllSectors, which checks the arguments before writing anything. XTS goes through libcrypto for
 * the whole range when a keyed context exists; otherwise a per-sector function runs once for each
 * sector. Every sector is keyed by its own position on the volume, so a wrong offset gives wrong
 * data without an error.
 */
#include "SectorCipher.h"

#include <cstring>

#include "../BitLockerFormat.h"
#include "LeView.h"
#include "../support/Memory.h"
#include "Diffuser.h"
#include "Xts.h"

namespace {

// Matches the diffuser's word buffer. A larger sector would make the diffuser passes return
// without doing anything.
constexpr size_t kMaxCipherSector = 4096;

mbedtls_aes_context* Ctx(const mbedtls_aes_context* c) { return const_cast<mbedtls_aes_context*>(c); }

// The value fills the low 8 bytes in little-endian order and the other 8 stay zero.
void OffsetBlock(uint64_t value, uint8_t block[16])
{
    std::memset(block, 0, 16);
    PutLe64(block, value);
}

// Builds 32 bytes from two encryptions of the offset block. The second differs only in byte 15,
// which is zero in the first, so the two halves differ.
void SectorKey(const _aes_contexts* keys, uint64_t offset, uint8_t key[32])
{
    uint8_t block[16];
    OffsetBlock(offset, block);
    mbedtls_aes_crypt_ecb(Ctx(&keys->TWEAK_E_ctx), MBEDTLS_AES_ENCRYPT, block, key);
    block[15] = 0x80;
    mbedtls_aes_crypt_ecb(Ctx(&keys->TWEAK_E_ctx), MBEDTLS_AES_ENCRYPT, block, key + 16);
}

// The 32-byte key repeats along the sector, 16 times in 512 bytes.
void XorSectorKey(uint8_t* data, size_t size, const uint8_t key[32])
{
    for (size_t i = 0; i < size; ++i)
        data[i] ^= key[i % 32];
}

void Cbc(const _aes_contexts* keys, int mode, size_t sectorSize, const uint8_t* in, uint64_t offset, uint8_t* out)
{
    uint8_t iv[16];
    OffsetBlock(offset, iv);
    // The IV is the encrypted byte offset, so it needs the encryption schedule in both directions;
    // only the data below switches schedules. The CBC call changes iv as it runs, which is why
    // each sector builds a new one.
    mbedtls_aes_crypt_ecb(Ctx(&keys->FVEK_E_ctx), MBEDTLS_AES_ENCRYPT, iv, iv);
    const mbedtls_aes_context* key = mode == MBEDTLS_AES_DECRYPT ? &keys->FVEK_D_ctx : &keys->FVEK_E_ctx;
    mbedtls_aes_crypt_cbc(Ctx(key), mode, sectorSize, iv, in, out);
}

// Sectors of a range through libcrypto's XTS, on a copy of the keyed context so that callers on
// several threads never share cipher state. False when libcrypto fails.
bool XtsRange(const EVP_CIPHER_CTX* keyed, size_t sectorSize, size_t length, const uint8_t* in, uint64_t offset,
              uint8_t* out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx != nullptr && EVP_CIPHER_CTX_copy(ctx, keyed) == 1;
    const int step = static_cast<int>(sectorSize);
    for (size_t done = 0; ok && done < length; done += sectorSize) {
        uint8_t unit[16];
        // XTS numbers sectors rather than bytes: offset 0x10000 with 512-byte sectors is unit 128.
        OffsetBlock((offset + done) / sectorSize, unit);
        int written = 0;
        // The null cipher and key keep those of the copied context, and -1 keeps its direction, so
        // only the tweak changes for each sector.
        ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, unit, -1) == 1 &&
             EVP_CipherUpdate(ctx, out + done, &written, in + done, step) == 1 && written == step;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

using SectorFn = void (*)(const _aes_contexts*, size_t, const uint8_t*, uint64_t, uint8_t*);

// Shared body of both directions. sectorSize must already be a cipher sector size.
bool AllSectors(const _aes_contexts* keys, int sectorSize, size_t length, const uint8_t* in, uint64_t offset,
                uint8_t* out, bool decrypt)
{
    if (!keys || !in || !out || sectorSize <= 0 || length % static_cast<size_t>(sectorSize) != 0)
        return false;
    SectorFn fn;
    switch (keys->algorithm) {
    case bl::AES_128_DIFFUSER:
    case bl::AES_256_DIFFUSER:
        fn = decrypt ? decrypt_with_diffuser : encrypt_with_diffuser;
        break;
    case bl::AES_128_NO_DIFFUSER:
    case bl::AES_256_NO_DIFFUSER:
        fn = decrypt ? decrypt_without_diffuser : encrypt_without_diffuser;
        break;
    case bl::AES_XTS_128:
    case bl::AES_XTS_256:
        // One context copy serves the whole range here, where the per-sector functions would make
        // one for each sector. Without a keyed context the choice falls to the block-by-block
        // code.
        if (const EVP_CIPHER_CTX* keyed = decrypt ? keys->xtsDecrypt : keys->xtsEncrypt)
            return XtsRange(keyed, static_cast<size_t>(sectorSize), length, in, offset, out);
        fn = decrypt ? decrypt_xts : encrypt_xts;
        break;
    default:
        return false;  // never pass data through untransformed
    }
    size_t step = static_cast<size_t>(sectorSize);
    // Each sector gets its own byte offset, as the IV, sector key and unit number all derive from
    // it.
    for (size_t done = 0; done < length; done += step)
        fn(keys, step, in + done, offset + done, out + done);
    return true;
}

}  // namespace

// For example, 4096 stays 4096, while 520, 8192 and 0 all become 512.
int cipher_sector_size(int deviceSectorSize)
{
    if (deviceSectorSize > 0 && deviceSectorSize % 512 == 0 && deviceSectorSize <= static_cast<int>(kMaxCipherSector))
        return deviceSectorSize;
    return 512;
}

void decrypt_without_diffuser(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset,
                              uint8_t* out)
{
    Cbc(keys, MBEDTLS_AES_DECRYPT, sectorSize, in, offset, out);
}

void encrypt_without_diffuser(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset,
                              uint8_t* out)
{
    Cbc(keys, MBEDTLS_AES_ENCRYPT, sectorSize, in, offset, out);
}

// Undoes encrypt_with_diffuser from the outside in: CBC, diffuser B, diffuser A, then the sector
// key. A different order does not restore the plaintext.
void decrypt_with_diffuser(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset,
                           uint8_t* out)
{
    uint8_t key[32];
    SectorKey(keys, offset, key);
    Cbc(keys, MBEDTLS_AES_DECRYPT, sectorSize, in, offset, out);
    diffuserB_decrypt(out, sectorSize);
    diffuserA_decrypt(out, sectorSize);
    XorSectorKey(out, sectorSize, key);
    secure_zero(key, sizeof(key));
}

void encrypt_with_diffuser(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset,
                           uint8_t* out)
{
    uint8_t key[32];
    SectorKey(keys, offset, key);
    // The following steps work in place, so the plaintext is first copied to out and a separate
    // input buffer stays untouched.
    if (out != in)
        std::memmove(out, in, sectorSize);
    XorSectorKey(out, sectorSize, key);
    diffuserA_encrypt(out, sectorSize);
    diffuserB_encrypt(out, sectorSize);
    // Input and output are both out, which now holds the diffused data rather than the plaintext.
    Cbc(keys, MBEDTLS_AES_ENCRYPT, sectorSize, out, offset, out);
    secure_zero(key, sizeof(key));
}

void decrypt_xts(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset, uint8_t* out)
{
    uint8_t unit[16];
    if (keys->xtsDecrypt && XtsRange(keys->xtsDecrypt, sectorSize, sectorSize, in, offset, out))
        return;
    OffsetBlock(offset / sectorSize, unit);
    // Decryption still takes the encryption schedule for the tweak, since XTS encrypts the unit
    // number in both directions.
    bl_aes_crypt_xts(&keys->FVEK_D_ctx, &keys->TWEAK_E_ctx, MBEDTLS_AES_DECRYPT, sectorSize, unit, in, out);
}

void encrypt_xts(const _aes_contexts* keys, size_t sectorSize, const uint8_t* in, uint64_t offset, uint8_t* out)
{
    uint8_t unit[16];
    if (keys->xtsEncrypt && XtsRange(keys->xtsEncrypt, sectorSize, sectorSize, in, offset, out))
        return;
    OffsetBlock(offset / sectorSize, unit);
    bl_aes_crypt_xts(&keys->FVEK_E_ctx, &keys->TWEAK_E_ctx, MBEDTLS_AES_ENCRYPT, sectorSize, unit, in, out);
}

bool decrypt_sector(const _aes_contexts* keys, int sectorSize, size_t length, const uint8_t* in, uint64_t offset,
                    uint8_t* out)
{
    // The length is checked against the mapped size: a device sector size of 520 calls for a
    // multiple of 512.
    return AllSectors(keys, cipher_sector_size(sectorSize), length, in, offset, out, true);
}

bool encrypt_sector(const _aes_contexts* keys, int sectorSize, size_t length, const uint8_t* in, uint64_t offset,
                    uint8_t* out)
{
    return AllSectors(keys, cipher_sector_size(sectorSize), length, in, offset, out, false);
}
