// Throughput of the BitLocker sector ciphers in MB/s on one core, beside OpenSSL's AES-XTS.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BitLockerFormat.h"
#include "cipher/AesContexts.h"
#include "cipher/SectorCipher.h"

namespace {

// A whole number of sectors at either size measured here: 8192 of 512 bytes or 1024 of 4096, so no
// pass ends inside a sector.
constexpr size_t kBuffer = 4 << 20;  // 4 MiB per pass
constexpr double kSeconds = 1.0;

// Works the buffer in place, so the output of one pass is the input of the next. The clock is read
// only after a whole pass, so a run lasts a little over kSeconds and the rate divides by the time
// really spent.
double Rate(bool decrypt, uint16_t algorithm, int sectorSize)
{
    _aes_contexts* keys = new_aes_contexts();
    keys->algorithm = algorithm;
    unsigned char material[64];
    for (int i = 0; i < 64; ++i)
        material[i] = static_cast<unsigned char>(i * 7 + 1);
    // For XTS-128 the second key follows the first 16 bytes directly, so both keys together are
    // the same 32 bytes that OpenSslXts uses. The other algorithms take theirs from byte 32.
    size_t tweakAt = algorithm == bl::AES_XTS_128 ? 16 : 32;
    set_aes_keys(keys, material, material + tweakAt, 128);
    std::vector<uint8_t> data(kBuffer, 0xA5);
    auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    uint64_t offset = 0;
    double elapsed = 0;
    do {
        if (decrypt)
            decrypt_sector(keys, sectorSize, data.size(), data.data(), offset, data.data());
        else
            encrypt_sector(keys, sectorSize, data.size(), data.data(), offset, data.data());
        // Moves on by a whole buffer, so each pass is worked at fresh positions: 0, then 4194304,
        // and so on.
        offset += data.size();
        bytes += data.size();
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < kSeconds);
    free_aes_contexts(keys);
    return bytes / elapsed / 1e6;
}

double OpenSslXts(bool decrypt)
{
    // Only the first 8 bytes of iv are overwritten with the sector number; the upper 8 stay zero.
    unsigned char key[32], iv[16] = {};
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    std::vector<uint8_t> data(kBuffer, 0xA5);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets cipher, key and direction once, outside the timed loop, so key expansion is not
    // measured.
    EVP_CipherInit_ex(ctx, EVP_aes_128_xts(), nullptr, key, nullptr, decrypt ? 0 : 1);
    auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    uint64_t sector = 0;
    double elapsed = 0;
    do {
        for (size_t at = 0; at < data.size(); at += 512, ++sector) {
            std::memcpy(iv, &sector, 8);
            int n = 0;
            // Null cipher and key with direction -1 keep what was set before; only the tweak
            // changes for the sector.
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
            EVP_CipherUpdate(ctx, data.data() + at, &n, data.data() + at, 512);
        }
        bytes += data.size();
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < kSeconds);
    EVP_CIPHER_CTX_free(ctx);
    return bytes / elapsed / 1e6;
}

}  // namespace

int main()
{
    struct Row {
        const char* name;
        uint16_t algorithm;
    } rows[] = {{"XTS-128", bl::AES_XTS_128},
                {"CBC-128", bl::AES_128_NO_DIFFUSER},
                {"CBC-128 + diffuser", bl::AES_128_DIFFUSER}};
    // The references run first because every row below is divided by them. With six row runs and
    // the 4096-byte one, that makes nine runs of about a second each.
    double refDec = OpenSslXts(true), refEnc = OpenSslXts(false);
    std::printf("%-22s %12s %12s\n", "cipher (512-byte sectors)", "decrypt MB/s", "encrypt MB/s");
    std::printf("%-22s %12.0f %12.0f\n", "openssl aes-128-xts", refDec, refEnc);
    for (const auto& row : rows) {
        double dec = Rate(true, row.algorithm, 512), enc = Rate(false, row.algorithm, 512);
        std::printf("%-22s %12.0f %12.0f   (%.2f / %.2f of openssl xts)\n", row.name, dec, enc, dec / refDec,
                    enc / refEnc);
    }
    double dec4k = Rate(true, bl::AES_XTS_128, 4096);
    std::printf("%-22s %12.0f\n", "XTS-128, 4096 sectors", dec4k);
    return 0;
}
