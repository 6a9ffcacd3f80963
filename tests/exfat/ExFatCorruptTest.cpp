// Damaged volumes: a bad entry set is skipped and the rest of its directory stays usable;
// looping or out-of-range chains end with an error; nothing crashes or hangs.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "ExFatEngine.h"
#include "ExFatTestSupport.h"

namespace {
// Makes a small exFAT image for each test, damages copies of its bytes, mounts them and checks
// that the engine refuses the volume or keeps serving what is intact. SetUp leaves the undamaged
// bytes in base and their geometry in layout. A test copies base, finds its target with FindSet or
// layout, changes it and writes the copy to the image before mounting. Checksums are recomputed
// where a check behind them is the target. Since each case starts from base again, damage does not
// add up. The byte helpers do no bounds checking.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i)); }

// fat and heap are byte offsets into the image and cluster is a size in bytes, but root is a
// cluster number.
struct Layout {
    uint64_t fat = 0, heap = 0, cluster = 0;
    uint32_t root = 0;
};
Layout Geometry(const std::vector<uint8_t>& b)
{
    Layout l;
    // Sector and cluster sizes are stored as shifts: 9 gives 512-byte sectors, and a further 3
    // gives 4096-byte clusters. The shifts are used unchecked, so pass an undamaged image.
    uint64_t ss = uint64_t(1) << b[0x6C];
    l.fat = Le32(b, 0x50) * ss;
    l.heap = Le32(b, 0x58) * ss;
    l.cluster = ss << b[0x6D];
    l.root = Le32(b, 0x60);
    return l;
}

// Byte offset of the file entry whose first name entry starts with `name` (ASCII).
size_t FindSet(const std::vector<uint8_t>& b, const std::string& name)
{
    // A file name entry starts with type 0xC1 and a flags byte, followed by up to 15 UTF-16 units.
    // The needle has no terminator, so it matches a prefix, and longer names are compared by their
    // first 15 characters.
    std::vector<uint8_t> needle = {0xC1, 0x00};
    for (char c : name.substr(0, 15)) {
        needle.push_back(uint8_t(c));
        needle.push_back(0);
    }
    // Entries are 32 bytes and the first name entry is the third of its set, so the 0x85 file
    // entry must lie 64 bytes before the match.
    for (size_t at = 64; at + needle.size() <= b.size(); at += 32)
        if (b[at - 64] == 0x85 && memcmp(&b[at], needle.data(), needle.size()) == 0) return at - 64;
    // Zero means not found; it cannot be a real result because the boot sector is there.
    return 0;
}

// Makes a damaged set pass its checksum, so that the engine has to notice the damage itself.
void FixChecksum(std::vector<uint8_t>& b, size_t set)
{
    // The count is read from the possibly damaged set: with byte 1 set to 1, the sum covers two
    // entries, 64 bytes.
    int count = 1 + b[set + 1];
    uint16_t sum = exfat_set_checksum(&b[set], count);
    b[set + 2] = uint8_t(sum);
    b[set + 3] = uint8_t(sum >> 8);
}

class ExFatCorrupt : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTool("mkfs.exfat")) GTEST_SKIP() << "exfatprogs not installed";
        image = dir.File("c.img");
        ASSERT_TRUE(MakeExfatImage(image, 4ull << 20, "4k"));
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        auto d = EnginePath("/dir");
        ASSERT_TRUE(m.volume->CreateDirectory(d.data(), 0x90));
        for (const char* n : {"/dir/a.txt", "/dir/b.txt", "/dir/c.txt"}) ASSERT_TRUE(WriteWhole(m.volume, n, Pattern(6000, 1)));
        // Interleaved appends leave chain.bin on a FAT chain.
        for (int i = 0; i < 4; i++) {
            // Each file takes a free cluster just after the other's last one, so neither can grow
            // contiguously.
            ASSERT_TRUE(WriteWhole(m.volume, "/chain.bin", Pattern(4096, unsigned(i)), uint64_t(i) * 4096));
            ASSERT_TRUE(WriteWhole(m.volume, "/other.bin", Pattern(4096, unsigned(i + 9)), uint64_t(i) * 4096));
        }
        // The image is read back only after unmounting, so base holds everything written above.
        m.Unmount();
        base = ReadAll(image);
        layout = Geometry(base);
    }
    // The first cluster of the file whose set is at `set`.
    uint32_t FirstCluster(size_t set) { return Le32(base, set + 32 + 20); }
    TempDir dir;
    std::string image;
    std::vector<uint8_t> base;
    Layout layout;
};

