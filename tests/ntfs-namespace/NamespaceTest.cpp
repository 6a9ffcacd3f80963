// Creating, deleting, renaming and moving names on mkntfs volumes through the engine; after
// unmount the ntfs-3g tools find the volume consistent and every name where we left it.
#include "NamespaceFixture.h"
#include "Ntfs3g.h"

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

namespace {
std::string Alt(const _FIND_FILE_DATA& d) { return Narrow(d.cAlternateFileName); }
std::string Long(const _FIND_FILE_DATA& d) { return Narrow(d.cFileName); }
} // namespace

// Names in several scripts and cases, with and without 8.3 forms, colliding 8.3 names.
TEST_F(NamespaceTest, NamesGetTheirShortFormsAsWindowsMakesThem)
{
    ASSERT_TRUE(Make(64));
    ASSERT_NE(Mount(), nullptr);
    struct Row {
        const char* name;
        const char* shortName; // "" when the name is its own 8.3 name
    } rows[] = {
        {"README", ""},
        {"readme2.txt", ""},
        {"Long File Name.txt", "LONGF~1.TXT"},
        {"Long File Number.txt", "LONGF~2.TXT"},
        {".bashrc", "BASHR~1"},
        {"a;b.txt", "A_B~1.TXT"},
        {"Grüße.txt", "GRüßE~1.TXT"},
        {"Ελληνικά.doc", "Ελλ~1.DOC"},
        {"日本語のファイル", "日本語~1"},
        {"archive.tar.gz", "ARCHIV~1.GZ"},
    };
    for (const Row& r : rows)
        ASSERT_TRUE(Create(std::string("/") + r.name)) << r.name << " " << LastError();
    for (const Row& r : rows) {
        _FIND_FILE_DATA d{};
        ASSERT_EQ(Stat(std::string("/") + r.name, &d), 0u) << r.name;
        EXPECT_EQ(Long(d), r.name);
        if (*r.shortName)
            EXPECT_EQ(Alt(d), r.shortName) << r.name;
        else
            EXPECT_TRUE(Alt(d).empty() || Alt(d) == r.name) << r.name << " -> " << Alt(d);
    }
    // Found by its 8.3 name, in any case, answered with its long name.
    _FIND_FILE_DATA d{};
    ASSERT_EQ(Stat("/longf~2.txt", &d), 0u);
    EXPECT_EQ(Long(d), "Long File Number.txt");
    ASSERT_EQ(Stat("/README.TXT"), 2u);
    ASSERT_EQ(Stat("/readme"), 0u);
    // The listing shows each file once, by its long name.
    auto names = List("/");
    EXPECT_EQ(names.size(), sizeof rows / sizeof *rows);
    // Names Windows forbids are refused.
    for (const char* bad : {"/a:b", "/a*", "/con", "/LPT1.txt", "/dot.", "/blank ", "/..."})
        EXPECT_FALSE(Create(bad)) << bad;
    EXPECT_FALSE(Create("/README")) << "an existing name";
    EXPECT_EQ(LastError(), 80u);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    std::string ls = Shell("ntfsls -x " + m_image);
    EXPECT_NE(ls.find("LONGF~2.TXT\n"), std::string::npos) << ls;
}

// Deep trees, renames (case only, over names, with new 8.3 names), moves with and without a
// new name, rmdir of empty and full directories; ntfs-3g then finds every name by lookup.
TEST_F(NamespaceTest, RenamesMovesAndRemovalsKeepEveryName)
{
    ASSERT_TRUE(Make(64));
    ASSERT_NE(Mount(), nullptr);
    std::string deep;
    for (int i = 0; i < 12; ++i) {
        deep += "/level" + std::to_string(i);
        ASSERT_TRUE(Mkdir(deep)) << deep << " " << LastError();
    }
    ASSERT_TRUE(Create(deep + "/leaf.txt"));
    ASSERT_TRUE(Mkdir("/src"));
    ASSERT_TRUE(Mkdir("/dst"));
    ASSERT_TRUE(Create("/src/case.txt"));
    ASSERT_TRUE(Create("/src/short.txt"));
    ASSERT_TRUE(Create("/src/keep.txt"));
    ASSERT_TRUE(Create("/src/taken.txt"));

    // A change of letter case only.
    ASSERT_TRUE(Rename("/src/case.txt", "CASE.txt")) << LastError();
    _FIND_FILE_DATA d{};
    ASSERT_EQ(Stat("/src/case.txt", &d), 0u);
    EXPECT_EQ(Long(d), "CASE.txt");
    // To a name that needs an 8.3 form, and back.
    ASSERT_TRUE(Rename("/src/short.txt", "a much longer name.text")) << LastError();
    ASSERT_EQ(Stat("/src/a much longer name.text", &d), 0u);
    EXPECT_EQ(Alt(d), "AMUCH~1.TEX");
    EXPECT_EQ(Stat("/src/short.txt"), 2u);
    // Over another name: refused; the bridge deletes the target first.
    EXPECT_FALSE(Rename("/src/keep.txt", "taken.txt"));
    EXPECT_EQ(LastError(), 80u);
    // Moves: keeping the name, then a move and a rename.
    ASSERT_TRUE(Move("/src/keep.txt", "/dst")) << LastError();
    EXPECT_EQ(Stat("/src/keep.txt"), 2u);
    ASSERT_EQ(Stat("/dst/keep.txt"), 0u);
    ASSERT_TRUE(Move("/src/a much longer name.text", "/dst")) << LastError();
    ASSERT_TRUE(Rename("/dst/a much longer name.text", "moved.txt")) << LastError();
    ASSERT_EQ(Stat("/dst/moved.txt"), 0u);
    // Directories: into their own subtree is refused; elsewhere they go whole.
    EXPECT_FALSE(Move("/level0", deep));
    EXPECT_EQ(LastError(), 87u);
    ASSERT_TRUE(Move("/level0/level1", "/dst")) << LastError();
    ASSERT_EQ(Stat("/dst/level1/level2/level3"), 0u);
    // rmdir: a full one is refused, an empty one goes.
    EXPECT_FALSE(Rmdir("/src"));
    EXPECT_EQ(LastError(), 145u);
    ASSERT_TRUE(Unlink("/src/CASE.txt")) << LastError();
    ASSERT_TRUE(Unlink("/src/taken.txt")) << LastError();
    EXPECT_TRUE(Rmdir("/src")) << LastError();
    EXPECT_EQ(Stat("/src"), 2u);
    // System files and $Extend are never changed from outside.
    EXPECT_FALSE(Unlink("/$MFT"));
    EXPECT_FALSE(Rename("/$Extend", "x"));
    EXPECT_FALSE(Create("/$Extend/x"));
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    for (auto [dir, name] : {std::pair{"/dst", "keep.txt"}, {"/dst", "moved.txt"}, {"/dst/level1", "level2"},
                             {"/", "level0"}, {"/level0", ""}}) {
        std::string ls = Shell(std::string("ntfsls -p '") + dir + "' " + m_image);
        EXPECT_NE(ls.find(std::string(name) + "\n"), std::string::npos) << dir << " " << name << "\n" << ls;
    }
}

