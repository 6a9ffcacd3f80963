// Holes on NTFS through FUSE: the zeros that truncate or a write past the end adds take no
// clusters (the file becomes sparse, as ntfs-3g makes such files), read as zeros, show in
// st_blocks and df, and survive a remount; cp --sparse copies a file far larger than the volume
// onto it; fallocate gives a hole real clusters. ntfs-3g reads every file back byte for byte and
// the other systems' tools find the volume consistent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "EngineVolume.h"
#include "NtfsPeer.h"
#include "TestFiles.h"

namespace {

constexpr off_t kMiB = 1 << 20;

std::string Pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) | 1);
    return s;
}

// What a file should hold: its size and the pieces of data in it; zeros elsewhere.
struct Content {
    off_t size = 0;
    std::vector<std::pair<off_t, std::string>> pieces;
};

// Compares the file with `content` piece by piece and the zeros around them, without reading a
// whole hole into memory at once.
::testing::AssertionResult Holds(const std::string& path, const Content& content)
{
    Fd fd(open(path.c_str(), O_RDONLY));
    if (!fd.ok())
        return ::testing::AssertionFailure() << path << ": " << strerror(errno);
    struct stat st {};
    fstat(fd.get(), &st);
    if (st.st_size != content.size)
        return ::testing::AssertionFailure() << path << " has " << st.st_size << " bytes, not " << content.size;
    std::vector<char> block(kMiB), want(kMiB);
    for (off_t at = 0; at < content.size;) {
        const off_t n = std::min<off_t>(kMiB, content.size - at);
        if (pread(fd.get(), block.data(), static_cast<size_t>(n), at) != static_cast<ssize_t>(n))
            return ::testing::AssertionFailure() << path << ": short read at " << at;
        std::fill(want.begin(), want.end(), 0);
        for (const auto& [offset, data] : content.pieces) {
            const off_t from = std::max(offset, at), to = std::min(offset + static_cast<off_t>(data.size()), at + n);
            if (from < to)
                std::copy(data.begin() + (from - offset), data.begin() + (to - offset), want.begin() + (from - at));
        }
        for (off_t i = 0; i < n; ++i)
            if (block[static_cast<size_t>(i)] != want[static_cast<size_t>(i)])
                return ::testing::AssertionFailure() << path << ": byte " << at + i << " is "
                                                     << int(block[static_cast<size_t>(i)]) << ", not "
                                                     << int(want[static_cast<size_t>(i)]);
        at += n;
    }
    return ::testing::AssertionSuccess();
}

class SparseFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!FuseMount::Available())
            GTEST_SKIP() << "/dev/fuse cannot be opened here";
    }
    long long FreeBytes()
    {
        struct statvfs st {};
        statvfs(volume.P("").c_str(), &st);
        return static_cast<long long>(st.f_bfree) * static_cast<long long>(st.f_frsize);
    }
    long long Blocks(const std::string& name)
    {
        struct stat st {};
        return stat(volume.P(name).c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) : -1;
    }
    EngineVolume volume{kEngineKinds[3]};  // 64 MiB
};

