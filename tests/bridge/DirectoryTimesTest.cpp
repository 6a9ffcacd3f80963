// A directory's modification and change times follow the changes of its names on every engine:
// creating, deleting and renaming an entry (both directories of a move) moves them, seen at
// once through the mount, after a remount and by the other systems' tools; a change that
// fails, or an open that creates nothing, leaves them alone. Times set on a directory (utimensat,
// as cp -a, rsync -t and tar restore them) reach the volume the same way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "EngineVolume.h"

namespace {

bool Make(const std::string& path)
{
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    return fd >= 0 && close(fd) == 0;
}

struct Row {
    const char* name;
    std::vector<const char*> setup;  // entries made first: a trailing "/" makes a directory
    std::function<bool(const EngineVolume&)> change;  // true when it did what it should
    std::vector<const char*> moved;  // directories whose times must move ("" is the root)
    std::vector<const char*> kept;   // directories whose times must stay
};

const std::vector<Row> kRows = {
    {"create", {"cr/"}, [](const EngineVolume& v) { return Make(v.P("cr/new")); }, {"cr"}, {}},
    {"mkdir", {"mk/"}, [](const EngineVolume& v) { return mkdir(v.P("mk/new").c_str(), 0755) == 0; }, {"mk"}, {}},
    {"symlink", {"sy/"}, [](const EngineVolume& v) { return symlink("target", v.P("sy/link").c_str()) == 0; },
     {"sy"}, {}},
    {"unlink", {"ul/", "ul/f"}, [](const EngineVolume& v) { return unlink(v.P("ul/f").c_str()) == 0; }, {"ul"}, {}},
    {"rmdir", {"rd/", "rd/s/"}, [](const EngineVolume& v) { return rmdir(v.P("rd/s").c_str()) == 0; }, {"rd"}, {}},
    {"rename", {"rn/", "rn/a"}, [](const EngineVolume& v) { return rename(v.P("rn/a").c_str(), v.P("rn/b").c_str()) == 0; },
     {"rn"}, {}},
    {"rename over a file", {"ro/", "ro/a", "ro/b"},
     [](const EngineVolume& v) { return rename(v.P("ro/a").c_str(), v.P("ro/b").c_str()) == 0; }, {"ro"}, {}},
    {"move of a file", {"mf/", "mf/a", "mt/"},
     [](const EngineVolume& v) { return rename(v.P("mf/a").c_str(), v.P("mt/a").c_str()) == 0; }, {"mf", "mt"}, {}},
    {"move of a directory under a new name", {"df/", "df/sub/", "dt/"},
     [](const EngineVolume& v) { return rename(v.P("df/sub").c_str(), v.P("dt/other").c_str()) == 0; },
     {"df", "dt"}, {}},
    {"create in the root", {}, [](const EngineVolume& v) { return Make(v.P("rootfile")); }, {""}, {}},
    {"open of an existing file with O_CREAT", {"ex/", "ex/f"},
     [](const EngineVolume& v) {
         int fd = open(v.P("ex/f").c_str(), O_CREAT | O_RDWR, 0644);
         return fd >= 0 && close(fd) == 0;
     },
     {}, {"ex"}},
    {"mkdir of an existing name", {"me/", "me/s/"},
     [](const EngineVolume& v) { return mkdir(v.P("me/s").c_str(), 0755) != 0 && errno == EEXIST; }, {}, {"me"}},
    {"rmdir of a directory that is not empty", {"ne/", "ne/s/", "ne/s/f"},
     [](const EngineVolume& v) { return rmdir(v.P("ne/s").c_str()) != 0 && errno == ENOTEMPTY; }, {}, {"ne", "ne/s"}},
};

struct Times {
    time_t mtime = 0, ctime = 0;
};

bool StatTimes(const std::string& path, Times& times)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    times.mtime = st.st_mtime;
    times.ctime = st.st_ctime;
    return true;
}

std::string Output(const std::string& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    pclose(pipe);
    return out;
}

// Output of `command`, run once: `ran` keeps what each command printed while the image stays closed.
const std::string& OutputOnce(std::map<std::string, std::string>& ran, const std::string& command)
{
    auto found = ran.find(command);
    if (found == ran.end())
        found = ran.emplace(command, Output(command)).first;
    return found->second;
}

bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

