// Whole-volume round trips against the oracle tools: what mcopy wrote we read, and what we
// write fsck.fat accepts and mcopy reads back byte for byte.
#include <map>

#include "FatTestUtil.h"

using namespace fattest;

namespace {

const Geometry kGeometries[] = {
    {"fat16-512", 16, 30, 1},
    {"fat16-4k", 16, 64, 8},
    {"fat32-512", 32, 64, 1},
    {"fat32-4k", 32, 300, 8},
};

struct NameSize {
    std::string name;
    size_t size;
};

// Names of every kind and sizes around the cluster size (computed per geometry).
std::vector<NameSize> Cases(size_t cluster)
{
    return {
        {"readme.txt", 0},
        {"README.TXT", 1},  // same short name as above: must replace, not duplicate
        {"Mixed Case Name.Data", cluster - 1},
        {"short", cluster},
        {"a+b.txt", cluster + 1},
        {"trailing dot.", 3},
        {"UPPER.txt", 7},
        {"lower.TXT", 9},
        {"café über.txt", 100},
        {"日本語ファイル.dat", 4096},
        {std::string(255, 'x'), 2},
        {"big.bin", 3 * 1024 * 1024 + 17},
    };
}

// Names mcopy cannot write: a second name of the same file, a trailing period, and a name
// whose 21 slots do not fit a 512-byte cluster (mtools does not span clusters).
bool Skipped(const NameSize& c, size_t cluster)
{
    return c.name == "README.TXT" || c.name == "trailing dot." || (c.name.size() == 255 && cluster == 512);
}

class RoundTrip : public ::testing::TestWithParam<Geometry> {};

TEST_P(RoundTrip, EngineWritesOracleReads)
{
    const Geometry g = GetParam();
    TempDir tmp;
    const std::string image = tmp / "vol.img";
    MakeImage(image, g);
    const size_t cluster = 512u * g.sectorsPerCluster;
    std::map<std::string, std::string> expected;  // lower-cased mtools path -> content
    {
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        EXPECT_EQ(m->GetVolumeType(), 18);
        EXPECT_EQ(m->GetClusterSize(), cluster);
        ASSERT_TRUE(m->CreateDirectory(P("/dir").data(), 0x90));
        ASSERT_TRUE(m->CreateDirectory(P("/dir/Sub Dir").data(), 0x90));
        unsigned seed = 1;
        for (const NameSize& c : Cases(cluster)) {
            const std::string data = Pattern(c.size, seed++);
            for (const std::string dir : {"", "/dir/Sub Dir"}) {
                ASSERT_TRUE(WriteAll(m.volume, dir + "/" + c.name, data)) << c.name;
                std::string back;
                ASSERT_TRUE(ReadAll(m.volume, dir + "/" + c.name, back)) << c.name;
                EXPECT_EQ(back, data) << c.name;
                expected[dir + "/" + c.name] = data;
            }
        }
        // README.TXT replaced readme.txt's content under the first name written.
        expected.erase("/README.TXT");
        expected.erase("/dir/Sub Dir/README.TXT");
        expected["/readme.txt"] = Pattern(1, 2);
        expected["/dir/Sub Dir/readme.txt"] = Pattern(1, 2);
        const auto root = List(m.volume, "/");
        EXPECT_EQ(root.size(), Cases(cluster).size() - 1 + 1);  // one replaced, plus /dir
    }
    std::string out;
    EXPECT_EQ(Fsck(image, &out), 0) << out;
    const std::string check = TW_ORACLE_TOOLS "/check-volume";
    if (fs::exists(check))
        EXPECT_EQ(Sh(Quote(check) + " fat " + Quote(image), &out), 0) << out;
    else
        std::cout << "note: no " << check << ": the volume is judged by fsck.fat and mtools only\n";
    for (const auto& [path, data] : expected) {
        std::string back;
        std::string shown = path;
        // The trailing period travels as a private-use unit; mtools sees that unit.
        if (path.find("trailing dot.") != std::string::npos) continue;
        ASSERT_TRUE(McopyOut(image, shown, tmp / "out.bin", back)) << path;
        EXPECT_EQ(back, data) << path;
    }
    ASSERT_EQ(Sh("mdir -/ -b -i " + Quote(image) + " ::/", &out), 0);
    EXPECT_NE(out.find("Mixed Case Name.Data"), std::string::npos) << out;
    EXPECT_NE(out.find("café über.txt"), std::string::npos) << out;
}

TEST_P(RoundTrip, OracleWritesEngineReads)
{
    const Geometry g = GetParam();
    TempDir tmp;
    const std::string image = tmp / "vol.img";
    MakeImage(image, g);
    const size_t cluster = 512u * g.sectorsPerCluster;
    std::map<std::string, std::string> expected;
    ASSERT_EQ(Sh("mmd -i " + Quote(image) + " ::/Folder ::/Folder/Inner"), 0);
    unsigned seed = 100;
    for (const NameSize& c : Cases(cluster)) {
        if (Skipped(c, cluster)) continue;
        const std::string data = Pattern(c.size, seed++);
        WriteHostFile(tmp / "in.bin", data);
        for (const std::string dir : {"", "/Folder/Inner"}) {
            std::string out;
            ASSERT_EQ(Sh("mcopy -i " + Quote(image) + " " + Quote(tmp / "in.bin") + " " + Quote("::" + dir + "/" + c.name), &out), 0) << out;
            expected[dir + "/" + c.name] = data;
        }
    }
    Mounted m(image);
    ASSERT_NE(m.volume, nullptr);
    for (const auto& [path, data] : expected) {
        std::string back;
        ASSERT_TRUE(ReadAll(m.volume, path, back)) << path;
        EXPECT_EQ(back, data) << path;
    }
    std::map<std::string, uint32_t> listed;
    for (const Listed& l : List(m.volume, "/Folder/Inner")) listed[l.name] = l.record.nFileSizeLow;
    EXPECT_EQ(listed.size(), expected.size() / 2);
    for (const NameSize& c : Cases(cluster)) {
        if (Skipped(c, cluster)) continue;
        ASSERT_TRUE(listed.count(c.name)) << c.name;
        EXPECT_EQ(listed[c.name], c.size) << c.name;
    }
    unsigned short label[64] = {};
    ASSERT_TRUE(m->GetVolLabel(label, 64));
    EXPECT_EQ(Utf8(label), "TESTVOL");
}

INSTANTIATE_TEST_SUITE_P(Fat, RoundTrip, ::testing::ValuesIn(kGeometries),
                         [](const auto& info) {
                             std::string s = info.param.label;
                             for (char& c : s) if (c == '-') c = '_';
                             return s;
                         });

} // namespace
