// A file's modification and change times move with each change of its contents or size on every
// engine, at once: fstat of the open file shows them, as do stat after the close and a remount.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "EngineVolume.h"

namespace {

struct Row {
    const char* name;
    int flags;                       // how the file is opened for the change
    std::function<bool(int)> change; // on the open file
};

const std::vector<Row> kRows = {
    {"write", O_WRONLY, [](int fd) { return pwrite(fd, "more", 4, 100) == 4; }},
    {"ftruncate to a larger size", O_RDWR, [](int fd) { return ftruncate(fd, 123456) == 0; }},
    {"ftruncate to a smaller size", O_RDWR, [](int fd) { return ftruncate(fd, 10) == 0; }},
    {"open with O_TRUNC", O_WRONLY | O_TRUNC, [](int) { return true; }},
};

std::string FileOf(const Row& row)
{
    std::string name = row.name;
    for (char& c : name)
        if (c == ' ')
            c = '-';
    return name;
}

class OpenFileTimes : public ::testing::TestWithParam<EngineKind> {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
    }
};

TEST_P(OpenFileTimes, ContentChangesShowAtOnceAlsoWhileOpen)
{
    EngineVolume volume(GetParam());
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    const std::string content(5000, 'c');
    for (const Row& row : kRows) {
        int fd = open(volume.P(FileOf(row)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ASSERT_EQ(close(fd), 0);
    }
    // FAT keeps write times in steps of two seconds: each time from this one on is later than
    // every time before it.
    const time_t boundary = (time(nullptr) / 2 + 1) * 2;
    while (time(nullptr) < boundary)
        usleep(20000);

    std::vector<time_t> closed;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const std::string path = volume.P(FileOf(row));
        int fd = open(path.c_str(), row.flags);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(row.change(fd)) << strerror(errno);
        struct stat open {};
        ASSERT_EQ(fstat(fd, &open), 0);
        EXPECT_GE(open.st_mtime, boundary) << "fstat of the open file";
        EXPECT_GE(open.st_ctime, boundary) << "fstat of the open file";
        ASSERT_EQ(close(fd), 0);
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_GE(after.st_mtime, boundary) << "stat after the close";
        EXPECT_LE(after.st_mtime, time(nullptr));
        closed.push_back(after.st_mtime);
    }
    ASSERT_TRUE(volume.Close());
    ASSERT_TRUE(volume.Mount());
    for (size_t i = 0; i < kRows.size(); ++i) {
        struct stat again {};
        ASSERT_EQ(stat(volume.P(FileOf(kRows[i])).c_str(), &again), 0);
        EXPECT_EQ(again.st_mtime, closed[i]) << kRows[i].name << " after a remount";
    }
    ASSERT_TRUE(volume.Close());
}

INSTANTIATE_TEST_SUITE_P(Engines, OpenFileTimes, ::testing::ValuesIn(kEngineKinds),
                         [](const ::testing::TestParamInfo<EngineKind>& info) { return std::string(info.param.name); });

}  // namespace