// "Thu Dec 17 07:23:54 2026 UTC" after `label` in ntfsinfo's output, from `from` on; -1 when absent.
time_t NtfsinfoTime(const std::string& text, const std::string& label, size_t from = 0)
{
    size_t at = text.find(label, from);
    if (at == std::string::npos)
        return -1;
    std::tm t{};
    if (strptime(text.c_str() + text.find_first_not_of(" \t:", at + label.size()), "%a %b %d %H:%M:%S %Y", &t) ==
        nullptr)
        return -1;
    return timegm(&t);
}

// Where ntfsinfo shows the index entry named `name` in the listing of its directory, the time
// after `label` that entry's copy of $FILE_NAME holds; -1 when absent.
time_t NtfsIndexEntryTime(const std::string& listing, const std::string& name,
                          const std::string& label = "File Altered Time:")
{
    const size_t at = listing.find("Filename:\t\t '" + name + "'");
    if (at == std::string::npos)
        return -1;
    const size_t shown = listing.rfind(label, at);
    return shown == std::string::npos ? -1 : NtfsinfoTime(listing, label, shown);
}

// The other systems' tools read the directory `dir` ("" is the root) of the closed image with
// the modification time `mtime` (mdir to the minute), and on NTFS the access time `atime` too,
// in the record and in the copy of its name in its parent's index. Roots of FAT and exFAT, which
// keep no times, are not looked at. `ran` keeps the tools' listings of the closed image.
void ExpectOthersRead(const std::string& engine, const EngineVolume& volume, const std::string& dir, time_t mtime,
                      std::map<std::string, std::string>& ran, time_t atime = -1)
{
    const std::string path = "/" + dir;
    if (engine == "ntfs" && Have("ntfsinfo")) {
        const std::string info = Output("ntfsinfo -F '" + path + "' '" + volume.Image() + "'");
        EXPECT_EQ(NtfsinfoTime(info, "File Altered Time:"), mtime) << path << "\n" << info;
        const std::string parent = dir.find('/') == std::string::npos ? "/" : path.substr(0, path.rfind('/'));
        const std::string name = dir.empty() ? "." : dir.substr(dir.rfind('/') + 1);
        const std::string& listing = OutputOnce(ran, "ntfsinfo -v -F '" + parent + "' '" + volume.Image() + "'");
        EXPECT_EQ(NtfsIndexEntryTime(listing, name), mtime) << path << " in the index of " << parent;
        if (atime >= 0) {
            EXPECT_EQ(NtfsinfoTime(info, "Last Accessed Time:"), atime) << path << "\n" << info;
            EXPECT_EQ(NtfsIndexEntryTime(listing, name, "Last Accessed Time:"), atime)
                << path << " in the index of " << parent;
        }
    } else if (engine == "exfat" && !dir.empty()) {
        const std::string& listing =
            OutputOnce(ran, std::string("python3 ") + TW_ORACLE_TOOLS "/exfat-inspect ls '" + volume.Image() + "'");
        // Lines of path, size, time and layout, by tabs; the time in UTC with "Z", else local.
        std::string shownText;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string shownPath, size, when;
            if (std::getline(fields, shownPath, '\t') && shownPath == path + "/" && std::getline(fields, size, '\t') &&
                std::getline(fields, when, '\t'))
                shownText = when;
        }
        std::tm t{};
        ASSERT_NE(strptime(shownText.c_str(), "%Y-%m-%dT%H:%M:%S", &t), nullptr) << path << "\n" << listing;
        t.tm_isdst = -1;
        const time_t shown = shownText.back() == 'Z' ? timegm(&t) : mktime(&t);
        EXPECT_EQ(shown, mtime) << path << ": " << shownText;
    } else if (engine.rfind("fat", 0) == 0 && !dir.empty() && Have("mdir")) {
        // mdir shows the minute.
        const std::string parent = dir.find('/') == std::string::npos ? "/" : path.substr(0, path.rfind('/'));
        const std::string name = dir.substr(dir.rfind('/') + 1);
        const std::string& listing = OutputOnce(ran, "mdir -i '" + volume.Image() + "' '::" + parent + "'");
        std::tm local{};
        localtime_r(&mtime, &local);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min);
        bool found = false;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string shown, kind, date, minute;
            if (words >> shown >> kind >> date >> minute && strcasecmp(shown.c_str(), name.c_str()) == 0)
                found = kind == "<DIR>" && date + " " + minute == expected;
        }
        EXPECT_TRUE(found) << path << ": expected " << expected << " in\n" << listing;
    }
}

