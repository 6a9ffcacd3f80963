// A volume filled through FUSE on each engine: statistics count the clusters of the data area
// only (what the other systems' tools count), so a full volume shows no free block; every change
// that needs room then answers ENOSPC; freeing gives the room back, and the other systems' tools
// find the volume consistent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EngineVolume.h"
#include "TestFiles.h"

namespace {

struct Case {
    EngineKind kind;
    const char* clusters;  // shell command printing the data area's cluster count; %s is the image
};

const Case kCases[] = {
    {kEngineKinds[0], "fsck.fat -n -v %s | sed -n 's/^ *\\([0-9]*\\) data clusters.*/\\1/p'"},
    {kEngineKinds[1], "fsck.fat -n -v %s | sed -n 's/^ *\\([0-9]*\\) data clusters.*/\\1/p'"},
    {kEngineKinds[2], "dump.exfat %s 2>/dev/null | sed -n 's/^Cluster Count: *//p'"},
    {kEngineKinds[3], "ntfsinfo -m %s 2>/dev/null | sed -n 's/^.*Volume Size in Clusters: *//p'"},
    // 64 KiB clusters: a new name needs room that the volume no longer has.
    {{"ntfs64k", "mkntfs -F -q -Q -c 65536 -L BRIDGE %s >/dev/null 2>&1", OpenNtfsVolume, 64ll << 20, "ntfsfix -n %s"},
     "ntfsinfo -m %s 2>/dev/null | sed -n 's/^.*Volume Size in Clusters: *//p'"},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.kind.name; }

std::string Shell(const char* format, const std::string& image, int* status = nullptr)
{
    char command[1024];
    std::snprintf(command, sizeof command, format, image.c_str());
    std::string output;
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr)
        return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    const int result = pclose(pipe);
    if (status != nullptr)
        *status = result;
    return output;
}

// Writes `chunk`-sized pieces at the end of the open file until one fails; its errno.
int WriteUntilFull(int fd, size_t chunk)
{
    std::vector<char> data(chunk, 'f');
    for (int i = 0; i < 1 << 20; ++i) {
        const off_t end = lseek(fd, 0, SEEK_END);
        errno = 0;
        const ssize_t n = pwrite(fd, data.data(), data.size(), end);
        if (n != static_cast<ssize_t>(data.size()))
            return n < 0 ? errno : ENOSPC;
    }
    return 0;
}

class FullVolume : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
    }
};

