// Namespace and data operations through IVolume, each checked afterwards by fsck.fat and read
// back with mtools.
#include <set>

#include "FatTestUtil.h"

using namespace fattest;

namespace {

// Formats a fresh image for a test, changes it through a mounted volume and then judges the result
// from outside. SetUp fills the shared image path and cluster size, from which the tests derive
// file sizes that straddle cluster boundaries. Tests that consult outside tools keep the Mounted
// object in an inner block, so it is destroyed before ExpectOracle or Fsck opens the same image
// file. Contents needed for that later comparison are therefore declared outside the block. A
// second Mounted on the same image shows what a new mount finds on disk, not what the first one
// held in memory.
class FatOps : public ::testing::TestWithParam<Geometry> {
protected:
    void SetUp() override
    {
        image = tmp / "vol.img";
        MakeImage(image, GetParam());
        // With the two geometries at the end of the file this gives 4 * 512 = 2048 bytes for fat16
        // and 512 for fat32, so sizes built from it hit the same boundaries on both.
        cluster = 512u * GetParam().sectorsPerCluster;
    }
    // fsck.fat must accept the image and mcopy must read `path` as `data` (absent when null).
    void ExpectOracle(const std::vector<std::pair<std::string, const std::string*>>& files)
    {
        std::string out;
        // A non-fatal check: when fsck.fat complains, the files are still compared, and its output
        // is shown with the failure.
        EXPECT_EQ(Fsck(image, &out), 0) << out;
        for (const auto& [path, data] : files) {
            std::string back;
            const bool found = McopyOut(image, path, tmp / "out.bin", back);
            // A null pointer means the path must be gone, while a pointer to an empty string means
            // the file must exist and hold no bytes.
            if (!data) {
                EXPECT_FALSE(found) << path;
                continue;
            }
            ASSERT_TRUE(found) << path;
            EXPECT_EQ(back, *data) << path;
        }
    }
    TempDir tmp;
    std::string image;
    size_t cluster = 0;
};

TEST_P(FatOps, TruncateGrowAppendShrink)
{
    // Ten bytes past three clusters make the file occupy four: with 512-byte clusters, 1546 bytes
    // need 4 * 512 = 2048.
    const std::string three = Pattern(3 * cluster + 10, 1);
    std::string grown, appended, shrunk, zeroed;
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        // Taken before the first write, so the later checks count differences and do not depend on
        // what a fresh volume already uses.
        const auto used0 = m->GetUsedClusterCount();
        ASSERT_TRUE(WriteAll(m.volume, "/zero.bin", three));
        ASSERT_TRUE(WriteAll(m.volume, "/grow.bin", "abc"));
        ASSERT_TRUE(WriteAll(m.volume, "/append.bin", three));
        ASSERT_TRUE(WriteAll(m.volume, "/shrink.bin", three));
        // The three long files take four clusters each and "abc" takes one, 13 in all. The sum
        // leaves no room for a directory cluster, so the four new entries must fit in the space
        // the root already has.
        EXPECT_EQ(m->GetUsedClusterCount(), used0 + 4 + 1 + 4 + 4);

        // Truncate to 0 without writing: the shrink alone must reach the entry.
        auto p = P("/zero.bin");
        void* h = m->CreateFile(p.data(), 0xA0, OPEN_ALWAYS, 27);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(m->Truncate(h, 0));
        m->CloseFileHandle(h);
        // The four clusters of /zero.bin must be free again, which leaves 13 - 4 = 9 above the
        // starting count.
        EXPECT_EQ(m->GetUsedClusterCount(), used0 + 1 + 4 + 4);

        // Grow inside and past the cluster: the new bytes read as zeros.
        p = P("/grow.bin");
        h = m->CreateFile(p.data(), 0xA0, OPEN_ALWAYS, 27);
        // Going from 3 to 6 bytes allocates nothing, so the three new bytes come from the unused
        // part of a cluster already in the chain. The next call adds two clusters to reach 2 *
        // cluster + 1 bytes.
        ASSERT_TRUE(m->Truncate(h, 6));
        ASSERT_TRUE(m->Truncate(h, 2 * cluster + 1));
        m->CloseFileHandle(h);
        grown = "abc" + std::string(2 * cluster + 1 - 3, '\0');

        // Append across cluster boundaries with odd sizes.
        appended = three;
        p = P("/append.bin");
        h = m->CreateFile(p.data(), 0xA0, OPEN_ALWAYS, 27);
        for (int i = 0; i < 5; ++i) {
            // With 512-byte clusters the pieces are 257, 264, 271, 278 and 285 bytes. The file
            // grows from 1546 to 1803, 2067, 2338, 2616 and 2901, so the second piece crosses the
            // boundary at 2048 and the fourth the one at 2560, while the others stay inside a
            // cluster.
            const std::string piece = Pattern(cluster / 2 + 7 * i + 1, 10 + i);
            unsigned low = static_cast<unsigned>(appended.size());
            int high = 0, done = 0;
            // The offset is the current length, which is a legal position. Both halves go in by
            // pointer, so they are set up anew for each piece.
            ASSERT_EQ(m->SetFilePointer(h, &low, &high, 0), 0u);
            ASSERT_TRUE(m->WriteFile(h, const_cast<char*>(piece.data()), static_cast<int>(piece.size()), &done));
            ASSERT_EQ(done, static_cast<int>(piece.size()));
            appended += piece;
        }
        m->CloseFileHandle(h);

        // Shrink by whole clusters, then write past the new end: new clusters follow the kept chain.
        p = P("/shrink.bin");
        h = m->CreateFile(p.data(), 0xA0, OPEN_ALWAYS, 27);
        ASSERT_TRUE(m->Truncate(h, cluster + 5));
        shrunk = three.substr(0, cluster + 5);
        // The cut keeps two of the four clusters. Writing 2 * cluster bytes from offset cluster +
        // 5 ends at 3 * cluster + 5, so the rest of the second cluster is filled first and two
        // more are linked after it.
        const std::string tail = Pattern(2 * cluster, 7);
        unsigned low = static_cast<unsigned>(shrunk.size());
        int high = 0, done = 0;
        ASSERT_EQ(m->SetFilePointer(h, &low, &high, 0), 0u);
        ASSERT_TRUE(m->WriteFile(h, const_cast<char*>(tail.data()), static_cast<int>(tail.size()), &done));
        shrunk += tail;
        // The listing made while the file is open shows its current size.
        _FIND_FILE_DATA rec{};
        ASSERT_TRUE(Exists(m.volume, "/shrink.bin", &rec));
        EXPECT_EQ(rec.nFileSizeLow, shrunk.size());
        m->CloseFileHandle(h);

        std::string back;
        ASSERT_TRUE(ReadAll(m.volume, "/grow.bin", back));
        EXPECT_EQ(back, grown);
        ASSERT_TRUE(ReadAll(m.volume, "/zero.bin", back));
        EXPECT_EQ(back, "");
    }
    // The handles and the volume are gone by now, so sizes and chains are judged as they stand in
    // the image. The string for /zero.bin was left empty on purpose of the comparison: its address
    // says the file must still exist.
    ExpectOracle({{"/zero.bin", &zeroed}, {"/grow.bin", &grown}, {"/append.bin", &appended}, {"/shrink.bin", &shrunk}});
}