TEST_F(ExFatCorrupt, BadEntrySetIsSkippedAndTheRestServed)
{
    struct Row {
        const char* what;
        std::function<void(std::vector<uint8_t>&, size_t)> damage;
    };
    // In a set, the stream entry starts at 32 and the name at 64. Offset 70 is the third
    // character, so the first row turns "b.txt" into "b.Txt", a plausible name that only the
    // checksum betrays. Byte 31 of the stream entry is the top byte of the 64-bit size.
    const Row rows[] = {
        {"wrong checksum", [](std::vector<uint8_t>& b, size_t set) { b[set + 70] ^= 0x20; }},
        {"first cluster beyond the heap",
         [](std::vector<uint8_t>& b, size_t set) { Put32(b, set + 32 + 20, 0xFFFFFF00); FixChecksum(b, set); }},
        {"size beyond the heap",
         [](std::vector<uint8_t>& b, size_t set) { b[set + 32 + 31] = 0x40; FixChecksum(b, set); }},
        {"unknown stream flags", [](std::vector<uint8_t>& b, size_t set) { b[set + 33] = 0x81; FixChecksum(b, set); }},
        {"unknown critical secondary entry",
         [](std::vector<uint8_t>& b, size_t set) { b[set + 64] = 0xC7; FixChecksum(b, set); }},
        {"too few continuations", [](std::vector<uint8_t>& b, size_t set) { b[set + 1] = 1; FixChecksum(b, set); }},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> bytes = base;
        // The damaged file sits between a.txt and c.txt, so finding c.txt proves that the scan
        // resumes after the bad set.
        size_t set = FindSet(bytes, "b.txt");
        ASSERT_NE(set, 0u);
        r.damage(bytes, set);
        WriteAll(image, bytes);
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr) << r.what;
        auto names = List(m.volume, "/dir");
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"a.txt", "c.txt"})) << r.what;
        std::vector<uint8_t> got;
        EXPECT_TRUE(ReadWhole(m.volume, "/dir/c.txt", &got)) << r.what;
        EXPECT_TRUE(got == Pattern(6000, 1)) << r.what;
        // New entries never land on the skipped set.
        EXPECT_TRUE(WriteWhole(m.volume, "/dir/new.txt", {1, 2})) << r.what;
        auto d = EnginePath("/dir");
        EXPECT_FALSE(m.volume->RemoveDirectory(d.data())) << r.what;
        m.Unmount();
        std::vector<uint8_t> after = ReadAll(image);
        // 96 bytes are the three entries of b.txt: file, stream and one name. They are compared
        // with the damaged bytes, not with base.
        EXPECT_TRUE(std::equal(after.begin() + long(set), after.begin() + long(set) + 96, bytes.begin() + long(set)))
            << r.what << ": the skipped set was overwritten";
    }
}

TEST_F(ExFatCorrupt, LoopingAndOutOfRangeChainsFailWithoutHanging)
{
    size_t set = FindSet(base, "chain.bin");
    ASSERT_NE(set, 0u);
    // Flag 2 marks a contiguous file, whose FAT entries are ignored; the damage below would then
    // have no effect.
    ASSERT_EQ(base[set + 33] & 2, 0) << "chain.bin should be on a FAT chain";
    uint32_t first = FirstCluster(set);
    struct Row {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        bool mounts;
    };
    // The FAT entry of cluster N is at fat + 4 * N. 0x0FFFFFF0 is not exFAT's end mark 0xFFFFFFFF
    // but a cluster number far past this volume, and cluster 1 is invalid because numbering starts
    // at 2.
    const Row rows[] = {
        {"chain loops back to its start", [&](std::vector<uint8_t>& b) { Put32(b, layout.fat + first * 4, first); }, true},
        {"chain points beyond the heap", [&](std::vector<uint8_t>& b) { Put32(b, layout.fat + first * 4, 0x0FFFFFF0); }, true},
        {"chain ends early", [&](std::vector<uint8_t>& b) { Put32(b, layout.fat + first * 4, 0xFFFFFFFF); }, true},
        {"root directory loops", [&](std::vector<uint8_t>& b) { Put32(b, layout.fat + layout.root * 4, layout.root); }, false},
        {"root directory points at cluster 1", [&](std::vector<uint8_t>& b) { Put32(b, layout.fat + layout.root * 4, 1); }, false},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> bytes = base;
        r.damage(bytes);
        WriteAll(image, bytes);
        Mounted m(image);
        EXPECT_EQ(m.volume != nullptr, r.mounts) << r.what;
        if (!m.volume) continue;
        std::vector<uint8_t> got;
        ReadWhole(m.volume, "/chain.bin", &got);
        // Success is not required, only that the call returns. Offset 20000 lies past the file's
        // 16384 bytes, so the write has to deal with the broken chain.
        EXPECT_TRUE(WriteWhole(m.volume, "/chain.bin", Pattern(100, 1), 20000) || true);
        auto p = EnginePath("/chain.bin");
        m.volume->DeleteFile(p.data());
        EXPECT_TRUE(ReadWhole(m.volume, "/dir/a.txt", &got)) << r.what;
    }
}

