// End to end through a real FUSE mount: attributes, listings, permissions, links, statistics,
// extended attributes and unmounting.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "CFuseFileManager.h"
#include "CSymbolLinkCreator.h"
#include "FuseMount.h"
#include "MemoryVolume.h"
#include "TestFiles.h"

namespace {

// Fixture that puts a real FUSE mount over a MemoryVolume, so a test can act through system calls
// and check the engine's side with the hooks, or seed the engine and look through the mount.
// Googletest builds a new fixture for each test, so the volume starts with the entries from SetUp,
// but static state such as CFuseObject's mode map is shared by the whole process.
class Mounted : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here leaves SetUp before anything is mounted. Googletest then leaves out the
        // test body but still runs TearDown, which therefore has to cope with a null mount.
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here; FUSE end-to-end tests skipped";
        volume.AddFile("/plain.txt", "hello");
        volume.AddFile("/locked.txt", "ro", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
        volume.AddFile("/hidden.txt", "h", FILE_ATTRIBUTE_HIDDEN);
        volume.AddDirectory("/dir");
        volume.AddFile("/dir/inner.txt", "inner");
        // Two different whole-second times, so a swap of access and write time shows in the stat
        // test.
        volume.SetTimes("/plain.txt", 1600000000, 1700000000);
        mount = std::make_unique<FuseMount>(&volume);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // mount without checking it again.
        ASSERT_TRUE(mount->Mounted());
    }
    void TearDown() override
    {
        // The mount goes before the counts are taken. FUSE sends release after close(2) has
        // already returned, so a count made while the mount still serves could include handles
        // that are about to be closed.
        mount.reset();
        // Instance() is shared by the whole process, so a file object left behind here would also
        // be counted by the tests that follow.
        EXPECT_EQ(CFuseFileManager::Instance().Count(), 0u);
        EXPECT_EQ(volume.OpenHandles(), 0);
    }
    // Takes a path without a leading slash and gives one below the mount point for system calls.
    // The volume's hooks take the same entry with a leading slash: P("dir/inner.txt") is
    // "/dir/inner.txt" there.
    std::string P(const std::string& relative) const { return *mount / relative; }

    // Declared before the mount, which holds a pointer to it: members are destroyed in reverse
    // order, so the volume outlives the mount.
    MemoryVolume volume;
    std::unique_ptr<FuseMount> mount;
};

// Maps each listed name to its d_type, the dot entries included. The map sorts the names, so tests
// need not know the order of readdir, and a name returned twice counts once. A directory that
// cannot be opened gives an empty map, which then fails the caller's checks.
std::map<std::string, unsigned char> List(const std::string& directory)
{
    std::map<std::string, unsigned char> entries;
    DIR* d = opendir(directory.c_str());
    if (d == nullptr)
        return entries;
    while (dirent* e = readdir(d))
        entries[e->d_name] = e->d_type;
    closedir(d);
    return entries;
}

} // namespace