TEST_P(FatOps, SeekSizeAndSharedObjects)
{
    Mounted m(image);
    ASSERT_NE(m.volume, nullptr);
    ASSERT_TRUE(WriteAll(m.volume, "/f.txt", "0123456789"));
    auto p = P("/f.txt");
    void* a = m->CreateFile(p.data(), 0xA0, OPEN_ALWAYS, 27);
    void* b = m->CreateFile(p.data(), 0xA0, OPEN_EXISTING, 27);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);  // one object per entry
    struct Row { unsigned low; int high; unsigned expect; };
    // The file holds 10 bytes. Offset 10, the end itself, is accepted with 0, while 11 is refused
    // with 1, and so is a high half of 1, which means an offset of 4 GiB. A null handle gives
    // 0xFFFFFFFF instead.
    for (const Row& r : {Row{0, 0, 0}, Row{10, 0, 0}, Row{11, 0, 1}, Row{0, 1, 1}}) {
        unsigned low = r.low;
        int high = r.high;
        EXPECT_EQ(m->SetFilePointer(a, &low, &high, 0), r.expect) << r.low << "/" << r.high;
    }
    EXPECT_EQ(m->SetFilePointer(nullptr, nullptr, nullptr, 0), 0xFFFFFFFFu);
    unsigned low = 0, high = 0;
    ASSERT_TRUE(m->GetFileSize(a, &low, &high));
    EXPECT_EQ(low, 10u);
    char buf[4];
    int done = 0;
    low = 8;
    // SetFilePointer takes the high half as a signed int, GetFileSize as unsigned, hence a second
    // variable.
    int hi = 0;
    ASSERT_EQ(m->SetFilePointer(a, &low, &hi, 0), 0u);
    // From offset 8 only two of the four requested bytes exist. A short read still succeeds and
    // reports 2 in done; it also moves the position to 10, so the following read finds nothing and
    // returns false.
    EXPECT_TRUE(m->ReadFile(a, buf, 4, &done));
    EXPECT_EQ(std::string(buf, done), "89");
    EXPECT_FALSE(m->ReadFile(a, buf, 4, &done));  // at the end
    EXPECT_EQ(done, 0);
    // Both opens returned the same object, yet each is paired with its own close.
    m->CloseFileHandle(a);
    m->CloseFileHandle(b);

    // Lookups: the root is never found, "*" is a name, an empty directory lists nothing,
    // a name holding "*" is looked up literally.
    _FIND_FILE_DATA rec{};
    auto root = P("/");
    EXPECT_EQ(m->FindFirstFile(root.data(), &rec), nullptr);
    // Checked before such a file exists: /f.txt is in the root, so a wildcard match would have
    // found it here.
    EXPECT_FALSE(Exists(m.volume, "/*"));
    ASSERT_TRUE(WriteAll(m.volume, "/*", "star"));
    EXPECT_TRUE(Exists(m.volume, "/*"));
    // The two entries are f.txt and the file named "*".
    EXPECT_EQ(List(m.volume, "/").size(), 2u);
    ASSERT_TRUE(m->CreateDirectory(P("/empty").data(), 0x90));
    EXPECT_TRUE(List(m.volume, "/empty").empty());
    // A path that continues below a file fails like one below a missing directory.
    EXPECT_FALSE(Exists(m.volume, "/f.txt/x"));
    EXPECT_FALSE(Exists(m.volume, "/nothing/f.txt"));
    // Lookups ignore ASCII case and find a long-named file by its short name too.
    ASSERT_TRUE(WriteAll(m.volume, "/Long File Name.text", "x"));
    EXPECT_TRUE(Exists(m.volume, "/LONG FILE NAME.TEXT"));
    // The short name drops the spaces, keeps six letters, adds ~1 and cuts the extension to three
    // letters: "Long File Name.text" becomes LONGFI~1.TEX.
    EXPECT_TRUE(Exists(m.volume, "/LONGFI~1.TEX"));
    EXPECT_TRUE(Exists(m.volume, "/F.TXT"));
}

