/*
 * Goes from a password to AES key schedules through a chain of unwraps. The password stretched
 * with a protector's salt opens the VMK datum, the VMK's key bytes open the FVEK datum, and the
 * FVEK's key bytes feed the ciphers. init_key_param drives this, trying recovery protectors first
 * when the text has that shape and then user password protectors. A protector counts as matched
 * only once the FVEK has been unwrapped too. StretchCache keeps stretched keys between attempts
 * and must be bound to the password before it is searched or filled.
 */
#include "KeyUnlock.h"

#include <cstring>
#include <string_view>

#include <mbedtls/sha256.h>

#include "../BitLockerFormat.h"
#include "../cipher/AesCcm.h"
#include "../metadata/Metadata.h"
#include "LeView.h"
#include "../support/Utf16.h"
#include "KeyStretch.h"
#include "RecoveryPassword.h"

using bl::Datum;
using bl::SecureBuffer;

namespace bl {

void StretchCache::bind(const char* password)
{
    SecureBuffer digest(32);
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(password), std::strlen(password), digest.data(), 0);
    // m_bound covers the first call, when m_password does not hold a digest yet. Binding the same
    // password again keeps the entries.
    if (m_bound && std::memcmp(digest.data(), m_password.data(), 32) == 0)
        return;
    secure_zero(m_entries.data(), m_entries.size());
    m_count = 0;
    std::memcpy(m_password.data(), digest.data(), 32);
    m_bound = true;
}

bool StretchCache::find(const uint8_t salt[16], bool recovery, uint8_t key[32]) const
{
    for (size_t i = 0; i < m_count; ++i) {
        // An entry is 49 bytes: salt at 0, kind at 16, key at 17. Entry 2 therefore starts at 98
        // and its key at 115.
        const uint8_t* e = m_entries.data() + i * kEntry;
        // The kind is part of the match because the two derivations give different keys for the
        // same salt.
        if (std::memcmp(e, salt, 16) == 0 && e[16] == (recovery ? 1 : 0)) {
            std::memcpy(key, e + 17, 32);
            return true;
        }
    }
    return false;
}

void StretchCache::add(const uint8_t salt[16], bool recovery, const uint8_t key[32])
{
    // A full cache drops the new key. The caller already holds it, so the only cost is stretching
    // again later.
    if (m_count == kMaxEntries)
        return;
    uint8_t* e = m_entries.data() + m_count * kEntry;
    std::memcpy(e, salt, 16);
    e[16] = recovery ? 1 : 0;
    std::memcpy(e + 17, key, 32);
    ++m_count;
}

}  // namespace bl

