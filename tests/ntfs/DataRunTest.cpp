/*
 * Checks the encoding and decoding of NTFS mapping pairs, and the attribute methods built on them,
 * with no volume behind them. Gen encodes one run, MakeNonresident wraps raw pairs in an
 * attribute, and Runs decodes an attribute back into a list that a test can compare with plain
 * numbers. In a pair's first byte the low nibble counts the length bytes and the high nibble the
 * offset bytes. The offset is signed and relative to the run before, and a pair without one is a
 * sparse run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Library/Attribute.h"
#include "Library/DataRun.h"

namespace {
using Bytes = std::vector<unsigned char>;

// The result includes the zero byte that ends the list, so a caller that joins pairs has to take
// it off first.
Bytes Gen(long long offset, int length)
{
    char buf[20] = {};
    int n = CDataRun::GenerateRunData(&offset, length, buf);
    return Bytes(buf, buf + n);
}

// A detached non-resident attribute holding `pairs` as its mapping pairs.
CAttribute* MakeNonresident(const Bytes& pairs, long long lowest, long long highest)
{
    // Room for the 0x40 bytes of a non-resident header, the pairs and 8 bytes more. The caller
    // deletes the attribute.
    auto* a = new CAttribute(0x40 + static_cast<int>(pairs.size()) + 8, 0, nullptr);
    a->SetType(AttributeData);
    a->SetVCNRange(&lowest, &highest);
    EXPECT_TRUE(a->SetData(pairs.data(), static_cast<int>(pairs.size())));
    return a;
}

// Decodes against the attribute's own VCN range, and DecodeRuns refuses runs that do not fill it
// exactly. After a change to the pairs, set the range before calling this.
std::vector<DataRunItem> Runs(CAttribute* a)
{
    const uint8_t* p;
    unsigned int n = a->GetMappingPairs(&p);
    long long lo, hi;
    a->GetVCNRange(&lo, &hi);
    std::vector<DataRunItem> out;
    EXPECT_EQ(CDataRun::DecodeRuns(p, n, lo, hi, out), 0u);
    return out;
}
} // namespace

TEST(DataRun, GenerateUsesFewestBytesWithTheRightSign)
{
    // The top bit of the last byte is the sign: 0x80 needs a 0x00 after it, -1 fits in a single
    // 0xFF, and -129 becomes 7F FF. An offset of 0 gets no bytes at all.
    struct Row {
        long long offset;
        int length;
        Bytes expected;
    } rows[] = {
        {0x80, 0x80, {0x22, 0x80, 0x00, 0x80, 0x00, 0x00}},
        {-1, 0x80, {0x12, 0x80, 0x00, 0xFF, 0x00}},
        {-256, 0x80, {0x22, 0x80, 0x00, 0x00, 0xFF, 0x00}},
        {0, 0x80, {0x02, 0x80, 0x00, 0x00}},
        {0x7F, 1, {0x11, 0x01, 0x7F, 0x00}},
        {-129, 0x7F, {0x21, 0x7F, 0x7F, 0xFF, 0x00}},
    };
    for (auto& r : rows)
        EXPECT_EQ(Gen(r.offset, r.length), r.expected) << r.offset << " " << r.length;
}

TEST(DataRun, DecodeOnePair)
{
    // The offset stays relative here: 0xF4 is 244 - 256 = -12. The size counts the first byte too,
    // so 0x11 makes a pair of 1 + 1 + 1 = 3 bytes.
    struct Row {
        Bytes pair;
        long long offset, length;
        int size;
    } rows[] = {
        {{0x11, 0x18, 0x34}, 52, 24, 3},
        {{0x11, 0x18, 0xF4}, -12, 24, 3},
        {{0x01, 0x10}, 0, 16, 2},
    };
    for (auto& r : rows) {
        _LITEM_LIST item{};
        int ob, lb;
        const char* p = reinterpret_cast<const char*>(r.pair.data());
        EXPECT_EQ(CDataRun::GetRunData(p, p + r.pair.size(), &item, &ob, &lb), r.size);
        EXPECT_EQ(item.offset, r.offset);
        EXPECT_EQ(item.length, r.length);
    }
}

TEST(DataRun, MalformedPairsAreRejected)
{
    // The highest VCN is inclusive, so 3 means four clusters, which 5 overruns and 2 does not
    // fill. In the "lcn below zero" row, 0xFB is -5 counted from 0.
    struct Row {
        const char* what;
        Bytes pairs;
        long long highest;
    } rows[] = {
        {"length nibble 9", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 0},
        {"offset nibble 9", {0x91, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 0},
        {"zero length bytes", {0x10, 5, 0}, 0},
        {"negative length", {0x11, 0xFF, 5, 0}, 0},
        {"zero length", {0x11, 0x00, 5, 0}, 0},
        {"lcn below zero", {0x11, 0x01, 0xFB, 0}, 0},
        {"pair past the end", {0x31, 0x01, 0x05}, 0},
        {"runs longer than the extent", {0x11, 0x05, 0x10, 0}, 3},
        {"runs shorter than the extent", {0x11, 0x02, 0x10, 0}, 3},
        {"no terminator, cut", {0x11}, 0},
    };
    for (auto& r : rows) {
        std::vector<DataRunItem> out;
        EXPECT_NE(CDataRun::DecodeRuns(r.pairs.data(), r.pairs.size(), 0, r.highest, out), 0u) << r.what;
    }
    std::vector<DataRunItem> out;
    // A valid list, to show that not everything is refused: 10 clusters at 100, 6 sparse, 4 at
    // +20, together VCN 0 to 19. The sparse run does not move the base, so the last one starts at
    // 100 + 20 = 120.
    Bytes good = {0x21, 0x0A, 0x64, 0x00, 0x01, 0x06, 0x11, 0x04, 0x14, 0x00};
    ASSERT_EQ(CDataRun::DecodeRuns(good.data(), good.size(), 0, 19, out), 0u);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].lcn, -1);
    EXPECT_EQ(out[2].lcn, 120);
}

TEST(DataRun, DataRunsLeaveOutSparseRuns)
{
    // 10 at 100, sparse 6, 4 at +20.
    CAttribute* a = MakeNonresident({0x21, 0x0A, 0x64, 0x00, 0x01, 0x06, 0x11, 0x04, 0x14, 0x00}, 0, 19);
    int count = 0;
    // Offsets are absolute here, unlike those from GetRunData, and the array is released with
    // free.
    _LITEM_LIST* runs = a->GetDataRuns(&count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(runs[0].offset, 100);
    EXPECT_EQ(runs[0].length, 10);
    EXPECT_EQ(runs[1].offset, 120);
    EXPECT_EQ(runs[1].length, 4);
    std::free(runs);
    delete a;
}

TEST(DataRun, AddRunsMergesAdjacentRuns)
{
    // A run at 110 directly follows 100 to 109 and is merged, while 111 leaves a gap. In the last
    // row 110 follows on the disk but not in the file, where the hole lies between, so it stays
    // separate.
    struct Row {
        Bytes pairs;
        long long highest, lcn;
        int count;
        std::vector<DataRunItem> expected;
    } rows[] = {
        {{0x11, 0x0A, 0x64, 0x00}, 9, 110, 5, {{0, 100, 15}}},
        {{0x11, 0x0A, 0x64, 0x00}, 9, 111, 5, {{0, 100, 10}, {10, 111, 5}}},
        {{0x11, 0x0A, 0x64, 0x01, 0x06, 0x00}, 15, 110, 5, {{0, 100, 10}, {10, -1, 6}, {16, 110, 5}}},
    };
    for (auto& r : rows) {
        CAttribute* a = MakeNonresident(r.pairs, 0, r.highest);
        ASSERT_EQ(a->AddRuns(r.lcn, r.count, nullptr), 0u);
        // The range has to take in the added clusters before Runs can decode them: 9 + 5 = 14.
        long long lo = 0, hi = r.highest + r.count;
        a->SetVCNRange(&lo, &hi);
        auto runs = Runs(a);
        ASSERT_EQ(runs.size(), r.expected.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].lcn, r.expected[i].lcn);
            EXPECT_EQ(runs[i].length, r.expected[i].length);
        }
        delete a;
    }
}

TEST(DataRun, SplitFromVcn)
{
    // 5 at 1000, 5 at 2000.
    long long off1 = 1000, off2 = 1000;
    Bytes pairs = Gen(off1, 5);
    pairs.pop_back();
    Bytes second = Gen(off2, 5);
    pairs.insert(pairs.end(), second.begin(), second.end());
    CAttribute* a = MakeNonresident(pairs, 0, 9);
    // VCN 3 falls inside the first run: clusters 1000 to 1002 stay, and the new extent starts at
    // 1003.
    CAttribute* b = a->SplitFromVCN(3, 0);
    ASSERT_NE(b, nullptr);
    auto head = Runs(a), tail = Runs(b);
    ASSERT_EQ(head.size(), 1u);
    EXPECT_EQ(head[0].lcn, 1000);
    EXPECT_EQ(head[0].length, 3);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0].vcn, 3);
    EXPECT_EQ(tail[0].lcn, 1003);
    EXPECT_EQ(tail[0].length, 2);
    EXPECT_EQ(tail[1].lcn, 2000);
    // The second pair's offset is counted from the first run of the new extent.
    const uint8_t* p;
    b->GetMappingPairs(&p);
    _LITEM_LIST item;
    // The returned size of the first pair is the step to the second, whose offset is now 2000 -
    // 1003 = 997.
    int n = CDataRun::GetRunData(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(p) + 32, &item,
                                 nullptr, nullptr);
    CDataRun::GetRunData(reinterpret_cast<const char*>(p) + n, reinterpret_cast<const char*>(p) + 32, &item, nullptr,
                         nullptr);
    EXPECT_EQ(item.offset, 997);
    delete a;
    delete b;
}

TEST(Attribute, NamesMoveTheValue)
{
    unsigned short name[] = {'a', 'b', 'c', 'd', 'e', 0};
    CAttribute a(0x40, 1, nullptr);
    a.SetName(name, 5);
    // The resident header of 0x18 bytes and 10 bytes of name end at 0x22; the next multiple of 8
    // is 0x28.
    EXPECT_EQ(a.GetAttributeHeaderSize(), 0x28);
    EXPECT_TRUE(a.NameEquals(name, 5));
    EXPECT_FALSE(a.NameEquals(nullptr, 0));
    unsigned short out[8];
    // Sizes are in bytes: five characters and the closing zero make 12.
    EXPECT_EQ(a.GetName(out, sizeof(out)), 12);
    EXPECT_EQ(out[5], 0);
    a.SetResidentFlag(0);
    EXPECT_FALSE(a.IsResident());
    EXPECT_TRUE(a.NameEquals(name, 5));
    // The name now follows a header of 0x40 bytes and ends at 0x4A, which is rounded up to a
    // multiple of 4.
    EXPECT_EQ(a.GetAttributeHeaderSize(), 0x4C);
}