class DirectoryTimes : public ::testing::TestWithParam<EngineKind> {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
    }
};

TEST_P(DirectoryTimes, NameChangesMoveTheirDirectoriesTimesOnTheVolume)
{
    const std::string engine = GetParam().name;
    const bool ntfs = engine == "ntfs";
    // Only NTFS keeps times for the root; the others show them while mounted.
    const bool rootOnVolume = ntfs;
    EngineVolume volume(GetParam());
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    for (const Row& row : kRows)
        for (const char* entry : row.setup) {
            std::string path = entry;
            if (path.back() == '/')
                ASSERT_EQ(mkdir(volume.P(path.substr(0, path.size() - 1)).c_str(), 0755), 0) << path;
            else
                ASSERT_TRUE(Make(volume.P(path))) << path;
        }
    // FAT keeps write times in steps of two seconds: each time from this one on is later than
    // every time before it.
    const time_t boundary = (time(nullptr) / 2 + 1) * 2;
    while (time(nullptr) < boundary)
        usleep(20000);

    std::map<std::string, Times> seen;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        errno = 0;
        ASSERT_TRUE(row.change(volume)) << strerror(errno);
    }
    const time_t after = time(nullptr);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        for (const char* dir : row.moved) {
            Times t;
            ASSERT_TRUE(StatTimes(volume.P(dir), t)) << "/" << dir;
            EXPECT_GE(t.mtime, boundary) << "/" << dir << " modification time did not move";
            EXPECT_LE(t.mtime, after) << "/" << dir;
            EXPECT_GE(t.ctime, boundary) << "/" << dir << " change time did not move";
            seen[dir] = t;
        }
        for (const char* dir : row.kept) {
            Times t;
            ASSERT_TRUE(StatTimes(volume.P(dir), t)) << "/" << dir;
            EXPECT_LT(t.mtime, boundary) << "/" << dir << " modification time moved";
            EXPECT_LT(t.ctime, boundary) << "/" << dir << " change time moved";
            seen[dir] = t;
        }
    }

    // On the volume: a new mount reads the same times.
    ASSERT_TRUE(volume.Close());
    ASSERT_TRUE(volume.Mount());
    for (const auto& [dir, before] : seen) {
        if (dir.empty() && !rootOnVolume)
            continue;
        Times t;
        ASSERT_TRUE(StatTimes(volume.P(dir), t)) << "/" << dir;
        EXPECT_EQ(t.mtime, before.mtime) << "/" << dir << " after a remount";
        EXPECT_EQ(t.ctime, before.ctime) << "/" << dir << " after a remount";
    }
    ASSERT_TRUE(volume.Close());

    // The other systems' tools read them too.
    std::map<std::string, std::string> ran;
    for (const auto& [dir, before] : seen)
        ExpectOthersRead(engine, volume, dir, before.mtime, ran);
    std::string report;
    EXPECT_TRUE(volume.Check(report)) << report;
}

// What utimensat gives a directory: {seconds, UTIME_OMIT} per time, or none for "now".
struct SetRow {
    const char* dir;  // "" is the root
    bool now;         // no times given: both become now
    timespec times[2];
};

constexpr time_t kAccessSet = 1015218368;  // 2002-03-04 05:06:08 UTC
constexpr time_t kWriteSet = 981173106;    // 2001-02-03 04:05:06 UTC
constexpr time_t kWriteOdd = 981173107;    // an odd second, which FAT cannot hold

const std::vector<SetRow> kSetRows = {
    {"set", false, {{kAccessSet, 0}, {kWriteSet, 0}}},
    {"set/deep", false, {{0, UTIME_OMIT}, {kWriteOdd, 0}}},
    {"set/access", false, {{kAccessSet, 0}, {0, UTIME_OMIT}}},
    {"set/now", true, {}},
    {"", false, {{kAccessSet, 0}, {kWriteSet, 0}}},
};

struct Shown {
    time_t atime = 0, mtime = 0;
};

bool StatShown(const std::string& path, Shown& shown)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    shown = {st.st_atime, st.st_mtime};
    return true;
}