TEST_P(FatOps, RenamesAndMoves)
{
    // The three contents differ in length and pattern, so a read shows which file survived when
    // one replaces another or two share a name.
    const std::string a = Pattern(cluster + 3, 1), b = Pattern(2 * cluster, 2), c = Pattern(5, 3);
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        ASSERT_TRUE(WriteAll(m.volume, "/a.txt", a));
        ASSERT_TRUE(WriteAll(m.volume, "/victim.txt", b));
        ASSERT_TRUE(WriteAll(m.volume, "/case.txt", c));
        ASSERT_TRUE(m->CreateDirectory(P("/D1").data(), 0x90));
        ASSERT_TRUE(m->CreateDirectory(P("/D1/Inner").data(), 0x90));
        ASSERT_TRUE(WriteAll(m.volume, "/D1/Inner/deep.txt", c));
        ASSERT_TRUE(m->CreateDirectory(P("/D2").data(), 0x90));
        ASSERT_TRUE(m->CreateDirectory(P("/EmptyDir").data(), 0x90));
        ASSERT_TRUE(WriteAll(m.volume, "/D2/clash.txt", c));
        ASSERT_TRUE(WriteAll(m.volume, "/clash.txt", a));

        // With move set, arg is the path of the directory to move into; otherwise it is the bare
        // new name within the same parent.
        struct Row {
            const char* what;
            bool move;
            const char* path;
            const char* arg;
            bool ok;
        };
        // The rows run in order on one volume and build on each other. /victim.txt replaces
        // "renamed a.txt", so that name now holds b. /D2 then replaces the empty EmptyDir and
        // brings its clash.txt along, which is why moving /clash.txt there must fail. Inner
        // receives "renamed a.txt" before it travels through EmptyDir to the root, so it carries
        // two files with it. Reordering or dropping a row changes what later rows and the checks
        // below expect.
        const Row rows[] = {
            {"file onto a directory", false, "/a.txt", "D2", false},
            {"directory onto a file", false, "/D2", "a.txt", false},
            {"directory onto a non-empty directory", false, "/EmptyDir", "D1", false},
            {"new name", false, "/a.txt", "renamed a.txt", true},
            {"case only", false, "/case.txt", "CASE.TXT", true},
            {"onto an existing file", false, "/victim.txt", "renamed a.txt", true},
            {"directory onto an empty directory", false, "/D2", "EmptyDir", true},
            {"directory into itself", true, "/D1", "/D1", false},
            {"directory into its child", true, "/D1", "/D1/Inner", false},
            {"onto a name taken in the target", true, "/clash.txt", "/EmptyDir", false},
            {"file into a directory", true, "/renamed a.txt", "/D1/Inner", true},
            {"directory into another", true, "/D1/Inner", "/EmptyDir", true},
            {"directory back to the root", true, "/EmptyDir/Inner", "/", true},
        };
        for (const Row& r : rows) {
            auto p = P(r.path);
            auto q = r.move ? P(r.arg) : [&] {
                std::vector<unsigned short> u(600, 0);
                UTF8ToUTF16(r.arg, u.data(), 1023);
                return u;
            }();
            const int got = r.move ? m->MoveFileTo(p.data(), q.data()) : m->RenameFile(p.data(), q.data());
            EXPECT_EQ(got != 0, r.ok) << r.what;
        }
        std::set<std::string> root;
        for (const Listed& l : List(m.volume, "/")) root.insert(l.name);
        // The comparison is exact in case, so the case-only rename must have stored the new
        // spelling. D2 and victim.txt are gone because they took over other names, and D1 stays
        // although its child has left.
        EXPECT_EQ(root, (std::set<std::string>{"CASE.TXT", "D1", "EmptyDir", "Inner", "clash.txt"}));
        std::string back;
        ASSERT_TRUE(ReadAll(m.volume, "/Inner/renamed a.txt", back));
        EXPECT_EQ(back, b);
        ASSERT_TRUE(ReadAll(m.volume, "/Inner/deep.txt", back));
        EXPECT_EQ(back, c);
        // Content c shows that the clash.txt from D2 is still there; the refused move would have
        // brought a.
        ASSERT_TRUE(ReadAll(m.volume, "/EmptyDir/clash.txt", back));
        EXPECT_EQ(back, c);
    }
    // fsck.fat checks every ".." against the parent it is found in.
    ExpectOracle({{"/Inner/renamed a.txt", &b}, {"/CASE.TXT", &c}, {"/Inner/deep.txt", &c}, {"/victim.txt", nullptr},
                  {"/EmptyDir/clash.txt", &c}, {"/clash.txt", &a}});
}

