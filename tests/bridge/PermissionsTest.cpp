// Modes and owners through FUSE on each engine. What the volume can keep, whether an entry may be
// written, is kept as its read-only attribute and is there after a remount and for the other
// systems' tools; the rest of a mode lives for the mount's life; giving an entry to the mount's
// owner succeeds (so cp -a works) and to anyone else is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "EngineVolume.h"
#include "TestFiles.h"

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

class Permissions : public ::testing::TestWithParam<EngineKind> {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
    }
};

TEST_P(Permissions, WritePermissionIsKeptTheRestLastsForTheMount)
{
    EngineVolume volume(GetParam());
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    ASSERT_TRUE(WriteAll(volume.P("locked"), "locked", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(WriteAll(volume.P("open"), "open"));
    ASSERT_EQ(mkdir(volume.P("dir").c_str(), 0755), 0);
    // New entries are their owner's alone, whatever the caller's umask leaves to others.
    EXPECT_EQ(ModeOf(volume.P("locked")), 0600u);
    EXPECT_EQ(ModeOf(volume.P("dir")), 0700u);

    EXPECT_EQ(chmod(volume.P("locked").c_str(), 0444), 0);
    EXPECT_EQ(ModeOf(volume.P("locked")), 0444u);
    EXPECT_EQ(chmod(volume.P("open").c_str(), 0600), 0);
    EXPECT_EQ(ModeOf(volume.P("open")), 0600u);
    EXPECT_EQ(chmod(volume.P("dir").c_str(), 0555), 0);
    EXPECT_EQ(ModeOf(volume.P("dir")), 0555u);

    // Owners: the mount's owner is every entry's owner.
    struct stat st {};
    ASSERT_EQ(stat(volume.P("open").c_str(), &st), 0);
    EXPECT_EQ(chown(volume.P("open").c_str(), st.st_uid, st.st_gid), 0);
    EXPECT_EQ(chown(volume.P("open").c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0);
    errno = 0;
    EXPECT_EQ(chown(volume.P("open").c_str(), st.st_uid + 1, st.st_gid), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(chown(volume.P("open").c_str(), st.st_uid, st.st_gid + 1), -1);
    EXPECT_EQ(errno, EPERM);

    // cp -a sets the mode, the owner and the times of what it copies, and says nothing.
    const std::string source = volume.Work() + "/source.txt";
    ASSERT_TRUE(WriteAll(source, "copied"));
    ASSERT_EQ(chown(source.c_str(), st.st_uid, st.st_gid), 0);
    ASSERT_EQ(chmod(source.c_str(), 0640), 0);
    const std::string errors = volume.Work() + "/cp.err";
    EXPECT_EQ(std::system(("cp -a '" + source + "' '" + volume.P("copied.txt") + "' 2>'" + errors + "'").c_str()), 0);
    EXPECT_EQ(ReadAll(errors), "");
    EXPECT_EQ(ModeOf(volume.P("copied.txt")), 0640u);
    EXPECT_EQ(ReadAll(volume.P("copied.txt")), "copied");

    // After a remount the volume's own answer stands: whether each entry may be written.
    ASSERT_TRUE(volume.Close());
    ASSERT_TRUE(volume.Mount());
    EXPECT_EQ(ModeOf(volume.P("locked")), 0400u);
    EXPECT_EQ(ModeOf(volume.P("open")), 0600u);
    EXPECT_EQ(ModeOf(volume.P("dir")), 0500u);
    EXPECT_EQ(ReadAll(volume.P("locked")), "locked");

    // And it can be given back.
    EXPECT_EQ(chmod(volume.P("locked").c_str(), 0644), 0);
    EXPECT_EQ(ModeOf(volume.P("locked")), 0644u);
    EXPECT_EQ(chmod(volume.P("dir").c_str(), 0777), 0);
    ASSERT_TRUE(volume.Close());
    ASSERT_TRUE(volume.Mount());
    EXPECT_EQ(ModeOf(volume.P("locked")), 0600u);
    EXPECT_EQ(ModeOf(volume.P("dir")), 0700u);
    std::string report;
    EXPECT_TRUE(volume.Check(report)) << report;
}

// The names of every volume ignore letter case: a mode belongs to the file, whichever spelling
// set it, follows it through renames and goes with it, so that a new file of an old name (or,
// on NTFS, of an old record) starts private again.
TEST_P(Permissions, ModeFollowsTheFileNotTheSpellingOfItsName)
{
    EngineVolume volume(GetParam());
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    auto made = [&](const std::string& name, mode_t mode) {
        Fd fd(open(volume.P(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
        return fd.ok() && write(fd.get(), "x", 1) == 1;
    };
    const mode_t mask = umask(022);
    ASSERT_TRUE(made("plain", 0644));
    ASSERT_TRUE(made("tool", 0755));
    umask(mask);
    EXPECT_EQ(ModeOf(volume.P("plain")), 0600u);
    EXPECT_EQ(ModeOf(volume.P("tool")), 0600u);  // no execute bit: the volume keeps none

    // A shared folder removed under another spelling; a new one of its name is private.
    ASSERT_EQ(mkdir(volume.P("Pub").c_str(), 0700), 0);
    ASSERT_EQ(chmod(volume.P("Pub").c_str(), 0755), 0);
    ASSERT_TRUE(made("Pub/readme.txt", 0600));
    ASSERT_EQ(chmod(volume.P("Pub/readme.txt").c_str(), 0644), 0);
    ASSERT_EQ(unlink(volume.P("PUB/README.TXT").c_str()), 0);
    ASSERT_EQ(rmdir(volume.P("PUB").c_str()), 0);
    ASSERT_EQ(mkdir(volume.P("Pub").c_str(), 0700), 0);
    ASSERT_TRUE(made("Pub/readme.txt", 0600));
    EXPECT_EQ(ModeOf(volume.P("Pub")), 0700u);
    EXPECT_EQ(ModeOf(volume.P("Pub/readme.txt")), 0600u);

    // Renamed under another spelling: the mode goes along, the old name starts afresh.
    ASSERT_EQ(mkdir(volume.P("Share").c_str(), 0700), 0);
    ASSERT_EQ(chmod(volume.P("Share").c_str(), 0755), 0);
    ASSERT_EQ(rename(volume.P("SHARE").c_str(), volume.P("Old").c_str()), 0);
    ASSERT_EQ(mkdir(volume.P("Share").c_str(), 0700), 0);
    EXPECT_EQ(ModeOf(volume.P("Share")), 0700u);
    EXPECT_EQ(ModeOf(volume.P("Old")), 0755u);
    EXPECT_EQ(ModeOf(volume.P("OLD")), 0755u);

    // One folder, one mode, under every spelling.
    ASSERT_EQ(mkdir(volume.P("Photos").c_str(), 0700), 0);
    ASSERT_EQ(chmod(volume.P("Photos").c_str(), 0755), 0);
    ASSERT_EQ(chmod(volume.P("PHOTOS").c_str(), 0700), 0);
    EXPECT_EQ(ModeOf(volume.P("Photos")), 0700u);
    EXPECT_EQ(ModeOf(volume.P("photos")), 0700u);

    // A file moved to another folder and renamed keeps its mode; replaced, its mode goes.
    ASSERT_EQ(chmod(volume.P("plain").c_str(), 0640), 0);
    ASSERT_EQ(rename(volume.P("PLAIN").c_str(), volume.P("Old/kept").c_str()), 0);
    EXPECT_EQ(ModeOf(volume.P("Old/kept")), 0640u);
    ASSERT_EQ(chmod(volume.P("tool").c_str(), 0400), 0);
    ASSERT_EQ(rename(volume.P("tool").c_str(), volume.P("Old/KEPT").c_str()), 0);
    EXPECT_EQ(ModeOf(volume.P("Old/kept")), 0400u);
    ASSERT_EQ(unlink(volume.P("Old/kept").c_str()), 0);
    // New files may take the records of deleted ones (NTFS): none inherits a mode.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(made("Old/new" + std::to_string(i), 0600));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ModeOf(volume.P("Old/new" + std::to_string(i))), 0600u) << i;
    std::string report;
    ASSERT_TRUE(volume.Close());
    EXPECT_TRUE(volume.Check(report)) << report;
}

// The volumes keep no execute bit, and no mode shows one it would lose at the unmount: git probes
// chmod at a clone, finds that the execute bit does not stick (core.fileMode false, as on ntfs-3g
// and exfat-fuse) and the clone stays clean across remounts, executables and all. Its names are
// the repository's, byte for byte, decomposed ones (as macOS writes them) and Hangul jamo too.
TEST_P(Permissions, GitCloneStaysCleanAcrossRemounts)
{
    if (std::system("git --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "git is not installed";
    EngineVolume volume(GetParam());
    ASSERT_TRUE(volume.Make());
    const std::string source = volume.Work() + "/source";
    const std::string git = "git -c safe.directory='*' -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";
    ASSERT_EQ(std::system(("mkdir '" + source + "' && cd '" + source + "' && " + git + "init -q && " +
                           "printf '#!/bin/sh\\necho run\\n' > build.sh && chmod 755 build.sh && mkdir bin && " +
                           "printf x > bin/tool && chmod 755 bin/tool && printf text > notes.txt && " +
                           "printf nfd > \"$(printf 'Re\\314\\201sume\\314\\201.txt')\" && " +
                           "printf jamo > \"$(printf '\\341\\204\\222\\341\\205\\241\\341\\206\\253')\" && " + git +
                           "add -A && " + git + "commit -qm one")
                              .c_str()),
              0);
    ASSERT_TRUE(volume.Mount());
    // chmod cannot give a file an execute bit it would lose at the unmount.
    ASSERT_TRUE(WriteAll(volume.P("probe"), "p"));
    EXPECT_EQ(chmod(volume.P("probe").c_str(), 0700), 0);
    EXPECT_EQ(ModeOf(volume.P("probe")), 0600u);
    const std::string repo = volume.P("repo");
    ASSERT_EQ(std::system((git + "clone -q '" + source + "' '" + repo + "'").c_str()), 0);
    auto output = [&](const std::string& command) {
        std::string text;
        if (FILE* pipe = popen(("cd '" + repo + "' && " + git + command + " 2>&1").c_str(), "r")) {
            char buffer[256];
            while (fgets(buffer, sizeof buffer, pipe) != nullptr)
                text += buffer;
            pclose(pipe);
        }
        return text;
    };
    EXPECT_EQ(output("config core.fileMode"), "false\n");
    EXPECT_EQ(output("status --porcelain"), "");
    EXPECT_EQ(std::system(("diff -r -x .git '" + source + "' '" + repo + "'").c_str()), 0);
    for (int remount = 0; remount < 2; ++remount) {
        ASSERT_TRUE(volume.Close());
        ASSERT_TRUE(volume.Mount());
        EXPECT_EQ(output("status --porcelain"), "") << "after remount " << remount + 1;
        EXPECT_EQ(output("diff --stat"), "");
        EXPECT_EQ(ModeOf(volume.P("repo/build.sh")), ModeOf(volume.P("repo/notes.txt")));
    }
    std::string report;
    ASSERT_TRUE(volume.Close());
    EXPECT_TRUE(volume.Check(report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Engines, Permissions, ::testing::ValuesIn(kEngineKinds),
                         [](const ::testing::TestParamInfo<EngineKind>& info) { return std::string(info.param.name); });

// The other systems see the attribute: mtools lists a FAT file made read-only through FUSE with R.
TEST(PermissionsOracle, FatReadOnlyAttributeIsSeenByMtools)
{
    if (!FuseMount::Available())
        GTEST_SKIP() << "/dev/fuse cannot be opened here";
    EngineVolume volume(kEngineKinds[1]);
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    ASSERT_TRUE(WriteAll(volume.P("locked.txt"), "locked"));
    ASSERT_TRUE(WriteAll(volume.P("open.txt"), "open"));
    ASSERT_EQ(chmod(volume.P("locked.txt").c_str(), 0444), 0);
    ASSERT_TRUE(volume.Close());

    auto attributes = [&](const char* name) {
        std::string output;
        FILE* pipe = popen(("MTOOLS_SKIP_CHECK=1 mattrib -i '" + volume.Image() + "' ::/" + name).c_str(), "r");
        if (pipe == nullptr)
            return output;
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr)
            output += buffer;
        pclose(pipe);
        return output.substr(0, output.find("::"));
    };
    EXPECT_NE(attributes("locked.txt").find('R'), std::string::npos) << attributes("locked.txt");
    EXPECT_EQ(attributes("open.txt").find('R'), std::string::npos) << attributes("open.txt");
}

}  // namespace
