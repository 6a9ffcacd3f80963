// Rename through a real FUSE mount: every case runs in a directory of its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "MountedFixture.h"
#include "TestFiles.h"

namespace {
constexpr const char* kDir = "<dir>";

struct Entry {
    const char* path;
    const char* content; // kDir for a directory
};

struct Case {
    const char* name;
    std::vector<Entry> setup;
    const char* from;
    const char* to;
    int error; // 0 for success
    std::vector<Entry> present;
    std::vector<const char*> absent;
};

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        {"rename in place", {{"a", "A"}}, "a", "b", 0, {{"b", "A"}}, {"a"}},
        {"move only", {{"a", "A"}, {"sub", kDir}}, "a", "sub/a", 0, {{"sub/a", "A"}}, {"a"}},
        {"move and rename", {{"a", "A"}, {"sub", kDir}}, "a", "sub/b", 0, {{"sub/b", "A"}}, {"a", "sub/a"}},
        {"onto an existing file", {{"a", "A"}, {"b", "B"}}, "a", "b", 0, {{"b", "A"}}, {"a"}},
        {"onto a file in another directory", {{"a", "A"}, {"sub", kDir}, {"sub/b", "B"}}, "a", "sub/b", 0,
         {{"sub/b", "A"}}, {"a"}},
        {"onto a non-empty directory", {{"d1", kDir}, {"d2", kDir}, {"d2/keep", "K"}}, "d1", "d2", ENOTEMPTY,
         {{"d1", kDir}, {"d2/keep", "K"}}, {}},
        {"onto an empty directory", {{"d1", kDir}, {"d1/f", "F"}, {"d2", kDir}}, "d1", "d2", 0, {{"d2/f", "F"}},
         {"d1"}},
        {"letter case only", {{"File.txt", "C"}}, "File.txt", "file.txt", 0, {{"file.txt", "C"}}, {}},
        {"letter case of a directory", {{"Dir", kDir}, {"Dir/in", "I"}}, "Dir", "DIR", 0, {{"DIR/in", "I"}}, {}},
        {"old name taken in the new directory", {{"d1", kDir}, {"d1/x", "X1"}, {"d2", kDir}, {"d2/x", "X2"}},
         "d1/x", "d2/y", 0, {{"d2/y", "X1"}, {"d2/x", "X2"}}, {"d1/x"}},
        {"file onto a directory", {{"a", "A"}, {"d", kDir}}, "a", "d", EISDIR, {{"a", "A"}, {"d", kDir}}, {}},
        {"directory onto a file", {{"d", kDir}, {"a", "A"}}, "d", "a", ENOTDIR, {{"a", "A"}, {"d", kDir}}, {}},
        {"missing source", {{"b", "B"}}, "a", "b", ENOENT, {{"b", "B"}}, {}},
    };
    return cases;
}

// The names the volume stores, so a case-only rename shows in the listing.
std::vector<std::string> Stored(MemoryVolume& volume, const std::string& directory)
{
    return volume.Names(directory);
}
} // namespace

class Rename : public MountedVolume {};

TEST_F(Rename, Cases)
{
    int index = 0;
    for (const Case& c : Cases()) {
        const std::string base = "/case" + std::to_string(index++);
        volume.AddDirectory(base);
        for (const Entry& e : c.setup) {
            if (std::string(e.content) == kDir)
                volume.AddDirectory(base + "/" + e.path);
            else
                volume.AddFile(base + "/" + e.path, e.content);
        }
    }
    Mount();
    index = 0;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string base = "case" + std::to_string(index++);
        errno = 0;
        int result = rename(P(base + "/" + c.from).c_str(), P(base + "/" + c.to).c_str());
        if (c.error == 0) {
            EXPECT_EQ(result, 0) << strerror(errno);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, c.error) << strerror(errno);
        }
        for (const Entry& e : c.present) {
            SCOPED_TRACE(e.path);
            const std::string path = P(base + "/" + e.path);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            if (std::string(e.content) == kDir)
                EXPECT_TRUE(S_ISDIR(st.st_mode));
            else
                EXPECT_EQ(ReadAll(path), std::optional<std::string>(e.content));
        }
        for (const char* gone : c.absent) {
            SCOPED_TRACE(gone);
            EXPECT_FALSE(volume.Exists("/" + base + "/" + gone));
        }
    }
    // A case-only rename changes the stored name and keeps one entry.
    EXPECT_EQ(Stored(volume, "/case7"), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(Stored(volume, "/case8"), std::vector<std::string>{"DIR"});
}