TEST_P(FatOps, OpenFileSurvivesRenameMoveAndDelete)
{
    const std::string data = Pattern(cluster * 2 + 100, 4);
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        ASSERT_TRUE(m->CreateDirectory(P("/dir").data(), 0x90));
        auto p = P("/open.bin");
        void* h = m->CreateFile(p.data(), 0xA0, OPEN_ALWAYS, 27);
        ASSERT_NE(h, nullptr);
        int done = 0;
        // Writes one cluster under the first name. The handle stays open through the rename and
        // the move, which are given paths and not the handle.
        ASSERT_TRUE(m->WriteFile(h, const_cast<char*>(data.data()), static_cast<int>(cluster), &done));
        ASSERT_TRUE(m->RenameFile(p.data(), P("Opened Renamed.bin").data()));
        ASSERT_TRUE(m->MoveFileTo(P("/Opened Renamed.bin").data(), P("/dir").data()));
        // No seek comes before this write, so the position must have survived both operations. It
        // adds the remaining cluster + 100 bytes, and the size must go to the entry in /dir, not
        // to the slot of /open.bin.
        ASSERT_TRUE(m->WriteFile(h, const_cast<char*>(data.data() + cluster), static_cast<int>(data.size() - cluster), &done));
        _FIND_FILE_DATA rec{};
        ASSERT_TRUE(Exists(m.volume, "/dir/Opened Renamed.bin", &rec));
        EXPECT_EQ(rec.nFileSizeLow, data.size());
        m->CloseFileHandle(h);

        // Deleting an open file ends its handle's data access; closing it writes nothing.
        ASSERT_TRUE(WriteAll(m.volume, "/gone.bin", data));
        auto g = P("/gone.bin");
        void* d = m->CreateFile(g.data(), 0xA0, OPEN_EXISTING, 27);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(m->DeleteFile(g.data()));
        char buf[16];
        EXPECT_FALSE(m->ReadFile(d, buf, 16, &done));
        EXPECT_FALSE(m->WriteFile(d, buf, 16, &done));
        // The object outlives its directory entry: reads and writes are refused, but the owner of
        // the handle can still close it successfully.
        EXPECT_TRUE(m->CloseFileHandle(d));
        EXPECT_FALSE(Exists(m.volume, "/gone.bin"));
    }
    ExpectOracle({{"/dir/Opened Renamed.bin", &data}, {"/gone.bin", nullptr}, {"/open.bin", nullptr}});
}

