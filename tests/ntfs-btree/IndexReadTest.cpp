// Directory indexes made by ntfs-3g and by Windows, read through the index nodes: every name
// comes back in $UpCase order, every name is found, and damaged blocks fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "TestDirectory.h"

namespace {

namespace fs = std::filesystem;

// Decodes UTF-8 into one 16-bit unit per sequence of one to three bytes, the lead byte telling how
// many follow. The bytes C3 A9 give 3 from the lead byte, then (3 << 6) | 0x29 = 0xE9.
Units FromUtf8(const std::string& s) {
    Units out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned int cp = c, extra = 0;
        if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        }
        // The bound on i + k keeps a sequence cut off at the end of the string from reading beyond
        // it; the step below may then pass the end, which also ends the outer loop.
        for (unsigned int k = 1; k <= extra && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(static_cast<unsigned short>(cp));
        i += 1 + extra;
    }
    return out;
}

std::vector<uint8_t> ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A test that does damage works on a copy of this, because a TestDirectory is handed a pointer to
// the image and to the fold table, and both must outlive it.
struct Volume {
    IndexImage image;
    std::vector<unsigned short> upcase;
    std::vector<Units> names;
};

class IndexRead : public ::testing::Test {
protected:
    // Leaves one of three states for SetUp: work_ empty when no directory could be made, made_
    // false when the script failed, made_ true when the files are ready. owned_ is set just for a
    // directory created here, so one named by the environment survives the teardown.
    static void SetUpTestSuite() {
        // Under ctest the volumes are made once for every test (TW_INDEX_VOLUMES).
        if (const char* ready = std::getenv("TW_INDEX_VOLUMES"); ready && fs::exists(fs::path(ready) / "mk-root.bin")) {
            work_ = ready;
            made_ = true;
            return;
        }
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/tw-index-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        work_ = pattern;
        owned_ = true;
        fs::path windows = fs::path(TW_TEST_DATA) / "ntfs/ntfs_index.raw.gz";
        // The script gets its third argument even when there is no Windows image, then as an empty
        // pair of quotes.
        std::string cmd = std::string("bash '") + TW_MAKE_VOLUMES + "' '" + work_.string() + "' '" +
                          (fs::exists(windows) ? windows.string() : std::string()) + "'";
        made_ = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // teardown.
        std::error_code ec;
        if (owned_)
            fs::remove_all(work_, ec);
    }

    // Loads the index files with `prefix`; false when they are not there.
    static bool Load(const std::string& prefix, Volume* v) {
        // The root file stands for the whole set: when it is missing, the caller decides whether
        // to skip or to fail.
        if (!fs::exists(work_ / (prefix + "-root.bin")))
            return false;
        v->image.root = ReadBytes(work_ / (prefix + "-root.bin"));
        v->image.allocation = ReadBytes(work_ / (prefix + "-alloc.bin"));
        std::vector<uint8_t> up = ReadBytes(work_ / (prefix + "-upcase.bin"));
        // The table has an entry for each 16-bit unit, so a fold can index it with whatever a name
        // holds. Entry i comes from bytes 2i and 2i + 1 of the file; a short file leaves the
        // remaining entries zero.
        v->upcase.resize(65536);
        for (size_t i = 0; i < 65536 && 2 * i + 1 < up.size(); ++i)
            v->upcase[i] = GetLe16(&up[2 * i]);
        std::ifstream geometry(work_ / (prefix + "-geometry.txt"));
        unsigned int cluster = 0, record = 0;
        geometry >> cluster >> record;
        v->image.recordSize = record;
        // The number of bytes one step of a block's VCN covers. With clusters and blocks of 4096
        // bytes the blocks are numbered 0, 1, 2; with clusters of 8192 the unit is 512 and they
        // are numbered 0, 8, 16.
        v->image.blockUnit = cluster <= record ? cluster : 512; // the sector size, for these volumes
        // Each block read from the volume starts out as in use. The record size must not be zero,
        // since the slot count is a division by it.
        v->image.slots.assign(v->image.allocation.size() / record, true);
        std::ifstream names(work_ / (prefix + "-names.txt"));
        for (std::string line; std::getline(names, line);)
            v->names.push_back(FromUtf8(line));
        return true;
    }

