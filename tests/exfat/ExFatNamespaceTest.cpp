// Directories, renames, moves and deletes through IVolume; the oracles judge the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "ExFatTestSupport.h"

namespace {
// Gives each test a fresh 32 MiB volume with 4 KiB clusters. Members are destroyed in reverse
// order, so m unmounts before dir removes the image under it. v is a borrowed copy of m->volume:
// it dangles after m->Unmount() and must be set again when a test mounts anew.
class ExFatNamespace : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTool("mkfs.exfat") || !HaveTool("fsck.exfat")) GTEST_SKIP() << "exfatprogs not installed";
        image = dir.File("n.img");
        ASSERT_TRUE(MakeExfatImage(image, 32ull << 20, "4k"));
        m = std::make_unique<Mounted>(image);
        ASSERT_NE(m->volume, nullptr);
        v = m->volume;
    }
    bool Mkdir(const std::string& p) { auto e = EnginePath(p); return v->CreateDirectory(e.data(), 0x90); }
    bool Rmdir(const std::string& p) { auto e = EnginePath(p); return v->RemoveDirectory(e.data()); }
    bool Unlink(const std::string& p) { auto e = EnginePath(p); return v->DeleteFile(e.data()); }
    // The second argument is a bare name within the same directory, not a path.
    bool Rename(const std::string& p, const std::string& name)
    {
        auto a = EnginePath(p), b = EnginePath(name);
        return v->RenameFile(a.data(), b.data());
    }
    // The target is the directory to move into and the entry keeps its own name, so Move("/d1/A",
    // "/d2") gives /d2/A.
    bool Move(const std::string& p, const std::string& target)
    {
        auto a = EnginePath(p), b = EnginePath(target);
        return v->MoveFileTo(a.data(), b.data());
    }
    // Returned as a set so that tests don't depend on the order in which the engine lists entries.
    std::set<std::string> Names(const std::string& d)
    {
        auto l = List(v, d);
        return std::set<std::string>(l.begin(), l.end());
    }
    // Unmounts first, because the checkers open the image file on their own and need what the
    // engine has written back. No test may use v after this call.
    void CheckWithOracles(bool inspect = false)
    {
        m->Unmount();
        ExpectOraclesClean(image, inspect);
    }
    TempDir dir;
    std::string image;
    std::unique_ptr<Mounted> m;
    IVolume* v = nullptr;
};

TEST_F(ExFatNamespace, LookupRulesAndRefusedNames)
{
    ASSERT_TRUE(Mkdir("/a"));
    ASSERT_TRUE(WriteWhole(v, "/a/ReadMe", {1, 2, 3}));
    // Lookup ignores case in every part of the path and steps over ".". A file used as a directory
    // and a missing parent both count as not found.
    struct Row {
        const char* path;
        bool found;
    } rows[] = {
        {"/a/ReadMe", true}, {"/a/README", true}, {"/A/readme", true}, {"/a/./ReadMe", true},
        {"/a/../ReadMe", false}, {"/a/ReadMe/x", false}, {"/b/ReadMe", false},
    };
    for (const Row& r : rows) EXPECT_EQ(Exists(v, r.path), r.found) << r.path;
    for (const char* bad : {"/a/what?", "/a/tab\there", "/a/star*", "/a/pipe|", "/a/colon:"})
        EXPECT_FALSE(WriteWhole(v, bad, {1})) << bad;
    EXPECT_FALSE(Mkdir("/a"));  // exists
    // The refused names must leave nothing behind, and the entry keeps the case it was created
    // with although other spellings find it.
    EXPECT_EQ(Names("/a"), std::set<std::string>{"ReadMe"});
    CheckWithOracles();
}

