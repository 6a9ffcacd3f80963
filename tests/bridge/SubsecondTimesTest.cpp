// Times to each format's own resolution through FUSE, on every engine: NTFS keeps 100 ns, exFAT
// 10 ms for modification (2 s for access), FAT 2 s. A time set by utimensat reads back so, also
// after a remount and through the other systems' readers; writes a few milliseconds apart give
// later times, so make rebuilds what changed within the same second; and NTFS shows the change
// time it keeps as st_ctime, as ntfs-3g does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "EngineVolume.h"
#include "NtfsPeer.h"
#include "TestFiles.h"

namespace {

struct Resolution {
    const char* engine;
    long modifyNs;  // the step a modification time is kept in, within its second
    long accessNs;  // the same for an access time; 0: not checked (FAT keeps a date only)
};

const Resolution kResolutions[] = {
    {"fat16", 0, 0},
    {"fat32", 0, 0},
    {"exfat", 10000000, 0},
    {"ntfs", 100, 100},
};

// The times set: an even second (FAT and exFAT keep even seconds) and a fraction below it.
constexpr timespec kModify{1234567890, 123456789};
constexpr timespec kAccess{1234567000, 987654321};

long Kept(long ns, long step) { return step == 0 ? 0 : ns / step * step; }

std::string Text(const timespec& t)
{
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
    return text;
}

std::string Shell(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            output += buffer;
        pclose(pipe);
    }
    return output;
}

class SubsecondTimes : public ::testing::TestWithParam<EngineKind> {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
        for (const Resolution& r : kResolutions)
            if (std::string(r.engine) == GetParam().name)
                resolution = r;
    }
    // Waits for the start of the next second, so that what follows happens within one.
    static void NextSecond()
    {
        const time_t now = time(nullptr);
        while (time(nullptr) == now)
            usleep(2000);
    }
    Resolution resolution{};
};

TEST_P(SubsecondTimes, UtimensatKeepsTheFormatsResolution)
{
    EngineVolume volume(GetParam());
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    ASSERT_TRUE(WriteAll(volume.P("f"), "content"));
    const timespec set[2] = {kAccess, kModify};
    ASSERT_EQ(utimensat(AT_FDCWD, volume.P("f").c_str(), set, 0), 0) << strerror(errno);
    const timespec modify{kModify.tv_sec, Kept(kModify.tv_nsec, resolution.modifyNs)};
    const timespec access{kAccess.tv_sec, Kept(kAccess.tv_nsec, resolution.accessNs)};
    for (bool remounted : {false, true}) {
        SCOPED_TRACE(remounted ? "after a remount" : "at once");
        struct stat st {};
        ASSERT_EQ(stat(volume.P("f").c_str(), &st), 0);
        EXPECT_EQ(Text(st.st_mtim), Text(modify));
        if (resolution.accessNs != 0) {
            EXPECT_EQ(Text(st.st_atim), Text(access));
        }
        ASSERT_TRUE(volume.Close());
        ASSERT_TRUE(volume.Mount());
    }
    struct stat ours {};
    ASSERT_EQ(stat(volume.P("f").c_str(), &ours), 0);
    ASSERT_TRUE(volume.Close());

    // The other systems read the same times.
    const std::string engine = GetParam().name;
    if (engine == "ntfs") {
        std::string peer;
        ASSERT_TRUE(NtfsPeer::Run(volume.Work(), volume.Image(), "stat -c '%.9Y %.9X %.9Z' f", peer)) << peer;
        EXPECT_EQ(peer, Text(modify) + " " + Text(access) + " " + Text(ours.st_ctim) + "\n");
    } else if (engine == "exfat") {
        // exfat-inspect shows the modification time as the entry holds it (local time), to 10 ms.
        const std::string listing = Shell("'" TW_ORACLE_TOOLS "/exfat-inspect' ls '" + volume.Image() + "' 2>&1");
        struct tm local {};
        localtime_r(&kModify.tv_sec, &local);
        char expected[64];
        std::snprintf(expected, sizeof expected, "/f\t7\t%04d-%02d-%02dT%02d:%02d:%02d.%02ld", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                      modify.tv_nsec / 10000000);
        EXPECT_NE(listing.find(expected), std::string::npos) << listing << "wanted " << expected;
    }
}

