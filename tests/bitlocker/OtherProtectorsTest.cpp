// Password check and recovery password export on the Windows-made volumes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MountUtility.h"
#include "TestDevices.h"
#include "TestImages.h"
#include "metadata/Datum.h"
#include "unlock/OtherProtectors.h"

namespace {

// Runs the detection, then reads 64 KiB from the place it reports. A device that won't open, a
// volume that is not recognized and a failed read all give an empty vector, so the caller needs
// just one check.
std::vector<uint8_t> FirstBlock(const BitLockerImage& image)
{
    FileSectorDevice device(image.path, image.sectorSize);
    if (!device.Open())
        return {};
    CMountUtility utility;
    CCollectedVolumeDeviceInfoStruct info{2};
    long long position = -1;
    if (!utility.IsBitLocker(&info, &device, position))
        return {};
    std::vector<uint8_t> block(65536);
    // ReadSector counts in sectors, so the 65536 bytes are 128 sectors of 512 bytes or 16 of 4096.
    if (!device.ReadSector(block.data(), position, static_cast<long long>(block.size()) / image.sectorSize))
        return {};
    return block;
}

TEST(OtherProtectors, PasswordCheckAndRecoveryExport)
{
    for (const char* name : {"bitlk-aes-cbc-elephant-128", "bitlk-togo-aes-xts-128"}) {
        SCOPED_TRACE(name);
        const BitLockerImage* image = TestImages::Find(name);
        // GTEST_SKIP returns from the test body, so one missing image also ends the loop.
        if (!image)
            GTEST_SKIP() << TestImages::SkipReason();
        std::vector<uint8_t> block = FirstBlock(*image);
        ASSERT_FALSE(block.empty());

        bl::Datum ccm;
        uint8_t salt[16];
        ASSERT_TRUE(get_encryption_vmk(block.data(), block.size(), ccm, salt));
        EXPECT_TRUE(is_password_valid(ccm, image->password.c_str(), salt));
        EXPECT_FALSE(is_password_valid(ccm, "not the password", salt));

        std::string recovery;
        ASSERT_TRUE(export_recovery_key(block.data(), block.size(), image->password.c_str(), recovery));
        EXPECT_EQ(recovery, image->recovery);
        // The string still holds the right recovery password from the call above, so the next
        // check shows that a failed export clears it and leaves no secret from an earlier call.
        EXPECT_FALSE(export_recovery_key(block.data(), block.size(), "wrong", recovery));
        EXPECT_TRUE(recovery.empty());

        // None of Windows' volumes here has its protection suspended.
        bl::DatasetView dataset;
        ASSERT_TRUE(get_dataset(block.data(), block.size(), dataset));
        bl::SecureBuffer vmk;
        EXPECT_FALSE(get_vmk_from_clearkey(dataset, vmk));
    }
}

}  // namespace