TEST_F(Mounted, GetattrSynthesisesStatFromTheEngine)
{
    struct stat st;
    ASSERT_EQ(stat(mount->Root().c_str(), &st), 0);
    // Without a chmod, a directory shows 0700 and a file 0600. FILE_ATTRIBUTE_READONLY takes the
    // write bit away, which gives locked.txt its 0400 below.
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(st.st_nlink, 2u);

    struct Row { const char* path; mode_t mode; nlink_t links; off_t size; };
    const Row rows[] = {
        {"plain.txt", S_IFREG | 0600, 1, 5},
        {"locked.txt", S_IFREG | 0400, 1, 2},
        {"dir", S_IFDIR | 0700, 2, 0},
        {"dir/inner.txt", S_IFREG | 0600, 1, 5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        ASSERT_EQ(stat(P(r.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, r.mode);
        EXPECT_EQ(st.st_nlink, r.links);
        EXPECT_EQ(st.st_size, r.size);
        EXPECT_EQ(st.st_uid, CFuseObject::m_s_tuid);
    }
    ASSERT_EQ(stat(P("plain.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    // st_blocks counts 512-byte units: the 5 bytes of "hello" round up to 1. Rounding to the
    // 4096-byte cluster would give 8.
    EXPECT_EQ(st.st_blocks, 1);

    // A successful call does not clear errno, so it is reset first; otherwise a value left by an
    // earlier call could satisfy the check.
    errno = 0;
    EXPECT_EQ(stat(P("missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // A ":" reaches the engine as itself, never as a separator naming another entry.
    EXPECT_EQ(stat(P("dir:inner.txt").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Mounted, ReaddirListsEveryEntryWithItsType)
{
    auto root = List(mount->Root());
    std::vector<std::string> names;
    for (auto& [name, type] : root)
        names.push_back(name);
    // The hidden attribute does not take an entry out of the listing. The expected names stand in
    // byte order because the map returns them so.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "dir", "hidden.txt", "locked.txt", "plain.txt"}));
    EXPECT_EQ(root["dir"], DT_DIR);
    EXPECT_EQ(root["plain.txt"], DT_REG);
    auto inner = List(P("dir"));
    // The two dot entries and inner.txt.
    EXPECT_EQ(inner.size(), 3u);
    EXPECT_EQ(inner.count("inner.txt"), 1u);
}

TEST_F(Mounted, OnlyAValidLinkFileIsASymbolicLink)
{
    // A link is stored as a file of exactly 1067 bytes: "XSym" and a newline, four decimal digits
    // for the target's length and a newline at bytes 5 to 9, a digest from byte 10, the target
    // from byte 43, a newline, then spaces to the end. The files below each break one of these
    // rules and must fall back to plain files.
    CSymbolLinkCreator link("target/of/link");
    std::string valid(link.GetContent(), link.GetLength());
    std::string badDigest = valid;
    // Picks a digit that differs from the one there, whatever the digest is, so the size, the
    // magic and the length stay valid and the digest alone is wrong.
    badDigest[10] = badDigest[10] == 'a' ? 'b' : 'a';
    volume.AddFile("/link", valid);
    // Sizes on both sides of 1067, and 1067 itself without the magic. The 1068-byte file is a
    // valid link with one byte added, so its size alone rules it out.
    volume.AddFile("/size1066", std::string(1066, 'x'));
    volume.AddFile("/size1067", std::string(1067, 'x'));
    volume.AddFile("/size1068", valid + " ");
    volume.AddFile("/baddigest", badDigest);
    // Odd link files another system may leave: each is a plain file, and none harms the mount.
    auto odd = [&](size_t offset, const std::string& bytes) {
        std::string changed = valid;
        changed.replace(offset, bytes.size(), bytes);
        return changed;
    };
    // A length of 9999 reaches far beyond the 1067 bytes of the file; trusting it would read past
    // the end.
    volume.AddFile("/badlength", odd(5, "9999"));
    // Four characters that a lenient number parser might accept, as 0 or as hexadecimal 20, but
    // that are not four decimal digits.
    volume.AddFile("/notdigits", odd(5, "0x14"));
    volume.AddFile("/nonewline", odd(9, " "));
    // 5 bytes of magic and 1062 zero bytes make 1067, so size and magic match while the length
    // field holds no digits.
    volume.AddFile("/magiconly", "XSym\n" + std::string(1062, '\0'));
    // An empty target is still a valid link. Its row expects size 0, and readlink answers 0 rather
    // than an error.
    CSymbolLinkCreator empty("");
    volume.AddFile("/emptylink", std::string(empty.GetContent(), empty.GetLength()));

    // A link shows its target's length, as links do; a plain file its own.
    struct Row { const char* name; mode_t type; unsigned char dtype; off_t size; };
    const Row rows[] = {
        {"link", S_IFLNK, DT_LNK, 14},          {"emptylink", S_IFLNK, DT_LNK, 0},
        {"size1066", S_IFREG, DT_REG, 1066},    {"size1067", S_IFREG, DT_REG, 1067},
        {"size1068", S_IFREG, DT_REG, 1068},    {"baddigest", S_IFREG, DT_REG, 1067},
        {"badlength", S_IFREG, DT_REG, 1067},   {"notdigits", S_IFREG, DT_REG, 1067},
        {"nonewline", S_IFREG, DT_REG, 1067},   {"magiconly", S_IFREG, DT_REG, 1067},
    };
    auto listed = List(mount->Root());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        struct stat st;
        // lstat looks at the link itself. stat would follow "link", whose target does not exist
        // yet, and fail with ENOENT.
        ASSERT_EQ(lstat(P(r.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, r.type);
        EXPECT_EQ(st.st_size, r.size);
        // readdir has to reach the same verdict as lstat, though it reports the type through a
        // different call.
        EXPECT_EQ(listed[r.name], r.dtype);
        char target[64] = {};
        errno = 0;
        const ssize_t length = readlink(P(r.name).c_str(), target, sizeof target);
        if (r.type == S_IFLNK) {
            EXPECT_EQ(length, r.size);
        } else {
            EXPECT_EQ(length, -1);
            // EINVAL is what readlink(2) answers for something that is not a link.
            EXPECT_EQ(errno, EINVAL);
            // A failed read becomes an empty string here, so it shows as a size mismatch instead
            // of access to an empty optional.
            EXPECT_EQ(ReadAll(P(r.name)).value_or("").size(), static_cast<size_t>(r.size));
        }
    }
    // readlink adds no terminator. The zeroed buffer, larger than the 14 bytes written, provides
    // the one that EXPECT_STREQ needs.
    char target[64] = {};
    EXPECT_EQ(readlink(P("link").c_str(), target, sizeof target), 14);
    EXPECT_STREQ(target, "target/of/link");
    // Following the link reaches its target; a stat through it answers for the target.
    struct stat st;
    EXPECT_EQ(stat(P("link").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // The target is relative to the link's own directory, here the root. The entries are added
    // directly to the volume after a lookup of them has failed, so the read below also requires
    // that the kernel has not kept that miss.
    volume.AddDirectory("/target");
    volume.AddDirectory("/target/of");
    volume.AddFile("/target/of/link", "reached");
    EXPECT_EQ(ReadAll(P("link")), "reached");
}

TEST_F(Mounted, SymlinkWritesALinkFileAndReadsItBack)
{
    // The target need not exist: symlink(2) stores the text as given.
    ASSERT_EQ(symlink("../some/target", P("made").c_str()), 0);
    auto content = volume.Content("/made");
    ASSERT_TRUE(content);
    ASSERT_EQ(content->size(), 1067u);
    EXPECT_EQ(content->substr(0, 10), "XSym\n0014\n");
    // 14 bytes of target and the newline that ends it. The rest of the file is padding, so its
    // last byte is a space.
    EXPECT_EQ(content->substr(43, 15), "../some/target\n");
    EXPECT_EQ(content->back(), ' ');

    struct stat st;
    ASSERT_EQ(lstat(P("made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_size, 14);
    char target[64] = {};
    ASSERT_EQ(readlink(P("made").c_str(), target, sizeof target), 14);
    EXPECT_STREQ(target, "../some/target");
    // readlink(2) cuts to the caller's buffer.
    char small[5] = {};
    EXPECT_EQ(readlink(P("made").c_str(), small, sizeof small), 5);
    EXPECT_EQ(std::string(small, 5), "../so");

    // The longest target the format holds: 43 bytes of header, 1023 of target and 1 newline make
    // 1067, with no padding left. The slashes keep each component at 100 bytes or less, below the
    // usual limit of 255 for a name.
    std::string longest(1023, 'a');
    for (size_t i = 100; i < longest.size(); i += 100)
        longest[i] = '/';
    ASSERT_EQ(symlink(longest.c_str(), P("longest").c_str()), 0);
    // From byte 1066 on, one byte is left, the closing newline.
    EXPECT_EQ(volume.Content("/longest")->substr(43 + 1023), "\n");
    std::vector<char> back(2048);
    EXPECT_EQ(readlink(P("longest").c_str(), back.data(), back.size()), 1023);
    // One byte more would not fit in 1067. The call has to fail and must leave no partial file
    // behind under the name.
    std::string tooLong(1024, 'b');
    errno = 0;
    EXPECT_EQ(symlink(tooLong.c_str(), P("toolong").c_str()), -1);
    EXPECT_FALSE(volume.Exists("/toolong"));
}

TEST_F(Mounted, ChmodIsKeptInMemoryAndFollowsRenamesAndUnlinks)
{
    // Gives the permission bits that stat shows now. The struct is zeroed first, so a failed stat
    // yields 0, which matches none of the expected modes.
    auto mode = [&](const std::string& name) {
        struct stat st {};
        stat(P(name).c_str(), &st);
        return st.st_mode & 07777;
    };
    // The process umask would take bits away from the creation modes before FUSE sees them. It is
    // cleared so that the modes below arrive whole, and put back at the end.
    const mode_t oldMask = umask(0);
    ASSERT_EQ(chmod(P("plain.txt").c_str(), 0644), 0);
    EXPECT_EQ(mode("plain.txt"), 0644u);
    ASSERT_EQ(chmod(P("plain.txt").c_str(), 0600), 0);
    EXPECT_EQ(mode("plain.txt"), 0600u);
    // 0600 is what plain.txt shows without a chmod, so going back to it has to remove the entry,
    // not store it. The map is static and must hold nothing from earlier tests either.
    EXPECT_TRUE(CFuseObject::m_s_mapChomd.empty());

    ASSERT_TRUE(WriteAll(P("new.txt"), "n", O_WRONLY | O_CREAT | O_EXCL, 0600));
    EXPECT_EQ(mode("new.txt"), 0600u);
    ASSERT_EQ(rename(P("new.txt").c_str(), P("dir/moved.txt").c_str()), 0);
    EXPECT_EQ(mode("dir/moved.txt"), 0600u);
    // 0750 differs from a directory's default 0700, so seeing it under "dir2" proves that the kept
    // mode moved with the rename. The file inside changes its path too and has to be found with
    // its mode under the new one.
    ASSERT_EQ(chmod(P("dir").c_str(), 0750), 0);
    ASSERT_EQ(rename(P("dir").c_str(), P("dir2").c_str()), 0);
    EXPECT_EQ(mode("dir2"), 0750u);
    EXPECT_EQ(mode("dir2/moved.txt"), 0600u);

    ASSERT_EQ(unlink(P("dir2/moved.txt").c_str()), 0);
    // A new file keeps only the owner's read and write bits of the mode it is made with: no
    // execute bit, which the volume would not keep.
    ASSERT_TRUE(WriteAll(P("dir2/moved.txt"), "again", O_WRONLY | O_CREAT | O_EXCL, 0777));
    EXPECT_EQ(mode("dir2/moved.txt"), 0600u);
    // chmod drops the execute bits but, unlike creation, keeps those of group and others: 0755
    // becomes 0644, where a creation with 0777 became 0600.
    ASSERT_EQ(chmod(P("dir2/moved.txt").c_str(), 0755), 0);
    EXPECT_EQ(mode("dir2/moved.txt"), 0644u);
    umask(oldMask);
}

// Calls the handler directly instead of access(2), so the result is the handler's own answer: 0 or
// a negated errno, for a path that starts at the volume's root. X_OK fails on plain.txt because
// its mode 0600 has no execute bit, and W_OK fails on locked.txt because of its 0400.
TEST_F(Mounted, AccessFollowsTheShownMode)
{
    struct Row { const char* path; int mask; int result; };
    const Row rows[] = {
        {"/", W_OK, 0},
        {"/plain.txt", F_OK, 0},
        {"/plain.txt", R_OK | W_OK, 0},
        {"/plain.txt", X_OK, -EACCES},
        {"/locked.txt", R_OK, 0},
        {"/locked.txt", W_OK, -EACCES},
        {"/missing", F_OK, -ENOENT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " " + std::to_string(r.mask));
        EXPECT_EQ(CFuseObject::FuseAccess(r.path, r.mask), r.result);
    }
}

TEST_F(Mounted, MkdirAndRmdir)
{
    ASSERT_EQ(mkdir(P("made").c_str(), 0755), 0);
    struct stat st;
    ASSERT_EQ(stat(P("made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    errno = 0;
    // "dir" still holds inner.txt, so it must be refused with its content untouched, while the
    // empty directory below goes.
    EXPECT_EQ(rmdir(P("dir").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_TRUE(volume.Exists("/dir/inner.txt"));
    EXPECT_EQ(rmdir(P("made").c_str()), 0);
    EXPECT_FALSE(volume.Exists("/made"));
}

TEST_F(Mounted, UnlinkRefusesTheSystemVolumeInformation)
{
    volume.AddDirectory("/System Volume Information");
    volume.AddFile("/System Volume Information/tracking.log", "x");
    // This name merely begins like the system directory and is refused as well, so the rule does
    // not compare whole path components.
    volume.AddFile("/System Volume Information.bak", "y");
    for (const char* name : {"System Volume Information/tracking.log", "System Volume Information.bak"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(unlink(P(name).c_str()), -1);
        EXPECT_EQ(errno, EPERM);
    }
    EXPECT_TRUE(volume.Exists("/System Volume Information/tracking.log"));
    // An ordinary file still goes, so the refusals above come from the names and not from an
    // unlink that fails in general.
    EXPECT_EQ(unlink(P("plain.txt").c_str()), 0);
    EXPECT_FALSE(volume.Exists("/plain.txt"));
}

TEST_F(Mounted, StatfsThroughTheMount)
{
    struct statvfs st;
    ASSERT_EQ(statvfs(mount->Root().c_str(), &st), 0);
    EXPECT_EQ(st.f_bsize, 4096u);
    // 2^19 sectors of 512 bytes are 256 MiB, or 65536 blocks of 4096 bytes, the same as
    // MemoryVolume's default cluster count.
    EXPECT_EQ(st.f_blocks, (1ull << 19) * 512 / 4096);
    EXPECT_EQ(st.f_bfree, st.f_blocks - volume.GetUsedClusterCount());
    // 1024 blocks, 4 MiB at this block size, are held back from what callers may use, so f_bavail
    // stays below f_bfree.
    EXPECT_EQ(st.f_bavail, st.f_bfree - 1024);
    // The file counts are derived from the blocks: one possible file for each block in total, and
    // one for each free block.
    EXPECT_EQ(st.f_files, st.f_blocks);
    EXPECT_EQ(st.f_ffree, st.f_bfree);
    EXPECT_EQ(st.f_namemax, 255u);
}

TEST_F(Mounted, FinderInfoIsTheOnlyExtendedAttribute)
{
    char value[64];
    // A size of 0 asks for the length alone, so the null buffer is not written to.
    EXPECT_EQ(getxattr(P("hidden.txt").c_str(), "com.apple.FinderInfo", nullptr, 0), 32);
    // The fill differs from both expected bytes, so the 0 and the 0x40 below must have been
    // written by the call.
    std::memset(value, 0x55, sizeof value);
    ASSERT_EQ(getxattr(P("hidden.txt").c_str(), "com.apple.FinderInfo", value, 32), 32);
    EXPECT_EQ(static_cast<unsigned char>(value[8]), 0x40);
    EXPECT_EQ(value[0], 0);
    // A file that is not hidden still answers with 32 bytes, with byte 8 at 0, although the
    // listing further down does not name the attribute for it.
    ASSERT_EQ(getxattr(P("plain.txt").c_str(), "com.apple.FinderInfo", value, sizeof value), 32);
    EXPECT_EQ(value[8], 0);

    struct Row { const char* name; size_t size; int result; int error; };
    // Two different failures: 16 bytes are too few for a value of 32, which gives ERANGE, and a
    // name not held gives ENODATA whatever the buffer size.
    const Row rows[] = {
        {"com.apple.FinderInfo", 16, -1, ERANGE},
        {"user.other", sizeof value, -1, ENODATA},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        errno = 0;
        EXPECT_EQ(getxattr(P("hidden.txt").c_str(), r.name, value, r.size), r.result);
        EXPECT_EQ(errno, r.error);
    }

    char list[64];
    // 20 characters and the terminating zero. The list is a run of zero-terminated names, so one
    // name can be compared as a C string.
    EXPECT_EQ(listxattr(P("hidden.txt").c_str(), nullptr, 0), 21);
    ASSERT_EQ(listxattr(P("hidden.txt").c_str(), list, sizeof list), 21);
    EXPECT_STREQ(list, "com.apple.FinderInfo");
    errno = 0;
    EXPECT_EQ(listxattr(P("hidden.txt").c_str(), list, 8), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(listxattr(P("plain.txt").c_str(), list, sizeof list), 0);

    // Setting the one known attribute is accepted, so programs that copy it along do not fail;
    // other names are refused with ENOTSUP.
    char info[32] = {};
    EXPECT_EQ(setxattr(P("plain.txt").c_str(), "com.apple.FinderInfo", info, sizeof info, 0), 0);
    errno = 0;
    EXPECT_EQ(setxattr(P("plain.txt").c_str(), "user.comment", "x", 1, 0), -1);
    EXPECT_EQ(errno, ENOTSUP);
}

// The kernel asks for security.capability before each write: a name the volume never holds is
// answered without a walk of the path, and the answer stays what it was.
TEST_F(Mounted, AttributesNeverHeldAreAnsweredWithoutALookup)
{
    // Asking through an open descriptor spares the kernel a path lookup, which could itself reach
    // FindFirstFile and disturb the count. The count is taken after the open for the same reason.
    const int directory = open(P("dir").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    char value[64];
    const int before = volume.FindCalls();
    errno = 0;
    EXPECT_EQ(fgetxattr(directory, "security.capability", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(volume.FindCalls(), before);
    // The one attribute there is still comes from the entry.
    EXPECT_EQ(fgetxattr(directory, "com.apple.FinderInfo", value, sizeof value), 32);
    close(directory);

    const int file = open(P("plain.txt").c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    // Opened without O_TRUNC, so two bytes at offset 0 replace "he" and the rest stays: "hello"
    // becomes "HEllo".
    EXPECT_EQ(pwrite(file, "HE", 2, 0), 2);
    errno = 0;
    EXPECT_EQ(fgetxattr(file, "security.capability", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    close(file);
    EXPECT_EQ(volume.Content("/plain.txt"), "HEllo");
}

// The file is read from the volume after the mount has gone, so its bytes must have reached the
// engine by then. TearDown later resets a mount that is already unmounted.
TEST_F(Mounted, UnmountFlushesAndEndsTheLoop)
{
    ASSERT_TRUE(WriteAll(P("last.txt"), "bye"));
    EXPECT_TRUE(mount->Unmount(true));
    EXPECT_FALSE(mount->Mounted());
    EXPECT_EQ(volume.Content("/last.txt"), "bye");
}

TEST_F(Mounted, NamesReachTheEngineInItsFormAndComeBackAsStored)
{
    // The bytes given to open, the UTF-16 name the engine must hold, and the bytes readdir must
    // return. "?", "*" and a trailing dot are stored as U+F025, U+F021 and U+F029, since Windows
    // does not open such names as they are, and come back as the plain characters. The accents and
    // Hangul letters are neither composed nor decomposed.
    struct Row { const char* fuseName; std::u16string stored; const char* listed; };
    const Row rows[] = {
        {"cafe\xcc\x81", u"cafe\u0301", "cafe\xcc\x81"},  // decomposed, kept as given
        {"caf\xc3\xa9-2", u"caf\u00e9-2", "caf\xc3\xa9-2"},
        {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", u"\u1112\u1161\u11ab", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab"},
        {"a:b", u"a:b", "a:b"},
        {"what?", u"what\uF025", "what?"},
        {"star*", u"star\uF021", "star*"},
        {"ends.", u"ends\uF029", "ends."},
    };
    volume.AddDirectory("/names");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.listed);
        ASSERT_TRUE(WriteAll(P(std::string("names/") + r.fuseName), "n"));
    }
    std::vector<std::u16string> expected;
    for (const Row& r : rows)
        expected.push_back(r.stored);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(volume.StoredNames("/names"), expected);
    auto listed = List(P("names"));
    for (const Row& r : rows)
        EXPECT_EQ(listed.count(r.listed), 1u) << r.listed;
}

TEST_F(Mounted, ANameWithoutAFuseFormDoesNotSpoilTheListing)
{
    volume.AddDirectory("/odd");
    // U+F022 stands for the slash, so the FUSE form of this name would contain a separator. The
    // kernel fails a directory read that returns such a name, and one entry could then hide its
    // neighbours.
    volume.AddStoredName("/odd", u"a\uF022b", "separator inside a name");
    volume.AddStoredName("/odd", u"..", "dot entry");
    volume.AddFile("/odd/fine", "ok");
    auto listed = List(P("odd"));
    // The two dot entries and "fine": the odd entries are left out, and the stored ".." adds
    // nothing to the directory's own.
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.count("fine"), 1u);
    EXPECT_EQ(ReadAll(P("odd/fine")), "ok");
}

TEST_F(Mounted, NamesAreFoundAsStoredAndOtherSpellingsAreOtherNames)
{
    // Another system stored these names decomposed: they are found as they are stored, and the
    // composed spelling is another name, as on Linux.
    const std::string composed = "caf\xc3\xa9";   // U+00E9
    const std::string decomposed = "cafe\xcc\x81"; // e, U+0301
    volume.AddDirectory("/nfd");
    // AddStoredName takes UTF-16 units as they are, the way another system might have left them,
    // without passing through the mount's name conversion.
    volume.AddStoredName("/nfd", u"cafe\u0301", "stored decomposed");
    volume.AddStoredName("/nfd", u"re\u0301sume\u0301", "", true);

    struct stat st;
    ASSERT_EQ(stat(P("nfd/" + decomposed).c_str(), &st), 0);
    EXPECT_EQ(ReadAll(P("nfd/" + decomposed)), "stored decomposed");
    // Letter case is the volume's equivalence, not composition.
    EXPECT_EQ(ReadAll(P("nfd/CAFE\xcc\x81")), "stored decomposed");
    errno = 0;
    EXPECT_EQ(stat(P("nfd/" + composed).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);

    // Writing through the composed spelling makes a second name, stored as given.
    ASSERT_TRUE(WriteAll(P("nfd/" + composed), "composed"));
    EXPECT_EQ(ReadAll(P("nfd/" + decomposed)), "stored decomposed");
    // Sorts by UTF-16 unit, which fixes the order of the expected lists: "e" (0x65) comes before
    // U+00E9, so the decomposed name stands first.
    auto sorted = [&](const std::string& directory) {
        auto names = volume.StoredNames(directory);
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::u16string> stored = {u"cafe\u0301", u"caf\u00e9", u"re\u0301sume\u0301"};
    EXPECT_EQ(sorted("/nfd"), stored);
    auto listed = List(P("nfd"));
    EXPECT_EQ(listed.count(composed), 1u);
    EXPECT_EQ(listed.count(decomposed), 1u);

    // A directory stored decomposed takes new entries through its stored spelling.
    const std::string directory = "nfd/re\xcc\x81sume\xcc\x81";
    ASSERT_TRUE(WriteAll(P(directory + "/na\xc3\xafve"), "new"));
    EXPECT_EQ(List(P(directory)).count("na\xc3\xafve"), 1u);

    // Rename and unlink act on the spelling given.
    ASSERT_EQ(rename(P("nfd/" + decomposed).c_str(), P("nfd/plain").c_str()), 0);
    EXPECT_EQ(ReadAll(P("nfd/plain")), "stored decomposed");
    EXPECT_EQ(ReadAll(P("nfd/" + composed)), "composed");
    // The file has to go before its directory, because a non-empty directory is not removed.
    ASSERT_EQ(unlink(P(directory + "/na\xc3\xafve").c_str()), 0);
    ASSERT_EQ(rmdir(P(directory).c_str()), 0);
    EXPECT_EQ(sorted("/nfd"), (std::vector<std::u16string>{u"caf\u00e9", u"plain"}));
}

TEST_F(Mounted, NamesStoredWithForbiddenCharactersAreListedAsTheyOpen)
{
    // Another system, or damage, stored these characters as themselves, not in their private-use
    // form: each is listed under a name that opens it.
    struct Row { std::u16string stored; std::string listed; };
    // The control character's literal is split in two because "d" is a hexadecimal digit and would
    // otherwise become part of the escape.
    const Row rows[] = {
        {u"trail.", "trail."},
        {u"space ", "space "},
        {u"a?b", "a?b"},
        {u"x*y", "x*y"},
        {u"ends*", "ends*"},
        {u"q\"<>|\\", "q\"<>|\\"},
        {u"c\u0001d", "c\x01" "d"},
        {u"k:v", "k:v"},
        // Both forms of one name: the private-use one has the plain name, the other its
        // private-use spelling.
        {u"dup?", "dup\xef\x80\xa5"},
        {u"dup\uF025", "dup?"},
        {u"dir.", "dir."},
    };
    volume.AddDirectory("/raw");
    // Each file's content is the name it should be listed under, so reading it back shows which
    // entry was opened. That tells the two "dup" files apart, whose names would otherwise both
    // come out as "dup?".
    for (const Row& r : rows)
        volume.AddStoredName("/raw", r.stored, r.listed, r.stored == u"dir.");
    // A name that is just the wildcard cannot be told from a request for the whole directory. It
    // is not among the rows, so the count below holds when it is left out of the listing: 11 rows
    // and 2 dot entries make 13.
    volume.AddStoredName("/raw", u"*", "the listing pattern");
    auto listed = List(P("raw"));
    EXPECT_EQ(listed.size(), std::size(rows) + 2);  // and the dot entries
    for (const Row& r : rows) {
        SCOPED_TRACE(r.listed);
        EXPECT_EQ(listed.count(r.listed), 1u);
        struct stat st;
        ASSERT_EQ(stat(P("raw/" + r.listed).c_str(), &st), 0);
        if (r.stored != u"dir.") {
            EXPECT_EQ(ReadAll(P("raw/" + r.listed)), r.listed);
        }
    }
    // Appending goes to the file listed, no second one appears.
    ASSERT_TRUE(WriteAll(P("raw/trail."), "more", O_WRONLY | O_APPEND));
    EXPECT_EQ(volume.Content("/raw/trail."), "trail.more");
    // The same search has to work for a directory in the middle of a path, not just for the last
    // component.
    ASSERT_TRUE(WriteAll(P("raw/dir./inner"), "inside"));
    EXPECT_EQ(ReadAll(P("raw/dir./inner")), "inside");
    // The rows and the "*" entry, 12 in all: neither write added a name here, since "inner" lies
    // one level down.
    EXPECT_EQ(volume.StoredNames("/raw").size(), std::size(rows) + 1);
    // A new name is stored in the private-use form, as Windows can open it.
    ASSERT_TRUE(WriteAll(P("raw/new?"), "n"));
    const auto names = volume.StoredNames("/raw");
    EXPECT_EQ(std::count(names.begin(), names.end(), u"new\uF025"), 1);
    ASSERT_EQ(unlink(P("raw/a?b").c_str()), 0);
    // Names the entry stored with a real "?", which is listed under the private-use spelling while
    // its twin exists. The twin stored with U+F025, listed as "dup?", must survive; taking the
    // spelling at face value would delete the wrong file.
    ASSERT_EQ(unlink(P("raw/dup\xef\x80\xa5").c_str()), 0);
    const auto left = volume.StoredNames("/raw");
    EXPECT_EQ(std::count(left.begin(), left.end(), u"a?b"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), u"dup?"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), u"dup\uF025"), 1);
}
