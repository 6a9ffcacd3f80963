// Files written through IVolume on volumes made by mkfs.exfat, judged by fsck.exfat and
// exfat-inspect, and read back through a second mount.
#include <gtest/gtest.h>

#include <map>

#include "ExFatTestSupport.h"

namespace {
// Runs the same tests once per cluster size, each on its own freshly formatted 48 MiB image. A
// test keeps the bytes it wrote in memory, writes them through a mounted volume, and compares them
// with what the engine reads back. The outside checkers work on the image file itself, so the
// volume has to be unmounted first, either by ending the scope that holds the mount or by calling
// Unmount. Cluster-dependent sizes and offsets come from the parameter, which keeps boundary cases
// on the boundary for every geometry.
struct Geometry {
    const char* cluster;
    uint64_t clusterBytes;
};

class ExFatVolume : public testing::TestWithParam<Geometry> {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
        // rely on a formatted image.
        if (!HaveTool("mkfs.exfat") || !HaveTool("fsck.exfat")) GTEST_SKIP() << "exfatprogs not installed";
        image = dir.File("v.img");
        ASSERT_TRUE(MakeExfatImage(image, 48ull << 20, GetParam().cluster, "Tarn"));
    }
    // fsck.exfat always; the slower independent reader where a test asks for it.
    void ExpectOracleClean(bool inspect = false) { ExpectOraclesClean(image, inspect); }
    TempDir dir;
    std::string image;
};

// Takes a string rather than a character because one UTF-8 character may need several bytes: 255
// copies of a three-byte character are 765 bytes but only 255 UTF-16 units, still within the name
// limit.
std::string Repeat(const std::string& unit, int n)
{
    std::string s;
    for (int i = 0; i < n; i++) s += unit;
    return s;
}

TEST_P(ExFatVolume, NamesAndSizesRoundTrip)
{
    const uint64_t cs = GetParam().clusterBytes;
    struct Row {
        std::string name;
        uint64_t size;
    };
    // Sizes sit on both sides of a cluster boundary. With 4096-byte clusters they are 0, 1, 511,
    // 4095, 4096, 4097, 12305 and 1048579 bytes. Two names have exactly 255 units, the longest
    // that fit.
    const std::vector<Row> rows = {
        {"plain.txt", 0},
        {"caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9.txt", 1},
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt", 511},                     // Hebrew
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", cs - 1},               // CJK
        {"\xEF\xBC\xA6\xEF\xBC\xB5\xEF\xBC\xAC\xEF\xBC\xAC.txt", cs},      // full-width
        {Repeat("a", 255), cs + 1},
        {Repeat("\xE6\x97\xA5", 255), 3 * cs + 17},
        {"big.bin", (1u << 20) + 3},
    };
    std::map<std::string, std::vector<uint8_t>> expected;
    {
        // The scope ends the mount before the checkers open the image.
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        EXPECT_EQ(m.volume->GetVolumeType(), 19);
        EXPECT_EQ(m.volume->GetClusterSize(), cs);
        unsigned seed = 1;
        for (const Row& r : rows) {
            // Each file has its own seed, to make data mixed up between files show in the
            // comparison.
            auto data = Pattern(size_t(r.size), seed++);
            ASSERT_TRUE(WriteWhole(m.volume, "/" + r.name, data)) << r.name;
            expected["/" + r.name] = data;
        }
        // 256 units do not fit the one-byte name length.
        EXPECT_FALSE(WriteWhole(m.volume, "/" + Repeat("b", 256), {1}));
        // The refused name must leave no entry behind; the count of listed names below checks the
        // same thing.
        EXPECT_FALSE(Exists(m.volume, "/" + Repeat("b", 256)));
        auto names = List(m.volume, "/");
        EXPECT_EQ(names.size(), rows.size());
        unsigned short label[64] = {};
        ASSERT_TRUE(m.volume->GetVolLabel(label, 64));
        EXPECT_EQ(NameUtf8(label), "Tarn");
        // One unit less than the buffer size accepted above is refused, even though this label
        // would fit.
        EXPECT_FALSE(m.volume->GetVolLabel(label, 63));
    }
    ExpectOracleClean(true);
    if (!InspectTool().empty()) {
        auto manifest = InspectManifest(image);
        // Counts are compared before the loop because manifest[path] inserts an empty string for a
        // missing path, which would change the size.
        EXPECT_EQ(manifest.size(), expected.size());
        for (auto& [path, data] : expected) EXPECT_EQ(manifest[path], Sha256Hex(data)) << path;
    }
    Mounted again(image);
    ASSERT_NE(again.volume, nullptr);
    for (auto& [path, data] : expected) {
        std::vector<uint8_t> got;
        EXPECT_TRUE(ReadWhole(again.volume, path, &got)) << path;
        EXPECT_EQ(got == data, true) << path;
        _FIND_FILE_DATA d{};
        ASSERT_TRUE(Exists(again.volume, path, &d));
        // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ((uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow, data.size());
    }
}

