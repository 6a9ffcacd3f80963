// How a unit's content is laid out: sparse, compressed into fewer clusters, or stored.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Compress/compress.h"
#include "Library/CompressedWrite.h"

namespace {

// Feeds unit contents to PlanCompressUnit and checks the chosen layout and cluster count. Cases
// supplies contents that sit near the borders between sparse, compressed and stored, and the test
// shares one workspace between them. For a compressed plan the planned clusters are also
// decompressed and compared with the original unit.
std::vector<uint8_t> Random(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

struct PlanCase {
    const char* name;
    unsigned int clusterSize;
    unsigned int unitClusters;
    std::vector<uint8_t> content;
    UnitLayout layout;
    int clusters;  // -1: any count from 1 to U - 1
};

std::vector<PlanCase> Cases()
{
    std::vector<PlanCase> cases;
    cases.push_back({"zeros keep no clusters", 4096, 16, std::vector<uint8_t>(65536, 0), UnitLayout::Sparse, 0});
    cases.push_back({"random bytes are stored", 4096, 16, Random(65536, 1), UnitLayout::Stored, 16});
    // Two chunks that do not compress and fourteen of zeros: a little over 8 KiB of stream.
    std::vector<uint8_t> twoChunks = Random(8192, 2);
    // The resize keeps the 8192 random bytes and adds 57344 zeros. Each random 4096-byte chunk
    // needs a 2-byte header when kept as is, so the two take 8196 bytes, just over 2 clusters, and
    // the small zero chunks fit in the third.
    twoChunks.resize(65536, 0);
    cases.push_back({"two random chunks then zeros take 3 clusters", 4096, 16, twoChunks, UnitLayout::Compressed, 3});
    std::vector<uint8_t> text(65536);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = "the quick brown fox jumps over the lazy dog. "[i % 45];
    cases.push_back({"repeated text compresses into a few clusters", 4096, 16, text, UnitLayout::Compressed, -1});
    // Saving less than a whole cluster is not worth it.
    std::vector<uint8_t> almost = Random(65536 - 100, 3);
    almost.resize(65536, 0);
    cases.push_back({"a stream that saves less than a cluster is stored", 4096, 16, almost, UnitLayout::Stored, 16});
    // The 512 random bytes plus stream overhead no longer fit one 512-byte cluster, while the run
    // of 'a' shrinks to very little, so the count is 2.
    std::vector<uint8_t> small = Random(512, 4);
    small.resize(8192, 'a');
    cases.push_back({"512-byte clusters", 512, 16, small, UnitLayout::Compressed, 2});
    cases.push_back({"a one-cluster unit can only be stored", 4096, 1, text.size() > 4096
                         ? std::vector<uint8_t>(text.begin(), text.begin() + 4096) : text,
                     UnitLayout::Stored, 1});
    cases.push_back({"a one-cluster unit of zeros is sparse", 4096, 1, std::vector<uint8_t>(4096, 0),
                     UnitLayout::Sparse, 0});
    return cases;
}

TEST(PlanCompressUnit, ChoosesTheLayout)
{
    // The workspace size has to be asked for first, as the buffer handed to the planner is the
    // caller's.
    unsigned int workspaceSize = 0;
    ASSERT_EQ(0u, CompressUnitWorkspaceSize(&workspaceSize));
    std::vector<uint8_t> workspace(workspaceSize);
    for (const PlanCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        unsigned int unitBytes = c.clusterSize * c.unitClusters;
        // Catches a table row whose content does not fill its unit exactly, since the planner is
        // given unitBytes as the length.
        ASSERT_EQ(unitBytes, c.content.size());
        // Filled with 0xCC so that a tail the planner failed to zero shows up: a zero header ends
        // an LZNT1 stream, whereas leftover bytes would be read as another chunk.
        std::vector<uint8_t> stream(unitBytes, 0xCC);
        UnitPlan plan;
        ASSERT_EQ(0u, PlanCompressUnit(c.content.data(), unitBytes, c.clusterSize, stream.data(), workspace.data(),
                                       &plan));
        EXPECT_EQ(c.layout, plan.layout);
        if (c.clusters >= 0) {
            EXPECT_EQ(c.clusters, plan.clusters);
        } else {
            EXPECT_GE(plan.clusters, 1);
            EXPECT_LT(plan.clusters, static_cast<int>(c.unitClusters));
        }
        if (plan.layout == UnitLayout::Stored) {
            // Compares pointers, not bytes: a stored plan must refer to the caller's content
            // itself, so that content has to outlive the plan.
            EXPECT_EQ(c.content.data(), plan.data);
        }
        if (plan.layout != UnitLayout::Compressed)
            continue;
        // What goes to disk is whole clusters that read back as the unit, zero-filled at the end.
        size_t bytes = static_cast<size_t>(plan.clusters) * c.clusterSize;
        std::vector<uint8_t> back(unitBytes, 0);
        unsigned int got = 0;
        ASSERT_EQ(0u, RtlDecompressBuffer(COMPRESSION_FORMAT_LZNT1, back.data(), unitBytes, plan.data,
                                          static_cast<unsigned int>(bytes), &got));
        EXPECT_EQ(c.content, back);
    }
}

}  // namespace