TEST_P(FatOps, DirectoriesMakeAndRemove)
{
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        ASSERT_TRUE(m->CreateDirectory(P("/a").data(), 0x90));
        EXPECT_FALSE(m->CreateDirectory(P("/a").data(), 0x90));  // exists
        EXPECT_FALSE(m->CreateDirectory(P("/missing/b").data(), 0x90));
        ASSERT_TRUE(m->CreateDirectory(P("/a/b").data(), 0x90));
        ASSERT_TRUE(WriteAll(m.volume, "/a/b/f", "x"));
        // Removal does not recurse: /a holds b, and b holds f. Once f is deleted, the directories
        // have to go from the inside out.
        EXPECT_FALSE(m->RemoveDirectory(P("/a").data()));
        EXPECT_FALSE(m->RemoveDirectory(P("/a/b").data()));
        EXPECT_FALSE(m->RemoveDirectory(P("/").data()));
        EXPECT_FALSE(m->DeleteFile(P("/a").data()));  // a directory is no file
        // A directory whose slots were all deleted is empty.
        ASSERT_TRUE(m->DeleteFile(P("/a/b/f").data()));
        EXPECT_TRUE(m->RemoveDirectory(P("/a/b").data()));
        EXPECT_TRUE(m->RemoveDirectory(P("/a").data()));
        EXPECT_TRUE(List(m.volume, "/").empty());
        // Growing a directory past one cluster.
        ASSERT_TRUE(m->CreateDirectory(P("/big").data(), 0x90));
        // These names have 32 or 33 characters. A long-name slot holds 13, so a file takes three
        // of them plus the short entry, 4 * 32 = 128 bytes. Forty files and the two dot entries
        // make 5184 bytes, which is 3 clusters of 2048 or 11 of 512.
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(WriteAll(m.volume, "/big/a rather long file name number " + std::to_string(i), "")) << i;
        EXPECT_EQ(List(m.volume, "/big").size(), 40u);
    }
    std::string out;
    EXPECT_EQ(Fsck(image, &out), 0) << out;
    ASSERT_EQ(Sh("mdir -b -i " + Quote(image) + " ::/big", &out), 0);
    // The bare listing prints one path per line, so counting newlines counts files.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 40) << out;
}

TEST_P(FatOps, ManyFilesInOneDirectory)
{
    std::set<std::string> names;
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        ASSERT_TRUE(m->CreateDirectory(P("/many").data(), 0x90));
        for (int i = 0; i < 600; ++i) {
            // Names sharing a long prefix force many generated short names.
            const std::string name = "Shared Prefix " + std::to_string(i) + ".txt";
            // The content is the file's own number, so an entry that points at another file's data
            // would show up when read.
            ASSERT_TRUE(WriteAll(m.volume, "/many/" + name, std::to_string(i))) << name;
            names.insert(name);
        }
        std::set<std::string> listed;
        for (const Listed& l : List(m.volume, "/many")) listed.insert(l.name);
        EXPECT_EQ(listed, names);
    }
    std::string out;
    EXPECT_EQ(Fsck(image, &out), 0) << out;
    ASSERT_EQ(Sh("mdir -/ -b -i " + Quote(image) + " ::/many", &out), 0);
    // The set comparison above cannot see an entry listed twice; this count can.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 600);
    std::string back;
    ASSERT_TRUE(McopyOut(image, "/many/Shared Prefix 599.txt", tmp / "o", back));
    EXPECT_EQ(back, "599");
}