// Boot sectors whose fields the engine cannot serve are refused even with a checksum that holds;
// the change is made to both boot regions, as the backup region would serve a damaged main one.
TEST_F(ExFatCorrupt, DamagedBootRegionIsRefused)
{
    struct Row {
        const char* what;
        // Offset within a boot region, applied to the main and the backup copy alike.
        size_t at;
        uint8_t value;
    };
    const Row rows[] = {
        {"boot checksum", 512 * 11, 0x55},      {"sector shift", 0x6C, 13},   {"cluster shift", 0x6D, 20},
        {"two FATs", 0x6E, 2},                   {"revision 2.0", 0x69, 2},    {"cluster count", 0x5F, 0x7F},
        {"volume length", 0x4F, 0x10},           {"file-system name", 3, 'F'},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> bytes = base;
        for (size_t region : {size_t(0), size_t(12 * 512)}) {
            bytes[region + r.at] = r.value;
            // This row damages the checksum sector itself, and recomputing the sum would undo it.
            if (r.at >= 512 * 11) continue;
            uint32_t sum = exfat_vbr_start_checksum(&bytes[region], 512);
            sum = exfat_vbr_add_checksum(&bytes[region + 512], 512 * 10, sum);
            // Sector 11 repeats the 32-bit sum of sectors 0 to 10 across its 512 bytes, 128 times.
            for (size_t i = 0; i < 512; i += 4) Put32(bytes, region + 512 * 11 + i, sum);
        }
        WriteAll(image, bytes);
        Mounted m(image);
        EXPECT_EQ(m.volume, nullptr) << r.what;
        EXPECT_EQ(m.device.writes, 0) << r.what;
    }
    // The flags and the percent in use are outside the checksum.
    std::vector<uint8_t> bytes = base;
    // No checksum is recomputed for these two bytes, and the volume must still mount.
    bytes[106] = 0x02;
    bytes[112] = 0x33;
    WriteAll(image, bytes);
    Mounted m(image);
    EXPECT_NE(m.volume, nullptr);
}

// Random damage to the boot region, the FAT and the first clusters of the heap, then
// everything a user would do: nothing may crash or hang (sanitizers watch the memory).
TEST_F(ExFatCorrupt, RandomBitFlipsAndTruncation)
{
    // The fixed seed gives the same damage on each run, so a failing round can be repeated.
    std::mt19937 rng(20261216);
    const std::vector<std::pair<uint64_t, uint64_t>> regions = {
        {0, 6144}, {layout.fat, 4096}, {layout.heap, 12 * layout.cluster}};
    // Lists a directory and reads its files, then descends. Damage can make a directory contain
    // itself, so depth stops at 4 and each listing at 64 entries.
    std::function<void(IVolume*, const std::string&, int)> walk = [&](IVolume* v, const std::string& d, int depth) {
        auto pattern = EnginePath(d + "/");
        pattern.insert(pattern.begin() + long(std::find(pattern.begin(), pattern.end(), 0) - pattern.begin()), '*');
        _FIND_FILE_DATA rec{};
        void* f = v->FindFirstFile(pattern.data(), &rec);
        int n = 0;
        std::vector<std::string> subdirs;
        while (f && n++ < 64) {
            std::string path = d + "/" + NameUtf8(rec.cFileName);
            if ((rec.dwFileAttributes & 0x10) && depth < 4) subdirs.push_back(path);
            else if (!(rec.dwFileAttributes & 0x10)) {
                std::vector<uint8_t> data;
                ReadWhole(v, path, &data);
            }
            rec = {};
            if (!v->FindNextFile(f, &rec)) break;
        }
        if (f) v->CloseFindHandle(f);
        // Descending only after the handle is closed keeps one search open at a time.
        for (auto& s : subdirs) walk(v, s, depth + 1);
    };
    // TW_EXFAT_FUZZ_ROUNDS runs a longer session by hand.
    const char* env = std::getenv("TW_EXFAT_FUZZ_ROUNDS");
    const int rounds = env ? std::atoi(env) : 150;
    for (int round = 0; round < rounds; round++) {
        std::vector<uint8_t> bytes = base;
        // Rounds 24, 49, 74 and so on cut the image instead of flipping bits. Round 24 keeps half
        // of it plus 3 * 4096 bytes.
        if (round % 25 == 24) {
            bytes.resize(bytes.size() / 2 + (round % 7) * 4096);  // cut short
        } else {
            for (int k = 0; k < 6; k++) {
                auto [start, len] = regions[rng() % regions.size()];
                bytes[start + rng() % len] ^= uint8_t(1u << (rng() % 8));
            }
        }
        WriteAll(image, bytes);
        Mounted m(image);
        // Refusing a damaged volume is a valid outcome.
        if (!m.volume) continue;
        walk(m.volume, "", 0);
        // The results from here on go unchecked, as the damage may make any of these calls fail.
        WriteWhole(m.volume, "/dir/fuzz.txt", Pattern(9000, unsigned(round)));
        auto a = EnginePath("/chain.bin"), b = EnginePath("/other.bin"), n = EnginePath("x");
        m.volume->DeleteFile(a.data());
        m.volume->RenameFile(b.data(), n.data());
        auto d = EnginePath("/dir/sub");
        m.volume->CreateDirectory(d.data(), 0x90);
    }
}
}  // namespace
