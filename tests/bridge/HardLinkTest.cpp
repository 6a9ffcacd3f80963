// Files that other systems gave several names (hard links) on NTFS, served through FUSE: each name
// shows the file's link count as ntfs-3g counts it (a long name with its 8.3 form is one name),
// and one inode, so copies made with cp -a keep the files linked; a rename from one name of a file
// to another of the same file changes nothing; a mode set by chmod stays while any name does; and
// one name can go while the file is open under another.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "EngineVolume.h"
#include "NtfsPeer.h"
#include "TestFiles.h"

namespace {

class HardLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
        if (std::system("command -v ntfs-3g >/dev/null") != 0)
            GTEST_SKIP() << "no ntfs-3g to make the links";
    }
    // Link counts as `stat -c '%n %h'` prints them, by name.
    static std::map<std::string, int> Counts(const std::string& text)
    {
        std::map<std::string, int> counts;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const size_t space = line.rfind(' ');
            if (space != std::string::npos)
                counts[line.substr(0, space)] = std::atoi(line.c_str() + space + 1);
        }
        return counts;
    }
    EngineVolume volume{kEngineKinds[3]};
};

TEST_F(HardLinks, NamesOfOneFileBehaveAsLinks)
{
    ASSERT_TRUE(volume.Make());
    // Names of our own making have 8.3 forms beside them: a long name and its 8.3 form are one link.
    ASSERT_TRUE(volume.Mount());
    ASSERT_TRUE(WriteAll(volume.P("Long File Name.txt"), "long"));
    ASSERT_TRUE(WriteAll(volume.P("Lonely Long Name.txt"), "alone"));
    ASSERT_EQ(mkdir(volume.P("sub").c_str(), 0755), 0);
    ASSERT_TRUE(volume.Close());

    // ntfs-3g counts every name the record holds, an 8.3 form as a link of its own; for files that
    // have none it is the measure.
    const char* names = "a.txt b.txt c.txt d.txt sub/e.txt single.txt";
    std::string peer;
    ASSERT_TRUE(NtfsPeer::Run(volume.Work(), volume.Image(),
                              "echo one > a.txt; ln a.txt b.txt\n"
                              "echo two > c.txt; ln c.txt d.txt; ln c.txt sub/e.txt\n"
                              "ln 'Long File Name.txt' sub/link.txt\n"
                              "echo single > single.txt\n"
                              "stat -c '%n %h' " + std::string(names),
                              peer))
        << peer;
    std::map<std::string, int> expected = Counts(peer);
    ASSERT_EQ(expected.size(), 6u) << peer;
    ASSERT_EQ(expected.at("c.txt"), 3) << peer;
    expected["Long File Name.txt"] = 2;
    expected["sub/link.txt"] = 2;
    expected["Lonely Long Name.txt"] = 1;

    ASSERT_TRUE(volume.Mount());
    for (const auto& [name, count] : expected) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(stat(volume.P(name).c_str(), &st), 0) << strerror(errno);
        EXPECT_EQ(static_cast<int>(st.st_nlink), count) << "ntfs-3g counts " << count;
    }
    struct stat a {}, b {}, e {};
    ASSERT_EQ(stat(volume.P("a.txt").c_str(), &a), 0);
    ASSERT_EQ(stat(volume.P("b.txt").c_str(), &b), 0);
    ASSERT_EQ(stat(volume.P("sub/e.txt").c_str(), &e), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_NE(a.st_ino, e.st_ino);

    // A copy keeps the files linked, as they are on the volume.
    const std::string copy = volume.Work() + "/copy";
    ASSERT_EQ(std::system(("cp -a '" + volume.P("") + "' '" + copy + "'").c_str()), 0);
    struct stat ca {}, cb {}, cc {}, ce {};
    ASSERT_EQ(stat((copy + "/a.txt").c_str(), &ca), 0);
    ASSERT_EQ(stat((copy + "/b.txt").c_str(), &cb), 0);
    ASSERT_EQ(stat((copy + "/c.txt").c_str(), &cc), 0);
    ASSERT_EQ(stat((copy + "/sub/e.txt").c_str(), &ce), 0);
    EXPECT_EQ(ca.st_ino, cb.st_ino) << "cp -a made two files of one";
    EXPECT_EQ(cc.st_ino, ce.st_ino) << "cp -a made two files of one";
    EXPECT_EQ(cc.st_nlink, 3u);

    // rename(2) from one name of a file to another: nothing changes, both names stay.
    ASSERT_EQ(rename(volume.P("c.txt").c_str(), volume.P("d.txt").c_str()), 0);
    ASSERT_EQ(rename(volume.P("d.txt").c_str(), volume.P("sub/e.txt").c_str()), 0);
    for (const char* name : {"c.txt", "d.txt", "sub/e.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadAll(volume.P(name)).value_or("missing"), "two\n");
    }

    // The mode belongs to the file: set through one name, it shows on the others and stays
    // while any name does.
    ASSERT_EQ(chmod(volume.P("a.txt").c_str(), 0640), 0);
    ASSERT_EQ(stat(volume.P("b.txt").c_str(), &b), 0);
    EXPECT_EQ(b.st_mode & 07777, 0640u);
    ASSERT_EQ(unlink(volume.P("b.txt").c_str()), 0);
    ASSERT_EQ(stat(volume.P("a.txt").c_str(), &a), 0);
    EXPECT_EQ(a.st_mode & 07777, 0640u) << "the mode went with the other name";
    EXPECT_EQ(a.st_nlink, 1u);

    // One name goes while the file is open under another; the open file reads on.
    {
        Fd open(::open(volume.P("Long File Name.txt").c_str(), O_RDONLY));
        ASSERT_TRUE(open.ok());
        EXPECT_EQ(unlink(volume.P("sub/link.txt").c_str()), 0) << strerror(errno);
        char text[8] = {};
        EXPECT_EQ(pread(open.get(), text, sizeof text, 0), 4);
        EXPECT_STREQ(text, "long");
    }
    struct stat longName {};
    ASSERT_EQ(stat(volume.P("Long File Name.txt").c_str(), &longName), 0);
    EXPECT_EQ(longName.st_nlink, 1u);
    ASSERT_TRUE(volume.Close());

    std::string after;
    ASSERT_TRUE(NtfsPeer::Run(volume.Work(), volume.Image(),
                              "stat -c '%n %h' a.txt c.txt d.txt sub/e.txt 'Long File Name.txt'; ls sub; "
                              "test ! -e b.txt && test ! -e sub/link.txt && cat a.txt c.txt",
                              after))
        << after;
    // The long name's count at ntfs-3g includes its 8.3 form.
    EXPECT_EQ(after, "a.txt 1\nc.txt 3\nd.txt 3\nsub/e.txt 3\nLong File Name.txt 2\ne.txt\none\ntwo\n");
    std::string report;
    EXPECT_TRUE(NtfsPeer::CheckVolume(volume.Image(), report)) << report;
}

} // namespace