    // The order matters: without a directory made_ is false too, and the test would fail where it
    // should be skipped.
    void SetUp() override {
        if (work_.empty())
            GTEST_SKIP() << "no temporary directory";
        ASSERT_TRUE(made_) << "making the index volumes with mkntfs and ntfs-3g failed";
    }

    // Static because googletest builds a new fixture object for each test, while the volumes are
    // made once for the suite.
    static inline fs::path work_;
    static inline bool made_ = false;
    static inline bool owned_ = false;
};

// Strictly ascending under the collation of `upcase`.
bool InCollationOrder(const std::vector<Units>& names, const unsigned short* upcase) {
    for (size_t i = 1; i < names.size(); ++i) {
        // Folding works in place, so it is done on copies and the caller's list keeps its
        // spelling.
        Units a = names[i - 1], b = names[i];
        FoldIndexName(upcase, a.data(), static_cast<int>(a.size()));
        FoldIndexName(upcase, b.data(), static_cast<int>(b.size()));
        // The second name is passed with its terminating zero counted and the first without: for
        // "ab" against "abc" the lengths are 2 and 4. Zero from the comparison is refused as well,
        // so two names equal under the fold count as out of order.
        b.push_back(0);
        if (CollateFoldedName(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size())) >= 0)
            return false;
    }
    return true;
}

TEST_F(IndexRead, EveryNameComesBackInUpcaseOrderAndIsFound) {
    struct Row {
        const char* prefix;
        bool needsData;
    };
    for (Row row : {Row{"mk", false}, Row{"win", true}}) {
        SCOPED_TRACE(row.prefix);
        Volume v;
        if (!Load(row.prefix, &v)) {
            // Only the Windows volume may be absent; a missing mk volume means the setup went
            // wrong and fails the test.
            ASSERT_TRUE(row.needsData);
            std::cout << "[  SKIPPED ] no Windows-made volume in " TW_TEST_DATA " for " << row.prefix << "\n";
            continue;
        }
        TestDirectory dir(&v.image, v.upcase.data());
        ASSERT_TRUE(dir.RootUsable());
        std::vector<Units> listed;
        ASSERT_EQ(dir.Enumerate(&listed), ERROR_SUCCESS);
        EXPECT_TRUE(InCollationOrder(listed, v.upcase.data()));

        std::set<Units> expected(v.names.begin(), v.names.end());
        std::set<Units> got(listed.begin(), listed.end());
        EXPECT_EQ(got, expected);
        // The sets above would hide a name listed twice; comparing the sizes shows it.
        EXPECT_EQ(listed.size(), got.size());

        for (const Units& name : v.names) {
            CIndexEntry* entry = nullptr;
            ASSERT_EQ(dir.Lookup(name, &entry), ERROR_SUCCESS);
            // The length is in 16-bit units but GetFileName takes the buffer size in bytes, hence
            // the factor of two.
            Units found(entry->GetNameLength());
            entry->GetFileName(found.data(), static_cast<int>(2 * found.size()));
            EXPECT_EQ(found, name);
        }
        CIndexEntry* entry = nullptr;
        EXPECT_EQ(dir.Lookup(FromUtf8("no such name"), &entry), ERROR_FILE_NOT_FOUND);
    }
}

TEST_F(IndexRead, LookupsIgnoreCaseThroughUpcase) {
    Volume v;
    ASSERT_TRUE(Load("mk", &v));
    TestDirectory dir(&v.image, v.upcase.data());
    struct Row {
        const char* asked;
        const char* stored;
    };
    const Row rows[] = {{"ÉCLAIR-7", "éclair-7"}, {"äPFEL-12", "Äpfel-12"}, {"ЖУК-3", "Жук-3"},
                        {"ΩΜΈΓΑ-9", "Ωμέγα-9"},   {"FILE-0001-XX", "file-0001-xx"}, {"ÉA", "éa"}};
    // Each name is asked for in the other case, and the entry must give back the stored spelling
    // rather than the one asked for.
    for (const Row& row : rows) {
        CIndexEntry* entry = nullptr;
        ASSERT_EQ(dir.Lookup(FromUtf8(row.asked), &entry), ERROR_SUCCESS) << row.asked;
        Units found(entry->GetNameLength());
        entry->GetFileName(found.data(), static_cast<int>(2 * found.size()));
        EXPECT_EQ(found, FromUtf8(row.stored));
    }
}

