// The ciphers built here on AES-ECB, against published vectors and independent implementations.
#include <gtest/gtest.h>
#include <mbedtls/ccm.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BitLockerFormat.h"
#include "cipher/AesCcm.h"
#include "cipher/Diffuser.h"
#include "cipher/SectorCipher.h"
#include "cipher/Xts.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte, so "c454" becomes 0xc4, 0x54. The i + 1 bound drops an odd last digit
// and lets an empty string give an empty result.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Repeat(uint8_t v, size_t n) { return Bytes(n, v); }

// The same seed gives the same bytes on every run, because the standard fixes the mt19937
// sequence; a failing case can be repeated exactly. Each byte is the low byte of one generator
// output.
Bytes Random(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Writes n little-endian into the low eight bytes of a 16-byte block and leaves the upper eight
// zero. Unit(0x3333333333) is five bytes of 0x33 and eleven zeros. The XTS tests pass it as the
// data unit number, the CBC test as the block that is encrypted into the IV.
Bytes Unit(uint64_t n)
{
    Bytes u(16, 0);
    for (int i = 0; i < 8; ++i)
        u[i] = static_cast<uint8_t>(n >> (8 * i));
    return u;
}

// Holds the three key schedules that one XTS key pair needs and frees them at scope end. The data
// key has a schedule for each direction, since AES decryption needs its own round keys.
struct XtsKeys {
    mbedtls_aes_context enc, dec, tweak;
    XtsKeys(const Bytes& key1, const Bytes& key2)
    {
        mbedtls_aes_init(&enc);
        mbedtls_aes_init(&dec);
        mbedtls_aes_init(&tweak);
        // The bit count comes from key1 and is used for key2 too, so both halves must have the
        // same length.
        unsigned bits = static_cast<unsigned>(key1.size() * 8);
        mbedtls_aes_setkey_enc(&enc, key1.data(), bits);
        mbedtls_aes_setkey_dec(&dec, key1.data(), bits);
        // The tweak key gets an encryption schedule only: XTS encrypts the unit number even when
        // the data is being decrypted.
        mbedtls_aes_setkey_enc(&tweak, key2.data(), bits);
    }
    ~XtsKeys()
    {
        mbedtls_aes_free(&enc);
        mbedtls_aes_free(&dec);
        mbedtls_aes_free(&tweak);
    }
};

// Reference XTS from libcrypto, which takes the two halves as one joined key: 32 bytes for
// AES-128, 64 for AES-256. The cipher is therefore chosen by the length of key1 alone.
Bytes OpenSslXts(const Bytes& key1, const Bytes& key2, uint64_t unit, const Bytes& in, bool encrypt)
{
    Bytes key = key1;
    key.insert(key.end(), key2.begin(), key2.end());
    Bytes iv = Unit(unit);
    const EVP_CIPHER* cipher = key1.size() == 16 ? EVP_aes_128_xts() : EVP_aes_256_xts();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int n = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // In XTS mode one update call is one complete data unit, so the input has to go in whole; a
    // tail shorter than a block is handled by ciphertext stealing within this call.
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// IEEE 1619 test vectors 2, 3 and the first two blocks of 4.
TEST(Xts, Ieee1619Vectors)
{
    // The cast wraps at 256, so the buffer holds 00 to ff twice.
    Bytes seq512(512);
    for (size_t i = 0; i < seq512.size(); ++i)
        seq512[i] = static_cast<uint8_t>(i);
    struct Row {
        const char* key1;
        const char* key2;
        uint64_t unit;
        Bytes plain;
        const char* cipherPrefix;
    } rows[] = {
        {"11111111111111111111111111111111", "22222222222222222222222222222222", 0x3333333333, Repeat(0x44, 32),
         "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
        {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0", "22222222222222222222222222222222", 0x3333333333, Repeat(0x44, 32),
         "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
        {"27182818284590452353602874713526", "31415926535897932384626433832795", 0, seq512,
         "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cipherPrefix);
        XtsKeys keys(FromHex(row.key1), FromHex(row.key2));
        Bytes out(row.plain.size());
        Bytes unit = Unit(row.unit);
        ASSERT_TRUE(bl_aes_crypt_xts(&keys.enc, &keys.tweak, MBEDTLS_AES_ENCRYPT, row.plain.size(), unit.data(),
                                     row.plain.data(), out.data()));
        Bytes expected = FromHex(row.cipherPrefix);
        // Only as many bytes as the row lists are compared: the full 32-byte ciphertext in the
        // first two rows, but 32 of 512 bytes in the third. The round trip below covers the rest
        // of that row.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);
        Bytes back(out.size());
        ASSERT_TRUE(bl_aes_crypt_xts(&keys.dec, &keys.tweak, MBEDTLS_AES_DECRYPT, out.size(), unit.data(), out.data(),
                                     back.data()));
        EXPECT_EQ(back, row.plain);
    }
}

// Whole and stolen lengths, 128- and 256-bit keys, both directions, against OpenSSL.
TEST(Xts, MatchesOpenSslIncludingCiphertextStealing)
{
    // The lengths pick out the tail cases: 17 and 33 leave one byte over, 31 and 4095 leave
    // fifteen, and 16 is the shortest unit accepted. Unit 1ull << 40 does not fit in 32 bits, so
    // it would expose a truncated unit number.
    struct Row {
        size_t keyBytes;
        size_t length;
        uint64_t unit;
    } rows[] = {{16, 16, 0}, {16, 17, 1}, {16, 31, 7}, {16, 512, 12345}, {32, 512, 99}, {32, 4096, 1ull << 40},
                {32, 33, 2}, {16, 4095, 3}};
    // The seed runs on across rows, three per row: 1, 2, 3 for the first, 4, 5, 6 for the second.
    // Different seeds also keep key1 and key2 apart, which matters because libcrypto can reject an
    // XTS key with equal halves.
    uint32_t seed = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.keyBytes) + "/" + std::to_string(row.length));
        Bytes key1 = Random(row.keyBytes, seed++), key2 = Random(row.keyBytes, seed++);
        Bytes plain = Random(row.length, seed++);
        XtsKeys keys(key1, key2);
        Bytes unit = Unit(row.unit);
        Bytes out(row.length), back(row.length);
        ASSERT_TRUE(bl_aes_crypt_xts(&keys.enc, &keys.tweak, MBEDTLS_AES_ENCRYPT, row.length, unit.data(),
                                     plain.data(), out.data()));
        EXPECT_EQ(out, OpenSslXts(key1, key2, row.unit, plain, true));
        ASSERT_TRUE(bl_aes_crypt_xts(&keys.dec, &keys.tweak, MBEDTLS_AES_DECRYPT, row.length, unit.data(), out.data(),
                                     back.data()));
        EXPECT_EQ(back, plain);
    }
}

// With 15 bytes there is no full block before the tail to steal ciphertext from, so the call has
// to report failure instead of producing output.
TEST(Xts, RefusesUnitsShorterThanOneBlock)
{
    XtsKeys keys(Repeat(1, 16), Repeat(2, 16));
    Bytes unit = Unit(0), data(15);
    EXPECT_FALSE(bl_aes_crypt_xts(&keys.enc, &keys.tweak, MBEDTLS_AES_ENCRYPT, 15, unit.data(), data.data(),
                                  data.data()));
}

// Our CCM against mbed TLS's own CCM, and a flipped bit anywhere fails the tag.
TEST(AesCcm, MatchesReferenceAndVerifiesTag)
{
    // Length 0 leaves only the tag to compute, and 15, 16 and 17 sit on either side of a block
    // boundary, where padding of the authenticated data changes.
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 28u, 44u, 60u, 76u, 300u}) {
        SCOPED_TRACE(length);
        // Seeds are derived from the length with a separate base for key, nonce and plaintext, so
        // length 16 uses 116, 216 and 316 and the three never share a stream.
        Bytes key = Random(32, 100 + static_cast<uint32_t>(length));
        Bytes nonce = Random(12, 200 + static_cast<uint32_t>(length));
        Bytes plain = Random(length, 300 + static_cast<uint32_t>(length));
        Bytes refOut(length), refTag(16);
        mbedtls_ccm_context ccm;
        mbedtls_ccm_init(&ccm);
        ASSERT_EQ(mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key.data(), 256), 0);
        ASSERT_EQ(mbedtls_ccm_encrypt_and_tag(&ccm, length, nonce.data(), 12, nullptr, 0, plain.data(),
                                              refOut.data(), refTag.data(), 16),
                  0);
        mbedtls_ccm_free(&ccm);

        Bytes out(length), tag(16);
        ASSERT_TRUE(bl::AesCcmEncrypt(key.data(), nonce.data(), plain.data(), length, out.data(), tag.data()));
        EXPECT_EQ(out, refOut);
        EXPECT_EQ(tag, refTag);

        Bytes back(length);
        // Decrypts the reference ciphertext and tag, not our own, so a mistake shared by our
        // encryption and decryption cannot cancel out.
        EXPECT_TRUE(bl::AesCcmDecrypt(key.data(), nonce.data(), refTag.data(), refOut.data(), length, back.data()));
        EXPECT_EQ(back, plain);

        Bytes badTag = refTag;
        // Changing the last tag byte shows that the comparison reaches the end of all 16 bytes and
        // does not stop at a shorter prefix.
        badTag[15] ^= 1;
        EXPECT_FALSE(bl::AesCcmDecrypt(key.data(), nonce.data(), badTag.data(), refOut.data(), length, back.data()));
        // An empty message has no ciphertext byte to change. Otherwise the middle one is hit,
        // index 0 for length 1 and 8 for length 17. CCM encrypts in counter mode, so the flip
        // would merely alter one plaintext bit; the tag is what reveals it.
        if (length) {
            Bytes badData = refOut;
            badData[length / 2] ^= 0x80;
            EXPECT_FALSE(
                bl::AesCcmDecrypt(key.data(), nonce.data(), refTag.data(), badData.data(), length, back.data()));
        }
    }
}