TEST_F(Rename, AnOpenFileKeepsItsHandleUnderTheNewName)
{
    volume.AddFile("/open.txt", "12345");
    Mount();
    Fd fd(open(P("open.txt").c_str(), O_RDWR));
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(rename(P("open.txt").c_str(), P("renamed.txt").c_str()), 0);
    ASSERT_EQ(pwrite(fd.get(), "ab", 2, 0), 2);
    {
        // A new open of the new name shares the engine handle of the moved entry.
        Fd again(open(P("renamed.txt").c_str(), O_RDONLY));
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(volume.OpenHandles(), 1);
        char buffer[8] = {};
        EXPECT_EQ(pread(again.get(), buffer, sizeof buffer, 0), 5);
        EXPECT_STREQ(buffer, "ab345");
    }
    // The old name is free again: a new file there is a file of its own.
    ASSERT_TRUE(WriteAll(P("open.txt"), "new"));
    EXPECT_EQ(volume.Content("/open.txt"), "new");
    EXPECT_EQ(volume.Content("/renamed.txt"), "ab345");
}

TEST_F(Rename, ALetterCaseRenameOfAnOpenFileKeepsIt)
{
    volume.AddFile("/Open.txt", "kept");
    Mount();
    Fd fd(open(P("Open.txt").c_str(), O_RDWR));
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(rename(P("Open.txt").c_str(), P("open.txt").c_str()), 0);
    EXPECT_EQ(volume.StoredNames("/"), std::vector<std::u16string>{u"open.txt"});
    ASSERT_EQ(pwrite(fd.get(), "K", 1, 0), 1);
    EXPECT_EQ(volume.Content("/open.txt"), "Kept");
}

TEST_F(Rename, TooLongPathsAreRefusedBeforeAnythingChanges)
{
    volume.AddFile("/a", "A");
    volume.AddFile("/b", "B");
    Mount();
    const std::string longPath = "/" + std::string(600, 'x');
    EXPECT_EQ(CFuseObject::FuseRename("/a", longPath.c_str()), -ENAMETOOLONG);
    EXPECT_EQ(CFuseObject::FuseRename(longPath.c_str(), "/b"), -ENAMETOOLONG);
    EXPECT_EQ(volume.Content("/a"), "A");
    EXPECT_EQ(volume.Content("/b"), "B");
}

namespace {
struct Replace {
    const char* name;
    std::vector<Entry> setup;
    const char* from;
    const char* to;
    std::vector<Entry> after; // every entry of the case's tree once the rename has happened
};

// Replacing renames, each refused by the volume at every step it takes in turn.
const std::vector<Replace>& Replaces()
{
    static const std::vector<Replace> cases = {
        {"in one directory", {{"a", kDir}, {"a/src", "S"}, {"a/dst", "D"}}, "a/src", "a/dst",
         {{"a", kDir}, {"a/dst", "S"}}},
        {"from another directory", {{"a", kDir}, {"b", kDir}, {"b/src", "S"}, {"a/dst", "D"}}, "b/src", "a/dst",
         {{"a", kDir}, {"b", kDir}, {"a/dst", "S"}}},
        {"from another directory, its old name taken there",
         {{"a", kDir}, {"b", kDir}, {"b/src", "S"}, {"a/dst", "D"}, {"a/src", "X"}}, "b/src", "a/dst",
         {{"a", kDir}, {"b", kDir}, {"a/dst", "S"}, {"a/src", "X"}}},
        {"a directory over an empty one", {{"d1", kDir}, {"d1/f", "F"}, {"d2", kDir}}, "d1", "d2",
         {{"d2", kDir}, {"d2/f", "F"}}},
        {"onto a name stored in other letter case", {{"a", kDir}, {"a/src", "S"}, {"a/Dst", "D"}}, "a/src", "a/dst",
         {{"a", kDir}, {"a/dst", "S"}}},
    };
    return cases;
}

// Every entry below `base`, as "path" or "path=content", sorted; names as stored.
std::vector<std::string> TreeOf(MemoryVolume& volume, const std::string& base, const std::string& relative = "")
{
    std::vector<std::string> tree;
    const std::string directory = relative.empty() ? base : base + "/" + relative;
    for (const std::string& name : volume.Names(directory)) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (auto content = volume.Content(base + "/" + path)) {
            tree.push_back(path + "=" + *content);
        } else {
            tree.push_back(path);
            for (const std::string& below : TreeOf(volume, base, path))
                tree.push_back(below);
        }
    }
    std::sort(tree.begin(), tree.end());
    return tree;
}

