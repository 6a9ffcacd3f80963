// Rebuilding one compression unit's runs, encoding extents, extending by units.
#include <gtest/gtest.h>

#include <vector>

#include "Common/Errors.h"
#include "Library/DataRun.h"
#include "Library/CompressedWrite.h"

// Found by argument lookup, so next to the type's own namespace.
inline bool operator==(const DataRunItem& a, const DataRunItem& b)
{
    // Compares all three fields, so vectors of runs match only if they are also split at the same
    // places.
    return a.vcn == b.vcn && a.lcn == b.lcn && a.length == b.length;
}

inline std::ostream& operator<<(std::ostream& os, const DataRunItem& r)
{
    return os << "{" << r.vcn << "," << r.lcn << "," << r.length << "}";
}

namespace {

// Hands out consecutive clusters from LCN 1000 and notes each requested count, including a refused
// one. On failure it returns the set error before touching *lcn.
class FakeClusters : public IUnitClusters {
public:
    unsigned int Allocate(int count, long long* lcn) override
    {
        asked.push_back(count);
        if (fail)
            return fail;
        *lcn = next;
        next += count;
        return 0;
    }
    unsigned int Free(long long, int) override { return 0; }
    long long next = 1000;
    unsigned int fail = 0;
    std::vector<int> asked;
};

// `had` is the number of clusters the unit held before, and `allocated` the number it had to
// request.
struct RebuildCase {
    const char* name;
    std::vector<DataRunItem> runs;
    long long unitVcn;
    int needed;
    unsigned int allocFails;
    unsigned int error;
    std::vector<DataRunItem> expected;
    int had, allocated;
    std::vector<DataRunItem> surplus;  // vcn unused
};

TEST(RebuildUnitRuns, Table)
{
    const int U = 16;
    // A few rows traced. The merge row works because 997 + 3 = 1000, the fake's first cluster. In
    // the crossing row, the unit at VCN 16 starts at LCN 116: it keeps 116 to 120 and gives back
    // 11 clusters from 121, and the rest of the run resumes at LCN 132. In the gap row, 5 of 6
    // clusters are kept as 100, 101 and 300 to 302, so 303 is returned.
    const RebuildCase cases[] = {
        {"sparse unit gets 3 clusters", {{0, -1, 16}}, 0, 3, 0, 0, {{0, 1000, 3}, {3, -1, 13}}, 0, 3, {}},
        {"stored unit made sparse gives all back", {{0, 500, 16}}, 0, 0, 0, 0, {{0, -1, 16}}, 16, 0, {{0, 500, 16}}},
        {"10 clusters shrink to 4: the last 6 go back", {{0, 300, 10}, {10, -1, 6}}, 0, 4, 0, 0,
         {{0, 300, 4}, {4, -1, 12}}, 10, 0, {{0, 304, 6}}},
        {"3 clusters grow to stored: 13 taken as one run", {{0, 200, 3}, {3, -1, 13}}, 0, 16, 0, 0,
         {{0, 200, 3}, {3, 1000, 13}}, 3, 13, {}},
        {"a new run right after the kept one merges", {{0, 997, 3}, {3, -1, 13}}, 0, 16, 0, 0, {{0, 997, 16}}, 3, 13,
         {}},
        {"sparse neighbours merge across units", {{0, 100, 5}, {5, -1, 11}, {16, 400, 16}, {32, -1, 16}}, 16, 0, 0, 0,
         {{0, 100, 5}, {5, -1, 43}}, 16, 0, {{0, 400, 16}}},
        {"a run crossing the unit's end is cut", {{0, 100, 48}}, 16, 5, 0, 0,
         {{0, 100, 21}, {21, -1, 11}, {32, 132, 16}}, 16, 0, {{0, 121, 11}}},
        {"clusters after a sparse gap are reused in order", {{0, 100, 2}, {2, -1, 4}, {6, 300, 4}, {10, -1, 6}}, 0, 5, 0,
         0, {{0, 100, 2}, {2, 300, 3}, {5, -1, 11}}, 6, 0, {{0, 303, 1}}},
        {"unit past the mapped clusters", {{0, 100, 20}}, 16, 3, 0, ERROR_FILE_CORRUPT, {{0, 100, 20}}, 0, 0, {}},
        {"allocation failure leaves the runs alone", {{0, -1, 16}}, 0, 3, ERROR_HANDLE_DISK_FULL,
         ERROR_HANDLE_DISK_FULL, {{0, -1, 16}}, 0, 0, {}},
    };
    for (const RebuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rebuild edits the runs in place, so it gets a copy and the table row stays
        // unchanged.
        std::vector<DataRunItem> runs = c.runs;
        FakeClusters clusters;
        clusters.fail = c.allocFails;
        UnitRebuild result;
        EXPECT_EQ(c.error, RebuildUnitRuns(runs, c.unitVcn, U, c.needed, &clusters, &result));
        EXPECT_EQ(c.expected, runs);
        // After an error only the unchanged run list matters, so the result is not examined.
        if (c.error)
            continue;
        EXPECT_EQ(c.had, result.had);
        EXPECT_EQ(c.allocated, result.allocated);
        ASSERT_EQ(c.surplus.size(), result.surplus.size());
        for (size_t i = 0; i < c.surplus.size(); ++i) {
            EXPECT_EQ(c.surplus[i].lcn, result.surplus[i].lcn);
            EXPECT_EQ(c.surplus[i].length, result.surplus[i].length);
        }
        // Missing clusters are always asked for as one run of exactly the missing count.
        if (c.allocated) {
            EXPECT_EQ(std::vector<int>{c.allocated}, clusters.asked);
        }
    }
}

TEST(EncodeExtentPairs, DecodesBackToTheSameRuns)
{
    // Maps clusters 0 to 47 with both data and holes, and includes a step back from LCN 5000 to
    // 100, so negative LCN differences are exercised too.
    const std::vector<DataRunItem> runs = {{0, 5000, 3}, {3, -1, 13}, {16, 100, 16}, {32, 70000, 4}, {36, -1, 12}};
    // Both ends are inclusive, and 20 to 33 cuts into two runs: it expects {20,104,12} and
    // {32,70000,2}.
    const struct {
        long long lowest, highest;
    } ranges[] = {{0, 47}, {16, 47}, {0, 15}, {20, 33}, {36, 47}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.lowest);
        std::vector<char> pairs = EncodeExtentPairs(runs, r.lowest, r.highest);
        ASSERT_FALSE(pairs.empty());
        // The encoded pairs must end with the zero byte that terminates an NTFS run list.
        EXPECT_EQ(0, pairs.back());
        std::vector<DataRunItem> back;
        ASSERT_EQ(0u, CDataRun::DecodeRuns(reinterpret_cast<const uint8_t*>(pairs.data()), pairs.size(), r.lowest,
                                           r.highest, back));
        std::vector<DataRunItem> expected;
        for (const DataRunItem& x : runs) {
            // Clips the run to the range. Since `to` is inclusive, the length needs the + 1; a run
            // outside the range gives from > to and is left out.
            long long from = std::max(x.vcn, r.lowest), to = std::min(x.vcn + x.length - 1, r.highest);
            if (from <= to)
                expected.push_back({from, x.lcn < 0 ? -1 : x.lcn + (from - x.vcn), to - from + 1});
        }
        EXPECT_EQ(expected, back);
    }
    // Cluster 48 is one past the mapped range, and an extent that cannot be covered completely
    // yields an empty result.
    EXPECT_TRUE(EncodeExtentPairs(runs, 0, 48).empty());
}

// The result is the number of clusters to add, not the new total. With 16 allocated and 17 wanted,
// 33 rounds up to 48, so 32 are added; 10 plus 3 rounds up to 16 and adds 6. A unit of 1 leaves
// the count unchanged.
TEST(SparseExtensionClusters, EndsOnAUnitBoundary)
{
    const struct {
        long long allocated, count;
        int unit;
        long long expected;
    } cases[] = {
        {32, 1, 16, 16}, {0, 5, 1, 5}, {0, 1, 16, 16}, {16, 16, 16, 16}, {16, 17, 16, 32}, {10, 3, 16, 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, SparseExtensionClusters(c.allocated, c.count, c.unit))
            << c.allocated << " + " << c.count << " in units of " << c.unit;
}

}  // namespace
