#pragma once
// Tests on a fresh writable copy of one of the Windows-made volumes, removed afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestImages.h"

class ImageCopyTest : public ::testing::Test {
protected:
    // Skips the test when the shared volumes are absent.
    void Use(const char* name)
    {
        image = TestImages::Find(name);
        if (!image)
            GTEST_SKIP() << TestImages::SkipReason();
        copy = TestImages::Copy(*image);
        ASSERT_FALSE(copy.empty());
    }
    void TearDown() override
    {
        if (!copy.empty())
            std::filesystem::remove(copy);
    }
    const BitLockerImage* image = nullptr;
    std::string copy;
};
