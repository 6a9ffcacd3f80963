// Inserting and deleting names through the index nodes: root push-down, block splits,
// re-insertion after deletion; after every commit a fresh reader sees exactly the names left,
// in collation order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "TestDirectory.h"

namespace {

// Widens byte by byte, so it fits plain ASCII only; other letters are given as 16-bit values.
Units Ascii(const std::string& s) { return Units(s.begin(), s.end()); }

// Names of many lengths, with accented and Greek letters in both cases.
std::vector<Units> MakeNames(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    const unsigned short alphabet[] = {'a', 'B', 'c', 'D', 'e', 'z', '0', '9', '-', '_', 0xE9, 0xC9, 0x3C9, 0x3A9, 0x436};
    std::set<Units> seen;
    std::vector<Units> names;
    while (static_cast<int>(names.size()) < count) {
        Units n;
        // One name in four may be up to 120 units long, the others up to 12, so entries of very
        // different sizes meet in one block.
        int length = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 120 : 12));
        for (int i = 0; i < length; ++i)
            n.push_back(alphabet[rng() % (sizeof alphabet / sizeof *alphabet)]);
        // Names equal under the fold would be one name to the index.
        Units folded = n;
        // Has to agree with SmallUpcase for the letters of the alphabet. 0x436 may stay as it is
        // because its capital 0x416 is not in the alphabet, so the two cannot clash.
        for (auto& c : folded)
            c = (c >= 'a' && c <= 'z') ? c - 32 : c == 0xE9 ? 0xC9 : c == 0x3C9 ? 0x3A9 : c;
        if (seen.insert(folded).second)
            names.push_back(n);
    }
    return names;
}

// Case folding for the names above, as a volume's $UpCase has it.
std::vector<unsigned short> SmallUpcase() {
    // Starts as the identity, so a unit without a capital folds to itself; the lines after it
    // override the letters the tests use.
    std::vector<unsigned short> t(65536);
    for (int i = 0; i < 65536; ++i)
        t[i] = static_cast<unsigned short>(i);
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = static_cast<unsigned short>(c - 32);
    t[0xE9] = 0xC9;
    t[0x3C9] = 0x3A9;
    t[0x436] = 0x416;
    return t;
}

// fileRecordFree is the number of bytes the root may still grow by; a small value forces entries
// out into blocks early.
IndexImage EmptyDirectory(int fileRecordFree) {
    IndexImage image;
    image.root = EmptyRootValue(4096, 4096);
    image.fileRecordFree = fileRecordFree;
    return image;
}

// Reads the image afresh and checks it holds exactly `expected`, in collation order.
void ExpectHolds(IndexImage& image, const unsigned short* upcase, const std::set<Units>& expected) {
    // A failed assertion in here returns from this helper only; the calling test is marked as
    // failed but goes on.
    TestDirectory reader(&image, upcase);
    ASSERT_TRUE(reader.RootUsable());
    std::vector<Units> listed;
    ASSERT_EQ(reader.Enumerate(&listed), ERROR_SUCCESS);
    // The set comparison alone would not notice a name listed twice.
    ASSERT_EQ(listed.size(), expected.size());
    ASSERT_EQ(std::set<Units>(listed.begin(), listed.end()), expected);
    for (size_t i = 1; i < listed.size(); ++i) {
        Units a = reader.Fold(listed[i - 1]), b = reader.Fold(listed[i]);
        // Fold leaves a terminating zero on its result. The first length leaves it out and the
        // second counts it, as the comparison expects.
        ASSERT_LT(CollateFoldedName(a.data(), static_cast<int>(a.size()) - 1, b.data(), static_cast<int>(b.size())), 0);
    }
}