// Thousands of names in one directory: root push-down, block splits, copy-on-write commits,
// then every name deleted again (blocks released, the root a leaf once more).
TEST_F(NamespaceTest, ThousandsOfNamesComeAndGoInOneDirectory)
{
    ASSERT_TRUE(Make(128));
    ASSERT_NE(Mount(), nullptr);
    ASSERT_TRUE(Mkdir("/big"));
    // Enough for a tree three levels deep; the bench takes 20,000 through FUSE.
    const int count = 6000;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(Create("/big/file-" + std::to_string(i) + ".txt")) << i << " " << LastError();
    auto names = List("/big");
    ASSERT_EQ(names.size(), static_cast<size_t>(count));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        std::string x = a, y = b;
        for (auto& c : x)
            c = static_cast<char>(toupper(c));
        for (auto& c : y)
            c = static_cast<char>(toupper(c));
        return x < y;
    }));
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    std::string listed = Shell("ntfsls -p /big " + m_image + " | grep -vxE '[.]{1,2}' | wc -l");
    EXPECT_EQ(std::stoi(listed), count);

    ASSERT_NE(Mount(), nullptr);
    for (int i = 0; i < count; i += 2)
        ASSERT_TRUE(Unlink("/big/file-" + std::to_string(i) + ".txt")) << i << " " << LastError();
    EXPECT_EQ(List("/big").size(), static_cast<size_t>(count / 2));
    EXPECT_EQ(Stat("/big/file-4.txt"), 2u);
    EXPECT_EQ(Stat("/big/file-5.txt"), 0u);
    for (int i = 1; i < count; i += 2)
        ASSERT_TRUE(Unlink("/big/file-" + std::to_string(i) + ".txt")) << i << " " << LastError();
    EXPECT_TRUE(List("/big").empty());
    EXPECT_TRUE(Rmdir("/big")) << LastError();
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
}

// Hard links made by ntfs-3g: removing one name keeps the other name, the data and the record.
TEST_F(NamespaceTest, HardLinksLoseOnlyTheNameRemoved)
{
    ASSERT_TRUE(Make(64));
    std::string mnt = m_dir + "/m";
    ASSERT_EQ(std::system(("mkdir -p " + mnt + " && ntfs-3g " + m_image + " " + mnt + " && mkdir " + mnt +
                           "/d && printf 'linked data' > " + mnt + "/first.txt && ln " + mnt + "/first.txt " + mnt +
                           "/d/second.txt && ln " + mnt + "/first.txt " + mnt + "/third.txt && umount " + mnt + " && " +
                           Ntfs3gEnded(m_image))
                              .c_str()),
              0);
    ASSERT_NE(Mount(), nullptr);
    ASSERT_TRUE(Unlink("/first.txt")) << LastError();
    EXPECT_EQ(Stat("/first.txt"), 2u);
    EXPECT_EQ(Stat("/d/second.txt"), 0u);
    EXPECT_EQ(Stat("/third.txt"), 0u);
    ASSERT_TRUE(Rename("/third.txt", "renamed link.txt")) << LastError();
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    EXPECT_EQ(Shell("ntfscat " + m_image + " /d/second.txt"), "linked data");
    EXPECT_EQ(Shell("ntfscat " + m_image + " '/renamed link.txt'"), "linked data");
    ASSERT_NE(Mount(), nullptr);
    ASSERT_TRUE(Unlink("/d/second.txt")) << LastError();
    ASSERT_TRUE(Unlink("/renamed link.txt")) << LastError();
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
}

// A file still open is not deleted from under its handle.
TEST_F(NamespaceTest, DeletingAnOpenFileIsASharingViolation)
{
    ASSERT_TRUE(Make(64));
    ASSERT_NE(Mount(), nullptr);
    Units path = EnginePath("/open.txt");
    void* h = m_volume->CreateFile(path.data(), FILE_ATTRIBUTE_ARCHIVE, CREATE_NEW, ACCESS_READ | ACCESS_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(Unlink("/open.txt"));
    EXPECT_EQ(LastError(), 32u);
    m_volume->CloseFileHandle(h);
    EXPECT_TRUE(Unlink("/open.txt")) << LastError();
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
}