namespace {

// Where the keys lie inside the FVEK bytes; needed is the end of the last one. AES_128_DIFFUSER
// takes bytes 0-15 and 32-47, so it needs 48 although it uses only 32, while AES_XTS_128 takes
// 0-15 and 16-31 and needs 32.
struct AlgorithmKeys {
    uint16_t algorithm;
    size_t fvekOffset;
    size_t tweakOffset;  // SIZE_MAX: no tweak key
    unsigned bits;
    size_t needed;
};

constexpr size_t kNoTweak = static_cast<size_t>(-1);
constexpr AlgorithmKeys kAlgorithmKeys[] = {
    {bl::AES_128_DIFFUSER, 0, 32, 128, 48},  {bl::AES_256_DIFFUSER, 0, 32, 256, 64},
    {bl::AES_128_NO_DIFFUSER, 0, kNoTweak, 128, 16}, {bl::AES_256_NO_DIFFUSER, 0, kNoTweak, 256, 32},
    {bl::AES_XTS_128, 0, 16, 128, 32},       {bl::AES_XTS_256, 0, 32, 256, 64},
};

const AlgorithmKeys* FindAlgorithm(uint16_t a)
{
    for (const auto& k : kAlgorithmKeys)
        if (k.algorithm == a)
            return &k;
    return nullptr;
}

// The key bytes of an unwrapped key datum held in buffer, and its algorithm.
bool KeyDatumBytes(const SecureBuffer& buffer, const uint8_t*& key, size_t& size, uint16_t& algorithm)
{
    Datum d;
    if (!get_header_safe(buffer.data(), buffer.size(), d) || !datum_type_must_be(d, bl::DATUM_KEY))
        return false;
    LeView(d.p, d.size).u16(offsetof(_datum_key, algorithm), algorithm);
    size_t header = bl::DatumHeaderSize(bl::DATUM_KEY);
    // A datum with nothing after its header holds no key, and refusing it also keeps the
    // subtraction below from reaching zero or wrapping.
    if (d.size <= header)
        return false;
    // Points into buffer, so the key is usable only while that buffer lives and is not reset.
    key = d.p + header;
    size = d.size - header;
    return true;
}

// The salt and the wrapped VMK of a key protector.
bool ProtectorParts(const Datum& vmk, uint8_t salt[16], Datum& ccm)
{
    Datum stretch;
    // A protector without a stretch datum offers no salt; the caller skips it and goes on to the
    // next.
    if (!get_nested_datumtype(vmk, bl::DATUM_STRETCH_KEY, stretch))
        return false;
    if (!LeView(stretch.p, stretch.size).bytes(offsetof(_datum_stretch_key, salt), salt, 16))
        return false;
    return get_nested_datumtype(vmk, bl::DATUM_AES_CCM, ccm);
}

// Tries every protector of one kind; on success vmk holds the unwrapped VMK key datum.
bool VmkFromProtectors(const bl::DatasetView& dataset, bool recovery, const char* password,
                       const SecureBuffer& utf16, bl::StretchCache& cache, SecureBuffer& vmk, SecureBuffer& fvek)
{
    // User passwords have a single protection type, so the range collapses to one value.
    uint16_t low = recovery ? bl::kProtectionRecoveryLow : bl::kProtectionUserPassword;
    uint16_t high = recovery ? bl::kProtectionRecoveryHigh : bl::kProtectionUserPassword;
    Datum protector, previous;
    const Datum* prev = nullptr;
    // The walk advances by at least one datum per round, so it ends.
    while (get_vmk_datum_from_range(dataset, low, high, prev, protector)) {
        // The next search writes into protector while reading the previous position, so that
        // position needs its own storage.
        previous = protector;
        prev = &previous;
        uint8_t salt[16];
        Datum ccm;
        if (!ProtectorParts(protector, salt, ccm))
            continue;
        SecureBuffer key(32);
        // A hit saves about a million SHA-256 rounds.
        if (!cache.find(salt, recovery, key.data())) {
            bool derived = recovery ? intermediate_key(password, salt, key.data())
                                    : user_key(utf16.data(), utf16.size(), salt, key.data());
            if (!derived)
                return false;  // the text is not a recovery password at all
            cache.add(salt, recovery, key.data());
        }
        // A password that does not belong to this protector shows up here as a failed tag, and the
        // walk continues.
        if (!get_vmk(ccm, key.data(), key.size(), vmk))
            continue;
        // A VMK that cannot open the FVEK is discarded, so on success vmk and fvek belong
        // together.
        if (get_fvek(dataset, vmk, fvek))
            return true;
        vmk.reset();
    }
    return false;
}

}  // namespace

bool decrypt_key(const Datum& ccm, const uint8_t key[32], uint8_t** buffer, size_t* size)
{
    if (!buffer || !size)
        return false;
    *buffer = nullptr;
    *size = 0;
    // Failures up to the payload size check leave the outputs null, while a failed tag still hands
    // over a buffer. Callers therefore test the pointer, not only the result, before freeing.
    if (!key || !datum_type_must_be(ccm, bl::DATUM_AES_CCM))
        return false;
    size_t header = bl::DatumHeaderSize(bl::DATUM_AES_CCM);
    if (ccm.size <= header)
        return false;
    size_t length = ccm.size - header;
    auto* out = static_cast<uint8_t*>(xmalloc(length));
    bool ok = bl::AesCcmDecrypt(key, ccm.p + offsetof(_datum_aes_ccm, nonce), ccm.p + offsetof(_datum_aes_ccm, mac),
                                ccm.p + header, length, out);
    *buffer = out;
    *size = length;
    return ok;
}