TEST_F(ExFatNamespace, CreateDispositionsPointerAndTimes)
{
    auto p = EnginePath("/f");
    EXPECT_EQ(v->CreateFile(p.data(), 0xA0, OPEN_EXISTING, 27), nullptr);
    // Unlike Win32, this disposition creates a missing file. The OPEN_EXISTING call above shows
    // that the file was not there.
    void* h = v->CreateFile(p.data(), 0xA0, TRUNCATE_EXISTING, 27);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> data = Pattern(300, 3);
    int done = 0;
    ASSERT_TRUE(v->WriteFile(h, data.data(), 300, &done));
    unsigned low = 100;
    int high = 0;
    // The result is a code, not the new position: 0 when the pointer lands on the distance passed
    // in, 2 when it lands elsewhere. Moving 50 on from 100 gives 150, which differs from 50, so 2
    // is the successful answer there.
    EXPECT_EQ(v->SetFilePointer(h, &low, &high, FILE_BEGIN), 0u);
    low = 50;
    EXPECT_EQ(v->SetFilePointer(h, &low, &high, FILE_CURRENT), 2u);  // now at 150
    uint8_t b = 0;
    ASSERT_TRUE(v->ReadFile(h, &b, 1, &done));
    EXPECT_EQ(b, data[150]);
    low = 0;
    EXPECT_EQ(v->SetFilePointer(h, &low, &high, FILE_END), 2u);  // at 300, which is not the distance
    // A read at the end of the file reports failure with a count of 0, so callers can't tell end
    // of file by a successful empty read.
    EXPECT_FALSE(v->ReadFile(h, &b, 1, &done));
    EXPECT_EQ(done, 0);

    _FIND_FILE_DATA before{};
    ASSERT_TRUE(Exists(v, "/f", &before));
    // The write time is odd on purpose: exFAT stores times in two-second steps and needs the 10 ms
    // increment to bring the last second back. The access time has no increment field, so an even
    // second is used for it.
    _FILETIME access = UnixSecondsToFileTime(1000000000), write = UnixSecondsToFileTime(1300000001);
    ASSERT_TRUE(v->UpdateFileTime(h, &access, &write));
    ASSERT_TRUE(v->CloseFileHandle(h));
    void* again = v->CreateFile(p.data(), 0xA0, CREATE_NEW, 27);  // existing: opened, not truncated
    ASSERT_NE(again, nullptr);
    unsigned size = 0, sizeHigh = 0;
    v->GetFileSize(again, &size, &sizeHigh);
    EXPECT_EQ(size, 300u);
    v->CloseFileHandle(again);
    m->Unmount();
    // A second mount reads the times from the image, so values that the first engine merely held
    // in memory would not pass.
    Mounted re(image);
    _FIND_FILE_DATA after{};
    ASSERT_TRUE(Exists(re.volume, "/f", &after));
    EXPECT_EQ(FileTimeToUnixSeconds(after.ftLastWriteTime), 1300000001);
    EXPECT_EQ(FileTimeToUnixSeconds(after.ftLastAccessTime), 1000000000);
    // UpdateFileTime was given no creation time, so that field has to survive to the exact tick.
    EXPECT_EQ(FileTimeToTicks(after.ftCreationTime), FileTimeToTicks(before.ftCreationTime));
    EXPECT_EQ(after.dwFileAttributes & 0x10, 0u);
    EXPECT_NE(after.FileId, 0u);
}

