// The error numbers a user meets through FUSE on each engine: what the engine knows about a
// failure (the name exists, the directory is not empty, the name is too long or not allowed, the
// file would pass the format's size limit, the mount is read-only) reaches the caller as it is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EngineVolume.h"
#include "TestFiles.h"

namespace {

// 0 when the call succeeded, else its errno.
int Errno(int result)
{
    // Any result of 0 or more counts as success, so a pwrite that returns 1 gives 0 too. errno is
    // read before the path strings of the caller's expression are destroyed, so their cleanup
    // cannot disturb it.
    return result < 0 ? errno : 0;
}

int Create(const std::string& path)
{
    errno = 0;
    // Without O_EXCL an existing name is opened and gives 0; the row for exclusive create
    // therefore calls open itself.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

// Counts units, not bytes: 255 times a two-byte character is 510 bytes of UTF-8 but 255 UTF-16
// units.
std::string Repeat(const std::string& unit, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += unit;
    return text;
}

// One call and the answer it must give. `expected` is an errno or 0, except in the statfs row,
// where it is the reported name length.
struct Row {
    const char* name;
    const char* engines;  // the engines the row is for, by name; null for all
    std::function<int(const EngineVolume&)> run;
    int expected;
};

bool RowFor(const Row& row, const char* engine)
{
    if (row.engines == nullptr)
        return true;
    // Spaces around both the list and the name make only whole words match: " fat16 fat32 "
    // contains " fat32 ", while " exfat " does not contain " fat ".
    const std::string list = std::string(" ") + row.engines + " ";
    return list.find(std::string(" ") + engine + " ") != std::string::npos;
}

// 256 UTF-16 units: in ASCII, and in a two-byte character that is one unit.
const std::string kLongAscii = Repeat("n", 256);
// 512 bytes long in UTF-8, so a limit counted in bytes and one counted in units both refuse it;
// the accepted 255-unit row is what tells the two apart.
const std::string kLongAccented = Repeat("\xC3\xA9", 256);

// The rows run in this order on one mounted volume and may depend on each other: the lookup of a
// 255-unit name finds the file that the row before it created. A row must leave "file" and
// "dir/inner" as they were, since the test reads both afterwards.
const std::vector<Row> kWritableRows = {
    {"mkdir of an existing name", nullptr, [](const EngineVolume& v) { return Errno(mkdir(v.P("dir").c_str(), 0755)); },
     EEXIST},
    {"exclusive create of an existing name", nullptr,
     [](const EngineVolume& v) {
         // The comma expression closes an unexpected descriptor and still yields 0, which then
         // fails against EEXIST.
         int fd = open(v.P("file").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
         return fd < 0 ? errno : (close(fd), 0);
     },
     EEXIST},
    {"rmdir of a directory that holds a file", nullptr,
     [](const EngineVolume& v) { return Errno(rmdir(v.P("dir").c_str())); }, ENOTEMPTY},
    {"rename of a directory onto one that holds a file", nullptr,
     [](const EngineVolume& v) {
         // The source has to exist and be a directory, or rename would fail for another reason
         // than the full target.
         if (mkdir(v.P("other").c_str(), 0755) != 0)
             return errno;
         // The result is kept before the cleanup, because rmdir may change errno. Removing "other"
         // leaves the volume as the later rows expect it.
         const int got = Errno(rename(v.P("other").c_str(), v.P("dir").c_str()));
         rmdir(v.P("other").c_str());
         return got;
     },
     ENOTEMPTY},
    {"create of a 255-unit name of two-byte characters", "fat16 fat32 exfat",
     [](const EngineVolume& v) { return Create(v.P(Repeat("\xC3\xA9", 255))); }, 0},
    {"create of a 256-unit name", nullptr, [](const EngineVolume& v) { return Create(v.P(kLongAscii)); },
     ENAMETOOLONG},
    {"create of a 256-unit name of two-byte characters", nullptr,
     [](const EngineVolume& v) { return Create(v.P(kLongAccented)); }, ENAMETOOLONG},
    // A name no volume can hold is too long wherever it is met, not missing.
    {"the longest name statfs reports", nullptr,
     [](const EngineVolume& v) {
         // On success the row returns the limit itself, to be compared with 255, and not an error
         // number.
         struct statvfs st {};
         return statvfs(v.P("").c_str(), &st) == 0 ? static_cast<int>(st.f_namemax) : errno;
     },
     255},
    {"create of a 255-unit name", nullptr, [](const EngineVolume& v) { return Create(v.P(Repeat("m", 255))); }, 0},
    {"lookup of a 255-unit name", nullptr,
     [](const EngineVolume& v) { return Errno(access(v.P(Repeat("m", 255)).c_str(), F_OK)); }, 0},
    {"lookup of a 256-unit name", nullptr,
     [](const EngineVolume& v) { return Errno(access(v.P(kLongAscii).c_str(), F_OK)); }, ENAMETOOLONG},
    {"lookup of a 256-unit name of two-byte characters", nullptr,
     [](const EngineVolume& v) { return Errno(access(v.P(kLongAccented).c_str(), F_OK)); }, ENAMETOOLONG},
    {"lookup below a 256-unit name", nullptr,
     [](const EngineVolume& v) { return Errno(access(v.P(kLongAscii + "/inner").c_str(), F_OK)); }, ENAMETOOLONG},
    {"open of a 256-unit name", nullptr,
     [](const EngineVolume& v) { return Errno(open(v.P(kLongAscii).c_str(), O_RDONLY)); }, ENAMETOOLONG},
    {"mkdir of a 256-unit name", nullptr,
     [](const EngineVolume& v) { return Errno(mkdir(v.P(kLongAscii).c_str(), 0755)); }, ENAMETOOLONG},
    {"rename to a 256-unit name", nullptr,
     [](const EngineVolume& v) { return Errno(rename(v.P("file").c_str(), v.P(kLongAscii).c_str())); },
     ENAMETOOLONG},
    {"symlink named with 256 units", nullptr,
     [](const EngineVolume& v) { return Errno(symlink("file", v.P(kLongAccented).c_str())); }, ENAMETOOLONG},
    {"symlink to a target longer than a link file holds", nullptr,
     [](const EngineVolume& v) { return Errno(symlink(Repeat("t", 1024).c_str(), v.P("long-link").c_str())); },
     ENAMETOOLONG},
    // The volumes hold files, folders and links, no other kind of node, and no second name of a file.
    {"mkfifo", nullptr, [](const EngineVolume& v) { return Errno(mkfifo(v.P("fifo").c_str(), 0644)); }, EPERM},
    {"mknod of a character device", nullptr,
     [](const EngineVolume& v) { return Errno(mknod(v.P("null").c_str(), S_IFCHR | 0644, makedev(1, 3))); }, EPERM},
    {"bind of a Unix socket", nullptr,
     [](const EngineVolume& v) {
         sockaddr_un address {};
         address.sun_family = AF_UNIX;
         const std::string path = v.P("socket");
         // sun_path is a small fixed array, 108 bytes on Linux. A path that does not fit with its
         // NUL gives an answer other than EPERM, so the row fails visibly instead of overrunning
         // the array.
         if (path.size() >= sizeof address.sun_path)
             return ENAMETOOLONG;
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         Fd fd(socket(AF_UNIX, SOCK_STREAM, 0));
         // Binding to a path makes the file system create a socket node, which is the step that
         // must be refused.
         return Errno(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
     },
     EPERM},
    {"hard link", nullptr, [](const EngineVolume& v) { return Errno(link(v.P("file").c_str(), v.P("second").c_str())); },
     EPERM},
    {"create of a name with an asterisk", "exfat", [](const EngineVolume& v) { return Create(v.P("a*b")); }, EINVAL},
    {"mkdir of a name with an asterisk", "exfat",
     [](const EngineVolume& v) { return Errno(mkdir(v.P("a*b").c_str(), 0755)); }, EINVAL},
    {"create of a device name", "ntfs", [](const EngineVolume& v) { return Create(v.P("CON")); }, EINVAL},
    {"mkdir of a device name", "ntfs", [](const EngineVolume& v) { return Errno(mkdir(v.P("CON").c_str(), 0755)); },
     EINVAL},
    {"truncate to 4 GiB", "fat16 fat32",
     [](const EngineVolume& v) { return Errno(truncate(v.P("file").c_str(), 1ll << 32)); }, EFBIG},
    {"write at 4 GiB", "fat16 fat32",
     [](const EngineVolume& v) {
         Fd fd(open(v.P("file").c_str(), O_WRONLY));
         // One byte at offset 4294967296 would need a size of 4294967297, while a FAT file ends at
         // 4294967295. The result is 1 or -1, so the cast to int loses nothing.
         return fd.ok() ? Errno(static_cast<int>(pwrite(fd.get(), "x", 1, 1ll << 32))) : errno;
     },
     EFBIG},
    // Below the limit the size is allowed; this small volume has no room for it.
    {"truncate to 4 GiB - 1", "fat16 fat32",
     [](const EngineVolume& v) { return Errno(truncate(v.P("file").c_str(), (1ll << 32) - 1)); }, ENOSPC},
};

// A read-only mount changes nothing, whatever is asked.
const std::vector<Row> kReadOnlyRows = {
    {"create", nullptr, [](const EngineVolume& v) { return Create(v.P("new")); }, EROFS},
    {"mkdir", nullptr, [](const EngineVolume& v) { return Errno(mkdir(v.P("new").c_str(), 0755)); }, EROFS},
    {"write", nullptr, [](const EngineVolume& v) { return Errno(open(v.P("file").c_str(), O_WRONLY)); }, EROFS},
    {"truncate", nullptr, [](const EngineVolume& v) { return Errno(truncate(v.P("file").c_str(), 0)); }, EROFS},
    {"unlink", nullptr, [](const EngineVolume& v) { return Errno(unlink(v.P("file").c_str())); }, EROFS},
    {"rmdir", nullptr, [](const EngineVolume& v) { return Errno(rmdir(v.P("dir").c_str())); }, EROFS},
    {"rename", nullptr, [](const EngineVolume& v) { return Errno(rename(v.P("file").c_str(), v.P("f2").c_str())); },
     EROFS},
    {"symlink", nullptr, [](const EngineVolume& v) { return Errno(symlink("file", v.P("link").c_str())); }, EROFS},
    {"mkfifo", nullptr, [](const EngineVolume& v) { return Errno(mkfifo(v.P("fifo").c_str(), 0644)); }, EROFS},
    {"chmod", nullptr, [](const EngineVolume& v) { return Errno(chmod(v.P("file").c_str(), 0444)); }, EROFS},
    {"utimes", nullptr, [](const EngineVolume& v) { return Errno(utimensat(AT_FDCWD, v.P("file").c_str(), nullptr, 0)); },
     EROFS},
    {"utimes of a directory", nullptr,
     [](const EngineVolume& v) { return Errno(utimensat(AT_FDCWD, v.P("dir").c_str(), nullptr, 0)); }, EROFS},
};

// Runs the same tables on each engine; rows naming other engines are passed over in Run.
class Errnos : public ::testing::TestWithParam<EngineKind> {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
    }
    // Uses EXPECT, so one wrong answer does not hide the rows after it.
    void Run(const EngineVolume& volume, const std::vector<Row>& rows)
    {
        for (const Row& row : rows) {
            if (!RowFor(row, GetParam().name))
                continue;
            // Adds the row's name to a failure message, which otherwise would show only the two
            // error texts.
            SCOPED_TRACE(row.name);
            // Clears what an earlier row left, so a stale number cannot pass for this row's
            // answer.
            errno = 0;
            const int got = row.run(volume);
            EXPECT_EQ(got, row.expected) << "got " << strerror(got) << ", expected " << strerror(row.expected);
        }
    }
};

TEST_P(Errnos, FailuresAnswerWhatTheEngineKnows)
{
    EngineVolume volume(GetParam());
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    // The rows take this layout for granted: "dir" holds a file and so cannot be removed or
    // replaced, and "file" has known content.
    ASSERT_EQ(mkdir(volume.P("dir").c_str(), 0755), 0);
    ASSERT_TRUE(WriteAll(volume.P("dir/inner"), "inner"));
    ASSERT_TRUE(WriteAll(volume.P("file"), "file"));
    Run(volume, kWritableRows);
    // Nothing a refused call touched has changed.
    EXPECT_EQ(ReadAll(volume.P("file")), "file");
    // The refused rmdir and the refused rename onto "dir" must both have left its file in place.
    EXPECT_EQ(ReadAll(volume.P("dir/inner")), "inner");
    // An assertion, because the second half reopens the same image and means little if the first
    // unmount failed.
    ASSERT_TRUE(volume.Close());

    // The flag reaches both the device and the FUSE mount. The image is not made again, so "file"
    // and "dir" come from the first half.
    ASSERT_TRUE(volume.Mount(true));
    Run(volume, kReadOnlyRows);
    // Shows two things at once: the content survived the unmount, and none of the refused calls
    // changed it.
    EXPECT_EQ(ReadAll(volume.P("file")), "file");
    EXPECT_TRUE(volume.Close());
}

// The engine's name becomes the end of the test's name, so names in the table must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Engines, Errnos, ::testing::ValuesIn(kEngineKinds),
                         [](const ::testing::TestParamInfo<EngineKind>& info) { return std::string(info.param.name); });

}  // namespace