TEST_P(FullVolume, ShowsNoFreeBlockAndAnswersNoSpace)
{
    const Case& c = GetParam();
    EngineVolume volume(c.kind);
    ASSERT_TRUE(volume.Make());
    const unsigned long long clusters = std::strtoull(Shell(c.clusters, volume.Image()).c_str(), nullptr, 10);
    ASSERT_GT(clusters, 0u) << "the oracle tool told no cluster count";
    ASSERT_TRUE(volume.Mount());
    ASSERT_EQ(mkdir(volume.P("d").c_str(), 0755), 0);

    struct statvfs empty {};
    ASSERT_EQ(statvfs(volume.P("").c_str(), &empty), 0);
    const unsigned long long cluster = volume.Volume()->GetClusterSize();
    ASSERT_GT(empty.f_bsize, 0u);
    EXPECT_EQ(empty.f_blocks, clusters * (cluster / empty.f_bsize));
    // Files (df -i): NTFS counts its MFT's records and what its growth could add; FAT and exFAT
    // have room for one a cluster, as the other systems count them.
    const bool ntfs = std::string(c.kind.name).rfind("ntfs", 0) == 0;
    EXPECT_GT(empty.f_ffree, 0u);
    EXPECT_LE(empty.f_ffree, empty.f_files);
    EXPECT_EQ(empty.f_favail, empty.f_ffree);
    if (!ntfs) {
        EXPECT_EQ(empty.f_files, clusters);
    }

    // Fill it: big pieces first, then single clusters.
    {
        Fd fill(open(volume.P("fill").c_str(), O_CREAT | O_WRONLY, 0644));
        ASSERT_TRUE(fill.ok());
        EXPECT_EQ(WriteUntilFull(fill.get(), 1 << 20), ENOSPC);
        EXPECT_EQ(WriteUntilFull(fill.get(), cluster), ENOSPC);
        EXPECT_EQ(fill.Close(), 0);
    }
    // Files need no cluster until they hold data (and NTFS keeps small data in the record):
    // names are made in the root until it has no room for one more.
    int created = 0;
    int createErrno = 0;
    for (; created < 4096 && createErrno == 0; ++created) {
        Fd fd(open(volume.P("e" + std::to_string(created)).c_str(), O_CREAT | O_WRONLY, 0644));
        createErrno = fd.ok() ? 0 : errno;
    }
    EXPECT_EQ(createErrno, ENOSPC) << "after " << created << " names";

    struct statvfs full {};
    ASSERT_EQ(statvfs(volume.P("").c_str(), &full), 0);
    EXPECT_EQ(full.f_bfree, 0u);
    EXPECT_EQ(full.f_bavail, 0u);
    EXPECT_EQ(full.f_blocks, empty.f_blocks);
    // Every name made took a file of those counted.
    EXPECT_GE(full.f_files - full.f_ffree, empty.f_files - empty.f_ffree + created - 1);
    if (!ntfs) {
        EXPECT_EQ(full.f_ffree, 0u);
    }

    // NTFS keeps the zeros a growth adds as a hole, which takes no room; a reservation does.
    const bool holes = c.kind.open == OpenNtfsVolume;
    struct Row {
        const char* name;
        int got;
        int expected = ENOSPC;
    } rows[] = {
        {"write at the end", [&] {
             Fd fd(open(volume.P("fill").c_str(), O_WRONLY | O_APPEND));
             std::string data(cluster, 'x');
             return fd.ok() ? (write(fd.get(), data.data(), data.size()) < 0 ? errno : 0) : errno;
         }()},
        {"create and write", [&] {
             Fd fd(open(volume.P("g").c_str(), O_CREAT | O_WRONLY, 0644));
             if (!fd.ok())
                 return errno;
             std::string data(cluster, 'x');
             return write(fd.get(), data.data(), data.size()) < 0 ? errno : 0;
         }()},
        {"mkdir", mkdir(volume.P("new").c_str(), 0755) < 0 ? errno : 0},
        {"fallocate larger", [&] {
             Fd fd(open(volume.P("fill").c_str(), O_WRONLY));
             struct stat st {};
             if (!fd.ok() || fstat(fd.get(), &st) != 0)
                 return errno;
             return fallocate(fd.get(), 0, st.st_size, 4 * static_cast<off_t>(cluster)) < 0 ? errno : 0;
         }()},
        {"truncate larger", [&] {
             struct stat st {};
             stat(volume.P("fill").c_str(), &st);
             return truncate(volume.P("fill").c_str(), st.st_size + 4 * static_cast<off_t>(cluster)) < 0 ? errno : 0;
         }(), holes ? 0 : ENOSPC},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.got, row.expected) << strerror(row.got);
    }
    if (holes) {
        // The hole reads as zeros and takes no block.
        struct stat st {};
        ASSERT_EQ(stat(volume.P("fill").c_str(), &st), 0);
        Fd fd(open(volume.P("fill").c_str(), O_RDONLY));
        std::string tail(cluster, 'x');
        ASSERT_EQ(pread(fd.get(), tail.data(), tail.size(), st.st_size - static_cast<off_t>(cluster)),
                  static_cast<ssize_t>(cluster));
        EXPECT_EQ(tail, std::string(cluster, '\0'));
        EXPECT_LE(st.st_blocks * 512, st.st_size - 3 * static_cast<off_t>(cluster));
    }

    // Freeing gives the room back.
    ASSERT_EQ(unlink(volume.P("fill").c_str()), 0);
    unlink(volume.P("g").c_str());
    struct statvfs freed {};
    ASSERT_EQ(statvfs(volume.P("").c_str(), &freed), 0);
    EXPECT_GT(freed.f_bfree, empty.f_bfree / 2);
    EXPECT_GT(freed.f_ffree, full.f_ffree);
    EXPECT_EQ(mkdir(volume.P("after").c_str(), 0755), 0);
    ASSERT_TRUE(volume.Close());
    std::string report;
    EXPECT_TRUE(volume.Check(report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Engines, FullVolume, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.kind.name); });

}  // namespace