// Two files appended in turn: the first file's clusters stop following each other, so
// it moves from a contiguous run to a FAT chain on the way.
TEST_P(ExFatVolume, InterleavedAppendsTurnContiguousIntoChained)
{
    const size_t cs = size_t(GetParam().clusterBytes);
    std::vector<uint8_t> a, b;
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        // With 4096-byte clusters the first round gives a.bin 4196 bytes, so two clusters, and
        // b.bin 2055 bytes in one more. When a.bin reaches 8392 bytes in the second round it needs
        // a third cluster, and b.bin is already in the way.
        for (int round = 0; round < 6; round++) {
            auto pa = Pattern(cs + 100, unsigned(round * 2 + 1));
            auto pb = Pattern(cs / 2 + 7, unsigned(round * 2 + 2));
            // The current length is the write offset, so the vectors may grow only after both
            // writes succeeded.
            ASSERT_TRUE(WriteWhole(m.volume, "/a.bin", pa, a.size()));
            ASSERT_TRUE(WriteWhole(m.volume, "/b.bin", pb, b.size()));
            a.insert(a.end(), pa.begin(), pa.end());
            b.insert(b.end(), pb.begin(), pb.end());
        }
    }
    ExpectOracleClean();
    // The listing and hash checks run for the smallest cluster size only; fsck.exfat and the
    // read-back of a.bin cover the others.
    if (!InspectTool().empty() && cs == 4096) {
        std::string ls = RunCommand(InspectTool() + " ls '" + image + "'").output;
        EXPECT_NE(ls.find("/a.bin\t" + std::to_string(a.size())), std::string::npos) << ls;
        EXPECT_NE(ls.find("chained"), std::string::npos) << ls;
        auto manifest = InspectManifest(image);
        EXPECT_EQ(manifest["/a.bin"], Sha256Hex(a));
        EXPECT_EQ(manifest["/b.bin"], Sha256Hex(b));
    }
    Mounted again(image);
    std::vector<uint8_t> got;
    ASSERT_TRUE(ReadWhole(again.volume, "/a.bin", &got));
    EXPECT_TRUE(got == a);
}

// Growing reads back zeros, whether by truncate or by a write past the end; shrinking
// frees clusters.
TEST_P(ExFatVolume, TruncateAndSparseWritesReadZeros)
{
    const size_t cs = size_t(GetParam().clusterBytes);
    Mounted m(image);
    ASSERT_NE(m.volume, nullptr);
    auto junk = Pattern(3 * cs, 9);
    ASSERT_TRUE(WriteWhole(m.volume, "/junk", junk));
    unsigned long long usedBefore = m.volume->GetUsedClusterCount();
    auto p = EnginePath("/junk");
    ASSERT_TRUE(m.volume->DeleteFile(p.data()));
    // The junk is exactly three clusters long, so deleting it must give back three, neither more
    // nor fewer.
    EXPECT_EQ(m.volume->GetUsedClusterCount(), usedBefore - 3);

    // The freed clusters still hold the junk; a grown file must not show it.
    auto f = EnginePath("/grow");
    void* h = m.volume->CreateFile(f.data(), 0xA0, OPEN_ALWAYS, 27);
    ASSERT_NE(h, nullptr);
    uint8_t head[5] = {1, 2, 3, 4, 5};
    int done = 0;
    ASSERT_TRUE(m.volume->WriteFile(h, head, 5, &done));
    // Only 5 bytes were written, so everything from byte 5 up to the new end has to come back as
    // zeros.
    ASSERT_TRUE(m.volume->Truncate(h, static_cast<long long>(3 * cs)));
    ASSERT_TRUE(m.volume->CloseFileHandle(h));
    std::vector<uint8_t> got;
    ASSERT_TRUE(ReadWhole(m.volume, "/grow", &got));
    ASSERT_EQ(got.size(), 3 * cs);
    EXPECT_TRUE(std::equal(head, head + 5, got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 5, got.end(), [](uint8_t c) { return c == 0; }));

    // A write that starts past the end leaves zeros before it.
    std::vector<uint8_t> one = {0xEE};
    // With 4096-byte clusters, byte 10000 lies in the third cluster at position 1808: two whole
    // clusters and part of another must read as zeros. With 1 MiB clusters the gap lies within the
    // first one.
    ASSERT_TRUE(WriteWhole(m.volume, "/gap", one, 10000));
    ASSERT_TRUE(ReadWhole(m.volume, "/gap", &got));
    ASSERT_EQ(got.size(), 10001u);
    EXPECT_EQ(got[10000], 0xEE);
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 10000, [](uint8_t c) { return c == 0; }));

    // Shrink to one byte, then to nothing.
    h = m.volume->CreateFile(f.data(), 0xA0, OPEN_EXISTING, 27);
    // Cutting to one byte must keep the first cluster, while cutting to zero leaves a file that
    // needs none.
    ASSERT_TRUE(m.volume->Truncate(h, 1));
    unsigned low = 0, high = 0;
    ASSERT_TRUE(m.volume->GetFileSize(h, &low, &high));
    EXPECT_EQ(low, 1u);
    ASSERT_TRUE(m.volume->Truncate(h, 0));
    ASSERT_TRUE(m.volume->CloseFileHandle(h));
    // The mount lives until the end of the test, so it has to be ended by hand before fsck.exfat
    // reads the image.
    m.Unmount();
    ExpectOracleClean();
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, ExFatVolume,
                         testing::Values(Geometry{"4k", 4096}, Geometry{"32k", 32768}, Geometry{"1M", 1u << 20}),
                         [](const testing::TestParamInfo<Geometry>& info) { return std::string("c") + info.param.cluster; });
}  // namespace
