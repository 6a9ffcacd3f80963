// Corrupted metadata blocks never crash, hang or unlock with a wrong key.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "BitLockerFormat.h"
#include "TestImages.h"
#include "cipher/AesContexts.h"
#include "metadata/Datum.h"
#include "metadata/Metadata.h"
#include "unlock/KeyUnlock.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr long long kM = 35213312;  // first metadata copy of bitlk-aes-xts-128, bytes
constexpr size_t kBlock = 65536;

Bytes ReadBlock(const std::string& path)
{
    Bytes out(kBlock);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    std::fseek(f, kM, SEEK_SET);
    out.resize(std::fread(out.data(), 1, kBlock, f));
    std::fclose(f);
    return out;
}

// The byte ranges of the protectors' salts, left alone so the stretched keys stay cached.
std::vector<std::pair<size_t, size_t>> SaltRanges(const Bytes& block)
{
    std::vector<std::pair<size_t, size_t>> ranges;
    bl::DatasetView ds;
    if (!get_dataset(block.data(), block.size(), ds))
        return ranges;
    bl::Datum vmk, prev, stretch;
    const bl::Datum* p = nullptr;
    while (get_next_datum(ds, bl::TYPE_VMK, bl::DATUM_VMK, p, vmk)) {
        if (get_nested_datumtype(vmk, bl::DATUM_STRETCH_KEY, stretch))
            ranges.push_back({static_cast<size_t>(stretch.p - block.data()) + 12, 16});
        prev = vmk;
        p = &prev;
    }
    return ranges;
}

// A fingerprint of the key schedules: the FVEK and tweak encryption of a fixed block.
Bytes Fingerprint(_aes_contexts* keys)
{
    Bytes in(16, 0x5A), out(32);
    mbedtls_aes_crypt_ecb(&keys->FVEK_E_ctx, MBEDTLS_AES_ENCRYPT, in.data(), out.data());
    mbedtls_aes_crypt_ecb(&keys->TWEAK_E_ctx, MBEDTLS_AES_ENCRYPT, in.data(), out.data() + 16);
    out.push_back(static_cast<uint8_t>(keys->algorithm));
    out.push_back(static_cast<uint8_t>(keys->algorithm >> 8));
    return out;
}

TEST(CorruptMetadata, NeverCrashesOrUnlocksWithAnotherKey)
{
    const BitLockerImage* image = TestImages::Find("bitlk-aes-xts-128");
    if (!image)
        GTEST_SKIP() << TestImages::SkipReason();
    Bytes original = ReadBlock(image->path);
    ASSERT_EQ(original.size(), kBlock);
    auto salts = SaltRanges(original);
    ASSERT_EQ(salts.size(), 2u);

    // One cache per password: a cache serves one password only.
    bl::StretchCache cache, recoveryCache;
    _aes_contexts* good = init_key_param(original.data(), original.size(), image->password.c_str(), &cache);
    ASSERT_TRUE(good);
    Bytes reference = Fingerprint(good);
    free_aes_contexts(good);
    _aes_contexts* viaRecovery = init_key_param(original.data(), original.size(), image->recovery.c_str(), &recoveryCache);
    ASSERT_TRUE(viaRecovery);
    free_aes_contexts(viaRecovery);

    std::mt19937 rng(20261216);
    uint32_t datasetSize = 0;
    std::memcpy(&datasetSize, original.data() + 64, 4);
    size_t span = 64 + datasetSize + 16;
    int unlocked = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes block = original;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % span;
            switch (rng() % 4) {
            case 0: block[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: block[at] = static_cast<uint8_t>(rng()); break;
            case 2: block[at] = 0xFF; break;
            default: block[at] = 0; break;
            }
        }
        for (auto [at, n] : salts)
            std::memcpy(block.data() + at, original.data() + at, n);
        is_metadata_valid(block.data(), block.size());
        get_backup_sector_pos(block.data(), block.size());
        get_boot_sector_pos(block.data(), block.size());
        const std::string& password = round % 2 ? image->recovery : image->password;
        _aes_contexts* keys =
            init_key_param(block.data(), block.size(), password.c_str(), round % 2 ? &recoveryCache : &cache);
        if (keys) {
            ++unlocked;
            // Whatever was changed, the keys are the volume's or there are none.
            uint16_t algorithm = keys->algorithm;
            if (algorithm == bl::AES_XTS_128) {
                EXPECT_EQ(Fingerprint(keys), reference) << "round " << round;
            }
            free_aes_contexts(keys);
        }
    }
    // Edits outside the key material leave the volume unlockable.
    EXPECT_GT(unlocked, 0);
}

}  // namespace