TEST_P(FatOps, FullVolumeThenDelete)
{
    if (GetParam().megabytes > 64) GTEST_SKIP() << "filling takes too long";
    const std::string chunk = Pattern(1 << 20, 9);
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        auto p = P("/fill.bin");
        void* h = m->CreateFile(p.data(), 0xA0, OPEN_ALWAYS, 27);
        ASSERT_NE(h, nullptr);
        size_t total = 0;
        // Megabytes first, then single clusters until the volume is full.
        for (int size : {1 << 20, static_cast<int>(m->GetClusterSize())}) {
            // The bound keeps a volume that never reports being full from looping forever. Once a
            // 1 MiB write no longer fits, fewer than 2048 clusters of 512 bytes are left for the
            // second pass, so the break comes long before it.
            for (int i = 0; i < 100000; ++i) {
                int done = 0;
                if (!m->WriteFile(h, const_cast<char*>(chunk.data()), size, &done)) break;
                // A write that returns true must have taken all its bytes; a partial one is not
                // accepted near the full mark.
                ASSERT_EQ(done, size);
                total += done;
            }
        }
        ASSERT_GT(total, 0u);
        // Nothing is left for even one more cluster, and the failed write changed nothing.
        unsigned low = 0, high = 0;
        m->GetFileSize(h, &low, &high);
        EXPECT_EQ(low, total);
        m->CloseFileHandle(h);
        // A new directory needs a cluster of its own for its dot entries, so it must fail while
        // none is free.
        EXPECT_FALSE(m->CreateDirectory(P("/nospace").data(), 0x90));
        ASSERT_TRUE(m->DeleteFile(p.data()));
        // One MiB fits again only if the delete returned the clusters of /fill.bin.
        ASSERT_TRUE(WriteAll(m.volume, "/after.bin", chunk));
    }
    ExpectOracle({{"/after.bin", &chunk}, {"/fill.bin", nullptr}});
}

TEST_P(FatOps, TimesAreSetAndListed)
{
    // DOS write times count in steps of two seconds. This one ends in an even second, so it comes
    // back exactly; an odd value would not.
    const long long when = 1600000000;  // 2020-09-13 12:26:40 UTC
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        ASSERT_TRUE(WriteAll(m.volume, "/t.txt", "x"));
        auto p = P("/t.txt");
        void* h = m->CreateFile(p.data(), 0xA0, OPEN_EXISTING, 27);
        _FILETIME ft = UnixSecondsToFileTime(when);
        ASSERT_TRUE(m->UpdateFileTime(h, &ft, &ft));
        m->CloseFileHandle(h);
        _FIND_FILE_DATA rec{};
        ASSERT_TRUE(Exists(m.volume, "/t.txt", &rec));
        EXPECT_EQ(FileTimeToUnixSeconds(rec.ftLastWriteTime), when);
    }
    // The first volume is gone, so this lookup shows that the time reached the disk.
    Mounted m(image);
    _FIND_FILE_DATA rec{};
    ASSERT_TRUE(Exists(m.volume, "/t.txt", &rec));
    EXPECT_EQ(FileTimeToUnixSeconds(rec.ftLastWriteTime), when);
}

