// FAT volumes served by stelvane through real FUSE: changed with ordinary file calls, then
// judged by fsck.fat and read back with mtools.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "FatTestUtil.h"
#include "ShortName.h"
#include "TestProcesses.h"

using namespace fattest;

namespace {

// Each test gets its own image file and mount point under tmp, for one Geometry. SetUp only
// formats the image. Tests mount and unmount by themselves, because fsck.fat and mtools must read
// the image while no server holds it.
class FatFuse : public ::testing::TestWithParam<Geometry> {
protected:
    void SetUp() override
    {
        // A skip leaves SetUp here with mnt still empty, and TearDown runs even so; Unmount relies
        // on that empty string to do nothing.
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
        image = tmp / "vol.img";
        mnt = tmp / "mnt";
        MakeImage(image, GetParam());
        // Bytes in one cluster: 4 sectors give 2048, 1 sector gives 512. The tests derive file
        // sizes from it so that they land on and around cluster edges.
        cluster = 512u * GetParam().sectorsPerCluster;
    }
    void TearDown() override { Unmount(); }
    void Mount()
    {
        ASSERT_EQ(RunProgram({STELVANE_PATH, image, mnt, "VGVzdA=="}), 0);
        ASSERT_TRUE(IsMounted(mnt));
    }
    void Unmount()
    {
        // Tests unmount halfway and TearDown calls this again, so a volume that is not mounted is
        // no error.
        if (mnt.empty() || !IsMounted(mnt)) return;
        // Waiting for the server to end, not just for the mount to vanish, matters: the next step
        // usually reads the image and must find everything written.
        EXPECT_TRUE(UnmountAndWait(mnt, image, 1200)) << "the server did not end after the unmount";
    }
    // Plain concatenation, so rel has to begin with a slash.
    std::string At(const std::string& rel) const { return mnt + rel; }
    TempDir tmp;
    std::string image, mnt;
    size_t cluster = 0;
};

TEST_P(FatFuse, FilesAndDirectoriesReachTheOracle)
{
    Mount();
    std::map<std::string, std::string> expected;  // path -> content; absent paths map to "\x01gone"
    const std::string gone = "\x01gone";
    // The sizes step over the cluster edge: empty, one byte, one below, exact, one above, then
    // many clusters. The 255-unit name is the longest a long name can be. The literal before
    // "ber.txt" is split because b and e are hex digits and would otherwise be read as part of the
    // \xbc escape.
    const std::vector<std::pair<std::string, size_t>> files = {
        {"/short.txt", 0},
        {"/Mixed Case.Name", 1},
        {"/a long name with spaces and more than thirteen units.data", cluster - 1},
        {"/caf\xc3\xa9 \xc3\xbc" "ber.txt", cluster},
        {"/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.bin", cluster + 1},
        {"/" + std::string(255, 'n'), 2},
        {"/big.bin", 3 * 1024 * 1024 + 5},
    };
    // A new seed for each file, so that data ending up in the wrong file shows as a mismatch.
    unsigned seed = 1;
    for (const auto& [path, size] : files) {
        expected[path] = Pattern(size, seed++);
        WriteHostFile(At(path), expected[path]);
        EXPECT_EQ(ReadHostFile(At(path)), expected[path]) << path;
    }
    // A trailing period survives through FUSE (other systems see its private-use form).
    WriteHostFile(At("/trailing."), "dot");
    // Kept out of expected, since mtools would not find it under this name; it is read again
    // through FUSE after the remount at the end.
    EXPECT_EQ(ReadHostFile(At("/trailing.")), "dot");

    // Truncate to 0 without writing, grow, append across clusters.
    ASSERT_EQ(truncate(At("/big.bin").c_str(), 0), 0);
    // An empty string means the file must still exist with no data, unlike gone, which means it
    // must not be found.
    expected["/big.bin"] = "";
    WriteHostFile(At("/grow.bin"), "abc");
    ASSERT_EQ(truncate(At("/grow.bin").c_str(), static_cast<off_t>(cluster * 2 + 3)), 0);
    // With 2048-byte clusters the file grows from 3 to 4099 bytes, and the 4096 new ones must read
    // as zeros. Clusters that big.bin has just given back may be reused here, so stale data would
    // show.
    expected["/grow.bin"] = "abc" + std::string(cluster * 2, '\0');
    {
        std::string appended = Pattern(cluster / 2, 50);
        WriteHostFile(At("/append.bin"), appended);
        // The stream is opened anew each round, so every append starts from the size the server
        // reports. With 2048-byte clusters the file goes 1024, 2051, 3078, 4105, 5132: the first
        // and third rounds cross a cluster edge, the others stay inside one.
        for (int i = 0; i < 4; ++i) {
            const std::string piece = Pattern(cluster / 2 + 3, 60 + i);
            std::ofstream out(At("/append.bin"), std::ios::app | std::ios::binary);
            out << piece;
            appended += piece;
        }
        expected["/append.bin"] = appended;
    }

    // Directories, renames of every kind, moves.
    ASSERT_EQ(mkdir(At("/dir").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(At("/dir/sub").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(At("/other").c_str(), 0777), 0);
    ASSERT_EQ(rename(At("/short.txt").c_str(), At("/renamed.txt").c_str()), 0);
    expected["/renamed.txt"] = expected["/short.txt"];
    expected["/short.txt"] = gone;
    // Only the case changes, so on FAT both names mean the same entry. It must not be taken for a
    // rename onto another, existing file, which would delete the data.
    ASSERT_EQ(rename(At("/Mixed Case.Name").c_str(), At("/MIXED CASE.NAME").c_str()), 0);
    expected["/MIXED CASE.NAME"] = expected["/Mixed Case.Name"];
    // Erased instead of marked gone: mtools compares names without case and would still find the
    // file under the old spelling.
    expected.erase("/Mixed Case.Name");
    // The old append.bin loses its entry and its clusters must be freed with it, or fsck.fat would
    // find a chain that no entry owns.
    ASSERT_EQ(rename(At("/grow.bin").c_str(), At("/append.bin").c_str()), 0);  // replaces
    expected["/append.bin"] = expected["/grow.bin"];
    expected["/grow.bin"] = gone;
    ASSERT_EQ(rename(At("/renamed.txt").c_str(), At("/dir/sub/moved.txt").c_str()), 0);
    expected["/dir/sub/moved.txt"] = expected["/renamed.txt"];
    expected["/renamed.txt"] = gone;
    // Moving a directory to another parent also means its ".." entry has to name the new parent's
    // cluster.
    ASSERT_EQ(rename(At("/dir/sub").c_str(), At("/other/sub moved").c_str()), 0);
    expected["/other/sub moved/moved.txt"] = expected["/dir/sub/moved.txt"];
    expected.erase("/dir/sub/moved.txt");
    // A directory moved below itself would form a loop cut off from the root, so this must fail.
    EXPECT_NE(rename(At("/other").c_str(), At("/other/sub moved/inside").c_str()), 0);
    ASSERT_EQ(mkdir(At("/dir/empty").c_str(), 0777), 0);
    // The directory still holds "sub moved", and removing it would orphan that subtree.
    EXPECT_NE(rmdir(At("/other").c_str()), 0);
    ASSERT_EQ(rmdir(At("/dir/empty").c_str()), 0);

    // Delete a file while it is open.
    {
        const int fd = open(At("/open.bin").c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "12345", 5), 5);
        // The entry goes while the descriptor is still open. The close that follows must neither
        // bring the name back nor leave the clusters allocated, which the mcopy lookup and
        // fsck.fat check later.
        ASSERT_EQ(unlink(At("/open.bin").c_str()), 0);
        close(fd);
        expected["/open.bin"] = gone;
    }

    // 600 files in one directory.
    ASSERT_EQ(mkdir(At("/many").c_str(), 0777), 0);
    // Each name has 17 to 19 units and takes two long-name entries plus the short one, so the
    // directory reaches 1800 slots or 57,600 bytes and has to grow over many clusters. Contents
    // are compared for every 97th file only (0, 97, up to 582), as each comparison copies a file
    // out with mcopy; the others are just counted.
    for (int i = 0; i < 600; ++i) {
        const std::string p = "/many/file number " + std::to_string(i) + ".txt";
        WriteHostFile(At(p), std::to_string(i));
        if (i % 97 == 0) expected[p] = std::to_string(i);
    }
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(At("/many"))) count += e.is_regular_file();
    EXPECT_EQ(count, 600u);
    Unmount();

    std::string out;
    EXPECT_EQ(Fsck(image, &out), 0) << out;
    for (const auto& [path, data] : expected) {
        std::string back;
        const bool found = McopyOut(image, path, tmp / "out.bin", back);
        if (data == gone) {
            EXPECT_FALSE(found) << path;
            continue;
        }
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(back, data) << path;
    }
    // The -b form prints one path per line without headers, so newlines count files.
    ASSERT_EQ(Sh("mdir -/ -b -i " + Quote(image) + " ::/many", &out), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 600);

    // And back: what mcopy writes, we read through FUSE.
    WriteHostFile(tmp / "in.bin", Pattern(cluster * 3 + 1, 77));
    // Written while the volume is unmounted, so that mcopy and the server never change the image
    // at the same time. The last of its four clusters holds a single byte.
    ASSERT_EQ(Sh("mcopy -i " + Quote(image) + " " + Quote(tmp / "in.bin") + " " + Quote("::/From Mtools.bin")), 0);
    Mount();
    EXPECT_EQ(ReadHostFile(At("/From Mtools.bin")), Pattern(cluster * 3 + 1, 77));
    EXPECT_EQ(ReadHostFile(At("/trailing.")), "dot");
}

TEST_P(FatFuse, FullVolumeReportsNoSpaceThenRecovers)
{
    if (GetParam().megabytes > 32) GTEST_SKIP() << "filling a large volume takes too long";
    Mount();
    const std::string chunk = Pattern(1 << 20, 5);
    const int fd = open(At("/fill.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    bool full = false;
    // A short count marks a full volume just as -1 does, since the last write may fit in part. The
    // limit of 100 rounds stops the loop if the volume never reports being full.
    for (int i = 0; i < 100 && !full; ++i) full = write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size());
    close(fd);
    EXPECT_TRUE(full);
    EXPECT_EQ(unlink(At("/fill.bin").c_str()), 0);
    // This fits only if the unlink gave the clusters back.
    WriteHostFile(At("/after.bin"), chunk);
    Unmount();
    std::string out, back;
    EXPECT_EQ(Fsck(image, &out), 0) << out;
    ASSERT_TRUE(McopyOut(image, "/after.bin", tmp / "o", back));
    EXPECT_EQ(back, chunk);
}

// One directory grown far past where its aliases used to run out (about 15,000 long names), changed
// on the way so that what the engine keeps in memory must follow every delete, rename and move,
// then filled to its 65,536-slot limit; judged by fsck.fat (which refuses duplicate short names)
// and mdir, and read again by a fresh mount.
TEST_P(FatFuse, LargeDirectoryUpToItsLimit)
{
    Mount();
    const std::string big = At("/big");
    ASSERT_EQ(mkdir(big.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(At("/other").c_str(), 0777), 0);
    std::set<std::string> names;
    // Returns 0 or errno. O_EXCL makes a name that already exists an error instead of a silent
    // reopen, and names grows only on success, so it stays an exact model of the directory.
    auto create = [&](const std::string& name) {
        const int fd = open((big + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) return errno;
        close(fd);
        names.insert(name);
        return 0;
    };
    auto exists = [&](const std::string& name) {
        struct stat st;
        return stat((big + "/" + name).c_str(), &st) == 0;
    };
    auto number = [](int i) { return "file number " + std::to_string(i) + ".txt"; };
    // Every one of these names needs three slots, so with "." and ".." the directory now uses
    // 60,002 of its 65,536.
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(create(number(i)), 0) << "file " << i;
    // Number 19999 is touched by none of the deletes and renames below, so its content can be
    // checked at the end.
    WriteHostFile(big + "/" + number(19999), "last");

    for (int i = 0; i < 20000; i += 10) {
        ASSERT_EQ(unlink((big + "/" + number(i)).c_str()), 0) << i;
        names.erase(number(i));
    }
    // Numbers ending in 01 (and 1 itself) were not deleted above. The new names take three slots
    // as well, so the slot total does not change.
    for (int i = 1; i < 20000; i += 100) {
        const std::string to = "renamed " + std::to_string(i) + ".text";
        ASSERT_EQ(rename((big + "/" + number(i)).c_str(), (big + "/" + to).c_str()), 0) << i;
        names.erase(number(i));
        names.insert(to);
    }
    // Out to another directory and back under a new name: the server has to forget the entry in
    // one directory and learn it in the other, twice.
    ASSERT_EQ(rename((big + "/" + number(5)).c_str(), At("/other/out.txt").c_str()), 0);
    ASSERT_EQ(rename(At("/other/out.txt").c_str(), (big + "/moved back 5.txt").c_str()), 0);
    names.erase(number(5));
    names.insert("moved back 5.txt");
    // A step of 7 meets every kind of number: 7 is untouched, 70 was deleted, 301 was renamed.
    for (int i = 0; i < 20000; i += 7) EXPECT_EQ(exists(number(i)), names.count(number(i)) == 1) << i;
    EXPECT_TRUE(exists("RENAMED 101.TEXT")) << "names compare without case";
    EXPECT_FALSE(exists("file number 20000.txt"));

    // Short 8.3 names take one slot each, so they fill every slot left.
    int rc = 0;
    // 18,000 three-slot names and the two dot entries leave 11,534 slots, so x0 to x11533 fit and
    // the next create fails. This works only if the runs freed by the deletes are used again.
    for (int i = 0; rc == 0; ++i) rc = create("x" + std::to_string(i));
    EXPECT_EQ(rc, ENOSPC) << "a full directory answers ENOSPC";
    EXPECT_NE(mkdir((big + "/sub").c_str(), 0777), 0);
    EXPECT_EQ(errno, ENOSPC);
    // A longer name needs more slots than the old one frees.
    EXPECT_NE(rename((big + "/x1").c_str(), (big + "/a name that needs more slots").c_str()), 0);
    EXPECT_EQ(errno, ENOSPC);
    // The new name needs four slots and x1 frees one. The refused rename must leave the old entry
    // in place.
    EXPECT_TRUE(exists("x1"));
    size_t slots = 2;  // "." and ".."
    // Adding 12 before dividing rounds up to whole 13-unit entries: 17 characters give 2, plus the
    // short entry makes 3. Bytes stand for units here because the names are ASCII.
    for (const std::string& n : names) slots += IsLongNameNeed(n) ? 1 + (n.size() + 12) / 13 : 1;
    EXPECT_EQ(slots, 65536u) << "a create failed before the directory was full";

    std::set<std::string> listed;
    for (const auto& e : fs::directory_iterator(big)) listed.insert(e.path().filename().string());
    EXPECT_EQ(listed, names);
    Unmount();

    std::string out;
    EXPECT_EQ(Fsck(image, &out), 0) << out.substr(0, 2000);
    ASSERT_EQ(Sh("mdir -/ -b -i " + Quote(image) + " ::/big", &out), 0);
    std::set<std::string> mdir;
    std::istringstream lines(out);
    // Lines without the prefix, such as blank ones, are passed over; the 7 characters of "::/big/"
    // are cut off to leave the bare name.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("::/big/", 0) == 0) mdir.insert(line.substr(7));
    EXPECT_EQ(mdir, names);
    std::string back;
    ASSERT_TRUE(McopyOut(image, "/big/" + number(19999), tmp / "last.txt", back));
    EXPECT_EQ(back, "last");

    // A fresh mount reads the full directory again: still full, and a freed slot is used.
    Mount();
    EXPECT_TRUE(exists("renamed 19901.text"));
    // The space forces a long name, so this would need two slots where none is free.
    EXPECT_EQ(create("one more"), ENOSPC);
    ASSERT_EQ(unlink((big + "/x0").c_str()), 0);
    names.erase("x0");
    // Deleting x0 freed exactly one slot: "y" takes it, and "z" finds the directory full again.
    EXPECT_EQ(create("y"), 0);
    EXPECT_EQ(create("z"), ENOSPC);
    Unmount();
    EXPECT_EQ(Fsck(image, &out), 0) << out.substr(0, 2000);
}

// Times a FAT volume cannot hold (before 1980, after 2107) are kept as the nearest it can, as
// other systems do, never dropped behind a success: through the mount, for mtools and after a
// remount.
TEST_P(FatFuse, TimesOutsideWhatTheVolumeHoldsAreKeptAsTheNearest)
{
    // FAT stores local time without a zone, so the expected values are built in local time too. An
    // isdst of -1 lets mktime work out daylight saving for the date.
    auto local = [](const char* text) {
        std::tm t{};
        strptime(text, "%Y-%m-%d %H:%M:%S", &t);
        t.tm_isdst = -1;
        return mktime(&t);
    };
    // The times set are early January 1970 and the start of 2200 in UTC. FAT counts years from
    // 1980 in seven bits and seconds in steps of two, which makes 2107-12-31 23:59:58 the last
    // time it can hold.
    const struct {
        const char* path;
        bool directory;
        time_t set, kept;
        const char* date;  // as mdir shows it
    } rows[] = {
        {"/early file.txt", false, 86400, local("1980-01-01 00:00:00"), "1980-01-01"},
        {"/early dir", true, 0, local("1980-01-01 00:00:00"), "1980-01-01"},
        {"/late file.txt", false, 7258118400, local("2107-12-31 23:59:58"), "2107-12-31"},
    };
    Mount();
    for (const auto& row : rows) {
        if (row.directory)
            ASSERT_EQ(mkdir(At(row.path).c_str(), 0755), 0);
        else
            WriteHostFile(At(row.path), "t");
        const timespec times[2] = {{row.set, 0}, {row.set, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, At(row.path).c_str(), times, 0), 0) << row.path;
    }
    // Called before the unmount and after a remount, so that a value right only in the server's
    // memory is told apart from one stored on the volume.
    auto expectKept = [&](const char* when) {
        for (const auto& row : rows) {
            struct stat st {};
            ASSERT_EQ(stat(At(row.path).c_str(), &st), 0) << row.path;
            EXPECT_EQ(st.st_mtime, row.kept) << row.path << " " << when;
        }
    };
    expectKept("while mounted");
    Unmount();
    std::string out;
    // Without -b, since only the full listing shows dates.
    ASSERT_EQ(Sh("mdir -i " + Quote(image) + " ::/", &out), 0);
    for (const auto& row : rows) {
        const std::string name = std::string(row.path).substr(1);
        const size_t at = out.find(name);
        ASSERT_NE(at, std::string::npos) << out;
        // The long name ends its line in this listing, so the date is looked for between the line
        // start and the name. With no newline before the name, npos + 1 wraps to 0, the start of
        // the text.
        const size_t line = out.rfind('\n', at) + 1;
        EXPECT_NE(out.substr(line, at - line).find(row.date), std::string::npos) << out.substr(line, at - line + name.size());
    }
    Mount();
    expectKept("after a remount");
}

// The label becomes part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fat, FatFuse,
                         ::testing::Values(Geometry{"fat16", 16, 16, 4}, Geometry{"fat32", 32, 40, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