TEST_P(DirectoryTimes, SetTimesReachTheVolume)
{
    const std::string engine = GetParam().name;
    // Only NTFS keeps times for the root; the others keep what was set while mounted.
    const bool rootOnVolume = engine == "ntfs";
    EngineVolume volume(GetParam());
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    for (const char* dir : {"set", "set/deep", "set/deep/inner", "set/access", "set/now"})
        ASSERT_EQ(mkdir(volume.P(dir).c_str(), 0755), 0) << dir;
    // Each directory has a file twin that is given the same times: the volume holds both alike
    // (FAT: write times in steps of two seconds, access times as a date).
    for (size_t i = 0; i < kSetRows.size(); ++i)
        ASSERT_TRUE(Make(volume.P("twin" + std::to_string(i)))) << i;
    // "Now" must be seen to move the times: they start far in the past.
    const timespec past[2] = {{kWriteSet, 0}, {kWriteSet, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, volume.P("set/now").c_str(), past, 0), 0) << strerror(errno);

    std::map<std::string, Shown> seen;
    for (size_t i = 0; i < kSetRows.size(); ++i) {
        const SetRow& row = kSetRows[i];
        SCOPED_TRACE(std::string("/") + row.dir);
        Shown before;
        ASSERT_TRUE(StatShown(volume.P(row.dir), before));
        const time_t start = time(nullptr);
        const timespec* times = row.now ? nullptr : row.times;
        ASSERT_EQ(utimensat(AT_FDCWD, volume.P(row.dir).c_str(), times, 0), 0) << strerror(errno);
        ASSERT_EQ(utimensat(AT_FDCWD, volume.P("twin" + std::to_string(i)).c_str(), times, 0), 0) << strerror(errno);
        const time_t end = time(nullptr);
        Shown shown, twin;
        ASSERT_TRUE(StatShown(volume.P(row.dir), shown));
        ASSERT_TRUE(StatShown(volume.P("twin" + std::to_string(i)), twin));
        if (row.now) {
            // Whole seconds; FAT's two-second steps may put it a second before.
            EXPECT_GE(shown.mtime, start - 1);
            EXPECT_LE(shown.mtime, end);
            EXPECT_EQ(shown.mtime, twin.mtime);
        } else {
            const bool keepsWrite = row.times[1].tv_nsec == UTIME_OMIT;
            const bool keepsAccess = row.times[0].tv_nsec == UTIME_OMIT;
            // A root the volume keeps no times for holds them in memory, as they were given.
            const bool inMemory = row.dir[0] == '\0' && !rootOnVolume;
            const time_t write = inMemory ? row.times[1].tv_sec : twin.mtime;
            const time_t access = inMemory ? row.times[0].tv_sec : twin.atime;
            EXPECT_EQ(shown.mtime, keepsWrite ? before.mtime : write) << "modification time";
            EXPECT_EQ(shown.atime, keepsAccess ? before.atime : access) << "access time";
            if (!keepsWrite) {
                EXPECT_LE(std::labs(shown.mtime - row.times[1].tv_sec), 2) << "modification time";
            }
        }
        // An access time of now (given, or kept from the mkdir) may be held to the second only while
        // mounted (exFAT keeps it in steps of two seconds), as a file's is.
        if (row.now || row.times[0].tv_nsec == UTIME_OMIT)
            shown.atime = -1;
        seen[row.dir] = shown;
    }
    // Setting one directory's times leaves the others alone.
    Shown inner;
    ASSERT_TRUE(StatShown(volume.P("set/deep/inner"), inner));
    EXPECT_GT(inner.mtime, kWriteOdd + 86400);

    // On the volume: a new mount reads the same times.
    ASSERT_TRUE(volume.Close());
    ASSERT_TRUE(volume.Mount());
    for (const auto& [dir, before] : seen) {
        if (dir.empty() && !rootOnVolume)
            continue;
        Shown shown;
        ASSERT_TRUE(StatShown(volume.P(dir), shown)) << "/" << dir;
        EXPECT_EQ(shown.mtime, before.mtime) << "/" << dir << " after a remount";
        if (before.atime >= 0) {
            EXPECT_EQ(shown.atime, before.atime) << "/" << dir << " after a remount";
        }
    }
    ASSERT_TRUE(volume.Close());

    std::map<std::string, std::string> ran;
    for (const auto& [dir, before] : seen)
        ExpectOthersRead(engine, volume, dir, before.mtime, ran, before.atime);
    std::string report;
    EXPECT_TRUE(volume.Check(report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Engines, DirectoryTimes, ::testing::ValuesIn(kEngineKinds),
                         [](const ::testing::TestParamInfo<EngineKind>& info) { return std::string(info.param.name); });

}  // namespace