// Each diffuser is run in place and brings work back to data, so the B pair starts from the same
// bytes as the A pair.
TEST(Diffuser, EncryptingUndoesDecrypting)
{
    for (size_t size : {512u, 1024u, 4096u}) {
        Bytes data = Random(size, static_cast<uint32_t>(size));
        Bytes work = data;
        diffuserA_decrypt(work.data(), size);
        // Without this check a pair of functions that did nothing would pass the round trip.
        EXPECT_NE(work, data);
        diffuserA_encrypt(work.data(), size);
        EXPECT_EQ(work, data);
        diffuserB_decrypt(work.data(), size);
        EXPECT_NE(work, data);
        diffuserB_encrypt(work.data(), size);
        EXPECT_EQ(work, data);
    }
}

// Owns a context for one algorithm and releases it at scope end. The material must reach 64 bytes
// for the 256-bit algorithms, whose second key starts at byte 32.
struct Keys {
    _aes_contexts* c;
    Keys(uint16_t algorithm, const Bytes& material)
    {
        c = new_aes_contexts();
        c->algorithm = algorithm;
        bool wide = algorithm == bl::AES_256_DIFFUSER || algorithm == bl::AES_256_NO_DIFFUSER ||
                    algorithm == bl::AES_XTS_256;
        unsigned bits = wide ? 256 : 128;
        // XTS-128 packs its halves together, with the tweak key at bytes 16 to 31. The other
        // algorithms take their second key from byte 32, even when the first is only 16 bytes
        // long.
        size_t tweakAt = algorithm == bl::AES_XTS_128 ? 16 : 32;
        // A constructor cannot use ASSERT_TRUE, which returns from the function, so a key setup
        // failure is recorded and the test carries on.
        EXPECT_TRUE(set_aes_keys(c, material.data(), material.data() + tweakAt, bits));
    }
    ~Keys() { free_aes_contexts(c); }
};

