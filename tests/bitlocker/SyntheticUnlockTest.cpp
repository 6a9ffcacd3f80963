// Unlocking volumes whose metadata is built here: long and non-ASCII passwords, several
// protectors of one kind, and the choice of algorithm.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BitLockerFormat.h"
#include "BlockBuilder.h"
#include "cipher/AesCcm.h"
#include "support/Utf16.h"
#include "unlock/KeyStretch.h"
#include "unlock/KeyUnlock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Steps by 13 modulo 256, so start 1 gives 1, 14, 27. Two patterns with different starts differ at
// every position, which keeps the salts, keys and nonces made here apart.
Bytes Pattern(size_t n, uint8_t start)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(start + 13 * i);
    return b;
}

Bytes Le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An AES-CCM datum wrapping plain with key.
Bytes Wrapped(uint16_t entry, const Bytes& key, const Bytes& plain, uint8_t nonceSeed)
{
    // The body is nonce, tag and ciphertext in that order, with the ciphertext as long as the
    // plain text. A 32-byte key in a KeyDatum is 8 + 4 + 32 = 44 bytes, so its body here takes 12
    // + 16 + 44 = 72.
    Bytes nonce = Pattern(12, nonceSeed), tag(16), cipher(plain.size());
    bl::AesCcmEncrypt(key.data(), nonce.data(), plain.data(), plain.size(), cipher.data(), tag.data());
    return BlockBuilder::Datum(entry, bl::DATUM_AES_CCM, Cat({nonce, tag, cipher}));
}

Bytes KeyDatum(uint16_t algorithm, const Bytes& key)
{
    // The algorithm sits in front of the key, so the FVEK brings its own along inside the
    // encrypted datum.
    return BlockBuilder::Datum(0, bl::DATUM_KEY, Cat({Le16(algorithm), Le16(0), key}));
}

// UTF-16LE of the password, written independently of the code under test.
Bytes Utf16(const std::u16string& text)
{
    // char16_t text already holds characters beyond U+FFFF as surrogate pairs, so U+1F600 comes
    // out as 3D D8 00 DE.
    Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// Each protector wraps this same VMK and BuildBlock wraps the FVEK with it, so opening one
// protector is enough to reach the FVEK.
const Bytes kVmkKey = Pattern(32, 0x40);

// A user-password protector for the password (given as its UTF-16LE bytes) and salt.
Bytes UserProtector(uint8_t guid, const Bytes& utf16, const Bytes& salt)
{
    // Derives a key from password and salt, wraps the VMK with it and stores the salt alongside,
    // since unlocking has to repeat the derivation. The guid doubles as the nonce seed.
    Bytes stretchKey(32);
    // EXPECT and not ASSERT, as a failing ASSERT returns without a value and cannot be used in a
    // function with a result.
    EXPECT_TRUE(user_key(utf16.data(), utf16.size(), salt.data(), stretchKey.data()));
    Bytes stretch = BlockBuilder::Datum(0, bl::DATUM_STRETCH_KEY, Cat({Le16(bl::STRETCH_KEY), Le16(0), salt}));
    Bytes wrapped = Wrapped(0, stretchKey, KeyDatum(0x2003, kVmkKey), guid);
    return BlockBuilder::Vmk(guid, bl::kProtectionUserPassword, Cat({stretch, wrapped}));
}

// The algorithm is named twice, in the dataset and with the FVEK, so that rows can make the two
// disagree; fvekBytes says how much of the FVEK is stored.
struct Volume {
    uint16_t datasetAlgorithm;
    uint16_t fvekAlgorithm;
    size_t fvekBytes;
};

Bytes BuildBlock(const Volume& v, const std::vector<Bytes>& protectors, const Bytes& fvek)
{
    BlockBuilder b(8192);
    b.Put16(64 + 36, v.datasetAlgorithm);
    for (const auto& p : protectors)
        b.Add(bl::TYPE_VMK, bl::DATUM_VMK, p);
    Bytes fvekDatum = KeyDatum(v.fvekAlgorithm, Bytes(fvek.begin(), fvek.begin() + v.fvekBytes));
    Bytes wrapped = Wrapped(bl::TYPE_FVEK, kVmkKey, fvekDatum, 0x99);
    // Add() takes a body; the wrapped datum is whole, so strip its header.
    b.Add(bl::TYPE_FVEK, bl::DATUM_AES_CCM, Bytes(wrapped.begin() + 8, wrapped.end()));
    return b.bytes();
}

// Encrypts one fixed block, so that two key schedules can be compared by their output and not by
// the contents of the contexts.
Bytes Encrypt(_aes_contexts* keys)
{
    Bytes in(16, 0x11), out(16);
    mbedtls_aes_crypt_ecb(&keys->FVEK_E_ctx, MBEDTLS_AES_ENCRYPT, in.data(), out.data());
    return out;
}

TEST(SyntheticUnlock, PasswordsProtectorsAndAlgorithms)
{
    // 60 characters, non-ASCII, longer than the 51 at which a password used to count as recovery.
    const std::string password = "Pässwörd-für-die-Prüfung-😀-mit-sehr-vielen-Zeichen-0123456789";
    const Bytes utf16 = Utf16(u"Pässwörd-für-die-Prüfung-😀-mit-sehr-vielen-Zeichen-0123456789");
    const Bytes salt1 = Pattern(16, 1), salt2 = Pattern(16, 2);
    const Bytes fvek = Pattern(64, 0x70);
    const Bytes mine = UserProtector(7, utf16, salt1);
    // Wraps the same VMK under another password, so the password is all that keeps this protector
    // from opening the volume.
    const Bytes other = UserProtector(8, Utf16(u"somebody else"), salt2);

    bl::SecureBuffer converted;
    ASSERT_TRUE(bl::Utf8ToUtf16Le(password, converted));
    EXPECT_EQ(Bytes(converted.data(), converted.data() + converted.size()), utf16);

    struct Row {
        const char* what;
        Volume volume;
        std::vector<Bytes> protectors;
        bool unlocks;
        uint16_t algorithm;
    } rows[] = {
        {"XTS-128", {bl::AES_XTS_128, bl::AES_XTS_128, 32}, {mine}, true, bl::AES_XTS_128},
        {"second protector of the kind", {bl::AES_XTS_128, bl::AES_XTS_128, 32}, {other, mine}, true,
         bl::AES_XTS_128},
        {"no protector for it", {bl::AES_XTS_128, bl::AES_XTS_128, 32}, {other}, false, 0},
        {"dataset algorithm unknown: the FVEK's", {0x1234, bl::AES_128_DIFFUSER, 64}, {mine}, true,
         bl::AES_128_DIFFUSER},
        {"dataset algorithm 0", {0, bl::AES_XTS_128, 32}, {mine}, false, 0},
        {"key too short for the algorithm", {bl::AES_XTS_256, bl::AES_XTS_256, 32}, {mine}, false, 0},
        {"dataset's algorithm wins", {bl::AES_256_NO_DIFFUSER, bl::AES_256_DIFFUSER, 64}, {mine}, true,
         bl::AES_256_NO_DIFFUSER},
        {"FVEK of no volume algorithm", {bl::AES_XTS_128, 0x1234, 32}, {mine}, false, 0},
    };
    // Shared by all rows and by the last check, which repeat the same salts: what it keeps for one
    // password must not open the volume for another.
    bl::StretchCache cache;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes block = BuildBlock(row.volume, row.protectors, fvek);
        _aes_contexts* keys = init_key_param(block.data(), block.size(), password.c_str(), &cache);
        ASSERT_EQ(keys != nullptr, row.unlocks);
        if (!keys)
            continue;
        EXPECT_EQ(keys->algorithm, row.algorithm);
        // The FVEK schedule is built from the FVEK's first bytes.
        mbedtls_aes_context expected;
        mbedtls_aes_init(&expected);
        // Chooses how many FVEK bytes the schedule takes: 32 for the 256-bit algorithms, else 16.
        // The row where the dataset's algorithm wins takes 32, while the XTS-128 row uses just 16
        // of its stored 32.
        bool wide = row.algorithm == bl::AES_256_NO_DIFFUSER || row.algorithm == bl::AES_256_DIFFUSER ||
                    row.algorithm == bl::AES_XTS_256;
        mbedtls_aes_setkey_enc(&expected, fvek.data(), wide ? 256 : 128);
        Bytes in(16, 0x11), out(16);
        mbedtls_aes_crypt_ecb(&expected, MBEDTLS_AES_ENCRYPT, in.data(), out.data());
        mbedtls_aes_free(&expected);
        EXPECT_EQ(Encrypt(keys), out);
        free_aes_contexts(keys);
    }
    // The password's bytes widened one by one (the old way) do not unlock.
    std::string widened;
    for (unsigned char c : std::string("Pässwörd"))
        widened += static_cast<char>(c < 0x80 ? c : '?');
    Bytes block = BuildBlock({bl::AES_XTS_128, bl::AES_XTS_128, 32}, {mine}, fvek);
    EXPECT_EQ(init_key_param(block.data(), block.size(), widened.c_str(), &cache), nullptr);
}