bool get_vmk(const Datum& ccm, const uint8_t* key, size_t keySize, SecureBuffer& vmk)
{
    vmk.reset();
    if (!key || keySize < 32)
        return false;
    uint8_t* plain = nullptr;
    size_t size = 0;
    bool ok = decrypt_key(ccm, key, &plain, &size);
    if (!ok) {
        if (plain)
            memclean(plain, size);
        return false;
    }
    SecureBuffer result(size);
    std::memcpy(result.data(), plain, size);
    memclean(plain, size);
    const uint8_t* bytes;
    size_t n;
    uint16_t algorithm;
    // The bytes are looked at only to check the shape: get_fvek uses this key as a 256-bit one, so
    // fewer than 32 bytes are refused.
    if (!KeyDatumBytes(result, bytes, n, algorithm) || n < 32)
        return false;
    vmk = std::move(result);
    return true;
}

bool get_fvek(const bl::DatasetView& dataset, const SecureBuffer& vmk, SecureBuffer& fvek)
{
    fvek.reset();
    const uint8_t* vmkKey;
    size_t vmkSize;
    uint16_t vmkAlgorithm;
    // Checked again because vmk comes from the caller and decrypt_key takes 32 bytes from the key
    // pointer without knowing its length.
    if (!KeyDatumBytes(vmk, vmkKey, vmkSize, vmkAlgorithm) || vmkSize < 32)
        return false;
    Datum ccm;
    if (!get_next_datum(dataset, bl::TYPE_FVEK, bl::DATUM_AES_CCM, nullptr, ccm))
        return false;
    uint8_t* plain = nullptr;
    size_t size = 0;
    bool ok = decrypt_key(ccm, vmkKey, &plain, &size);
    // Only the tag is verified here; whether the plaintext is a proper key datum is left to
    // init_key_param.
    if (ok) {
        SecureBuffer result(size);
        std::memcpy(result.data(), plain, size);
        fvek = std::move(result);
    }
    if (plain)
        memclean(plain, size);
    return ok;
}

_aes_contexts* init_key_param(const uint8_t* block, size_t length, const char* password, bl::StretchCache* cache)
{
    if (!block || length == 0 || !password)
        return nullptr;
    std::string_view text(password);
    if (text.empty() || text.size() > bl::kMaxPasswordBytes)
        return nullptr;
    bl::DatasetView dataset;
    if (!get_dataset(block, length, dataset))
        return nullptr;

    bl::StretchCache localCache;
    // Without a caller's cache a local one serves this call and is wiped on return.
    bl::StretchCache& keys = cache ? *cache : localCache;
    keys.bind(password);
    SecureBuffer vmk, fvek;
    bool found = false;
    if (looks_like_recovery_password(text))
        found = VmkFromProtectors(dataset, true, password, SecureBuffer(), keys, vmk, fvek);
    // A text that merely looks like a recovery password still gets its chance as a user password.
    if (!found) {
        SecureBuffer utf16;
        if (!bl::Utf8ToUtf16Le(text, utf16) || utf16.empty())
            return nullptr;
        found = VmkFromProtectors(dataset, false, password, utf16, keys, vmk, fvek);
    }
    if (!found)
        return nullptr;

    const uint8_t* keyBytes;
    size_t keySize;
    uint16_t fvekAlgorithm;
    if (!KeyDatumBytes(fvek, keyBytes, keySize, fvekAlgorithm) || !bl::IsVolumeAlgorithm(fvekAlgorithm))
        return nullptr;
    uint16_t algorithm = dataset.algorithm;
    // The dataset's algorithm wins when it is a volume algorithm. Zero is refused outright, and
    // any other value falls back to the algorithm stored with the FVEK.
    if (!bl::IsVolumeAlgorithm(algorithm)) {
        if (algorithm == 0)
            return nullptr;
        algorithm = fvekAlgorithm;
    }
    const AlgorithmKeys* spec = FindAlgorithm(algorithm);
    // Must come before the key pointers are formed, since the table's offsets are only inside the
    // FVEK bytes when keySize reaches needed.
    if (!spec || keySize < spec->needed)
        return nullptr;

    _aes_contexts* contexts = new_aes_contexts();
    contexts->algorithm = algorithm;
    const uint8_t* tweak = spec->tweakOffset != kNoTweak ? keyBytes + spec->tweakOffset : nullptr;
    // A partly keyed context is freed here, so the caller gets either a complete one or null.
    if (!set_aes_keys(contexts, keyBytes + spec->fvekOffset, tweak, spec->bits)) {
        free_aes_contexts(contexts);
        return nullptr;
    }
    return contexts;
}
