// $MFT growing past what its base record maps: extension records of $MFT for
// $DATA pieces and $BITMAP, on volumes whose free space is cut into single
// clusters so that every growth adds many runs. The oracle tools judge the result.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Library/FullFileRecord.h"
#include "Volume/BitmapData.h"
#include "Volume/MFT.h"
#include "WriteFixture.h"

namespace {
using Runs = std::vector<std::pair<long long, long long>>;

std::vector<unsigned short> Path(const std::string& name)
{
    std::vector<unsigned short> p{kEnginePathSeparator};
    for (char c : name)
        p.push_back(c == '/' ? kEnginePathSeparator : static_cast<unsigned short>(c));
    p.push_back(0);
    return p;
}

// Files go into 40 directories, so that no directory index grows large on
// fragmented free space (a directory's record does not take many runs).
constexpr int kDirectories = 40;

std::string Directory(int d)
{
    char b[16];
    std::snprintf(b, sizeof b, "d%02d", d);
    return b;
}

std::string Name(int i)
{
    char b[32];
    std::snprintf(b, sizeof b, "f%05d", i);
    return b;
}

std::string PathOf(int i) { return Directory(i % kDirectories) + "/" + Name(i); }

std::string Shell(const std::string& cmd)
{
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    return out;
}

// Takes every free cluster, then gives back every other one until `holes`
// single clusters are free, none next to another. The clusters still held.
Runs Fragment(CNTFSVolume* v, int holes)
{
    Runs taken, held;
    for (;;) {
        long long lcn = 0;
        int got = 0;
        if (v->SearchSpareClusterAndAllocate(1 << 20, &lcn, &got, 0) != 0)
            break;
        taken.emplace_back(lcn, got);
    }
    int freed = 0;
    for (auto& r : taken) {
        long long c = r.first, end = r.first + r.second;
        while (c < end) {
            if (freed < holes && c + 1 < end) {
                held.emplace_back(c, 1);
                long long f = c + 1;
                EXPECT_EQ(v->FreeClusters(&f, 1), 0u);
                ++freed;
                c += 2;
            } else {
                held.emplace_back(c, end - c);
                break;
            }
        }
    }
    EXPECT_EQ(freed, holes);
    return held;
}

void Release(CNTFSVolume* v, Runs& held)
{
    for (auto& r : held)
        EXPECT_EQ(v->FreeClusters(&r.first, static_cast<int>(r.second)), 0u);
    held.clear();
}

int DataPieces(CFullFileRecord* mft)
{
    int n = 0;
    while (mft->GetAttribute(AttributeData, nullptr, 0, n))
        ++n;
    return n;
}

} // namespace

class MftGrowthTest : public WriteVolumeTest {
protected:
    std::string CheckVolume()
    {
        std::string tool = std::string(TW_TEST_SCRIPTS) + "/../../../shared/tools/check-volume";
        if (std::system(("test -x " + tool).c_str()) != 0)
            return "";
        std::string out = Shell(tool + " ntfs " + m_image + " 2>&1; echo rc=$?");
        return out.find("rc=0") == std::string::npos ? out : "";
    }
    bool CreateDirectories()
    {
        for (int d = 0; d < kDirectories; ++d)
            if (!m_volume->CreateDirectory(Path(Directory(d)).data(), 0))
                return false;
        return true;
    }
    bool CreateFiles(int from, int to)
    {
        for (int i = from; i < to; ++i) {
            void* h = m_volume->CreateFile(Path(PathOf(i)).data(), FILE_ATTRIBUTE_NORMAL, CREATE_NEW,
                                           ACCESS_READ | ACCESS_WRITE);
            if (!h)
                return false;
            m_volume->CloseFileHandle(h);
        }
        return true;
    }
    CNTFSVolume* V() { return static_cast<CNTFSVolumeWapper*>(m_volume)->GetVolume(); }
};