// The one password length limit of the service sits at the unlock: 127 bytes of UTF-8, even for
// a protector made with a longer one.
TEST(SyntheticUnlock, PasswordsOver127BytesAreRefused)
{
    const Bytes fvek = Pattern(64, 0x70);
    for (size_t length : {size_t{127}, size_t{128}}) {
        SCOPED_TRACE(length);
        // ASCII gives one byte and one UTF-16 unit per character, and the protector is made with
        // this very password, so nothing but the length can refuse 128.
        const std::string password(length, 'p');
        const Bytes protector = UserProtector(7, Utf16(std::u16string(length, u'p')), Pattern(16, 1));
        const Bytes block = BuildBlock({bl::AES_XTS_128, bl::AES_XTS_128, 32}, {protector}, fvek);
        bl::StretchCache cache;
        _aes_contexts* keys = init_key_param(block.data(), block.size(), password.c_str(), &cache);
        EXPECT_EQ(keys != nullptr, length == 127);
        if (keys)
            free_aes_contexts(keys);
    }
}

TEST(SyntheticUnlock, Utf8Conversion)
{
    // The four-byte row shows the surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten
    // bits 0x3D give D83D and lower ten 0x200 give DE00, each stored low byte first.
    struct Row {
        std::string utf8;
        bool ok;
        Bytes utf16;
    } rows[] = {
        {"ab", true, {'a', 0, 'b', 0}},
        {"\xC3\xA9", true, {0xE9, 0}},
        {"\xE2\x82\xAC", true, {0xAC, 0x20}},
        {"\xF0\x9F\x98\x80", true, {0x3D, 0xD8, 0x00, 0xDE}},
        {"\xC3", false, {}},
        {"\xC0\xAF", false, {}},            // overlong
        {"\xED\xA0\x80", false, {}},        // surrogate
        {"\xF4\x90\x80\x80", false, {}},    // above U+10FFFF
        {"\xFF", false, {}},
    };
    for (const auto& row : rows) {
        bl::SecureBuffer out;
        EXPECT_EQ(bl::Utf8ToUtf16Le(row.utf8, out), row.ok);
        if (row.ok) {
            EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), row.utf16);
        }
    }
}

}  // namespace