// All six algorithms: decrypting what was encrypted at an offset gives it back; another offset
// gives another ciphertext; sector sizes outside 512..4096 fall back to 512-byte cipher sectors.
TEST(SectorCipher, RoundTripsAndDependsOnOffset)
{
    const uint16_t algorithms[] = {bl::AES_128_DIFFUSER,    bl::AES_256_DIFFUSER, bl::AES_128_NO_DIFFUSER,
                                   bl::AES_256_NO_DIFFUSER, bl::AES_XTS_128,      bl::AES_XTS_256};
    Bytes material = Random(64, 7);
    for (uint16_t algorithm : algorithms) {
        for (int sectorSize : {512, 4096}) {
            SCOPED_TRACE(std::to_string(algorithm) + "/" + std::to_string(sectorSize));
            Keys keys(algorithm, material);
            Bytes plain = Random(static_cast<size_t>(sectorSize) * 3, algorithm);
            Bytes cipher(plain.size()), other(plain.size());
            uint64_t offset = static_cast<uint64_t>(sectorSize) * 1000;
            ASSERT_TRUE(encrypt_sector(keys.c, sectorSize, plain.size(), plain.data(), offset, cipher.data()));
            ASSERT_TRUE(encrypt_sector(keys.c, sectorSize, plain.size(), plain.data(), offset + sectorSize,
                                       other.data()));
            EXPECT_NE(cipher, plain);
            EXPECT_NE(Bytes(cipher.begin() + sectorSize, cipher.end()),
                      Bytes(other.begin(), other.end() - sectorSize));
            Bytes back = cipher;
            // Input and output are the same buffer here, so decryption must not overwrite
            // ciphertext it still needs, such as the previous block in CBC chaining.
            ASSERT_TRUE(decrypt_sector(keys.c, sectorSize, back.size(), back.data(), offset, back.data()));
            EXPECT_EQ(back, plain);
        }
    }
    EXPECT_EQ(cipher_sector_size(4096), 4096);
    EXPECT_EQ(cipher_sector_size(1024), 1024);
    // 520 lies between the limits and still falls back, so being in range is not enough for a size
    // to be accepted.
    for (int odd : {0, 520, 8192, -512})
        EXPECT_EQ(cipher_sector_size(odd), 512);
}