std::vector<std::string> TreeOf(const std::vector<Entry>& entries)
{
    std::vector<std::string> tree;
    for (const Entry& e : entries)
        tree.push_back(std::string(e.content) == kDir ? e.path : std::string(e.path) + "=" + e.content);
    std::sort(tree.begin(), tree.end());
    return tree;
}
} // namespace

// Whichever step the volume refuses, the rename answers an error with the old tree (names as they
// were stored, modes set through chmod where they were) or 0 with the new one; never a tree
// without the replaced entry when the rename did not happen.
TEST_F(Rename, ReplacingIsAllOrNothingWhicheverStepTheVolumeRefuses)
{
    constexpr int kSteps = 8; // more than a replacing rename and its undoing take
    auto baseOf = [](size_t c, int refused) { return "r" + std::to_string(c) + "-" + std::to_string(refused); };
    for (size_t c = 0; c < Replaces().size(); ++c)
        for (int refused = 1; refused <= kSteps; ++refused) {
            const std::string base = "/" + baseOf(c, refused);
            volume.AddDirectory(base);
            for (const Entry& e : Replaces()[c].setup) {
                if (std::string(e.content) == kDir)
                    volume.AddDirectory(base + "/" + e.path);
                else
                    volume.AddFile(base + "/" + e.path, e.content);
            }
        }
    Mount();
    for (size_t i = 0; i < Replaces().size(); ++i) {
        const Replace& c = Replaces()[i];
        for (int refused = 1; refused <= kSteps; ++refused) {
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(refused) + " refused");
            const std::string base = baseOf(i, refused);
            const std::string from = P(base + "/" + c.from), to = P(base + "/" + c.to);
            // Modes other than the ones new entries show (a file shows no execute bit).
            ASSERT_EQ(chmod(from.c_str(), 0750), 0);
            ASSERT_EQ(chmod(to.c_str(), 0730), 0);
            struct stat st;
            ASSERT_EQ(stat(from.c_str(), &st), 0);
            const mode_t fromMode = st.st_mode & 0777;
            ASSERT_EQ(stat(to.c_str(), &st), 0);
            const mode_t toMode = st.st_mode & 0777;
            ASSERT_NE(fromMode, toMode);
            const auto before = TreeOf(volume, "/" + base);
            volume.RefuseNamespaceChange(refused);
            errno = 0;
            const int result = rename(from.c_str(), to.c_str());
            const bool refusedOne = volume.NamespaceChanges() >= refused;
            volume.RefuseNamespaceChange(0);
            if (result == 0) {
                EXPECT_EQ(TreeOf(volume, "/" + base), TreeOf(c.after));
                ASSERT_EQ(stat(to.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, fromMode) << "the renamed entry's mode";
            } else {
                EXPECT_EQ(errno, EPERM) << strerror(errno);
                EXPECT_EQ(TreeOf(volume, "/" + base), before);
                ASSERT_EQ(stat(from.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, fromMode) << "the source's mode";
                ASSERT_EQ(stat(to.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, toMode) << "the replaced entry's mode";
            }
            if (!refusedOne) {
                EXPECT_EQ(result, 0) << "nothing was refused";
                break;
            }
        }
    }
}

// A replaced file still open is deleted when its last handle closes, as on Linux, also when the
// volume will not delete an open file: the handle reads the old content, the name the new one.
TEST_F(Rename, AReplacedOpenFileGoesWithItsLastHandle)
{
    volume.AddFile("/src", "new");
    volume.AddFile("/dst", "old");
    Mount();
    Fd open1(open(P("dst").c_str(), O_RDONLY));
    ASSERT_TRUE(open1.ok());
    // The delete after the source is in place is the third change (set aside, rename, delete).
    volume.RefuseNamespaceChange(3);
    ASSERT_EQ(rename(P("src").c_str(), P("dst").c_str()), 0) << strerror(errno);
    volume.RefuseNamespaceChange(0);
    EXPECT_EQ(ReadAll(P("dst")), std::optional<std::string>("new"));
    char buffer[8] = {};
    EXPECT_EQ(pread(open1.get(), buffer, sizeof buffer, 0), 3);
    EXPECT_STREQ(buffer, "old");
    EXPECT_EQ(open1.Close(), 0);
    // The release is served by the time a later request is answered.
    struct stat st;
    stat(P("dst").c_str(), &st);
    EXPECT_EQ(volume.Names("/"), std::vector<std::string>{"dst"});
}
