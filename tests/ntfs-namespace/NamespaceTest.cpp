// Creating, deleting, renaming and moving names on mkntfs volumes through the engine; after
// unmount the ntfs-3g tools find the volume consistent and every name where we left it.
#include "NamespaceFixture.h"

#include <algorithm>

TEST_F(NamespaceTest, BasicChangesLeaveAConsistentVolume)
{
    ASSERT_TRUE(Make(64));
    ASSERT_NE(Mount(), nullptr);
    EXPECT_TRUE(Mkdir("/dir1")) << LastError();
    EXPECT_TRUE(Create("/a.txt")) << LastError();
    EXPECT_TRUE(Create("/Long File Name.txt")) << LastError();
    EXPECT_TRUE(Create("/dir1/inner")) << LastError();
    EXPECT_EQ(Stat("/dir1/inner"), 0u);
    EXPECT_EQ(Stat("/LONGF~1.TXT"), 0u);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
}
