/*
 * Hashes a byte range in the constructor and keeps the digest as text, so an object ends up either
 * complete, with length 32, or empty, with length 0.
 */
#include "CMD5Wapper.h"

#include <openssl/evp.h>

#include <cstdio>

CMD5Wapper::CMD5Wapper(const char* data, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (data == nullptr && length != 0)
        return;
    // The one-shot call first; the context form only when it gives nothing.
    if (EVP_Digest(data, length, digest, &digestLength, EVP_md5(), nullptr) != 1 || digestLength != 16) {
        digestLength = 0;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        if (context == nullptr)
            return;
        bool ok = EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, data, length) == 1 &&
                  EVP_DigestFinal_ex(context, digest, &digestLength) == 1 && digestLength == 16;
        EVP_MD_CTX_free(context);
        if (!ok)
            return;
    }
    // Each snprintf writes two digits and a NUL that the next pass overwrites; the last NUL lands
    // in m_digest[32].
    for (unsigned int i = 0; i < 16; ++i)
        std::snprintf(m_digest + 2 * i, 3, "%02x", digest[i]);
    m_length = 32;
}
