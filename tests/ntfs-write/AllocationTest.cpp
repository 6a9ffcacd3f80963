/*
 * Takes clusters and file records from mounted volumes and gives them back, checking that the
 * counts add up at each stage. TakeEverything drains the free space and returns the runs, which
 * the two cluster tests then free by start and length. The used count of the cluster bitmap, or
 * the record count of the MFT, is read before and after as the measure. Each test unmounts before
 * OracleProblems looks at the image.
 */
#include <utility>
#include <vector>

#include "Library/FullFileRecord.h"
#include "Volume/BitmapData.h"
#include "Volume/MFT.h"
#include "WriteFixture.h"

namespace {
using Runs = std::vector<std::pair<long long, int>>;

// Takes clusters until the volume is full; the runs taken.
Runs TakeEverything(CNTFSVolume* v, int ask)
{
    // A run may be shorter than asked for, as at the tail of a free stretch, so callers must add
    // up the lengths and not multiply by ask. Any error ends the loop, but only a full disk
    // passes.
    Runs runs;
    for (;;) {
        long long lcn = 0;
        int got = 0;
        unsigned int err = v->SearchSpareClusterAndAllocate(ask, &lcn, &got, 0);
        if (err) {
            EXPECT_EQ(err, ERROR_HANDLE_DISK_FULL);
            EXPECT_EQ(got, 0);
            return runs;
        }
        EXPECT_GT(got, 0);
        EXPECT_LE(got, ask);
        EXPECT_LT(lcn + got, v->GetTotalClusters() + 1);
        runs.emplace_back(lcn, got);
    }
}
} // namespace

TEST_F(WriteVolumeTest, ClustersTakenAndGivenBackLeaveTheBitmapAsItWas)
{
    struct Case {
        int cluster, sector, ask;
    };
    // The asks of 7, 100 and 3 need not divide the free space evenly, so short last runs get
    // tested too.
    for (Case c : {Case{512, 512, 7}, Case{4096, 512, 100}, Case{4096, 4096, 1}, Case{65536, 512, 3}}) {
        SCOPED_TRACE(c.cluster);
        ASSERT_TRUE(Make(c.cluster == 65536 ? 64 : 24, c.cluster, c.sector));
        CNTFSVolume* v = Mount();
        ASSERT_NE(v, nullptr);
        long long usedBefore = v->GetClusterBitmap()->GetUsedBlockCount();
        Runs runs = TakeEverything(v, c.ask);
        long long taken = 0;
        for (auto& r : runs)
            taken += r.second;
        // A cluster handed out twice would push this sum past the total, and one left behind would
        // keep it below.
        EXPECT_EQ(usedBefore + taken, v->GetTotalClusters());
        EXPECT_EQ(v->GetClusterBitmap()->GetUsedBlockCount(), v->GetTotalClusters());
        for (auto& r : runs)
            ASSERT_EQ(v->FreeClusters(&r.first, r.second), 0u);
        // Outside the volume nothing is touched.
        long long outside = v->GetTotalClusters();
        // Clusters count from 0, so the total is the first number past the end.
        EXPECT_EQ(v->FreeClusters(&outside, 1), ERROR_FILE_CORRUPT);
        EXPECT_TRUE(Unmount());
        EXPECT_EQ(OracleProblems(), "");
        v = Mount();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->GetClusterBitmap()->GetUsedBlockCount(), usedBefore);
        Unmount();
    }
}

TEST_F(WriteVolumeTest, LeastItemNumberGivesBackWhatItParked)
{
    ASSERT_TRUE(Make(24, 4096));
    CNTFSVolume* v = Mount();
    ASSERT_NE(v, nullptr);
    // Leave only runs of one cluster: take everything, then free every other cluster.
    Runs runs = TakeEverything(v, 1);
    // At least 11 runs means at least six are freed below, so a request for 4 clusters fails
    // because the space is scattered, not because it is short.
    ASSERT_GT(runs.size(), 10u);
    for (size_t i = 0; i < runs.size(); i += 2)
        ASSERT_EQ(v->FreeClusters(&runs[i].first, 1), 0u);
    long long used = v->GetClusterBitmap()->GetUsedBlockCount();
    long long lcn = 0;
    int got = 0;
    // The used count must not move: a failed request may keep no cluster it took on the way.
    EXPECT_EQ(v->SearchSpareClusterAndAllocateWithLeastItemNumber(4, &lcn, &got, 4, 0), ERROR_HANDLE_DISK_FULL);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(v->GetClusterBitmap()->GetUsedBlockCount(), used);
    // A request for more than the longest run gets the longest run.
    EXPECT_EQ(v->SearchSpareClusterAndAllocate(10, &lcn, &got, 0), 0u);
    EXPECT_EQ(got, 1);
    for (size_t i = 1; i < runs.size(); i += 2)
        ASSERT_EQ(v->FreeClusters(&runs[i].first, 1), 0u);
    // This is the single cluster the request for 10 got; it came from the even-numbered holes, so
    // the loop above has not freed it.
    EXPECT_EQ(v->FreeClusters(&lcn, 1), 0u);
    EXPECT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
}

TEST_F(WriteVolumeTest, RecordChurnReusesRecordsAndGrowthKeepsTheMirror)
{
    for (int recordSize : {1024, 4096}) {
        SCOPED_TRACE(recordSize);
        // The table grows only on volumes of at least 32,768 sectors.
        ASSERT_TRUE(Make(recordSize == 4096 ? 160 : 48, 4096, recordSize == 4096 ? 4096 : 512));
        CNTFSVolume* v = Mount();
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->GetFileRecordSize(), recordSize);
        long long recordsBefore = v->GetMftRecordCount();
        // Enough records to make the table grow more than once.
        std::vector<long long> taken;
        // More records than the whole table held at first, so growth is certain whatever was free.
        for (int i = 0; i < static_cast<int>(recordsBefore) + 40; ++i) {
            CFileRecord* r = nullptr;
            ASSERT_EQ(v->ReferenceEmptyFileRecordFromMFT(&r, 0), 0u) << i;
            EXPECT_GE(r->GetFileRecordIndex(), CMFT::kFirstUserRecord);
            taken.push_back(r->GetFileRecordIndex());
            // Deleting the object does not free the record on the volume; its number, saved first,
            // does that below.
            delete r;
        }
        long long grown = v->GetMftRecordCount();
        EXPECT_GT(grown, recordsBefore);
        for (long long n : taken)
            ASSERT_EQ(v->DeleteFileRecordFromMFT(n), 0u);
        // Churn: the freed records come back, the table does not grow.
        for (int i = 0; i < 300; ++i) {
            CFileRecord* r = nullptr;
            ASSERT_EQ(v->ReferenceEmptyFileRecordFromMFT(&r, 0), 0u);
            long long n = r->GetFileRecordIndex();
            delete r;
            ASSERT_EQ(v->DeleteFileRecordFromMFT(n), 0u);
        }
        EXPECT_EQ(v->GetMftRecordCount(), grown);
        EXPECT_TRUE(Unmount());
        EXPECT_EQ(OracleProblems(), "");
        ASSERT_NE(Mount(), nullptr);
        Unmount();
    }
}