TEST_F(IndexRead, AFoldOfAToZAloneMissesNamesTheVolumeHolds) {
    Volume v;
    ASSERT_TRUE(Load("mk", &v));
    // The blocks are ordered by the volume's own table. Comparing with another fold can send a
    // descent to the wrong child, so a name may be missed even when asked for exactly as stored.
    // How many are missed depends on the tree, so the test asks for at least one.
    TestDirectory dir(&v.image, nullptr);
    int missed = 0;
    for (const Units& name : v.names) {
        CIndexEntry* entry = nullptr;
        if (dir.Lookup(name, &entry) != ERROR_SUCCESS)
            ++missed;
    }
    EXPECT_GT(missed, 0);
}

// A copy of the first block of the mk volume in memory form, to damage.
std::vector<uint8_t> FirstBlock(const Volume& v) {
    // The allocation holds blocks in disk form, where the last two bytes of each 512-byte stride
    // are replaced by the sequence number. FixupRecord puts the real bytes back from the update
    // array, so that fields can be edited at their offsets.
    std::vector<uint8_t> b(v.image.allocation.begin(), v.image.allocation.begin() + v.image.recordSize);
    CRecord::FixupRecord(reinterpret_cast<_RECORD_HEADER*>(b.data()), static_cast<int>(b.size()));
    return b;
}

TEST_F(IndexRead, DamagedBlocksAreRefused) {
    Volume v;
    ASSERT_TRUE(Load("mk", &v));
    const std::vector<uint8_t> good = FirstBlock(v);
    // The offset stored at 0x18 counts from 0x18 itself: a stored 0x28 puts the first entry at
    // 0x40.
    const uint32_t first = 0x18 + GetLe32(&good[0x18]);
    // The lambdas below capture nothing, which is what lets them convert to a plain function
    // pointer.
    struct Row {
        const char* name;
        void (*damage)(std::vector<uint8_t>& b, uint32_t firstEntry);
        bool reseal; // apply the update sequence again after the damage
    };
    // Header offsets in these rows count from 0x18. So 0x2C gives 0x44, not a multiple of 8; 0x10
    // gives 0x28, where the update array lies; 0xFF8 gives 0x1010, past a 4096-byte block; and
    // 4090 gives 4114, past it too. A leaf's end entry takes 16 bytes, which is the amount the
    // last row cuts off.
    const Row rows[] = {
        {"untouched", [](std::vector<uint8_t>&, uint32_t) {}, true},
        {"signature", [](std::vector<uint8_t>& b, uint32_t) { b[0] = 'F'; }, true},
        {"stride end", [](std::vector<uint8_t>& b, uint32_t) { b[1022] ^= 1; }, false},
        {"update sequence count", [](std::vector<uint8_t>& b, uint32_t) { PutLe16(&b[6], 3); }, false},
        {"update sequence offset", [](std::vector<uint8_t>& b, uint32_t) { PutLe16(&b[4], 0x1F8); }, false},
        {"other VCN", [](std::vector<uint8_t>& b, uint32_t) { PutLe64(&b[0x10], 7); }, true},
        {"first entry misaligned", [](std::vector<uint8_t>& b, uint32_t) { PutLe32(&b[0x18], 0x2C); }, true},
        {"first entry inside the update array", [](std::vector<uint8_t>& b, uint32_t) { PutLe32(&b[0x18], 0x10); },
         true},
        {"first entry past index length", [](std::vector<uint8_t>& b, uint32_t) { PutLe32(&b[0x18], 0xFF8); }, true},
        {"index length past allocated", [](std::vector<uint8_t>& b, uint32_t) { PutLe32(&b[0x1C], 4080); }, true},
        {"allocated past block", [](std::vector<uint8_t>& b, uint32_t) { PutLe32(&b[0x20], 4090); }, true},
        {"entry size zero", [](std::vector<uint8_t>& b, uint32_t f) { PutLe16(&b[f + 8], 0); }, true},
        {"entry size unaligned", [](std::vector<uint8_t>& b, uint32_t f) { PutLe16(&b[f + 8], GetLe16(&b[f + 8]) + 4); },
         true},
        {"entry past index length", [](std::vector<uint8_t>& b, uint32_t f) { PutLe16(&b[f + 8], 0xFF0); }, true},
        {"key past entry", [](std::vector<uint8_t>& b, uint32_t f) { PutLe16(&b[f + 10], 0x400); }, true},
        {"name past key", [](std::vector<uint8_t>& b, uint32_t f) { b[f + 0x50] = 200; }, true},
        {"empty name", [](std::vector<uint8_t>& b, uint32_t f) { b[f + 0x50] = 0; }, true},
        {"child flag in a leaf", [](std::vector<uint8_t>& b, uint32_t f) { b[f + 12] |= 1; }, true},
        {"no end entry",
         [](std::vector<uint8_t>& b, uint32_t) {
             // Cut the index just before its end entry.
             PutLe32(&b[0x1C], GetLe32(&b[0x1C]) - 16);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> b = good;
        row.damage(b, first);
        // Sealing after the damage makes the stride ends agree again, so a refusal comes from the
        // field the row names and not from the update sequence.
        if (row.reseal)
            CRecord::GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(b.data()), static_cast<int>(b.size()));
        else {
            // Here the damage has to follow the sealing. GenerateFixup saves the stride ends in
            // the update array, so a byte flipped at 1022 beforehand would be saved as ordinary
            // data and the block would still be accepted.
            std::vector<uint8_t> disk = good;
            CRecord::GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(disk.data()), static_cast<int>(disk.size()));
            row.damage(disk, first);
            b = disk;
        }
        // The block is opened as VCN 0, which is what the row that stores 7 contradicts.
        CIndexRecord block(b.data(), static_cast<int>(b.size()), 0, nullptr);
        // The untouched row takes the same path and must pass, which shows that the other rows are
        // refused for their damage.
        EXPECT_EQ(block.IsValid() != 0, std::string(row.name) == "untouched");
    }
}

