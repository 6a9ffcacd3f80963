// The mount root's times through FUSE on each engine: NTFS keeps them in the root directory's
// record, FAT and exFAT keep none, so the root shows the mount time. Never 1970.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "EngineVolume.h"
#include "Ntfs3g.h"

namespace {

class RootTimes : public ::testing::TestWithParam<EngineKind> {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
    }
};

TEST_P(RootTimes, RootShowsItsOwnTimesOrTheMountTime)
{
    EngineVolume volume(GetParam());
    ASSERT_TRUE(volume.Make());
    const bool ntfs = std::string(GetParam().name) == "ntfs";
    // A root time far from now, set by ntfs-3g, tells the record's times from the mount time.
    constexpr time_t kSet = 981173106;  // 2001-02-03 04:05:06 UTC
    if (ntfs) {
        const std::string point = volume.Work() + "/ntfs-3g";
        ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
        const std::string command = "ntfs-3g '" + volume.Image() + "' '" + point + "' && touch -d @" +
                                    std::to_string(kSet) + " '" + point + "'; umount '" + point + "' && " +
                                    Ntfs3gEnded(volume.Image());
        if (std::system(command.c_str()) != 0)
            GTEST_SKIP() << "ntfs-3g could not set the root's times";
    }
    const time_t before = time(nullptr);
    ASSERT_TRUE(volume.Mount());
    const time_t after = time(nullptr);
    struct stat root {};
    ASSERT_EQ(stat(volume.P("").c_str(), &root), 0);
    EXPECT_TRUE(S_ISDIR(root.st_mode));
    if (ntfs) {
        EXPECT_EQ(root.st_mtime, kSet);
        EXPECT_EQ(root.st_atime, kSet);
    } else {
        for (time_t t : {root.st_mtime, root.st_atime, root.st_ctime}) {
            EXPECT_GE(t, before);
            EXPECT_LE(t, after);
        }
    }
    EXPECT_TRUE(volume.Close());
}

INSTANTIATE_TEST_SUITE_P(Engines, RootTimes, ::testing::ValuesIn(kEngineKinds),
                         [](const ::testing::TestParamInfo<EngineKind>& info) { return std::string(info.param.name); });

}  // namespace
