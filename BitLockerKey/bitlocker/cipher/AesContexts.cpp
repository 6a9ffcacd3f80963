#include "AesContexts.h"

#include <cstring>

#include "../support/Memory.h"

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
    memclean(c, sizeof(*c));
}