// FAT keeps modification times in steps of 2 s: make cannot tell changes within them apart.
using FineTimes = SubsecondTimes;

TEST_P(FineTimes, ChangesWithinOneSecondAreLaterAndMakeSeesThem)
{
    EngineVolume volume(GetParam());
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    // Steps wider than the format's resolution, all within one second.
    const useconds_t step = 30000;
    NextSecond();
    ASSERT_TRUE(WriteAll(volume.P("a"), "1"));
    struct stat first {};
    ASSERT_EQ(stat(volume.P("a").c_str(), &first), 0);
    usleep(step);
    ASSERT_TRUE(WriteAll(volume.P("a"), "2", O_WRONLY | O_APPEND));
    struct stat second {};
    ASSERT_EQ(stat(volume.P("a").c_str(), &second), 0);
    EXPECT_GT(Text(second.st_mtim), Text(first.st_mtim));

    // An edit made within the second of the last build is rebuilt.
    if (std::system("command -v make >/dev/null") != 0)
        GTEST_SKIP() << "no make here";
    ASSERT_TRUE(WriteAll(volume.P("Makefile"), "prog: src\n\tcp src prog\n"));
    const std::string make = "make -s -C '" + volume.P("") + "' prog >/dev/null 2>&1";
    NextSecond();
    ASSERT_TRUE(WriteAll(volume.P("src"), "old\n"));
    usleep(step);
    ASSERT_EQ(std::system(make.c_str()), 0);
    EXPECT_EQ(ReadAll(volume.P("prog")).value_or(""), "old\n");
    usleep(step);
    ASSERT_TRUE(WriteAll(volume.P("src"), "new\n"));
    ASSERT_EQ(std::system(make.c_str()), 0);
    EXPECT_EQ(ReadAll(volume.P("prog")).value_or(""), "new\n") << "make left the old program";
    ASSERT_TRUE(volume.Close());
}

// FAT and exFAT keep no change time: st_ctime shows the modification time there.
TEST(NtfsChangeTime, ShowsAsCtime)
{
    if (!FuseMount::Available())
        GTEST_SKIP() << "/dev/fuse cannot be opened here";
    EngineVolume volume(kEngineKinds[3]);
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    const time_t before = time(nullptr);
    ASSERT_TRUE(WriteAll(volume.P("f"), "content"));
    // Setting the times is a change of the file: its change time is now, whatever time it is given.
    const timespec set[2] = {kAccess, kModify};
    ASSERT_EQ(utimensat(AT_FDCWD, volume.P("f").c_str(), set, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(volume.P("f").c_str(), &st), 0);
    EXPECT_GE(st.st_ctime, before);
    EXPECT_LE(st.st_ctime, time(nullptr));
    EXPECT_EQ(st.st_mtime, kModify.tv_sec);
    // chmod changes it too (it writes the read-only attribute).
    usleep(20000);
    ASSERT_EQ(chmod(volume.P("f").c_str(), 0400), 0);
    struct stat changed {};
    ASSERT_EQ(stat(volume.P("f").c_str(), &changed), 0);
    EXPECT_GT(Text(changed.st_ctim), Text(st.st_ctim));
    EXPECT_EQ(Text(changed.st_mtim), Text(st.st_mtim));
    ASSERT_TRUE(volume.Close());
    std::string peer;
    ASSERT_TRUE(NtfsPeer::Run(volume.Work(), volume.Image(), "stat -c '%.9Z' f", peer)) << peer;
    EXPECT_EQ(peer, Text(changed.st_ctim) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, SubsecondTimes, ::testing::ValuesIn(kEngineKinds),
                         [](const ::testing::TestParamInfo<EngineKind>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Engines, FineTimes, ::testing::Values(kEngineKinds[2], kEngineKinds[3]),
                         [](const ::testing::TestParamInfo<EngineKind>& info) { return std::string(info.param.name); });

} // namespace
