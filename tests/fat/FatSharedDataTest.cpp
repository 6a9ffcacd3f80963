// Volumes made elsewhere (tests/data/fat) list and read as their listing says.
#include <ctime>
#include <fstream>
#include <map>

#include "FatTestUtil.h"

using namespace fattest;

namespace {

// Unpacks ready-made volumes into a temporary directory and walks them with Collect, which gathers
// records by full path. The FAT16 test holds that map against a text listing, whose times
// ParseListingTime converts, and mounts read-only. The FAT32 test covers 2048-byte sectors and
// also writes, which changes just the unpacked copy. Either test is skipped when its archive is
// absent.
const std::string kShared = TW_TEST_DATA "/fat";

// The listing's times are the volume's DOS times read as UTC and printed at UTC+3.
constexpr long long kListingOffset = 3 * 3600;

// Turns "2020-09-13+15:26:40" into 1600000000, which is 12:26:40 UTC. timegm ignores the local
// time zone. Text without all six numbers gives -1.
long long ParseListingTime(const std::string& text)
{
    std::tm t{};
    if (sscanf(text.c_str(), "%d-%d-%d+%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<long long>(timegm(&t)) - kListingOffset;
}

void Collect(IVolume* v, const std::string& dir, std::map<std::string, _FIND_FILE_DATA>& out)
{
    for (const Listed& l : List(v, dir)) {
        // The root is replaced by an empty prefix, so its entries become "/name" and not "//name",
        // as in the listing.
        const std::string path = (dir == "/" ? "" : dir) + "/" + l.name;
        out[path] = l.record;
        // 0x10 is the directory attribute. Directories are recorded before the descent, so they
        // count as entries too.
        if (l.record.dwFileAttributes & 0x10) Collect(v, path, out);
    }
}

TEST(FatSharedData, Fat16ListsPathsAndTimes)
{
    if (!fs::exists(kShared + "/fat16.raw.gz")) GTEST_SKIP() << "no test volumes in " << kShared;
    ASSERT_STREQ(getenv("TZ"), "UTC") << "DOS times are local; the test runs at UTC";
    TempDir tmp;
    const std::string image = tmp / "fat16.img";
    ASSERT_EQ(Sh("zcat " + Quote(kShared + "/fat16.raw.gz") + " > " + Quote(image)), 0);
    std::map<std::string, long long> expected;
    std::ifstream listing(kShared + "/fat16_full_test.txt");
    std::string path, when;
    while (listing >> path >> when) expected[path] = ParseListingTime(when);
    // Guards the comparison below against a listing that was missing or read only in part.
    ASSERT_EQ(expected.size(), 1025u);

    Mounted m(image, /*readOnly=*/true);
    ASSERT_NE(m.volume, nullptr);
    std::map<std::string, _FIND_FILE_DATA> found;
    Collect(m.volume, "/", found);
    // Equal counts, together with finding each expected path, rule out extra entries.
    ASSERT_EQ(found.size(), expected.size());
    for (const auto& [p, t] : expected) {
        auto it = found.find(p);
        ASSERT_NE(it, found.end()) << p;
        EXPECT_EQ(FileTimeToUnixSeconds(it->second.ftLastWriteTime), t) << p;
    }
    // Every file reads whole, and what mcopy reads is what we read.
    for (const auto& [p, rec] : found) {
        if (rec.dwFileAttributes & 0x10) continue;
        std::string data;
        ASSERT_TRUE(ReadAll(m.volume, p, data)) << p;
        ASSERT_EQ(data.size(), rec.nFileSizeLow) << p;
        // This path is compared byte for byte with mcopy; the others are checked for length.
        if (p == "/265/find_me.txt") {
            std::string oracle;
            ASSERT_TRUE(McopyOut(image, p, tmp / "o", oracle));
            EXPECT_EQ(data, oracle);
        }
    }
}

TEST(FatSharedData, SmallFat32With2048ByteSectors)
{
    if (!fs::exists(kShared + "/fat32_small.raw.gz")) GTEST_SKIP() << "no test volumes in " << kShared;
    TempDir tmp;
    const std::string image = tmp / "fat32.img";
    ASSERT_EQ(Sh("zcat " + Quote(kShared + "/fat32_small.raw.gz") + " > " + Quote(image)), 0);
    {
        // The boot sector's sector size must match the device's.
        Mounted wrong(image, true, 512);
        EXPECT_EQ(wrong.volume, nullptr);
    }
    {
        Mounted m(image, false, 2048);
        ASSERT_NE(m.volume, nullptr);
        EXPECT_EQ(m->GetClusterSize(), 2048u * 32);
        std::map<std::string, _FIND_FILE_DATA> found;
        Collect(m.volume, "/", found);
        EXPECT_FALSE(found.empty());
        for (const auto& [p, rec] : found) {
            if (rec.dwFileAttributes & 0x10) continue;
            std::string data;
            // A failed read is accepted for an empty file.
            EXPECT_TRUE(ReadAll(m.volume, p, data) || rec.nFileSizeLow == 0) << p;
        }
        // With 65536-byte clusters, 70000 bytes need two.
        ASSERT_TRUE(WriteAll(m.volume, "/added by us.txt", Pattern(70000, 3)));
        ASSERT_TRUE(m->CreateDirectory(P("/new dir").data(), 0x90));
    }
    std::string out;
    EXPECT_EQ(Fsck(image, &out), 0) << out;
}

} // namespace