TEST(IndexWrite, InsertsAndDeletesKeepTheIndexReadable) {
    struct Row {
        const char* name;
        int fileRecordFree, count;
        uint32_t seed;
    };
    // The shortest entry takes 88 bytes, so 700 leaves room for up to seven in the root and 100
    // for just one.
    const Row rows[] = {
        {"roomy record", 700, 1200, 1},
        {"record with room for one entry", 100, 600, 2},
        {"long names", 400, 400, 3},
    };
    const std::vector<unsigned short> upcase = SmallUpcase();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IndexImage image = EmptyDirectory(row.fileRecordFree);
        std::vector<Units> names = MakeNames(row.count, row.seed);
        // Gives lengths from 200 to 254, within the 255 units a name may have: 120 becomes 200 +
        // 10 = 210. The alphabet has no x, so padding cannot make two different names equal.
        if (std::string(row.name) == "long names")
            for (auto& n : names)
                n.resize(200 + n.size() % 55, 'x');
        std::set<Units> expected;
        {
            TestDirectory dir(&image, upcase.data());
            for (size_t i = 0; i < names.size(); ++i) {
                if (!expected.insert(names[i]).second)
                    continue;
                ASSERT_EQ(dir.Insert(names[i], 100 + i), ERROR_SUCCESS) << i;
                // The image is read while the writing directory is still open, so an insertion
                // must have reached the image by the time it returns. Reading it all back is slow,
                // hence only every 97th time.
                if (i % 97 == 0)
                    ExpectHolds(image, upcase.data(), expected);
            }
            CIndexEntry* e = nullptr;
            ASSERT_EQ(dir.Lookup(names[0], &e), ERROR_SUCCESS);
            EXPECT_EQ(dir.Insert(names[0], 1), ERROR_FILE_CORRUPT); // already there
        }
        ExpectHolds(image, upcase.data(), expected);
        // More than three blocks means that blocks were split, not just that the root moved down.
        EXPECT_GT(image.allocation.size(), 4096u * 3);

        std::vector<Units> order(expected.begin(), expected.end());
        // Another seed than the one for the names, so deletion does not follow the order of
        // insertion.
        std::shuffle(order.begin(), order.end(), std::mt19937(row.seed + 7));
        {
            // A new directory, so the deletions work from what the image holds and not from nodes
            // left in memory by the insertions.
            TestDirectory dir(&image, upcase.data());
            for (size_t i = 0; i < order.size(); ++i) {
                ASSERT_EQ(dir.Delete(order[i]), ERROR_SUCCESS) << i;
                expected.erase(order[i]);
                if (i % 89 == 0)
                    ExpectHolds(image, upcase.data(), expected);
            }
            EXPECT_EQ(dir.Delete(order[0]), ERROR_FILE_NOT_FOUND);
        }
        ExpectHolds(image, upcase.data(), expected);
        // Every block went back; the root is a leaf with its end entry alone.
        EXPECT_EQ(std::count(image.slots.begin(), image.slots.end(), true), 0);
        // 32 bytes of headers and the 16-byte end entry.
        EXPECT_EQ(image.root.size(), 48u);
        // Bit 0 is set while the root has children.
        EXPECT_EQ(GetLe32(&image.root[0x1C]) & 1, 0u);
    }
}

TEST(IndexWrite, EntrySizesFollowTheNameLength) {
    struct Row {
        int length;
        uint16_t size;
    };
    // An entry is 16 bytes of header, 66 of fixed key and 2 for each unit of the name, rounded up
    // to a multiple of 8. Length 3 gives 88 exactly, length 4 gives 90 and so 96, and length 255
    // gives 592 exactly.
    for (Row row : {Row{1, 88}, Row{3, 88}, Row{4, 96}, Row{7, 96}, Row{8, 104}, Row{255, 592}})
        EXPECT_EQ(IndexEntrySizeForName(row.length), row.size) << row.length;
}

TEST(IndexWrite, ANewBlockHoldsItsEndEntryAtSixtyFour) {
    // The fill is not zero, so a field that the initialization leaves unwritten shows up.
    std::vector<uint8_t> b(4096, 0xAA);
    CIndexRecord::InitializeEmptyRecord(b.data(), 4096, 512, 5);
    EXPECT_EQ(GetLe32(&b[0]), kIndxSignature);
    EXPECT_EQ(GetLe16(&b[4]), 0x28);
    // One sequence number and one saved pair for each of the eight 512-byte strides. These 18
    // bytes from 0x28 end at 0x3A, and rounding up to 8 puts the first entry at 0x40.
    EXPECT_EQ(GetLe16(&b[6]), 9);
    EXPECT_EQ(GetLe64(&b[0x10]), 5u);
    // These three count from 0x18: the entries start at 0x40, end at 0x50 after the 16-byte end
    // entry, and may extend to 24 + 4072 = 4096.
    EXPECT_EQ(GetLe32(&b[0x18]), 0x28u);
    EXPECT_EQ(GetLe32(&b[0x1C]), 0x38u);
    EXPECT_EQ(GetLe32(&b[0x20]), 4072u);
    EXPECT_EQ(GetLe16(&b[0x40 + 8]), 16);
    EXPECT_EQ(GetLe16(&b[0x40 + 12]), kIndexEntryEnd);
    std::vector<uint8_t> disk = b;
    // The constructor takes the disk form, so the new block is sealed before it is opened.
    CRecord::GenerateFixup(reinterpret_cast<_RECORD_HEADER*>(disk.data()), 4096);
    CIndexRecord block(disk.data(), 4096, 5, nullptr);
    EXPECT_TRUE(block.IsValid());
    EXPECT_TRUE(block.IsEmpty());
}