TEST_F(ExFatNamespace, RenameMoveAndDelete)
{
    ASSERT_TRUE(Mkdir("/d1"));
    ASSERT_TRUE(Mkdir("/d1/sub"));
    ASSERT_TRUE(Mkdir("/d2"));
    ASSERT_TRUE(Mkdir("/d2/emptydir"));
    ASSERT_TRUE(WriteWhole(v, "/d1/a", Pattern(5000, 1)));
    ASSERT_TRUE(WriteWhole(v, "/d1/b", Pattern(10, 2)));
    ASSERT_TRUE(WriteWhole(v, "/d1/sub/c", Pattern(10, 3)));

    struct Row {
        const char* what;
        bool ok;
    };
    // The steps run in order and each builds on the tree left by those before it. Replacing A
    // leaves b's 10 bytes under that name, and renaming sub over emptydir carries c along, which
    // is why the following rmdir must fail until c is deleted. Adding or moving a step changes
    // what the later ones meet.
    std::vector<std::pair<Row, std::function<bool()>>> steps = {
        {{"case-only rename keeps the file", true}, [&] { return Rename("/d1/a", "A"); }},
        {{"rename onto an existing file replaces it", true}, [&] { return Rename("/d1/b", "A"); }},
        {{"move a file", true}, [&] { return Move("/d1/A", "/d2"); }},
        {{"move a directory into itself", false}, [&] { return Move("/d1", "/d1/sub"); }},
        {{"rename a file over a directory", false}, [&] { return Rename("/d2/A", "emptydir"); }},
        {{"move a directory", true}, [&] { return Move("/d2/emptydir", "/d1"); }},
        {{"rename a directory over a non-empty one", false}, [&] { return Rename("/d1/emptydir", "sub"); }},
        {{"rename a directory over an empty one", true}, [&] { return Rename("/d1/sub", "emptydir"); }},
        {{"rmdir of a non-empty directory", false}, [&] { return Rmdir("/d1/emptydir"); }},
        {{"DeleteFile of a directory", false}, [&] { return Unlink("/d1/emptydir"); }},
        {{"delete a file", true}, [&] { return Unlink("/d1/emptydir/c"); }},
        {{"rmdir of an emptied directory", true}, [&] { return Rmdir("/d1/emptydir"); }},
    };
    for (auto& [row, fn] : steps) EXPECT_EQ(fn(), row.ok) << row.what;
    EXPECT_EQ(Names("/d1"), std::set<std::string>{});
    EXPECT_EQ(Names("/d2"), std::set<std::string>{"A"});
    std::vector<uint8_t> got;
    // Asks for "a" though the entry is "A". The content is what /d1/b held, so the replacing
    // rename kept the source's data and not the target's.
    ASSERT_TRUE(ReadWhole(v, "/d2/a", &got));
    EXPECT_TRUE(got == Pattern(10, 2));
    _FIND_FILE_DATA d{};
    auto pattern = EnginePath("/d1/");
    pattern.insert(pattern.begin() + long(std::find(pattern.begin(), pattern.end(), 0) - pattern.begin()), '*');
    EXPECT_EQ(v->FindFirstFile(pattern.data(), &d), nullptr);  // an empty listing has no handle
    CheckWithOracles(true);
}