TEST_F(IndexRead, ChildReferencesOutsideTheAllocationOrInACycleFail) {
    Volume v;
    ASSERT_TRUE(Load("mk", &v));
    struct Row {
        const char* name;
        long long vcn;
    };
    // The root's end entry is its last 8 bytes' owner.
    const size_t vcnAt = v.image.root.size() - 8;
    // Read before any damage: the self case needs the real position of the block under the root.
    const long long rootChild = static_cast<long long>(GetLe64(&v.image.root[vcnAt]));
    for (Row row : {Row{"past the allocation", 1000}, Row{"negative", -1}, Row{"not on a block boundary", 0},
                    Row{"self", rootChild}}) {
        SCOPED_TRACE(row.name);
        Volume copy = v;
        if (std::string(row.name) == "not on a block boundary") {
            // With 4096-byte blocks and a 512-byte unit, blocks start at VCN 0, 8, 16; VCN 1 is
            // byte 512 of the first one. This case writes its own VCN and leaves the row's value
            // unused.
            copy.image.blockUnit = 512; // VCN 1 in 512-byte units is inside a block
            PutLe64(&copy.image.root[vcnAt], 1);
        } else if (std::string(row.name) == "self") {
            // Every child reference of the block under the root names the block itself.
            size_t at = static_cast<size_t>(rootChild) * copy.image.blockUnit;
            std::vector<uint8_t> b(copy.image.allocation.begin() + at,
                                   copy.image.allocation.begin() + at + copy.image.recordSize);
            // Entries may run across a stride end, so the block must be in memory form before its
            // fields are read or written.
            CRecord::FixupRecord(reinterpret_cast<_RECORD_HEADER*>(b.data()), static_cast<int>(b.size()));
            // Both bounds are stored relative to 0x18. The walk relies on entry sizes that are not
            // zero, which holds because the block is still undamaged here.
            for (uint32_t off = 0x18 + GetLe32(&b[0x18]); off < 0x18 + GetLe32(&b[0x1C]);) {
                uint16_t size = GetLe16(&b[off + 8]);
                // Bit 0 of the flags says the entry has a child, whose VCN fills the last 8 bytes
                // of the entry. In a 24-byte end entry that is offset 16.
                if (b[off + 12] & 1)
                    PutLe64(&b[off + size - 8], static_cast<uint64_t>(rootChild));
                off += size;
            }
            // Sealed again so that the block itself is still accepted and the failure comes from
            // the cycle.
            CRecord::GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(b.data()), static_cast<int>(b.size()));
            std::copy(b.begin(), b.end(), copy.image.allocation.begin() + at);
        } else {
            PutLe64(&copy.image.root[vcnAt], static_cast<uint64_t>(row.vcn));
        }
        TestDirectory dir(&copy.image, copy.upcase.data());
        std::vector<Units> listed;
        unsigned int r = dir.Enumerate(&listed);
        // The cases may fail with different codes, so any error will do; what counts is that the
        // walk ends and does not report success.
        EXPECT_NE(r, ERROR_SUCCESS);
        CIndexEntry* entry = nullptr;
        EXPECT_NE(dir.Lookup(v.names.back(), &entry), ERROR_SUCCESS);
    }
}