// Plain CBC is AES-CBC with the encrypted offset as IV; XTS uses the sector number as data unit.
TEST(SectorCipher, MatchesOpenSslConstructions)
{
    Bytes material = Random(64, 11);
    Bytes plain = Random(512, 12);
    // Byte offset 39424, which is sector 77. The two halves of this test differ in which of these
    // numbers they feed to the cipher.
    uint64_t offset = 512ull * 77;
    {
        Keys keys(bl::AES_128_NO_DIFFUSER, material);
        Bytes ours(512);
        ASSERT_TRUE(encrypt_sector(keys.c, 512, 512, plain.data(), offset, ours.data()));
        // CBC takes the byte offset, not the sector number: 39424 is 0x9a00, so the block starts
        // 00 9a. One ECB encryption turns it into the IV.
        Bytes iv = Unit(offset), ivEnc(16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, material.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, ivEnc.data(), &n, iv.data(), 16);
        // The first 16 bytes of the material serve twice, as the key that encrypts the IV and as
        // the data key.
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, material.data(), ivEnc.data());
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        Bytes theirs(512);
        EVP_EncryptUpdate(ctx, theirs.data(), &n, plain.data(), 512);
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(ours, theirs);
    }
    {
        Keys keys(bl::AES_XTS_128, material);
        Bytes ours(512);
        ASSERT_TRUE(encrypt_sector(keys.c, 512, 512, plain.data(), offset, ours.data()));
        Bytes key1(material.begin(), material.begin() + 16), key2(material.begin() + 16, material.begin() + 32);
        // The data unit is 39424 / 512 = 77; passing the byte offset here would give another
        // ciphertext.
        EXPECT_EQ(ours, OpenSslXts(key1, key2, 77, plain, true));
    }
}