TEST(IndexWrite, PushingTheRootDownLeavesOneEndEntryAboveEveryName) {
    const std::vector<unsigned short> upcase = SmallUpcase();
    // Room for exactly three of the shortest entries; the fourth has to push the root down.
    IndexImage image = EmptyDirectory(3 * 88);
    TestDirectory dir(&image, upcase.data());
    for (const char* n : {"b", "a", "c"})
        ASSERT_EQ(dir.Insert(Ascii(n), 1), ERROR_SUCCESS);
    EXPECT_TRUE(image.allocation.empty()); // the root took entries that fit its record exactly
    ASSERT_EQ(dir.Insert(Ascii("d"), 1), ERROR_SUCCESS);
    // Root: one 24-byte end entry pointing at block 0, which holds all four names.
    ASSERT_EQ(image.root.size(), 0x20u + 24);
    EXPECT_EQ(GetLe16(&image.root[0x20 + 8]), 24);
    EXPECT_EQ(GetLe16(&image.root[0x20 + 12]), kIndexEntryEnd | kIndexEntryHasChild);
    EXPECT_EQ(GetLe64(&image.root[0x20 + 16]), 0u);
    EXPECT_EQ(GetLe32(&image.root[0x1C]) & 1, 1u);
    ExpectHolds(image, upcase.data(), {Ascii("a"), Ascii("b"), Ascii("c"), Ascii("d")});
    CIndexRecord* block = nullptr;
    ASSERT_EQ(dir.GetDirectoryData(0, &block), ERROR_SUCCESS);
    // Four names and the end entry.
    EXPECT_EQ(block->GetItemCount(), 5);
}

TEST(IndexWrite, ARootWithoutRoomForItsEndEntryAsksForRoom) {
    const std::vector<unsigned short> upcase = SmallUpcase();
    // Moving the root down needs 8 more bytes in it, for the child VCN of its end entry (16 to
    // 24), and here there are none.
    IndexImage image = EmptyDirectory(0);
    const std::vector<uint8_t> before = image.root;
    {
        TestDirectory dir(&image, upcase.data());
        EXPECT_EQ(dir.Insert(Ascii("a"), 1), ERROR_INSUFFICIENT_BUFFER);
    }
    // The failure must leave no trace: the root keeps its bytes and no block stays behind.
    EXPECT_EQ(image.root, before);
    EXPECT_TRUE(image.allocation.empty());
}

TEST(IndexWrite, ABlockExactlyFullIsSplit) {
    const std::vector<unsigned short> upcase = SmallUpcase();
    // Just the 8 bytes by which the end entry grows when it gets a child, so nothing is free
    // afterwards.
    IndexImage image = EmptyDirectory(8);
    TestDirectory dir(&image, upcase.data());
    // The first name pushes the root down at once (no room in the record).
    ASSERT_EQ(dir.Insert(Ascii("a0"), 1), ERROR_SUCCESS);
    EXPECT_EQ(image.fileRecordFree, 0);
    CIndexRecord* block = nullptr;
    ASSERT_EQ(dir.GetDirectoryData(0, &block), ERROR_SUCCESS);
    // 36 more entries of 88 bytes and 7 of 96 leave exactly 88 bytes free.
    for (int i = 1; i <= 36; ++i)
        ASSERT_EQ(dir.Insert(Ascii("a" + std::to_string(i)), 1), ERROR_SUCCESS);
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(dir.Insert(Ascii("bbbb" + std::to_string(i)), 1), ERROR_SUCCESS);
    ASSERT_EQ(dir.GetDirectoryData(0, &block), ERROR_SUCCESS);
    // Entries have 4072 - 40 = 4032 bytes. With a0 there are 37 x 88 = 3256, then 7 x 96 = 672 and
    // 16 for the end entry, 3944 in all, which leaves 88.
    ASSERT_EQ(4072 - GetLe32(block->GetImage() + 0x1C), 88u);
    std::vector<uint8_t> bytes = MakeEntry(Ascii("zz"), 1);
    // The probe is only asked about, not inserted, so the test still owns it and deletes it. It
    // takes 88 bytes, exactly the space left, and is still turned down.
    CIndexEntry* probe = CIndexEntry::CreateOwned(bytes.data(), bytes.size(), &dir);
    EXPECT_FALSE(block->CanAddItem(probe));
    delete probe;
    ASSERT_EQ(image.slots.size(), 1u);
    ASSERT_EQ(dir.Insert(Ascii("zz"), 1), ERROR_SUCCESS);
    // Split rather than filled to the last byte (the full root then moves down as well).
    EXPECT_EQ(image.slots.size(), 3u);
    std::set<Units> expected{Ascii("a0"), Ascii("zz")};
    for (int i = 1; i <= 36; ++i)
        expected.insert(Ascii("a" + std::to_string(i)));
    for (int i = 0; i < 7; ++i)
        expected.insert(Ascii("bbbb" + std::to_string(i)));
    ExpectHolds(image, upcase.data(), expected);
}

} // namespace
