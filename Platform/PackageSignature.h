#pragma once
// Detached Ed25519 signatures over update packages: 64 bytes beside the package, checked with
// OpenSSL against a 32-byte public key. The application checks a download before handing it
// to the root helper, and the helper checks its own copy again with the key built into it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

using Ed25519PublicKey = std::array<uint8_t, 32>;
constexpr size_t kEd25519SignatureSize = 64;

// Reads 64 hexadecimal digits; empty for anything else.
std::optional<Ed25519PublicKey> PublicKeyFromHex(const std::string& hex);

// True when `signature` (exactly 64 bytes) signs the bytes of the open file `fd`, from its
// start, under `key`. The file is mapped read-only, not read into memory.
bool VerifyFileSignature(int fd, const std::string& signature, const Ed25519PublicKey& key);
// The same for a file and a signature file given by path (neither may be a symbolic link).
bool VerifyPackageSignature(const std::string& package, const std::string& signatureFile,
                            const Ed25519PublicKey& key);

}  // namespace platform
