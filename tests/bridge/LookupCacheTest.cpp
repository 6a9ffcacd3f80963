// The bridge keeps what the volume answered for a path: a stat repeated while nothing changed
// does not walk the path in the engine again, and after every kind of change each path, under
// every spelling, shows what a fresh mount of the volume shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "EngineVolume.h"
#include "MountedFixture.h"

namespace {

// A stat that always reaches the bridge, whatever the kernel holds.
struct Shown {
    int error = 0;
    long long size = 0;
    time_t mtime = 0, ctime = 0;
    unsigned mode = 0;
    bool operator==(const Shown&) const = default;
};

Shown ForcedStat(const std::string& path)
{
    struct statx stx {};
    Shown shown;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx) != 0) {
        shown.error = errno;
        return shown;
    }
    shown.size = static_cast<long long>(stx.stx_size);
    shown.mtime = stx.stx_mtime.tv_sec;
    shown.ctime = stx.stx_ctime.tv_sec;
    // The type, and the owner's write bit that the volume keeps as its read-only attribute; the
    // other bits that chmod or create set live in the bridge for the mount's life.
    shown.mode = stx.stx_mode & (S_IFMT | S_IWUSR);
    return shown;
}

std::ostream& operator<<(std::ostream& out, const Shown& s)
{
    return out << "{error " << s.error << " size " << s.size << " mtime " << s.mtime << " ctime " << s.ctime << " mode 0"
               << std::oct << s.mode << std::dec << "}";
}

using LookupCache = MountedVolume;

TEST_F(LookupCache, ARepeatedStatWalksThePathOnce)
{
    volume.AddDirectory("/dir");
    volume.AddFile("/dir/a.txt", "abc");
    Mount();
    ASSERT_EQ(ForcedStat(P("dir/a.txt")).size, 3);
    const int walks = volume.FindCalls();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ForcedStat(P("dir/a.txt")).size, 3);
        EXPECT_EQ(ForcedStat(P("dir")).error, 0);
    }
    EXPECT_EQ(volume.FindCalls(), walks);
}

bool Make(const std::string& path, const char* content = "x")
{
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0)
        return false;
    const ssize_t length = static_cast<ssize_t>(std::strlen(content));
    const bool written = write(fd, content, static_cast<size_t>(length)) == length;
    return close(fd) == 0 && written;
}

struct Row {
    const char* name;
    std::vector<const char*> setup;  // made first, in order: a trailing "/" makes a directory
    std::function<bool(const EngineVolume&)> change;
    std::vector<const char*> shown;  // paths compared with a fresh mount, spelled as given
};

const std::vector<Row> kRows = {
    {"write", {"w/", "w/f"},
     [](const EngineVolume& v) {
         int fd = open(v.P("w/f").c_str(), O_WRONLY | O_APPEND);
         return fd >= 0 && write(fd, "more", 4) == 4 && close(fd) == 0;
     },
     {"w/f", "W/F", "w"}},
    {"truncate", {"t/", "t/f"}, [](const EngineVolume& v) { return truncate(v.P("t/f").c_str(), 3000) == 0; },
     {"t/f", "T/f", "t"}},
    {"utimes", {"u/", "u/f"},
     [](const EngineVolume& v) {
         const timeval times[2] = {{1500000000, 0}, {1234567890, 0}};
         return utimes(v.P("u/f").c_str(), times) == 0;
     },
     {"u/f", "U/F"}},
    {"utimes of a directory", {"v/", "v/s/"},
     [](const EngineVolume& v) {
         const timeval times[2] = {{1500000000, 0}, {1234567890, 0}};
         return utimes(v.P("v/s").c_str(), times) == 0;
     },
     {"v/s", "V/S", "v"}},
    {"chmod read-only", {"c/", "c/f"}, [](const EngineVolume& v) { return chmod(v.P("c/f").c_str(), 0400) == 0; },
     {"c/f", "C/F"}},
    {"unlink", {"d/", "d/f", "d/g"}, [](const EngineVolume& v) { return unlink(v.P("d/f").c_str()) == 0; },
     {"d/f", "D/F", "d", "D", "d/g"}},
    {"create", {"n/"}, [](const EngineVolume& v) { return Make(v.P("n/new")); }, {"n", "N", "n/new"}},
    {"rename", {"r/", "r/a"},
     [](const EngineVolume& v) { return rename(v.P("r/a").c_str(), v.P("r/b").c_str()) == 0; },
     {"r/a", "R/A", "r/b", "r"}},
    {"rename over a file", {"o/", "o/a", "o/b"},
     [](const EngineVolume& v) { return rename(v.P("o/a").c_str(), v.P("o/b").c_str()) == 0; },
     {"o/a", "o/b", "O/B", "o"}},
    {"rename of a directory", {"m/", "m/s/", "m/s/f"},
     [](const EngineVolume& v) { return rename(v.P("m/s").c_str(), v.P("m/t").c_str()) == 0; },
     {"m/s/f", "M/S/F", "m/s", "m/t/f", "m"}},
    {"mkdir", {"k/"}, [](const EngineVolume& v) { return mkdir(v.P("k/s").c_str(), 0755) == 0; }, {"k", "K"}},
    {"rmdir", {"e/", "e/s/"}, [](const EngineVolume& v) { return rmdir(v.P("e/s").c_str()) == 0; },
     {"e/s", "E/S", "e"}},
};

class LookupCacheExact : public ::testing::TestWithParam<EngineKind> {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
    }
};

TEST_P(LookupCacheExact, EveryChangeShowsAsOnAFreshMount)
{
    EngineVolume volume(GetParam());
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    for (const Row& row : kRows)
        for (const char* entry : row.setup) {
            std::string path = entry;
            if (path.back() == '/')
                ASSERT_EQ(mkdir(volume.P(path.substr(0, path.size() - 1)).c_str(), 0755), 0) << path;
            else
                ASSERT_TRUE(Make(volume.P(path), "first")) << path;
        }
    // Every path is looked at before the changes, so that whatever the bridge keeps is older.
    for (const Row& row : kRows)
        for (const char* path : row.shown)
            ForcedStat(volume.P(path));
    // FAT keeps write times in steps of two seconds: a change from here on moves every time.
    const time_t boundary = (time(nullptr) / 2 + 1) * 2;
    while (time(nullptr) < boundary)
        usleep(20000);

    std::map<std::string, Shown> seen;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        errno = 0;
        ASSERT_TRUE(row.change(volume)) << strerror(errno);
        for (const char* path : row.shown)
            seen[path] = ForcedStat(volume.P(path));
    }
    ASSERT_TRUE(volume.Close());
    ASSERT_TRUE(volume.Mount());
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        for (const char* path : row.shown)
            EXPECT_EQ(seen[path], ForcedStat(volume.P(path))) << path;
    }
    EXPECT_EQ(seen["w/f"].size, 9);
    EXPECT_EQ(seen["T/f"].size, 3000);
    EXPECT_EQ(seen["U/F"].mtime, 1234567890);
    EXPECT_EQ(seen["D/F"].error, ENOENT);
    EXPECT_GE(seen["D"].mtime, boundary);
    ASSERT_TRUE(volume.Close());
}

INSTANTIATE_TEST_SUITE_P(Engines, LookupCacheExact, ::testing::ValuesIn(kEngineKinds),
                         [](const ::testing::TestParamInfo<EngineKind>& info) { return std::string(info.param.name); });

}  // namespace
