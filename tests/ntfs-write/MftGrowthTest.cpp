// $MFT growing past what its base record maps: extension records of $MFT for
// $DATA pieces and $BITMAP, on volumes whose free space is cut into single
// clusters so that every growth adds many runs. The oracle tools judge the result.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Library/FullFileRecord.h"
#include "Volume/BitmapData.h"
#include "Volume/MFT.h"
#include "FaultDevice.h"
#include "WriteFixture.h"

namespace {
using Runs = std::vector<std::pair<long long, long long>>;

std::vector<unsigned short> Path(const std::string& name)
{
    // Unlike a plain name, a slash here becomes the engine's separator, so "d17/f00057" reaches a
    // file inside a directory.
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
    // Names have a fixed width, so none is part of another: a search for f00012 in a listing
    // cannot hit f00123.
    char b[32];
    std::snprintf(b, sizeof b, "f%05d", i);
    return b;
}

// Files are dealt out in turn: number 57 goes to d17/f00057, as 57 % 40 is 17.
std::string PathOf(int i) { return Directory(i % kDirectories) + "/" + Name(i); }

std::string Shell(const std::string& cmd)
{
    // Returns what the command prints to its standard output. The exit status is dropped, so
    // callers that need it echo it, and a command that cannot be started gives an empty string.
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
    // A request may be answered with a shorter run, so it is repeated until the allocator has
    // nothing more to give.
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
            // From a run of clusters 100 to 104, 101 and 103 are freed while 100, 102 and 104 stay
            // held. The last cluster of a run is not freed, even when more holes are wanted, so a
            // hole cannot touch one in the run that follows.
            if (freed < holes && c + 1 < end) {
                held.emplace_back(c, 1);
                long long f = c + 1;
                EXPECT_EQ(v->FreeClusters(&f, 1), 0u);
                ++freed;
                c += 2;
            } else {
                // Once enough holes exist, or a single cluster is left, the rest of the run is
                // held in one piece.
                held.emplace_back(c, end - c);
                break;
            }
        }
    }
    // A volume with too little free space would yield fewer holes, and the tests' growth counts
    // would no longer hold.
    EXPECT_EQ(freed, holes);
    return held;
}

void Release(CNTFSVolume* v, Runs& held)
{
    for (auto& r : held)
        EXPECT_EQ(v->FreeClusters(&r.first, static_cast<int>(r.second)), 0u);
    // Emptied so that a second call cannot free clusters that may belong to a file by then.
    held.clear();
}

using Fault = FaultDevice::Fault;

bool CopyFile(const std::string& from, const std::string& to)
{
    return std::system(("cp --sparse=always " + from + " " + to).c_str()) == 0;
}

// Takes `count` records; true when all came.
bool TakeRecords(CNTFSVolume* v, int count)
{
    for (int i = 0; i < count; ++i) {
        CFileRecord* r = nullptr;
        if (v->ReferenceEmptyFileRecordFromMFT(&r, 0) != 0)
            return false;
        // Deletes the object in memory, not the record on the volume, which stays taken until
        // DeleteFileRecordFromMFT gives it back.
        delete r;
    }
    return true;
}

int DataPieces(CFullFileRecord* mft)
{
    int n = 0;
    // Asks for the pieces by number until one is absent, which counts those in the extension
    // records along with the base record's.
    while (mft->GetAttribute(AttributeData, nullptr, 0, n))
        ++n;
    return n;
}

} // namespace