TEST_F(IndexRead, ChangesToADirectoryMadeByNtfs3gReadBack) {
    Volume v;
    ASSERT_TRUE(Load("mk", &v));
    v.image.fileRecordFree = 0; // the root cannot grow: every change goes through blocks
    std::set<Units> expected(v.names.begin(), v.names.end());
    // Half of the original names, picked at random with a fixed seed; the names inserted below are
    // not among those deleted.
    std::vector<Units> removed(v.names.begin(), v.names.end());
    std::shuffle(removed.begin(), removed.end(), std::mt19937(5));
    removed.resize(removed.size() / 2);
    {
        TestDirectory dir(&v.image, v.upcase.data());
        for (int i = 0; i < 300; ++i) {
            // 7919 and 1000 share no factor, so the 300 numbers are all different and arrive
            // scattered: 0, 919, 838, 757.
            Units name = FromUtf8("new-Ωμέγα-" + std::to_string(i * 7919 % 1000));
            ASSERT_EQ(dir.Insert(name, 1000 + i), ERROR_SUCCESS) << i;
            expected.insert(name);
        }
        for (const Units& name : removed) {
            ASSERT_EQ(dir.Delete(name), ERROR_SUCCESS);
            expected.erase(name);
        }
    }
    // The writing directory is gone by now, so this reader can see only what reached the image.
    TestDirectory reader(&v.image, v.upcase.data());
    std::vector<Units> listed;
    ASSERT_EQ(reader.Enumerate(&listed), ERROR_SUCCESS);
    EXPECT_TRUE(InCollationOrder(listed, v.upcase.data()));
    EXPECT_EQ(std::set<Units>(listed.begin(), listed.end()), expected);
}

TEST_F(IndexRead, RandomDamageNeverEscapesTheBuffers) {
    Volume v;
    ASSERT_TRUE(Load("mk", &v));
    // A fixed seed makes a failing round come back on the next run.
    std::mt19937 rng(42);
    for (int round = 0; round < 150; ++round) {
        // Each round starts from the undamaged volume, so damage does not pile up and hide the
        // later blocks behind earlier errors.
        Volume copy = v;
        for (int k = 0; k < 20; ++k) {
            size_t at = rng() % copy.image.allocation.size();
            copy.image.allocation[at] = static_cast<uint8_t>(rng());
        }
        // Every third round also flips a single bit of the root, so the other rounds get past the
        // root and reach the damaged blocks.
        if (round % 3 == 0)
            copy.image.root[rng() % copy.image.root.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        TestDirectory dir(&copy.image, copy.upcase.data());
        std::vector<Units> listed;
        // The results are ignored on purpose: a changed byte may lie in unused space, so success
        // and failure are both fine. The test fails by crashing, by a sanitizer report or by not
        // ending.
        dir.Enumerate(&listed);
        for (int k = 0; k < 20; ++k) {
            CIndexEntry* entry = nullptr;
            dir.Lookup(v.names[rng() % v.names.size()], &entry);
        }
    }
}

} // namespace