TEST_F(MftGrowthTest, FragmentedTableSpreadsOverExtensionRecordsAndMountsAgain)
{
    ASSERT_TRUE(Make(64, 512));
    CNTFSVolume* v = Mount();
    ASSERT_NE(v, nullptr);
    CFullFileRecord* mft = v->GetMftRecord();
    ASSERT_EQ(mft->GetExtensionRecordCount(), 0);
    ASSERT_TRUE(CreateDirectories());
    Runs held = Fragment(v, 6000);
    // Until $DATA has pieces in two extension records: record 15 first, then a free one.
    int files = 0;
    while (mft->GetExtensionRecordCount() < 2 && files < 2500) {
        ASSERT_TRUE(CreateFiles(files, files + 10)) << files << " error " << v->GetLastError();
        files += 10;
    }
    ASSERT_EQ(mft->GetExtensionRecordCount(), 2);
    EXPECT_TRUE(mft->HasAttributeList());
    EXPECT_GE(DataPieces(mft), 3);
    CFileRecord* first = mft->GetExtensionRecord(0);
    EXPECT_EQ(first->GetFileRecordIndex(), CMFT::kMftExtensionRecord);
    EXPECT_EQ(first->GetUsedCount(), CMFT::kMftExtensionRecord);
    EXPECT_EQ(first->GetBaseReference(), MakeReference(0, mft->GetUsedCount()));
    EXPECT_EQ(mft->GetExtensionRecord(1)->GetFileRecordIndex(), CMFT::kFirstSpareSystemRecord);
    long long records = v->GetMftRecordCount();
    Release(v, held);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(CheckVolume(), "");
    std::string info = Shell("ntfsinfo -v -i 0 " + m_image + " 2>&1");
    EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
    EXPECT_NE(info.find("from mft record 15"), std::string::npos) << info;
    std::string listing = Shell("ntfsls -R " + m_image + " 2>&1");
    for (int i = 0; i < files; ++i)
        ASSERT_NE(listing.find(Name(i)), std::string::npos) << Name(i);

    // The engine reads it back: every file opens, and the table keeps growing.
    v = Mount();
    ASSERT_NE(v, nullptr);
    mft = v->GetMftRecord();
    EXPECT_EQ(mft->GetExtensionRecordCount(), 2);
    EXPECT_EQ(v->GetMftRecordCount(), records);
    for (int i = 0; i < files; ++i) {
        void* h = m_volume->CreateFile(Path(PathOf(i)).data(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING, ACCESS_READ);
        ASSERT_NE(h, nullptr) << Name(i);
        m_volume->CloseFileHandle(h);
    }
    ASSERT_TRUE(CreateFiles(files, files + 100));
    EXPECT_GT(v->GetMftRecordCount(), records);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(CheckVolume(), "");
}

TEST_F(MftGrowthTest, BitmapMovesToAnExtensionRecordAndGrowsThere)
{
    ASSERT_TRUE(Make(64, 512));
    CNTFSVolume* v = Mount();
    ASSERT_NE(v, nullptr);
    CFullFileRecord* mft = v->GetMftRecord();
    CMFT* table = v->GetMFT();
    long long freeBefore = table->GetFreeRecordCount();
    long long sizeBefore = table->GetBitmapDataSize();
    // More bits than the one cluster it has: the move, then a new run in the new record.
    long long bits = (v->GetClusterSize() + 8) * 8LL;
    ASSERT_EQ(table->ExpandMFTBitmap(bits), 0u);
    CAttribute* bitmap = mft->GetLastAttribute(AttributeBitmap, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_NE(bitmap->GetParent(), static_cast<CFileRecord*>(mft));
    ASSERT_EQ(mft->GetExtensionRecordCount(), 1);
    long long moved = mft->GetExtensionRecord(0)->GetFileRecordIndex();
    EXPECT_EQ(moved, CMFT::kFirstSpareSystemRecord);
    EXPECT_GE(table->GetBitmapDataSize(), bits / 8);
    EXPECT_GT(table->GetBitmapDataSize(), sizeBefore);
    EXPECT_EQ(table->GetFreeRecordCount(), freeBefore - 1);
    int bit = 0;
    ASSERT_EQ(table->GetBit(moved, &bit), 0u);
    EXPECT_NE(bit, 0);
    ASSERT_TRUE(CreateDirectories());
    ASSERT_TRUE(CreateFiles(0, 200));
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(CheckVolume(), "");
    std::string info = Shell("ntfsinfo -v -i 0 " + m_image + " 2>&1");
    EXPECT_NE(info.find("$BITMAP (0xb0) from mft record " + std::to_string(moved)), std::string::npos) << info;

    v = Mount();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetMftRecord()->GetExtensionRecordCount(), 1);
    ASSERT_TRUE(CreateFiles(200, 300));
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(CheckVolume(), "");
}

TEST_F(MftGrowthTest, TailGrowthCopiesTheLastRunsWhenNoRecordIsFree)
{
    ASSERT_TRUE(Make(64, 512));
    CNTFSVolume* v = Mount();
    ASSERT_NE(v, nullptr);
    CFullFileRecord* mft = v->GetMftRecord();
    CMFT* table = v->GetMFT();
    // Record 15 takes the tail of $DATA; the next piece needs a record, and none is free.
    long long added = 0;
    ASSERT_EQ(table->ExpandItself(&added), 0u);
    EXPECT_EQ(added, 0);
    ASSERT_EQ(mft->GetExtensionRecordCount(), 1);
    EXPECT_EQ(mft->GetExtensionRecord(0)->GetFileRecordIndex(), CMFT::kMftExtensionRecord);
    std::vector<long long> grabbed;
    for (;;) {
        long long first = 0;
        int length = 0;
        if (table->SearchContinousFreeItemsAndAllocate(1, &first, &length, 0) != 0)
            break;
        grabbed.push_back(first);
    }
    ASSERT_FALSE(grabbed.empty());
    long long limit = table->GetAvailableUnitSection();
    std::vector<std::vector<uint8_t>> before;
    for (long long n = 0; n < limit; ++n) {
        before.emplace_back(v->GetFileRecordSize());
        ASSERT_EQ(v->ReadFileRecord(n, before.back().data()), 0u);
    }
    long long usedClusters = v->GetClusterBitmap()->GetUsedBlockCount();
    ASSERT_EQ(table->ExpandItself(&added), 0u);
    // Room for at least four records; the first of them is the new extension record.
    long long tail = (4LL * v->GetFileRecordSize() + v->GetClusterSize() - 1) / v->GetClusterSize();
    EXPECT_EQ(added, tail * v->GetClusterSize() / v->GetFileRecordSize());
    ASSERT_EQ(mft->GetExtensionRecordCount(), 2);
    EXPECT_EQ(mft->GetExtensionRecord(1)->GetFileRecordIndex(), limit);
    EXPECT_EQ(table->GetAvailableUnitSection(), limit + added);
    // The old runs were copied and given back: only the tail's clusters are new.
    EXPECT_EQ(v->GetClusterBitmap()->GetUsedBlockCount(), usedClusters + tail);
    for (long long n = 0; n < limit; ++n) {
        std::vector<uint8_t> now(v->GetFileRecordSize());
        ASSERT_EQ(v->ReadFileRecord(n, now.data()), 0u);
        if (n != CMFT::kMftExtensionRecord && n != 0 && n != 1) {
            EXPECT_EQ(now, before[n]) << n;
        }
    }
    int bit = 0;
    ASSERT_EQ(table->GetBit(limit, &bit), 0u);
    EXPECT_NE(bit, 0);
    for (long long n : grabbed)
        ASSERT_EQ(table->FreeItems(n, 1), 0u);
    ASSERT_TRUE(CreateDirectories());
    ASSERT_TRUE(CreateFiles(0, 100));
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(CheckVolume(), "");
    std::string info = Shell("ntfsinfo -v -i 0 " + m_image + " 2>&1");
    EXPECT_NE(info.find("from mft record " + std::to_string(limit)), std::string::npos) << info;

    // The new extension record lies in clusters that only record 15's piece maps.
    v = Mount();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetMftRecord()->GetExtensionRecordCount(), 2);
    for (int i = 0; i < 100; ++i) {
        void* h = m_volume->CreateFile(Path(PathOf(i)).data(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING, ACCESS_READ);
        ASSERT_NE(h, nullptr) << i;
        m_volume->CloseFileHandle(h);
    }
    ASSERT_TRUE(Unmount());
}

TEST_F(MftGrowthTest, SmallVolumeAnswersDiskFullWhenItsRecordsRunOut)
{
    // Below 32,768 sectors the table never takes clusters.
    ASSERT_TRUE(Make(12, 4096));
    CNTFSVolume* v = Mount();
    ASSERT_NE(v, nullptr);
    long long allocated = 0;
    v->GetMftRecord()->GetAttributeSizes(AttributeData, nullptr, 0, nullptr, &allocated, nullptr);
    long long usedClusters = v->GetClusterBitmap()->GetUsedBlockCount();
    std::vector<long long> taken;
    unsigned int err = 0;
    for (int i = 0; i < 10000 && !err; ++i) {
        CFileRecord* r = nullptr;
        err = v->ReferenceEmptyFileRecordFromMFT(&r, 0);
        if (!err) {
            taken.push_back(r->GetFileRecordIndex());
            delete r;
        }
    }
    EXPECT_EQ(err, ERROR_HANDLE_DISK_FULL);
    EXPECT_FALSE(taken.empty());
    EXPECT_EQ(v->GetMftRecordCount(), allocated / v->GetFileRecordSize());
    EXPECT_EQ(v->GetClusterBitmap()->GetUsedBlockCount(), usedClusters);
    for (long long n : taken)
        ASSERT_EQ(v->DeleteFileRecordFromMFT(n), 0u);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
}

TEST_F(MftGrowthTest, SmallClustersGiveBackTheClusterOfHalfARecord)
{
    ASSERT_TRUE(Make(64, 512));
    CNTFSVolume* v = Mount();
    ASSERT_NE(v, nullptr);
    // Five single free clusters: a growth gets five and keeps four, two whole records.
    Runs held = Fragment(v, 5);
    long long total = v->GetTotalClusters();
    ASSERT_EQ(v->GetClusterBitmap()->GetUsedBlockCount(), total - 5);
    long long allocated = 0, grown = 0;
    CFullFileRecord* mft = v->GetMftRecord();
    mft->GetAttributeSizes(AttributeData, nullptr, 0, nullptr, &allocated, nullptr);
    std::vector<long long> taken;
    for (int i = 0; i < 200; ++i) {
        CFileRecord* r = nullptr;
        ASSERT_EQ(v->ReferenceEmptyFileRecordFromMFT(&r, 0), 0u) << i;
        taken.push_back(r->GetFileRecordIndex());
        delete r;
        mft->GetAttributeSizes(AttributeData, nullptr, 0, nullptr, &grown, nullptr);
        if (grown != allocated)
            break;
    }
    EXPECT_EQ(grown - allocated, 4 * 512);
    EXPECT_EQ(v->GetClusterBitmap()->GetUsedBlockCount(), total - 1);
    for (long long n : taken)
        ASSERT_EQ(v->DeleteFileRecordFromMFT(n), 0u);
    Release(v, held);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(CheckVolume(), "");
}