// A directory stays in memory between operations: every change, a file's size and times written
// back at close included, must reach what it holds, or its next write would undo the change.
TEST_P(FatOps, KeptDirectoryFollowsEveryChange)
{
    const std::string a = Pattern(cluster + 7, 3), b = Pattern(100, 4);
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        ASSERT_TRUE(m->CreateDirectory(P("/d").data(), 0x90));
        ASSERT_TRUE(m->CreateDirectory(P("/e").data(), 0x90));
        std::set<std::string> expected;
        // Compares the whole listing of /d with expected, which it captures by reference, so the
        // set must be updated before a call.
        auto expectListing = [&](const char* step) {
            std::set<std::string> listed;
            for (const Listed& l : List(m.volume, "/d")) listed.insert(l.name);
            EXPECT_EQ(listed, expected) << step;
        };
        ASSERT_TRUE(WriteAll(m.volume, "/d/c.txt", ""));
        ASSERT_TRUE(WriteAll(m.volume, "/d/a.txt", a));  // its size reaches the slot at close
        expected = {"c.txt", "a.txt"};
        ASSERT_TRUE(WriteAll(m.volume, "/d/b.txt", b));  // rewrites the sector that holds a.txt
        expected.insert("b.txt");
        expectListing("create");
        ASSERT_TRUE(m->RenameFile(P("/d/b.txt").data(), P("B has a longer name.txt").data()));
        expected.erase("b.txt");
        expected.insert("B has a longer name.txt");
        expectListing("rename");
        ASSERT_TRUE(m->DeleteFile(P("/d/c.txt").data()));
        expected.erase("c.txt");
        expectListing("delete");
        {
            auto p = P("/d/a.txt");
            void* h = m->CreateFile(p.data(), 0xA0, OPEN_EXISTING, 27);
            ASSERT_NE(h, nullptr);
            _FILETIME ft = UnixSecondsToFileTime(1600000000);
            ASSERT_TRUE(m->UpdateFileTime(h, &ft, &ft));
            m->CloseFileHandle(h);
        }
        // Adds a slot to /d after the times of a.txt were written at close. If the directory in
        // memory still had the old times, this write could put them back; the last check of the
        // test looks for that.
        ASSERT_TRUE(WriteAll(m.volume, "/d/after times.txt", ""));
        expected.insert("after times.txt");
        // Leaving and returning gives a.txt a new entry twice, and the time set above has to
        // travel with it.
        ASSERT_TRUE(m->MoveFileTo(P("/d/a.txt").data(), P("/e").data()));
        ASSERT_TRUE(m->MoveFileTo(P("/e/a.txt").data(), P("/d").data()));
        expectListing("move out and back");
        EXPECT_FALSE(Exists(m.volume, "/e/a.txt"));
        EXPECT_TRUE(Exists(m.volume, "/d/B HAS A LONGER NAME.TXT"));
        EXPECT_FALSE(Exists(m.volume, "/d/c.txt"));
    }
    ExpectOracle({{"/d/a.txt", &a}, {"/d/B has a longer name.txt", &b}, {"/d/c.txt", nullptr}, {"/e/a.txt", nullptr}});
    Mounted m(image);
    _FIND_FILE_DATA rec{};
    ASSERT_TRUE(Exists(m.volume, "/d/a.txt", &rec));
    EXPECT_EQ(FileTimeToUnixSeconds(rec.ftLastWriteTime), 1600000000);
}

// More directories than the volume keeps in memory: the ones dropped are read again from the
// disk, with every change made before they were dropped.
TEST_P(FatOps, MoreDirectoriesThanAreKept)
{
    constexpr int kDirs = 90;
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        for (int d = 0; d < kDirs; ++d) {
            const std::string dir = "/dir " + std::to_string(d);
            ASSERT_TRUE(m->CreateDirectory(P(dir).data(), 0x90)) << dir;
            for (int f = 0; f < 3; ++f)
                ASSERT_TRUE(WriteAll(m.volume, dir + "/file " + std::to_string(f) + ".txt", dir)) << dir;
        }
        // Starts again at the first directory after all 90 were made, so early ones have to come
        // back from disk before they are changed.
        for (int d = 0; d < kDirs; ++d) {
            const std::string dir = "/dir " + std::to_string(d);
            ASSERT_TRUE(m->RenameFile(P(dir + "/file 0.txt").data(), P("renamed.txt").data())) << dir;
            ASSERT_TRUE(m->DeleteFile(P(dir + "/file 1.txt").data())) << dir;
            std::set<std::string> listed;
            for (const Listed& l : List(m.volume, dir)) listed.insert(l.name);
            EXPECT_EQ(listed, (std::set<std::string>{"renamed.txt", "file 2.txt"})) << dir;
        }
    }
    std::string out;
    EXPECT_EQ(Fsck(image, &out), 0) << out;
    const std::string last = "/dir " + std::to_string(kDirs - 1);
    ExpectOracle({{"/dir 0/file 0.txt", nullptr}, {"/dir 0/file 1.txt", nullptr}, {last + "/file 0.txt", nullptr}});
    std::string back;
    ASSERT_TRUE(McopyOut(image, "/dir 0/renamed.txt", tmp / "o", back));
    // Files hold the name of the directory they were written to, so this also shows that the entry
    // did not end up with another directory's data.
    EXPECT_EQ(back, "/dir 0");
}

// The FAT type follows from the number of clusters, so size and cluster size must match the label:
// 16 MiB in 2048-byte clusters gives about 8192, within the FAT16 range, and 40 MiB in 512-byte
// clusters about 81920, above the 65525 where FAT32 begins.
INSTANTIATE_TEST_SUITE_P(Fat, FatOps,
                         ::testing::Values(Geometry{"fat16", 16, 16, 4}, Geometry{"fat32", 32, 40, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