// A directory grows by zero-filled clusters as it fills and shrinks back past its
// highest entry in use when it empties.
TEST_F(ExFatNamespace, DirectoryGrowsAndShrinks)
{
    ASSERT_TRUE(Mkdir("/many"));
    std::set<std::string> names;
    // Each name has 37 to 39 characters and so needs three name entries. With the file and stream
    // entries that makes 5 * 32 = 160 bytes per file, and 300 files take 48000 bytes, or twelve 4
    // KiB clusters.
    for (int i = 0; i < 300; i++) {
        std::string name = "file-with-a-rather-long-name-number-" + std::to_string(i);
        ASSERT_TRUE(WriteWhole(v, "/many/" + name, {uint8_t(i)})) << i;
        names.insert(name);
    }
    EXPECT_EQ(Names("/many"), names);
    _FIND_FILE_DATA d{};
    ASSERT_TRUE(Exists(v, "/many", &d));
    EXPECT_GT(d.nFileSizeLow, 4096u);
    unsigned long long usedFull = v->GetUsedClusterCount();
    for (int i = 0; i < 300; i += 2) ASSERT_TRUE(Unlink("/many/file-with-a-rather-long-name-number-" + std::to_string(i)));
    // Each one-byte file owns one cluster, so 150 deletions free exactly 150. Entries of the
    // odd-numbered files up to 299 still hold the directory's length.
    EXPECT_EQ(v->GetUsedClusterCount(), usedFull - 150);  // deleted in the middle: the directory keeps its size
    for (int i = 1; i < 300; i += 2) ASSERT_TRUE(Unlink("/many/file-with-a-rather-long-name-number-" + std::to_string(i)));
    m->Unmount();
    {
        Mounted re(image);
        _FIND_FILE_DATA after{};
        ASSERT_TRUE(Exists(re.volume, "/many", &after));
        // An emptied directory keeps one cluster instead of going down to zero. The size is read
        // after a new mount, so it is the one stored in the parent's entry.
        EXPECT_EQ(after.nFileSizeLow, 4096u);
        EXPECT_TRUE(List(re.volume, "/many").empty());
    }
    bool clean = false;
    std::string out = FsckOutput(image, &clean);
    EXPECT_TRUE(clean) << out;
}
// A folder ends at its first end-of-directory entry (type 0), as the checker and every other
// reader take it: what follows is not listed, and a new entry set goes where they see it.
TEST_F(ExFatNamespace, FolderEndsAtItsEndOfDirectoryEntry)
{
    ASSERT_TRUE(Mkdir("/d"));
    for (int i = 1; i <= 8; i++) ASSERT_TRUE(WriteWhole(v, "/d/file" + std::to_string(i), Pattern(10, unsigned(i))));
    m->Unmount();
    // An end entry over file3's file entry: its stream and name entries, and files 4 to 8, lie
    // past the folder's end.
    auto bytes = ReadAll(image);
    // The name as it lies on disk, in UTF-16 little-endian.
    const uint8_t name[] = {'f', 0, 'i', 0, 'l', 0, 'e', 0, '3', 0};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(name), std::end(name));
    ASSERT_NE(at, bytes.end());
    // The name starts 2 bytes into its name entry, and the stream and file entries of 32 bytes
    // each come before that. Going back 2 + 64 bytes reaches the file entry, which the 0x85 check
    // confirms before anything is overwritten.
    const size_t primary = size_t(at - bytes.begin()) - 2 - 64;
    ASSERT_EQ(bytes[primary], 0x85);
    bytes[primary] = 0;
    WriteAll(image, bytes);
    // Taken before the engine touches the damaged image, so that the end-of-directory complaint
    // can be traced to the patch and not to the engine's later writes.
    std::string inspectedBefore;
    if (!InspectTool().empty()) InspectClean(image, &inspectedBefore, false);

    // The new Mounted is built before the old one is destroyed, so the old one must already be
    // unmounted or both would have the image open.
    m = std::make_unique<Mounted>(image);
    v = m->volume;
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Names("/d"), (std::set<std::string>{"file1", "file2"}));
    EXPECT_FALSE(Exists(v, "/d/file5"));
    ASSERT_TRUE(Mkdir("/d/NEWDIR"));
    ASSERT_TRUE(WriteWhole(v, "/d/NEWDIR/inside.txt", Pattern(3000, 9)));
    ASSERT_TRUE(WriteWhole(v, "/d/file5", Pattern(20, 10)));
    // file5 is the new file here. That file6 to file8 stay out of the list shows that the folder
    // still ends right after the new entries, although stale sets lie beyond.
    EXPECT_EQ(Names("/d"), (std::set<std::string>{"file1", "file2", "NEWDIR", "file5"}));
    m->Unmount();

    bool clean = false;
    const std::string out = FsckOutput(image, &clean);
    EXPECT_TRUE(clean) << out;
    // The directories are the root, /d and /d/NEWDIR. The files are file1, file2, file5 and
    // inside.txt.
    EXPECT_NE(out.find("directories 3, files 4"), std::string::npos) << out;
    if (!InspectTool().empty()) {
        auto manifest = InspectManifest(image);
        EXPECT_EQ(manifest["/d/NEWDIR/inside.txt"], Sha256Hex(Pattern(3000, 9)));
        EXPECT_EQ(manifest["/d/file5"], Sha256Hex(Pattern(20, 10)));
        EXPECT_EQ(manifest.count("/d/file4"), 0u);
        // Nothing but the damage made above: stale entries past the end, and the clusters of the
        // files they held, which nobody owns now.
        std::string inspected;
        InspectClean(image, &inspected, false);
        std::istringstream lines(inspected);
        for (std::string line; std::getline(lines, line);) {
            // Skips the volume heading and the problem count. Each remaining line must be a leak
            // or the stale-entries message for /d/, so damage of another kind fails the test.
            if (line.rfind("volume:", 0) == 0 || line.find(" problems") != std::string::npos) continue;
            EXPECT_TRUE(line.find("(leak)") != std::string::npos ||
                        line.find("/d/: entries after the end-of-directory marker") == 0)
                << inspected;
        }
        EXPECT_NE(inspectedBefore.find("/d/: entries after the end-of-directory marker"), std::string::npos)
            << inspectedBefore;
    }
    m = std::make_unique<Mounted>(image);
    v = m->volume;
    std::vector<uint8_t> got;
    EXPECT_TRUE(ReadWhole(v, "/d/NEWDIR/inside.txt", &got));
    EXPECT_TRUE(got == Pattern(3000, 9));
}

}  // namespace
