#pragma once
// Tests on a fresh writable copy of one of the Windows-made volumes, removed afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestImages.h"

class ImageCopyTest : public ::testing::Test {
protected:
    // Skips the test when the volumes are absent (or fails it when the copy fails) and then
    // answers false: a skip inside a helper does not end the test, so the caller returns.
    [[nodiscard]] bool Use(const char* name)
    {
        CopyImage(name);
        return !IsSkipped() && !HasFatalFailure();
    }
    void TearDown() override
    {
        if (!copy.empty())
            std::filesystem::remove(copy);
    }
    const BitLockerImage* image = nullptr;
    std::string copy;

private:
    void CopyImage(const char* name)
    {
        image = TestImages::Find(name);
        if (!image)
            GTEST_SKIP() << TestImages::SkipReason();
        copy = TestImages::Copy(*image);
        ASSERT_FALSE(copy.empty());
    }
};
