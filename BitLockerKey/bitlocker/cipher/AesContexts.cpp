/*
 * Creates, keys and frees the record of AES schedules for a volume. The owner must set the
 * algorithm before set_aes_keys, which reads it to decide whether libcrypto XTS contexts are built
 * beside the mbed TLS schedules.
 */
#include "AesContexts.h"

#include <cstring>

#include "../BitLockerFormat.h"
#include "../support/Memory.h"

namespace {

// Freeing null is a no-op in libcrypto, so this works on a freshly zeroed record, and clearing the
// pointers makes repeated calls harmless.
void FreeXts(_aes_contexts* c)
{
    EVP_CIPHER_CTX_free(c->xtsEncrypt);
    EVP_CIPHER_CTX_free(c->xtsDecrypt);
    c->xtsEncrypt = nullptr;
    c->xtsDecrypt = nullptr;
}

EVP_CIPHER_CTX* XtsContext(const EVP_CIPHER* cipher, const uint8_t* key, int encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt) == 1)
        return ctx;
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
}

// libcrypto takes the two XTS keys as one: the data key, then the tweak key.
void PrepareXts(_aes_contexts* c, const uint8_t* fvek, const uint8_t* tweak, unsigned bits)
{
    FreeXts(c);
    const size_t half = bits / 8;
    // Room for two 32-byte keys; with 128-bit keys only the first 32 bytes are filled and read.
    uint8_t joined[64];
    std::memcpy(joined, fvek, half);
    std::memcpy(joined + half, tweak, half);
    const EVP_CIPHER* cipher = bits == 256 ? EVP_aes_256_xts() : EVP_aes_128_xts();
    c->xtsEncrypt = XtsContext(cipher, joined, 1);
    c->xtsDecrypt = XtsContext(cipher, joined, 0);
    secure_zero(joined, sizeof joined);
    // Keeps both contexts or neither, so the two directions take the same path.
    if (c->xtsEncrypt == nullptr || c->xtsDecrypt == nullptr)
        FreeXts(c);
}

}  // namespace

_aes_contexts* new_aes_contexts()
{
    auto* c = static_cast<_aes_contexts*>(xmalloc(sizeof(_aes_contexts)));
    std::memset(c, 0, sizeof(*c));
    mbedtls_aes_init(&c->FVEK_E_ctx);
    mbedtls_aes_init(&c->FVEK_D_ctx);
    mbedtls_aes_init(&c->TWEAK_E_ctx);
    mbedtls_aes_init(&c->TWEAK_D_ctx);
    return c;
}

void free_aes_contexts(_aes_contexts* c)
{
    if (!c)
        return;
    mbedtls_aes_free(&c->FVEK_E_ctx);
    mbedtls_aes_free(&c->FVEK_D_ctx);
    mbedtls_aes_free(&c->TWEAK_E_ctx);
    mbedtls_aes_free(&c->TWEAK_D_ctx);
    // Must precede the wipe, which would lose the context pointers.
    FreeXts(c);
    memclean(c, sizeof(*c));
}

bool set_aes_keys(_aes_contexts* c, const uint8_t* fvek, const uint8_t* tweak, unsigned bits)
{
    if (!c || !fvek || (bits != 128 && bits != 256))
        return false;
    bool ok = mbedtls_aes_setkey_enc(&c->FVEK_E_ctx, fvek, bits) == 0 &&
              mbedtls_aes_setkey_dec(&c->FVEK_D_ctx, fvek, bits) == 0;
    if (ok && tweak)
        ok = mbedtls_aes_setkey_enc(&c->TWEAK_E_ctx, tweak, bits) == 0 &&
             mbedtls_aes_setkey_dec(&c->TWEAK_D_ctx, tweak, bits) == 0;
    // Old contexts go even when the new keys were refused, so they cannot outlive the key they
    // were built from. A failure in PrepareXts leaves the result true, because the block-by-block
    // path can still serve.
    FreeXts(c);
    if (ok && tweak && (c->algorithm == bl::AES_XTS_128 || c->algorithm == bl::AES_XTS_256))
        PrepareXts(c, fvek, tweak, bits);
    return ok;
}
