// Volumes that are not FAT, damaged FAT volumes, read-only devices and failing writes: every
// case is an ordinary failure, never a crash, a hang or a write outside the volume.
#include <random>

#include "FatTestUtil.h"

using namespace fattest;

namespace {

// Builds one small FAT16 volume with real tools, keeps its bytes in memory, and gives each case a
// copy with chosen bytes changed. Layout turns boot sector fields into offsets, so that tests can
// aim at a FAT entry, a root slot or a field of one. The copy is then mounted, mostly on an
// in-memory device that counts writes and out-of-range accesses, and Walk reads whatever can still
// be reached. Checks look at refused operations, at those counters and at unchanged bytes. Damage
// is applied before mounting, while write failures are switched on after it.
uint32_t Le(const std::string& b, size_t off, int width)
{
    uint32_t v = 0;
    // The cast to uint8_t comes first: where char is signed, a byte such as 0xF8 would otherwise
    // be sign-extended and set all higher bits. Bytes 00 02 read with width 2 give 512.
    for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[off + i])) << (8 * i);
    return v;
}

// Stores the low byte first, the reverse of Le: 520 is 0x0208 and becomes 08 02. The caller keeps
// off + width inside the string.
void PutLe(std::string& b, size_t off, int width, uint32_t v)
{
    for (int i = 0; i < width; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}

// Geometry read from an intact boot sector. It checks nothing itself and divides by bps, so it
// must be built from the undamaged image, before any patch.
struct Layout {
    uint32_t bps, spc, reserved, fats, fatSize, rootEntries;
    // Both are counted in sectors from the start of the volume; multiply by bps for a byte offset.
    uint64_t rootStart, firstData;
    bool fat32;
    explicit Layout(const std::string& b)
    {
        bps = Le(b, 11, 2);
        spc = Le(b, 13, 1);
        reserved = Le(b, 14, 2);
        fats = Le(b, 16, 1);
        rootEntries = Le(b, 17, 2);
        // A 16-bit FAT size of zero marks FAT32, whose size is then taken from the 32-bit field at
        // offset 36.
        fat32 = Le(b, 22, 2) == 0;
        fatSize = fat32 ? Le(b, 36, 4) : Le(b, 22, 2);
        rootStart = reserved + static_cast<uint64_t>(fats) * fatSize;
        // The root area is rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of
        // 512 bytes. With no fixed root entries the term is 0 and the data starts right after the
        // FATs.
        firstData = rootStart + (rootEntries * 32 + bps - 1) / bps;
    }
    // Data clusters are numbered from 2, so cluster 2 lies at firstData itself. A smaller number
    // would wrap around in the unsigned subtraction.
    uint64_t ClusterOffset(uint32_t c) const { return (firstData + static_cast<uint64_t>(c - 2) * spc) * bps; }
    uint32_t GetFat(const std::string& b, uint32_t c) const
    {
        // Reads the first FAT copy only. Entries are 2 or 4 bytes wide, so on FAT16 cluster 5 is
        // found 10 bytes into the table.
        return Le(b, static_cast<size_t>(reserved) * bps + c * (fat32 ? 4 : 2), fat32 ? 4 : 2);
    }
    // Changes every FAT copy alike, so that the damage is not merely a difference between copies
    // that another copy could settle.
    void SetFat(std::string& b, uint32_t c, uint32_t v) const
    {
        for (uint32_t k = 0; k < fats; ++k)
            PutLe(b, (reserved + static_cast<size_t>(k) * fatSize) * bps + c * (fat32 ? 4 : 2), fat32 ? 4 : 2, v);
    }
};

// A small populated FAT16 volume, as bytes: file3.bin (3 clusters), a long-named file and a
// directory "sub" spanning several clusters. Made once per test run.
std::string PopulatedImage(TempDir&)
{
    // The folder and bytes are static, so later calls return the cached image; the caller's own
    // TempDir is not used.
    static TempDir dir;
    static std::string bytes;
    if (!bytes.empty()) return bytes;
    const std::string image = dir / "base.img";
    MakeImage(image, Geometry{"fat16", 16, 8, 1});
    // A fatal assertion inside MakeImage leaves only that helper, so it is checked for here. The
    // empty result is not cached, and callers test for it.
    if (::testing::Test::HasFatalFailure()) return {};
    fs::create_directories(dir.path / "sub");
    WriteHostFile(dir / "file3.bin", Pattern(3 * 512, 1));
    WriteHostFile(dir / "Long Named File.txt", "long named");
    // Each name needs two long-name slots and a short one, 96 bytes in all. Forty of them plus the
    // two dot entries make 122 slots or 3904 bytes, which is 8 clusters of 512 bytes.
    for (int i = 0; i < 40; ++i) WriteHostFile(dir / ("sub/entry with a long name " + std::to_string(i)), "long named");
    // Copied first, onto an empty volume: the looping-chain case takes f3 + 1 as the file's second
    // cluster and so needs its clusters to be consecutive.
    EXPECT_EQ(Sh("mcopy -i " + Quote(image) + " " + Quote(dir / "file3.bin") + " " + Quote(dir / "Long Named File.txt") + " ::/"), 0);
    EXPECT_EQ(Sh("mcopy -s -i " + Quote(image) + " " + Quote(dir / "sub") + " ::/"), 0);
    bytes = ReadHostFile(image);
    return bytes;
}

// Walks the whole tree and reads every file; bounded so that a damaged tree cannot run away.
void Walk(IVolume* v, const std::string& dir, int depth, int& budget)
{
    // The depth limit stops a directory that leads back to itself from recursing without end.
    if (depth > 8) return;
    for (const Listed& l : List(v, dir)) {
        // The budget is shared by reference through the recursion and counts entries of both
        // kinds. Once negative it stays so, and every level returns at its next entry.
        if (--budget < 0) return;
        const std::string path = (dir == "/" ? "" : dir) + "/" + l.name;
        if (l.record.dwFileAttributes & 0x10) {
            Walk(v, path, depth + 1, budget);
        } else {
            std::string data;
            // The result is ignored, as a damaged file may well fail to read; what matters is that
            // the attempt comes back.
            ReadAll(v, path, data);
        }
    }
}

// The first cluster that the root's short entry `name11` holds; 0 when it is not there.
uint32_t FirstCluster(const std::string& image, const Layout& lay, const char* name11)
{
    const size_t root = lay.rootStart * lay.bps;
    // Relies on the fixed root area of FAT16. With zero root entries, as on FAT32, the loop does
    // not run and the result is 0.
    for (size_t i = 0; i < lay.rootEntries; ++i) {
        const size_t off = root + i * 32;
        // The name is compared in its stored form: 11 characters padded with spaces, without the
        // dot.
        if (image.compare(off, 11, name11) == 0)
            return Le(image, off + 26, 2) | (Le(image, off + 20, 2) << 16);
    }
    return 0;
}

TEST(FatProbe, RefusesWhatIsNotFatWithoutWriting)
{
    TempDir tmp;
    const std::string base = PopulatedImage(tmp);
    ASSERT_FALSE(base.empty());
    // Every patched row starts from its own copy of the good image, so a refusal can come only
    // from that one edit.
    auto patched = [&](auto fn) {
        std::string b = base;
        fn(b);
        return b;
    };
    std::string fat12, exfat, ntfs;
    {
        const std::string img = tmp / "other.img";
        ASSERT_EQ(Sh("truncate -s 2M " + Quote(img) + " && mkfs.fat -F 12 " + Quote(img)), 0);
        fat12 = ReadHostFile(img);
        // The old file is removed before the next tool runs, so no bytes of the previous file
        // system remain in the image.
        ASSERT_EQ(Sh("rm -f " + Quote(img) + " && truncate -s 8M " + Quote(img) + " && mkfs.exfat " + Quote(img)), 0);
        exfat = ReadHostFile(img);
        ASSERT_EQ(Sh("rm -f " + Quote(img) + " && truncate -s 8M " + Quote(img) + " && mkntfs -F -f -q " + Quote(img)), 0);
        ntfs = ReadHostFile(img);
    }
    struct Row {
        const char* what;
        std::string bytes;
    };
    // Some rows contradict themselves rather than hold an impossible value: half the image still
    // declares the full size, and 0xFFFF sectors per FAT exceed the roughly 16384 sectors of an 8
    // MiB volume.
    const Row rows[] = {
        {"zeros", std::string(base.size(), '\0')},
        {"FAT12", fat12},
        {"exFAT", exfat},
        {"NTFS", ntfs},
        {"no boot signature", patched([](std::string& b) { b[510] = 0; })},
        {"bytes per sector 0", patched([](std::string& b) { PutLe(b, 11, 2, 0); })},
        {"bytes per sector 520", patched([](std::string& b) { PutLe(b, 11, 2, 520); })},
        {"bytes per sector 1024", patched([](std::string& b) { PutLe(b, 11, 2, 1024); })},
        {"sectors per cluster 0", patched([](std::string& b) { b[13] = 0; })},
        {"sectors per cluster 3", patched([](std::string& b) { b[13] = 3; })},
        {"no FATs", patched([](std::string& b) { b[16] = 0; })},
        {"three FATs", patched([](std::string& b) { b[16] = 3; })},
        {"no reserved sectors", patched([](std::string& b) { PutLe(b, 14, 2, 0); })},
        {"FAT size 0", patched([](std::string& b) { PutLe(b, 22, 2, 0); })},
        {"areas beyond the total", patched([](std::string& b) { PutLe(b, 22, 2, 0xFFFF); })},
        {"volume larger than the device", base.substr(0, base.size() / 2)},
        {"too short for a boot sector", base.substr(0, 100)},
    };
    for (const Row& r : rows) {
        MemDevice dev(r.bytes);
        IVolume* v = OpenFATVolume(&dev);
        EXPECT_EQ(v, nullptr) << r.what;
        delete v;
        // The counter also catches a write that puts back the same bytes, which the comparison of
        // the data would miss.
        EXPECT_EQ(dev.writes, 0) << r.what;
        EXPECT_EQ(dev.data, r.bytes) << r.what;
    }
}

TEST(FatProbe, ReadOnlyDeviceIsNeverWritten)
{
    TempDir tmp;
    const std::string base = PopulatedImage(tmp);
    const std::string image = tmp / "ro.img";
    WriteHostFile(image, base);
    {
        Mounted m(image, /*readOnly=*/true);
        ASSERT_NE(m.volume, nullptr);
        std::string data;
        ASSERT_TRUE(ReadAll(m.volume, "/file3.bin", data));
        EXPECT_EQ(data, Pattern(3 * 512, 1));
        EXPECT_FALSE(WriteAll(m.volume, "/new.txt", "x"));
        EXPECT_FALSE(m->CreateDirectory(P("/newdir").data(), 0x90));
        EXPECT_FALSE(m->RenameFile(P("/file3.bin").data(), P("other.bin").data()));
        EXPECT_FALSE(m->DeleteFile(P("/file3.bin").data()));
        auto p = P("/file3.bin");
        // The file is opened successfully first, so that Truncate and WriteFile are themselves
        // refused, rather than never reached.
        void* h = m->CreateFile(p.data(), 0x80, OPEN_EXISTING, 9);
        ASSERT_NE(h, nullptr);
        EXPECT_FALSE(m->Truncate(h, 0));
        int done = 0;
        EXPECT_FALSE(m->WriteFile(h, const_cast<char*>("abc"), 3, &done));
        m->CloseFileHandle(h);
        m.Unmount();
    }
    EXPECT_EQ(ReadHostFile(image), base);
}

TEST(FatProbe, ReadOnlyMountOfAnUnchangedVolumeWritesNothing)
{
    TempDir tmp;
    const std::string base = PopulatedImage(tmp);
    MemDevice dev(base);
    IVolume* v = OpenFATVolume(&dev);
    ASSERT_NE(v, nullptr);
    int budget = 1000;
    Walk(v, "/", 0, budget);
    v->Umount();
    delete v;
    // Checked after Umount, so the count covers mounting, reading and unmounting on a device that
    // would have accepted writes.
    EXPECT_EQ(dev.writes, 0);
}

TEST(FatDamage, DamagedStructuresFailOrdinarily)
{
    TempDir tmp;
    const std::string base = PopulatedImage(tmp);
    ASSERT_FALSE(base.empty());
    const Layout lay(base);
    const uint32_t f3 = FirstCluster(base, lay, "FILE3   BIN");
    const uint32_t sub = FirstCluster(base, lay, "SUB        ");
    ASSERT_GE(f3, 2u);
    ASSERT_GE(sub, 2u);
    // Second cluster of "sub"; pointing it back at the first makes a two-cluster loop.
    const uint32_t sub2 = lay.GetFat(base, sub);
    // Root slots: find the short entry of file3.bin and the long-name slots before the long-named file.
    const size_t root = lay.rootStart * lay.bps;
    // Zero can stand for "not found" because the reserved sectors lie before the root area.
    size_t f3Slot = 0, lfnSlot = 0;
    for (size_t i = 0; i < lay.rootEntries; ++i) {
        const size_t off = root + i * 32;
        if (base.compare(off, 11, "FILE3   BIN") == 0) f3Slot = off;
        // Attribute 0x0F marks a long-name slot. Only the first one is kept, and it holds the last
        // piece of the name and the highest order number.
        if (static_cast<uint8_t>(base[off + 11]) == 0x0F && !lfnSlot) lfnSlot = off;
    }
    ASSERT_NE(f3Slot, 0u);
    ASSERT_NE(lfnSlot, 0u);

    struct Row {
        const char* what;
        std::function<void(std::string&)> damage;
        std::function<void(IVolume*)> check;
    };
    // Each row edits the raw bytes and then states what must still work. In the wrong-order row,
    // the 19-character name fills two slots, so its first slot should say 0x42; 0x43 claims a
    // third piece that is not there.
    const Row rows[] = {
        {"file chain loops on itself",
         [&](std::string& b) { lay.SetFat(b, f3 + 1, f3 + 1); },
         [&](IVolume* v) {
             std::string data;
             ReadAll(v, "/file3.bin", data);  // reads what the chain holds, then stops
             EXPECT_FALSE(WriteAll(v, "/file3.bin", "more"));
             // A file with a broken chain must still be removable, though it cannot be written.
             EXPECT_TRUE(v->DeleteFile(P("/file3.bin").data()));
         }},
        {"file chain points past the last cluster",
         [&](std::string& b) { lay.SetFat(b, f3, 0xFFF0); },
         [&](IVolume* v) {
             std::string data;
             // The entry 0xFFF0 is below the FAT16 end-of-chain range, so it counts as a cluster
             // number, one this volume does not have. The chain breaks after 512 of the file's
             // 1536 bytes.
             EXPECT_FALSE(ReadAll(v, "/file3.bin", data));
             EXPECT_FALSE(WriteAll(v, "/file3.bin", "x"));
         }},
        {"first cluster past the last cluster",
         [&](std::string& b) { PutLe(b, f3Slot + 26, 2, 0xFFF0); },
         [&](IVolume* v) {
             auto p = P("/file3.bin");
             // Opening already fails, since not even the first cluster can be reached, yet the
             // entry can be deleted.
             EXPECT_EQ(v->CreateFile(p.data(), 0x80, OPEN_EXISTING, 9), nullptr);
             EXPECT_TRUE(v->DeleteFile(p.data()));
         }},
        {"first cluster 1",
         [&](std::string& b) { PutLe(b, f3Slot + 26, 2, 1); },
         [&](IVolume* v) {
             auto p = P("/file3.bin");
             // Cluster 1 is below the first valid number, so a check against the upper end alone
             // would let it through.
             EXPECT_EQ(v->CreateFile(p.data(), 0x80, OPEN_EXISTING, 9), nullptr);
         }},
        {"directory chain loops",
         [&](std::string& b) { lay.SetFat(b, sub2, sub); },
         [&](IVolume* v) {
             const auto listed = List(v, "/sub");
             // Two clusters hold 32 slots, which is room for the dot entries and about ten files.
             // A listing that went round the loop would go on past that.
             EXPECT_LT(listed.size(), 40u);
             EXPECT_FALSE(WriteAll(v, "/sub/one more file with a long name", "x"));
             EXPECT_FALSE(v->RemoveDirectory(P("/sub").data()));
         }},
        {"directory points at a free cluster",
         [&](std::string& b) { lay.SetFat(b, sub, 0); },
         [&](IVolume* v) {
             List(v, "/sub");  // its first cluster may still be read
             // Adding an entry here would build on a cluster the FAT regards as free and could
             // hand out again.
             EXPECT_FALSE(WriteAll(v, "/sub/x", "x"));
         }},
        {"long-name checksum wrong",
         [&](std::string& b) { b[lfnSlot + 13] = static_cast<char>(b[lfnSlot + 13] + 1); },
         [&](IVolume* v) {
             EXPECT_FALSE(Exists(v, "/Long Named File.txt"));
             // Byte 13 of a long-name slot is a checksum of the short name. When it does not
             // match, the long name is dropped, but the file stays reachable by its short name.
             EXPECT_TRUE(Exists(v, "/LONGNA~1.TXT"));
         }},
        {"long-name order wrong",
         [&](std::string& b) { b[lfnSlot] = 0x43; },
         [&](IVolume* v) { EXPECT_FALSE(Exists(v, "/Long Named File.txt")); }},
        {"every root slot a long-name slot",
         [&](std::string& b) {
             for (size_t i = 0; i < lay.rootEntries; ++i) {
                 // The first bytes run from 0x41 to 0x54, which are orders 1 to 20 with the
                 // start-of-name bit set. Each slot begins a new name and no short entry ever
                 // follows.
                 b[root + i * 32] = static_cast<char>(0x41 + i % 20);
                 b[root + i * 32 + 11] = 0x0F;
             }
         },
         [&](IVolume* v) { EXPECT_TRUE(List(v, "/").empty()); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        MemDevice dev(base);
        r.damage(dev.data);
        IVolume* v = OpenFATVolume(&dev);
        // None of these edits touches the boot sector, so the volume must mount and the failure
        // has to appear at the damaged spot.
        ASSERT_NE(v, nullptr);
        r.check(v);
        int budget = 2000;
        Walk(v, "/", 0, budget);
        v->Umount();
        delete v;
        EXPECT_EQ(dev.outside, 0);
    }
}

TEST(FatDamage, FailingWritesAreReportedAndSurvived)
{
    TempDir tmp;
    const std::string base = PopulatedImage(tmp);
    ASSERT_FALSE(base.empty());
    const std::string image = tmp / "fault.img";
    // Moves the failure point through the work: n = 0 fails the first write, n = 5 lets five
    // through. The image is rewritten each time, so the rounds do not build on each other.
    for (int n = 0; n < 24; ++n) {
        SCOPED_TRACE(n);
        WriteHostFile(image, base);
        Mounted m(image);
        ASSERT_NE(m.volume, nullptr);
        m.device->failWritesAfter = n;
        // Each step reports what happened; once writes fail, some step reports failure.
        bool all = WriteAll(m.volume, "/new file.bin", Pattern(5000, n));
        // The call stands before "&& all" so that it is still made after an earlier step failed;
        // the other order would skip it.
        all = m->CreateDirectory(P("/new dir").data(), 0x90) && all;
        all = m->RenameFile(P("/file3.bin").data(), P("renamed.bin").data()) && all;
        all = m->MoveFileTo(P("/Long Named File.txt").data(), P("/sub").data()) && all;
        all = m->DeleteFile(P("/sub/entry with a long name 3").data()) && all;
        // With a large n the work may end before any write fails, and then success is the right
        // answer.
        if (m.device->writes > n) {
            EXPECT_FALSE(all);
        }
        int budget = 500;
        // After a failed write the volume must still be readable while mounted.
        Walk(m.volume, "/", 0, budget);
    }
}

// Random bit flips in the metadata of a populated volume, then a full walk and a few changes.
TEST(FatDamage, BitFlipsNeverCrash)
{
    TempDir tmp;
    const std::string base = PopulatedImage(tmp);
    ASSERT_FALSE(base.empty());
    const Layout lay(base);
    // Reaches 64 sectors into the data area. With one-sector clusters those are clusters 2 to 65,
    // which take in the clusters of "sub" as well as the copied files.
    const size_t metaEnd = static_cast<size_t>(lay.ClusterOffset(2) + 64 * 512);
    // The fixed seed makes runs repeatable. The generator is not reseeded per round, so
    // reproducing round 500 means drawing the numbers of all rounds before it.
    std::mt19937 rng(12345);
    // TW_FAT_FUZZ_ROUNDS runs a longer session by hand.
    const char* env = std::getenv("TW_FAT_FUZZ_ROUNDS");
    const int rounds = env ? std::atoi(env) : 1000;
    // One device whose bytes are put back each round: a fresh copy of the image per round
    // made the test mostly page faults under the sanitizers.
    MemDevice dev(base);
    for (int round = 0; round < rounds; ++round) {
        dev.data.assign(base);
        // Reset with the bytes, so that a failure is reported for the round that caused it and not
        // again for those after it.
        dev.outside = 0;
        const int flips = 1 + round % 16;
        for (int i = 0; i < flips; ++i) {
            // Mostly the boot sector, FAT and root; sometimes anywhere in the metadata.
            const size_t span = (round % 3 == 0) ? metaEnd : static_cast<size_t>(lay.firstData * lay.bps);
            const size_t at = rng() % span;
            // Flips one of the eight bits; hitting the same bit twice in a round restores it.
            dev.data[at] = static_cast<char>(dev.data[at] ^ (1 << (rng() % 8)));
        }
        IVolume* v = OpenFATVolume(&dev);
        // Refusing to mount is an accepted outcome, since flips may hit the boot sector.
        if (!v) continue;
        int budget = 400;
        Walk(v, "/", 0, budget);
        // The results of these changes are ignored because either outcome is possible on random
        // damage; only a crash, a hang or an access outside the volume counts.
        WriteAll(v, "/sub/fuzz file", Pattern(700, round));
        v->CreateDirectory(P("/fuzzdir").data(), 0x90);
        v->RenameFile(P("/file3.bin").data(), P("file4.bin").data());
        v->DeleteFile(P("/Long Named File.txt").data());
        v->Umount();
        delete v;
        EXPECT_EQ(dev.outside, 0) << round;
    }
}

} // namespace