class MftGrowthTest : public WriteVolumeTest {
protected:
    std::string CheckVolume()
    {
        std::string tool = TW_ORACLE_TOOLS "/check-volume";
        // Without the tool an empty string is returned, the same as for a good volume, so the
        // tests still run on what the engine itself reports.
        if (access(tool.c_str(), X_OK) != 0) {
            std::printf("note: no %s: the volume is not judged by the other tools\n", tool.c_str());
            return "";
        }
        std::string out = Shell(tool + " ntfs " + m_image + " 2>&1; echo rc=$?");
        // Shell does not pass on the exit status, so it is looked for in the output; on failure
        // the whole output becomes the test's message.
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
        // The range excludes `to`, so calls can follow each other, as 0 to 200 and 200 to 300. An
        // overlap would fail, because CREATE_NEW refuses a name that exists.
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
    for (int cluster : {512, 4096}) {
        SCOPED_TRACE(cluster);
        ASSERT_TRUE(Make(64, cluster));
        CNTFSVolume* v = Mount();
        ASSERT_NE(v, nullptr);
        CFullFileRecord* mft = v->GetMftRecord();
        ASSERT_EQ(mft->GetExtensionRecordCount(), 0);
        // The directories are made while free space is still in long runs; only the files are
        // created on the fragmented volume.
        ASSERT_TRUE(CreateDirectories());
        Runs held = Fragment(v, cluster == 512 ? 3000 : 1500);
        // Until $DATA has pieces in two extension records: record 15 first, then a free one.
        int files = 0;
        // Files come in tens, and the limit of 2500 turns a table that never spreads into a failed
        // assertion below instead of an endless loop.
        while (mft->GetExtensionRecordCount() < 2 && files < 2500) {
            ASSERT_TRUE(CreateFiles(files, files + 10)) << files << " error " << v->GetLastError();
            files += 10;
        }
        ASSERT_EQ(mft->GetExtensionRecordCount(), 2);
        EXPECT_TRUE(mft->HasAttributeList());
        // One piece stays in the base record and each of the two extension records holds at least
        // one more.
        EXPECT_GE(DataPieces(mft), 3);
        CFileRecord* first = mft->GetExtensionRecord(0);
        EXPECT_EQ(first->GetFileRecordIndex(), CMFT::kMftExtensionRecord);
        EXPECT_EQ(first->GetUsedCount(), CMFT::kMftExtensionRecord);
        // An extension record points back at its owner by record number and use count, here number
        // 0 and the count of $MFT's own record.
        EXPECT_EQ(first->GetBaseReference(), MakeReference(0, mft->GetUsedCount()));
        EXPECT_EQ(mft->GetExtensionRecord(1)->GetFileRecordIndex(), CMFT::kFirstSpareSystemRecord);
        long long records = v->GetMftRecordCount();
        // The held clusters are marked used but belong to no file, so they must be freed before
        // the volume is judged.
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
        // The mount must find the whole table again; losing an extension record's piece would make
        // it shorter.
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
    // The bitmap is still found through the base record, but its parent shows that it now lives in
    // another one.
    EXPECT_NE(bitmap->GetParent(), static_cast<CFileRecord*>(mft));
    ASSERT_EQ(mft->GetExtensionRecordCount(), 1);
    long long moved = mft->GetExtensionRecord(0)->GetFileRecordIndex();
    EXPECT_EQ(moved, CMFT::kFirstSpareSystemRecord);
    EXPECT_GE(table->GetBitmapDataSize(), bits / 8);
    EXPECT_GT(table->GetBitmapDataSize(), sizeBefore);
    // The new bits lie past the table's end and add no free records; the single record lost is the
    // one that took the bitmap.
    EXPECT_EQ(table->GetFreeRecordCount(), freeBefore - 1);
    int bit = 0;
    // The extension record must be marked used in the very bitmap it now holds, or a later file
    // could be given the same record.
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
    // This call succeeds without adding records: it only moves the open end of $DATA to record 15,
    // which the next growth depends on.
    ASSERT_EQ(table->ExpandItself(&added), 0u);
    EXPECT_EQ(added, 0);
    ASSERT_EQ(mft->GetExtensionRecordCount(), 1);
    EXPECT_EQ(mft->GetExtensionRecord(0)->GetFileRecordIndex(), CMFT::kMftExtensionRecord);
    // One ordinary growth gives the base record's open piece a run to copy.
    long long allocated = 0, grown = 0;
    mft->GetAttributeSizes(AttributeData, nullptr, 0, nullptr, &allocated, nullptr);
    std::vector<long long> records;
    // `grown` starts at zero, so at least one record is taken; the loop then stops as soon as the
    // allocated size of $DATA has risen.
    while (grown <= allocated && records.size() < 200) {
        CFileRecord* r = nullptr;
        ASSERT_EQ(v->ReferenceEmptyFileRecordFromMFT(&r, 0), 0u);
        records.push_back(r->GetFileRecordIndex());
        delete r;
        mft->GetAttributeSizes(AttributeData, nullptr, 0, nullptr, &grown, nullptr);
    }
    ASSERT_GT(grown, allocated);
    std::vector<long long> grabbed;
    // The remaining free records are taken from the table directly, because
    // ReferenceEmptyFileRecordFromMFT would grow the table instead of running out.
    for (;;) {
        long long first = 0;
        int length = 0;
        if (table->SearchContinousFreeItemsAndAllocate(1, &first, &length, 0) != 0)
            break;
        grabbed.push_back(first);
    }
    ASSERT_FALSE(grabbed.empty());
    long long limit = table->GetAvailableUnitSection();
    // Keeps the bytes of every record, to show later that copying the last runs to other clusters
    // loses nothing.
    std::vector<std::vector<uint8_t>> before;
    for (long long n = 0; n < limit; ++n) {
        before.emplace_back(v->GetFileRecordSize());
        ASSERT_EQ(v->ReadFileRecord(n, before.back().data()), 0u);
    }
    long long usedClusters = v->GetClusterBitmap()->GetUsedBlockCount();
    ASSERT_EQ(table->ExpandItself(&added), 0u);
    // Room for at least four records; the first of them is the new extension record.
    // Every record up to the new end is initialised: those the last growth
    // had allocated and the tail's own.
    long long tail = (4LL * v->GetFileRecordSize() + v->GetClusterSize() - 1) / v->GetClusterSize();
    // With 1024-byte records and 512-byte clusters the tail is 8 clusters, or 4096 bytes. If 64
    // records were allocated and 60 of them initialised, added would be 68 - 60 = 8.
    EXPECT_EQ(added, (grown + tail * v->GetClusterSize()) / v->GetFileRecordSize() - limit);
    ASSERT_EQ(mft->GetExtensionRecordCount(), 2);
    // The first record past the old end describes the tail it lies in, so it can be reached only
    // through a piece held elsewhere.
    EXPECT_EQ(mft->GetExtensionRecord(1)->GetFileRecordIndex(), limit);
    EXPECT_EQ(table->GetAvailableUnitSection(), limit + added);
    // The old runs were copied and given back: only the tail's clusters are new.
    EXPECT_EQ(v->GetClusterBitmap()->GetUsedBlockCount(), usedClusters + tail);
    for (long long n = 0; n < limit; ++n) {
        std::vector<uint8_t> now(v->GetFileRecordSize());
        ASSERT_EQ(v->ReadFileRecord(n, now.data()), 0u);
        // Records 0 and 15 hold the table's own mapping and change with the growth; record 1 is
        // left out of the comparison as well.
        if (n != CMFT::kMftExtensionRecord && n != 0 && n != 1) {
            EXPECT_EQ(now, before[n]) << n;
        }
    }
    int bit = 0;
    ASSERT_EQ(table->GetBit(limit, &bit), 0u);
    EXPECT_NE(bit, 0);
    // Each record goes back the way it was taken: bits through the table, records through the
    // volume. Left taken, they would stand as used records without a file.
    for (long long n : grabbed)
        ASSERT_EQ(table->FreeItems(n, 1), 0u);
    for (long long n : records)
        ASSERT_EQ(v->DeleteFileRecordFromMFT(n), 0u);
    ASSERT_TRUE(CreateDirectories());
    ASSERT_TRUE(CreateFiles(0, 100));
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(CheckVolume(), "");
    std::string info = Shell("ntfsinfo -v -i 0 " + m_image + " 2>&1");
    EXPECT_NE(info.find("from mft record " + std::to_string(limit)), std::string::npos) << info;

    // The new extension record lies in clusters that only record 15's piece maps.
    v = Mount();
    // A mount that needed the second extension record in order to find that same record would fail
    // here or lose files.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetMftRecord()->GetExtensionRecordCount(), 2);
    for (int i = 0; i < 100; ++i) {
        void* h = m_volume->CreateFile(Path(PathOf(i)).data(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING, ACCESS_READ);
        ASSERT_NE(h, nullptr) << i;
        m_volume->CloseFileHandle(h);
    }
    ASSERT_TRUE(Unmount());
}

TEST_F(MftGrowthTest, SmallVolumeGrowsItsTable)
{
    // Below 32,768 sectors too: a 12 MiB volume once answered disk full with most of it free.
    ASSERT_TRUE(Make(12, 4096));
    CNTFSVolume* v = Mount();
    ASSERT_NE(v, nullptr);
    long long allocated = 0;
    v->GetMftRecord()->GetAttributeSizes(AttributeData, nullptr, 0, nullptr, &allocated, nullptr);
    // Counts the records that the allocated space can hold, not those in use, so that taking 400
    // more than this is certain to require growth.
    const long long recordsBefore = allocated / v->GetFileRecordSize();
    const long long usedClusters = v->GetClusterBitmap()->GetUsedBlockCount();
    std::vector<long long> taken;
    for (long long i = 0; i < recordsBefore + 400; ++i) {
        CFileRecord* r = nullptr;
        ASSERT_EQ(v->ReferenceEmptyFileRecordFromMFT(&r, 0), 0u) << "record " << i;
        taken.push_back(r->GetFileRecordIndex());
        delete r;
    }
    EXPECT_GT(v->GetMftRecordCount(), recordsBefore + 400);
    // Four 1024-byte records fit a cluster of 4096 bytes, so 400 further records cost at least 100
    // clusters.
    EXPECT_GE(v->GetClusterBitmap()->GetUsedBlockCount(), usedClusters + 400 / 4);
    // The records were taken without creating files, so they are freed before the checker sees the
    // volume.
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
    // Confirms that the five holes are the only free clusters, on which the exact counts below
    // rest.
    ASSERT_EQ(v->GetClusterBitmap()->GetUsedBlockCount(), total - 5);
    long long allocated = 0, grown = 0;
    CFullFileRecord* mft = v->GetMftRecord();
    mft->GetAttributeSizes(AttributeData, nullptr, 0, nullptr, &allocated, nullptr);
    std::vector<long long> taken;
    // Records that are already allocated get used up first; the loop ends with the first change in
    // the allocated size.
    for (int i = 0; i < 200; ++i) {
        CFileRecord* r = nullptr;
        ASSERT_EQ(v->ReferenceEmptyFileRecordFromMFT(&r, 0), 0u) << i;
        taken.push_back(r->GetFileRecordIndex());
        delete r;
        mft->GetAttributeSizes(AttributeData, nullptr, 0, nullptr, &grown, nullptr);
        if (grown != allocated)
            break;
    }
    // Four clusters of 512 bytes hold exactly two records. The fifth would hold half of one.
    EXPECT_EQ(grown - allocated, 4 * 512);
    // One cluster is free again out of five, so the growth did not keep the odd one.
    EXPECT_EQ(v->GetClusterBitmap()->GetUsedBlockCount(), total - 1);
    for (long long n : taken)
        ASSERT_EQ(v->DeleteFileRecordFromMFT(n), 0u);
    Release(v, held);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(CheckVolume(), "");
}

TEST_F(MftGrowthTest, EveryWriteOfAnExpansionFailingLeavesAVolumeThatMounts)
{
    ASSERT_TRUE(Make(64, 512));
    // How many records until $MFT takes an extension record, on a copy.
    std::string probe = m_dir + "/probe.img";
    // The probe uses up records and clusters, so it works on a copy and leaves m_image as it was
    // made.
    ASSERT_TRUE(CopyFile(m_image, probe));
    int taken = 0;
    {
        ImageDevice device(probe, 512, true);
        ASSERT_TRUE(device.Open());
        IVolume* volume = OpenNtfsVolume(&device);
        ASSERT_NE(volume, nullptr);
        CNTFSVolume* v = static_cast<CNTFSVolumeWapper*>(volume)->GetVolume();
        // The list of held clusters is dropped on purpose: the volume has to stay fragmented, so
        // that the next growth meets single clusters again.
        Fragment(v, 3000);
        while (v->GetMftRecord()->GetExtensionRecordCount() == 0 && taken < 2000) {
            ASSERT_TRUE(TakeRecords(v, 1));
            // The count includes the record that set off the expansion.
            ++taken;
        }
        ASSERT_EQ(v->GetMftRecord()->GetExtensionRecordCount(), 1);
        delete volume;
    }
    // The same steps up to the record before that one: the volume the faults start from.
    CNTFSVolume* v = Mount();
    ASSERT_NE(v, nullptr);
    Fragment(v, 3000);
    // If the probe needed 100 records, 99 are taken here and the next one starts the expansion.
    // This works because both runs start from the same image and take the same steps; the
    // assertion after it catches a difference.
    ASSERT_TRUE(TakeRecords(v, taken - 1));
    ASSERT_EQ(v->GetMftRecord()->GetExtensionRecordCount(), 0);
    // The sector of record 15, counted from the table's start: with 1024-byte records it lies 30
    // sectors in. This takes the table's first clusters to be in one run.
    long long record15 = v->Geometry().mftLcn * v->Geometry().sectorsPerCluster +
                         CMFT::kMftExtensionRecord * v->GetFileRecordSize() / 512;
    Unmount();
    const std::string start = m_dir + "/start.img";
    ASSERT_TRUE(CopyFile(m_image, start));

    auto workload = [](IStorageDevice* device) {
        IVolume* volume = OpenNtfsVolume(device);
        // Nothing is asserted in here, since with a failing device a refused mount or a failed
        // step is an expected outcome.
        if (!volume)
            return -1;
        CNTFSVolume* vol = static_cast<CNTFSVolumeWapper*>(volume)->GetVolume();
        TakeRecords(vol, 1);
        // Read before the unmount, while the volume's record of $MFT can still be asked.
        int extensions = vol->GetMftRecord()->GetExtensionRecordCount();
        volume->Umount();
        delete volume;
        return extensions;
    };
    long long from = 0, writes = 0;
    {
        std::string image = m_dir + "/count.img";
        ASSERT_TRUE(CopyFile(start, image));
        FaultDevice counting(image);
        ASSERT_TRUE(counting.Open());
        ASSERT_EQ(workload(&counting), 1);
        const auto log = counting.WriteLog();
        writes = static_cast<long long>(log.size());
        // Each log entry is a first sector and a count. The first write that covers record 15
        // marks the expansion; `from` counts writes from 1, so zero means not found.
        for (long long i = 0; i < writes && !from; ++i)
            if (log[i].first <= record15 && record15 < log[i].first + log[i].second)
                from = i + 1;
        ASSERT_GT(from, 0);
    }
    // From the last write before the expansion on, every write fails or is lost in turn.
    for (bool stop : {false, true}) {
        // The lower bound of 1 matters when the expansion begins with the very first write, as
        // from - 1 would then be 0.
        for (long long n = std::max<long long>(1, from - 1); n <= writes; ++n) {
            SCOPED_TRACE((stop ? "lost from write " : "failed from write ") + std::to_string(n));
            std::string image = m_dir + "/after-" + std::to_string(n) + ".img";
            ASSERT_TRUE(CopyFile(start, image));
            {
                FaultDevice device(image, stop ? Fault::Drop : Fault::Fail, n);
                ASSERT_TRUE(device.Open());
                workload(&device);
            }
            // Opened after the failing device has gone out of scope, so the mount sees what really
            // reached the image.
            ImageDevice again(image, 512, true);
            ASSERT_TRUE(again.Open());
            IVolume* volume = OpenNtfsVolume(&again);
            ASSERT_NE(volume, nullptr);
            // The engine that mounted it can still grow the table.
            CNTFSVolume* after = static_cast<CNTFSVolumeWapper*>(volume)->GetVolume();
            // A volume that mounts but can no longer hand out records would be of little use, so
            // 40 more are taken.
            EXPECT_TRUE(TakeRecords(after, 40)) << after->GetLastError();
            volume->Umount();
            delete volume;
        }
        std::string bad = m_dir + "/refused.txt";
        // One shell loop checks all images of this round and writes down the names of those
        // ntfsfix refuses, so an empty list means that all passed. The images are then removed, as
        // the second round uses the same names.
        std::system(("for f in " + m_dir + "/after-*.img; do ntfsfix -n $f >/dev/null 2>&1 || echo $f; done >" + bad +
                     "; rm -f " + m_dir + "/after-*.img").c_str());
        EXPECT_EQ(Shell("cat " + bad), "");
    }
}