// XTS sectors go through libcrypto a whole sector at a time; the block-by-block path serves keys
// that libcrypto refuses (identical halves). Both must give the same bytes.
TEST(SectorCipher, WholeSectorXtsMatchesTheBlockPath)
{
    struct Row { uint16_t algorithm; int sectorSize; bool sameHalves; };
    const Row rows[] = {{bl::AES_XTS_128, 512, false}, {bl::AES_XTS_128, 4096, false},
                        {bl::AES_XTS_256, 512, false}, {bl::AES_XTS_256, 4096, false},
                        {bl::AES_XTS_128, 512, true},  {bl::AES_XTS_256, 4096, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.algorithm) + "/" + std::to_string(row.sectorSize) +
                     (row.sameHalves ? " same halves" : ""));
        Bytes material = Random(64, 21);
        // Makes bytes 32 to 63 equal bytes 0 to 31, which are the two halves of an XTS-256 key.
        if (row.sameHalves)
            std::copy(material.begin(), material.begin() + 32, material.begin() + 32);
        // XTS-128 reads its halves from bytes 0 to 15 and 16 to 31, so the copy above does not
        // make them equal and this one is needed.
        if (row.sameHalves && row.algorithm == bl::AES_XTS_128)
            std::copy(material.begin(), material.begin() + 16, material.begin() + 16);
        Keys fast(row.algorithm, material);
        Keys blockwise(row.algorithm, material);
        // Dropping the libcrypto contexts leaves this key set with only the block path, while the
        // AES schedules stay usable. The pointers are cleared as well, so neither the cipher nor
        // the destructor meets a freed context.
        EVP_CIPHER_CTX_free(blockwise.c->xtsEncrypt);
        EVP_CIPHER_CTX_free(blockwise.c->xtsDecrypt);
        blockwise.c->xtsEncrypt = blockwise.c->xtsDecrypt = nullptr;

        const size_t size = static_cast<size_t>(row.sectorSize);
        Bytes plain = Random(size * 5, 22);
        const uint64_t offset = size * 12345;
        Bytes a(plain.size()), b(plain.size());
        ASSERT_TRUE(encrypt_sector(fast.c, row.sectorSize, plain.size(), plain.data(), offset, a.data()));
        ASSERT_TRUE(encrypt_sector(blockwise.c, row.sectorSize, plain.size(), plain.data(), offset, b.data()));
        EXPECT_EQ(a, b);
        // Both buffers are decrypted in place, so the ciphertext comparison has to come before
        // this.
        ASSERT_TRUE(decrypt_sector(fast.c, row.sectorSize, a.size(), a.data(), offset, a.data()));
        ASSERT_TRUE(decrypt_sector(blockwise.c, row.sectorSize, b.size(), b.data(), offset, b.data()));
        EXPECT_EQ(a, plain);
        EXPECT_EQ(b, plain);
        // One sector at a time gives what the range gives.
        Bytes one(size);
        // Encrypts the second sector alone, with its own offset. It must equal bytes size to 2 *
        // size of the five-sector result, which shows that nothing carries over from one sector to
        // the next.
        encrypt_xts(fast.c, size, plain.data() + size, offset + size, one.data());
        Bytes range(size * 5);
        ASSERT_TRUE(encrypt_sector(fast.c, row.sectorSize, plain.size(), plain.data(), offset, range.data()));
        EXPECT_EQ(one, Bytes(range.begin() + static_cast<long>(size), range.begin() + 2 * static_cast<long>(size)));
    }

    // IEEE 1619 vector 4 as sector 0 of a volume with 512-byte sectors.
    Bytes material = FromHex("2718281828459045235360287471352631415926535897932384626433832795");
    // The two 16-byte halves fill the first 32 bytes; the zeros added up to 64 are not part of an
    // XTS-128 key.
    material.resize(64);
    Keys keys(bl::AES_XTS_128, material);
    // Makes sure the known vector is checked with a libcrypto context in place, not by the block
    // path alone.
    ASSERT_NE(keys.c->xtsEncrypt, nullptr);
    Bytes seq512(512);
    for (size_t i = 0; i < seq512.size(); ++i)
        seq512[i] = static_cast<uint8_t>(i);
    Bytes out(512);
    ASSERT_TRUE(encrypt_sector(keys.c, 512, 512, seq512.data(), 0, out.data()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32),
              FromHex("27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c"));
}

// Data is never passed through untransformed: unknown algorithms and partial sectors are refused.
TEST(SectorCipher, RefusesWhatItCannotTransform)
{
    Bytes material = Random(64, 5);
    Bytes data = Random(1024, 6);
    Bytes copy = data;
    Keys unknown(bl::AES_XTS_128, material);
    // The keys are set up under a valid algorithm first, so the changed identifier is the sole
    // reason left for a refusal.
    unknown.c->algorithm = 0x1234;
    // The buffer is both input and output, so comparing it with the copy afterwards shows whether
    // a refused call wrote anything.
    EXPECT_FALSE(decrypt_sector(unknown.c, 512, data.size(), data.data(), 0, data.data()));
    EXPECT_FALSE(encrypt_sector(unknown.c, 512, data.size(), data.data(), 0, data.data()));
    EXPECT_EQ(data, copy);
    Keys xts(bl::AES_XTS_128, material);
    // 700 is one sector of 512 plus 188 bytes. The length has to be checked before any work, or
    // the first sector would already be changed when the call fails.
    EXPECT_FALSE(decrypt_sector(xts.c, 512, 700, data.data(), 0, data.data()));
    EXPECT_FALSE(decrypt_sector(nullptr, 512, 512, data.data(), 0, data.data()));
    EXPECT_EQ(data, copy);
}

}  // namespace
