#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CFuseFileManager.h"
#include "FuseMount.h"
#include "MemoryVolume.h"

// A mounted in-memory volume; the tear-down checks that every engine handle was given back.
class MountedVolume : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here; FUSE end-to-end tests skipped";
    }
    void Mount(bool readOnly = false)
    {
        mount = std::make_unique<FuseMount>(&volume, readOnly);
        ASSERT_TRUE(mount->Mounted());
    }
    void TearDown() override
    {
        mount.reset();
        EXPECT_EQ(CFuseFileManager::Instance().Count(), 0u);
        EXPECT_EQ(volume.OpenHandles(), 0);
    }
    // A failed mount leaves paths that name nothing, so the test fails without a crash.
    std::string P(const std::string& relative) const
    {
        return mount && mount->Mounted() ? *mount / relative : "/nonexistent-tw-bridge/" + relative;
    }

    MemoryVolume volume;
    std::unique_ptr<FuseMount> mount;
};