TEST_F(SparseFiles, HolesTakeNoClustersAndReadAsZeros)
{
    ASSERT_TRUE(volume.Make());
    ASSERT_TRUE(volume.Mount());
    const long long cluster = volume.Volume()->GetClusterSize();
    std::vector<std::pair<std::string, Content>> files;

    // truncate of an empty file to far more than the volume holds.
    const long long freeBefore = FreeBytes();
    ASSERT_TRUE(WriteAll(volume.P("big"), ""));
    ASSERT_EQ(truncate(volume.P("big").c_str(), 200 * kMiB), 0) << strerror(errno);
    EXPECT_EQ(Blocks("big"), 0);
    EXPECT_GE(FreeBytes(), freeBefore - 4 * cluster) << "df counts the hole";
    // Past what the file's clusters can be counted in: refused, the file as it was.
    EXPECT_EQ(truncate(volume.P("big").c_str(), off_t{1} << 50), -1);
    EXPECT_EQ(errno, EFBIG);
    files.push_back({"big", {200 * kMiB, {}}});

    // A write far past the end of a small file, and a small file grown: the data stays, the rest
    // reads as zeros, and only the clusters with data count.
    const std::string head = Pattern(100, 1), far = Pattern(5000, 2);
    ASSERT_TRUE(WriteAll(volume.P("far"), head));
    {
        Fd fd(open(volume.P("far").c_str(), O_WRONLY));
        ASSERT_EQ(pwrite(fd.get(), far.data(), far.size(), 40 * kMiB + 123), static_cast<ssize_t>(far.size()));
    }
    EXPECT_LE(Blocks("far") * 512, 4 * cluster);
    files.push_back({"far", {40 * kMiB + 123 + static_cast<off_t>(far.size()), {{0, head}, {40 * kMiB + 123, far}}}});

    // A file with clusters of its own grown by truncate, then written in the middle of the hole.
    const std::string body = Pattern(3 * cluster + 17, 3), middle = Pattern(2 * cluster, 4);
    ASSERT_TRUE(WriteAll(volume.P("grown"), body));
    ASSERT_EQ(truncate(volume.P("grown").c_str(), 80 * kMiB), 0);
    {
        Fd fd(open(volume.P("grown").c_str(), O_WRONLY));
        ASSERT_EQ(pwrite(fd.get(), middle.data(), middle.size(), 50 * kMiB), static_cast<ssize_t>(middle.size()));
    }
    EXPECT_LE(Blocks("grown") * 512, 8 * cluster);
    files.push_back({"grown", {80 * kMiB, {{0, body}, {50 * kMiB, middle}}}});

    // Cut into its data and grown again: what was cut reads as zeros, not as what was there.
    const std::string cut = Pattern(3 * cluster, 5);
    ASSERT_TRUE(WriteAll(volume.P("cut"), cut));
    ASSERT_EQ(truncate(volume.P("cut").c_str(), 9 * kMiB), 0);
    ASSERT_EQ(truncate(volume.P("cut").c_str(), cluster + 10), 0);
    ASSERT_EQ(truncate(volume.P("cut").c_str(), 20 * kMiB), 0);
    files.push_back({"cut", {20 * kMiB, {{0, cut.substr(0, cluster + 10)}}}});

    // fallocate gives a hole clusters; they read as zeros.
    {
        Fd fd(open(volume.P("big").c_str(), O_WRONLY));
        ASSERT_EQ(fallocate(fd.get(), 0, 7 * kMiB, 3 * cluster), 0) << strerror(errno);
    }
    EXPECT_EQ(Blocks("big") * 512, 3 * cluster);

    for (const auto& [name, content] : files)
        EXPECT_TRUE(Holds(volume.P(name), content));
    ASSERT_TRUE(volume.Close());
    ASSERT_TRUE(volume.Mount());
    for (const auto& [name, content] : files)
        EXPECT_TRUE(Holds(volume.P(name), content)) << "after a remount";
    ASSERT_TRUE(volume.Close());

    // ntfs-3g reads the same bytes and counts the same blocks.
    std::string peer;
    ASSERT_TRUE(NtfsPeer::Run(volume.Work(), volume.Image(),
                              "stat -c '%n %s %b' big far grown cut; sha256sum big far grown cut", peer))
        << peer;
    std::string ours;
    ASSERT_TRUE(volume.Mount());
    ours = std::string();
    for (const char* name : {"big", "far", "grown", "cut"}) {
        struct stat st {};
        ASSERT_EQ(stat(volume.P(name).c_str(), &st), 0);
        ours += std::string(name) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_blocks) + "\n";
    }
    const std::string sums = "cd '" + volume.P("") + "' && sha256sum big far grown cut";
    if (FILE* pipe = popen(sums.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, pipe) != nullptr)
            ours += line;
        pclose(pipe);
    }
    ASSERT_TRUE(volume.Close());
    EXPECT_EQ(ours, peer);
    std::string report;
    EXPECT_TRUE(NtfsPeer::CheckVolume(volume.Image(), report)) << report;
}

TEST_F(SparseFiles, SparseCopyOfAFileLargerThanTheVolume)
{
    ASSERT_TRUE(volume.Make());
    // 100 MiB with three pieces of data, onto a volume of 64 MiB.
    const std::string source = volume.Work() + "/source";
    Content content{100 * kMiB, {{0, Pattern(8192, 6)}, {33 * kMiB, Pattern(20000, 7)}, {99 * kMiB, Pattern(4096, 8)}}};
    {
        Fd fd(open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
        ASSERT_TRUE(fd.ok());
        for (const auto& [offset, data] : content.pieces)
            ASSERT_EQ(pwrite(fd.get(), data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(ftruncate(fd.get(), content.size), 0);
    }
    ASSERT_TRUE(volume.Mount());
    ASSERT_EQ(std::system(("cp --sparse=always '" + source + "' '" + volume.P("copy") + "'").c_str()), 0);
    EXPECT_LE(Blocks("copy") * 512, 1 * kMiB);
    EXPECT_TRUE(Holds(volume.P("copy"), content));
    ASSERT_TRUE(volume.Close());
    const std::string manifest = volume.Work() + "/manifest";
    ASSERT_EQ(std::system(("cd '" + volume.Work() + "' && sha256sum source | sed 's| source$| ./copy|' > manifest")
                              .c_str()),
              0);
    std::string report;
    EXPECT_TRUE(NtfsPeer::CheckVolume(volume.Image(), report, manifest)) << report;
}

} // namespace
