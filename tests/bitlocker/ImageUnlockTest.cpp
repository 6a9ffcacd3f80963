// Unlocking the Windows-made volumes and reading them whole through the BitLocker device.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "BitLockerDevice.h"
#include "MountUtility.h"
#include "TestDevices.h"
#include "UnlockedImage.h"
#include "TestImages.h"

namespace {

// Read-only by default, because these tests open the reference images themselves and not copies of
// them.
Unlocked Unlock(const std::string& path, int sectorSize, const std::string& password, bool writable = false)
{
    return UnlockImage(path, sectorSize, password, writable);
}

std::string Hex(const uint8_t* p, size_t n)
{
    std::string s;
    // Two digits and the terminating zero. The "%02x" format keeps leading zeros, so 0x0A becomes
    // "0a" and 32 bytes give 64 characters.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Hashes in 1 MiB steps, so memory use does not grow with the volume. A failed read returns a
// message in place of the digest; it cannot match the reference and shows the sector in the test
// output.
std::string HashWholeVolume(IStorageDevice* device)
{
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    // The 0 selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_starts_ret(&ctx, 0);
    long long total = device->GetTotalSectors();
    int ss = device->GetSectorSize();
    long long chunk = (1 << 20) / ss;
    std::vector<uint8_t> buf(static_cast<size_t>(chunk * ss));
    for (long long s = 0; s < total; s += chunk) {
        // Shortens the last step: 5000 sectors in chunks of 2048 go as 2048, 2048 and 904.
        long long n = std::min(chunk, total - s);
        if (!device->ReadSector(buf.data(), s, n))
            return "read failed at " + std::to_string(s);
        mbedtls_sha256_update_ret(&ctx, buf.data(), static_cast<size_t>(n * ss));
    }
    uint8_t out[32];
    mbedtls_sha256_finish_ret(&ctx, out);
    mbedtls_sha256_free(&ctx);
    return Hex(out, 32);
}

// The serial number as Windows prints it: NTFS 64-bit, FAT as XXXX-XXXX.
std::string SerialOf(const std::vector<uint8_t>& boot)
{
    char s[32];
    if (std::memcmp(boot.data() + 3, "NTFS    ", 8) == 0) {
        // The serial is stored little-endian at 0x48, so the loop starts at the highest byte and
        // shifts each lower one in behind it.
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | boot[0x48 + i];
        std::snprintf(s, sizeof(s), "%016llX", static_cast<unsigned long long>(v));
    } else {
        // FAT32 has a longer parameter block, which moves its serial to 0x43; FAT12 and FAT16 keep
        // it at 0x27.
        size_t at = std::memcmp(boot.data() + 0x52, "FAT32   ", 8) == 0 ? 0x43 : 0x27;
        // The top byte is cast before its shift because 0x80 or more would not fit in a signed
        // int. Bytes CD AB 34 12 give 0x1234ABCD, printed as 1234-ABCD.
        uint32_t v = boot[at] | boot[at + 1] << 8 | boot[at + 2] << 16 | static_cast<uint32_t>(boot[at + 3]) << 24;
        std::snprintf(s, sizeof(s), "%04X-%04X", v >> 16, v & 0xFFFF);
    }
    return s;
}

class ImageUnlock : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        image = TestImages::Find(GetParam());
        if (!image)
            GTEST_SKIP() << TestImages::SkipReason();
    }
    const BitLockerImage* image = nullptr;
};

TEST_P(ImageUnlock, PasswordAndRecoveryPasswordGiveTheReferenceVolume)
{
    for (const std::string* password : {&image->password, &image->recovery}) {
        SCOPED_TRACE(*password == image->password ? "user password" : "recovery password");
        Unlocked u = Unlock(image->path, image->sectorSize, *password);
        ASSERT_TRUE(u.device) << "unlock failed";
        EXPECT_EQ(u.device->GetSectorSize(), image->sectorSize);
        std::vector<uint8_t> boot(static_cast<size_t>(image->sectorSize));
        ASSERT_TRUE(u.device->ReadSector(boot.data(), 0, 1));
        EXPECT_EQ(SerialOf(boot), image->uuid);
        // The serial covers only the boot sector; the hash extends the check to the end of the
        // volume, zeroed metadata areas included.
        EXPECT_EQ(HashWholeVolume(u.device.get()), image->sha256);
    }
}

TEST_P(ImageUnlock, WrongPasswordsFail)
{
    std::string badCheckDigit = image->recovery;
    // Index 5 is the last digit of the first six-digit group. A valid group is a multiple of 11,
    // and moving this digit by one, or from 9 to 0, breaks that.
    badCheckDigit[5] = badCheckDigit[5] == '9' ? '0' : static_cast<char>(badCheckDigit[5] + 1);
    std::string otherRecovery = "000000-000000-000000-000000-000000-000000-000000-000000";
    // The added "x" checks that the whole password counts and not just a matching start.
    for (const std::string& wrong : {image->password + "x", badCheckDigit, otherRecovery, std::string("a")}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(Unlock(image->path, image->sectorSize, wrong).device);
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, ImageUnlock, ::testing::ValuesIn(TestImages::VolumeNames()),
                         [](const auto& info) { return TestImages::TestName(info.param); });

}  // namespace
