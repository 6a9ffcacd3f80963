/*
 * Checks a detached Ed25519 signature with OpenSSL. VerifyPackageSignature reads the signature,
 * opens the package and passes both to VerifyFileSignature, which maps the file for Verify. A
 * failed open, a wrong size and a wrong signature all give the same false, so the caller cannot
 * tell them apart.
 */
#include "PackageSignature.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

namespace platform {
namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Verify(const unsigned char* data, size_t size, const std::string& signature, const Ed25519PublicKey& key)
{
    if (signature.size() != kEd25519SignatureSize)
        return false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (!pkey)
        return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 brings its own hash, so the digest stays null, and it takes the message in one call,
    // which is why the whole file is mapped. Failure may be 0 or negative: only 1 counts as valid.
    bool ok = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size(), data, size) == 1;
    // Both free functions accept null, so a failed context allocation needs no path of its own.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace

std::optional<Ed25519PublicKey> PublicKeyFromHex(const std::string& hex)
{
    Ed25519PublicKey key;
    if (hex.size() != key.size() * 2)
        return std::nullopt;
    for (size_t i = 0; i < key.size(); ++i) {
        int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // Each pair gives one byte, high digit first: "3f" is 3 << 4 | 15 = 63.
        key[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return key;
}

bool VerifyFileSignature(int fd, const std::string& signature, const Ed25519PublicKey& key)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size_t size = static_cast<size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file is verified as an empty message.
    if (size == 0)
        return Verify(reinterpret_cast<const unsigned char*>(""), 0, signature, key);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return false;
    bool ok = Verify(static_cast<const unsigned char*>(map), size, signature, key);
    munmap(map, size);
    return ok;
}

bool VerifyPackageSignature(const std::string& package, const std::string& signatureFile,
                            const Ed25519PublicKey& key)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO at this path; the S_ISREG test then refuses
    // it.
    int sigFd = open(signatureFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (sigFd < 0)
        return false;
    // One byte more than a signature has: a longer file gives 65 and is refused, where a 64-byte
    // buffer would accept its beginning.
    std::string signature(kEd25519SignatureSize + 1, '\0');
    struct stat st;
    ssize_t n = -1;
    if (fstat(sigFd, &st) == 0 && S_ISREG(st.st_mode)) {
        do {
            n = read(sigFd, signature.data(), signature.size());
        } while (n < 0 && errno == EINTR);
    }
    close(sigFd);
    if (n != static_cast<ssize_t>(kEd25519SignatureSize))
        return false;
    signature.resize(kEd25519SignatureSize);
    int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool ok = VerifyFileSignature(fd, signature, key);
    close(fd);
    return ok;
}

}  // namespace platform
