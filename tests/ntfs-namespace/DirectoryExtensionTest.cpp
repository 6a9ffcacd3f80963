// Directories whose FILE record fills: on a volume whose free space is cut into single
// clusters, a directory of thousands of names needs its $INDEX_ALLOCATION runs (and its
// $BITMAP) in extension records; the ntfs-3g tools must then find every name.
#include "FaultDevice.h"
#include "NamespaceFixture.h"

#include "Library/FullFileRecord.h"
#include "Volume/NTFSVolume.h"

#include <algorithm>
#include <set>

namespace {
std::string LongName(int i)
{
    return "/big/" + std::string(200, 'n') + " entry number " + std::to_string(i) + ".dat";
}
} // namespace

class DirectoryExtension : public NamespaceTest {
protected:
    static constexpr int kSmallFiles = 1000;
    // A fresh volume whose free space is cut into single clusters: one-cluster files, one file
    // over the rest, and every other small file deleted again.
    // Left mounted.
    // With small clusters each file gets two clusters and is cut back to one, so that every
    // hole lies between two used clusters.
    bool MakeFragmented(int sizeMb, int smallFiles = kSmallFiles, int clusterSize = 4096)
    {
        if (!Make(sizeMb, clusterSize) || !Mount() || !Mkdir("/frag")) {
            ADD_FAILURE() << "make " << (m_volume ? LastError() : 0u);
            return false;
        }
        Units fillerPath = EnginePath("/frag/filler");
        void* filler =
            m_volume->CreateFile(fillerPath.data(), FILE_ATTRIBUTE_ARCHIVE, CREATE_NEW, ACCESS_READ | ACCESS_WRITE);
        if (!filler) {
            ADD_FAILURE() << "filler " << LastError();
            return false;
        }
        std::vector<char> cluster(4096, 'x');
        int made = 0;
        for (; made < smallFiles; ++made) {
            Units u = EnginePath("/frag/f" + std::to_string(made));
            void* h = m_volume->CreateFile(u.data(), FILE_ATTRIBUTE_ARCHIVE, CREATE_NEW, ACCESS_READ | ACCESS_WRITE);
            if (!h)
                break;
            int done = 0;
            const int want = clusterSize == 4096 ? 4096 : 2 * clusterSize;
            bool ok = m_volume->WriteFile(h, cluster.data(), want, &done) && done == want;
            m_volume->CloseFileHandle(h);
            if (!ok) {
                Unlink("/frag/f" + std::to_string(made));
                break;
            }
        }
        std::vector<char> chunk(1 << 20, 'f');
        int done = 0;
        long long size = 0;
        while (m_volume->WriteFile(filler, chunk.data(), static_cast<int>(chunk.size()), &done) && done > 0)
            size += done;
        while (m_volume->WriteFile(filler, cluster.data(), static_cast<int>(cluster.size()), &done) && done > 0)
            size += done;
        // A little room, so that deleting names can still copy index blocks.
        m_volume->Truncate(filler, std::max(0LL, size - 32LL * clusterSize));
        m_volume->CloseFileHandle(filler);
        for (int i = 0; i < made; ++i) {
            if (clusterSize == 4096) {
                if (i % 2 == 0 && !Unlink("/frag/f" + std::to_string(i)))
                    return false;
                continue;
            }
            Units u = EnginePath("/frag/f" + std::to_string(i));
            void* h = m_volume->CreateFile(u.data(), FILE_ATTRIBUTE_ARCHIVE, OPEN_EXISTING, ACCESS_READ | ACCESS_WRITE);
            if (!h) {
                ADD_FAILURE() << "open f" << i << " " << LastError();
                return false;
            }
            bool ok = m_volume->Truncate(h, clusterSize) != 0;
            m_volume->CloseFileHandle(h);
            if (!ok)
                return false;
        }
        if (made <= 100)
            ADD_FAILURE() << "made " << made;
        return made > 100;
    }
    // Records in use, from the $MFT bitmap as ntfs-3g reads it.
    int RecordsInUse()
    {
        std::string bits = Shell("ntfscat -a 0xb0 " + m_image + " '$MFT' 2>/dev/null");
        int n = 0;
        for (unsigned char c : bits)
            n += __builtin_popcount(c);
        return n;
    }
    // The MFT record numbers that hold the attributes of `path`'s "$I30" index, per type.
    std::string IndexHomes(const std::string& path)
    {
        return Shell("ntfsinfo -v -F '" + path + "' " + m_image +
                     " 2>/dev/null | grep -E '^Dumping attribute [$](INDEX_ALLOCATION|BITMAP|ATTRIBUTE_LIST)'");
    }
    // Whether the directory's FILE record has an attribute list now.
    bool HasList(long long number)
    {
        CFullFileRecord* record = nullptr;
        if (Engine()->ReferenceFileRecord(number, &record) != 0)
            return false;
        bool has = record->HasAttributeList();
        record->Dereference();
        return has;
    }
    long long RecordOf(const std::string& path)
    {
        std::string out = Shell("ntfsinfo -F '" + path + "' " + m_image + " 2>/dev/null | head -1");
        size_t at = out.find("Inode ");
        return at == std::string::npos ? -1 : std::stoll(out.substr(at + 6));
    }
};

// Over a thousand long names in one directory on cut-up free space: the run list of
// $INDEX_ALLOCATION fills the FILE record, the bitmap and then the base piece of
// $INDEX_ALLOCATION move into extension records, and every name stays findable by ntfs-3g,
// ntfsls and the engine.
TEST_F(DirectoryExtension, FullRecordMovesTheIndexAllocationOut)
{
    ASSERT_TRUE(MakeFragmented(32, 2400));
    ASSERT_TRUE(Mkdir("/big")) << LastError();
    const int count = 1240;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(Create(LongName(i))) << i << " " << LastError();
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    std::string homes = IndexHomes("/big");
    long long big = RecordOf("/big");
    ASSERT_GT(big, 0);
    EXPECT_NE(homes.find("ATTRIBUTE_LIST"), std::string::npos) << homes;
    // Some of $INDEX_ALLOCATION lives in an extension record.
    bool outside = false;
    for (size_t at = homes.find("INDEX_ALLOCATION (0xa0) from mft record "); at != std::string::npos;
         at = homes.find("INDEX_ALLOCATION (0xa0) from mft record ", at + 1))
        outside |= std::stoll(homes.substr(at + 40)) != big;
    EXPECT_TRUE(outside) << homes;
    // The bitmap, which could not grow in the full base record, went out too.
    EXPECT_EQ(homes.find("BITMAP (0xb0) from mft record " + std::to_string(big) + " "), std::string::npos) << homes;
    // ntfsls and the engine list the same names, and every one made.
    const std::set<std::string> theirs = OracleNames("/big");
    EXPECT_EQ(theirs.size(), static_cast<size_t>(count));
    EXPECT_EQ(theirs.count(LongName(count - 1).substr(5)), 1u);

    // Read back, changed and emptied by the engine.
    ASSERT_NE(Mount(), nullptr);
    std::vector<std::string> ours = List("/big");
    EXPECT_EQ(std::set<std::string>(ours.begin(), ours.end()), theirs);
    for (int i = 0; i < count; i += 97)
        EXPECT_EQ(Stat(LongName(i)), 0u) << i;
    for (int i = 0; i < count; i += 2)
        ASSERT_TRUE(Unlink(LongName(i))) << i << " " << LastError();
    ASSERT_TRUE(Unmount());
    ASSERT_NE(Mount(), nullptr);
    EXPECT_EQ(List("/big").size(), static_cast<size_t>(count / 2));
    for (int i = 1; i < count; i += 2)
        ASSERT_TRUE(Unlink(LongName(i))) << i << " " << LastError();
    EXPECT_TRUE(Rmdir("/big")) << LastError();
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
}

// 512-byte clusters: an index block spans eight clusters, each its own run on cut-up free
// space. The name that moves the root's entries into the first block, and the ones after it,
// are made and found, and ntfs-3g agrees.
TEST_F(DirectoryExtension, SmallClustersSpreadBlocksOverSeveralRuns)
{
    ASSERT_TRUE(MakeFragmented(64, 1500, 512));
    ASSERT_TRUE(Mkdir("/big")) << LastError();
    const int count = 300;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(Create(LongName(i))) << i << " " << LastError();
        ASSERT_EQ(Stat(LongName(i)), 0u) << i;
    }
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    std::string listed = Shell("ntfsls -p /big " + m_image + " | grep -vxE '[.]{1,2}' | wc -l");
    EXPECT_EQ(std::stoi(listed), count);
    ASSERT_NE(Mount(), nullptr);
    for (int i = 0; i < count; i += 2)
        ASSERT_TRUE(Unlink(LongName(i))) << i << " " << LastError();
    EXPECT_EQ(List("/big").size(), static_cast<size_t>(count / 2));
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
}

// No cluster left: a create answers 39, keeps every earlier name and gives back what the
// attempt took (records and clusters).
TEST_F(DirectoryExtension, DiskFullAnswers39AndKeepsTheAccounts)
{
    ASSERT_TRUE(MakeFragmented(32));
    ASSERT_TRUE(Mkdir("/big")) << LastError();
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(Create(LongName(i))) << i << " " << LastError();
    // Every hole goes to one more file.
    {
        Units u = EnginePath("/frag/last");
        void* h = m_volume->CreateFile(u.data(), FILE_ATTRIBUTE_ARCHIVE, CREATE_NEW, ACCESS_READ | ACCESS_WRITE);
        ASSERT_NE(h, nullptr);
        std::vector<char> cluster(4096, 'l');
        int done = 0;
        while (m_volume->WriteFile(h, cluster.data(), 4096, &done) && done > 0) {
        }
        m_volume->CloseFileHandle(h);
    }
    int made = 500;
    unsigned int error = 0;
    for (; made < 6000; ++made) {
        if (!Create(LongName(made))) {
            error = LastError();
            break;
        }
    }
    EXPECT_EQ(error, 39u) << made;
    ASSERT_TRUE(Unmount());
    const int inUse = RecordsInUse();
    // The same failure once more, alone: nothing is taken. Then room for ntfsresize, which
    // will not look at a full volume.
    ASSERT_NE(Mount(), nullptr);
    EXPECT_FALSE(Create(LongName(made)));
    EXPECT_EQ(LastError(), 39u);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(RecordsInUse(), inUse);
    ASSERT_NE(Mount(), nullptr);
    ASSERT_TRUE(Unlink("/frag/last")) << LastError();
    ASSERT_TRUE(Unmount());
    EXPECT_LT(RecordsInUse(), inUse);
    EXPECT_EQ(OracleProblems(), "");
    std::string listed = Shell("ntfsls -p /big " + m_image + " | grep -vxE '[.]{1,2}' | wc -l");
    EXPECT_EQ(std::stoi(listed), made);
}

// The create that moves an index attribute out of the base record (on this volume the
// bitmap that could not grow), failing at each of its writes: the volume
// keeps the old tree or gets the new one, consistent either way, and the call says which.
TEST_F(DirectoryExtension, EveryFailedWriteOfAnExpansionLeavesAConsistentTree)
{
    // Where the expansion comes: the first create after which the record has a list.
    ASSERT_TRUE(MakeFragmented(32));
    ASSERT_TRUE(Mkdir("/big")) << LastError();
    const long long big = RecordOf("/big");
    ASSERT_GT(big, 0);
    int expanding = -1;
    for (int i = 0; i < 1000 && expanding < 0; ++i) {
        ASSERT_TRUE(Create(LongName(i))) << i << " " << LastError();
        if (HasList(big))
            expanding = i;
    }
    ASSERT_GE(expanding, 0) << "no create expanded the directory";
    Unmount();
    // The same volume again, up to the name before.
    ASSERT_TRUE(MakeFragmented(32));
    ASSERT_TRUE(Mkdir("/big"));
    for (int i = 0; i < expanding; ++i)
        ASSERT_TRUE(Create(LongName(i))) << i;
    ASSERT_FALSE(HasList(big));
    ASSERT_TRUE(Unmount());
    const std::string base = m_dir + "/base.img";
    ASSERT_EQ(std::system(("cp --sparse=always " + m_image + " " + base).c_str()), 0);
    auto names = [&]() {
        std::set<std::string> out;
        for (const std::string& name : OracleNames("/big"))
            out.insert("/big/" + name);
        return out;
    };
    const std::set<std::string> before = names();
    ASSERT_EQ(before.size(), static_cast<size_t>(expanding));
    std::set<std::string> expected = before;
    expected.insert(LongName(expanding));

    FaultDevice* dev = MountFaulty();
    ASSERT_NE(dev, nullptr);
    dev->Arm(FaultDevice::Fault::None);
    ASSERT_TRUE(Create(LongName(expanding)));
    ASSERT_TRUE(HasList(big));
    const int writes = dev->Seen();
    Unmount();
    for (int k = 1; k <= writes; ++k) {
        SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes));
        ASSERT_EQ(std::system(("cp --sparse=always " + base + " " + m_image).c_str()), 0);
        dev = MountFaulty();
        ASSERT_NE(dev, nullptr);
        dev->Arm(FaultDevice::Fault::Fail, k, true);
        bool done = Create(LongName(expanding));
        Unmount();
        // Every index and record readable. Cluster accounting: a failed write of the volume's
        // own $Bitmap window may leave a cluster marked used that nothing holds (lost space,
        // the allocator's choice over handing a cluster out twice); anything else fails.
        std::string quick = Shell("ntfsls -R -a -l -p / " + m_image + " 2>&1 >/dev/null");
        EXPECT_EQ(quick, "");
        std::string resize = Shell("ntfsresize -i -f -P " + m_image + " 2>&1");
        if (resize.find("accounting mismatches") != std::string::npos || resize.find("ERROR") != std::string::npos) {
            std::string bad;
            for (size_t pos = 0; pos < resize.size();) {
                size_t end = resize.find('\n', pos);
                std::string line = resize.substr(pos, end - pos);
                if (line.rfind("Cluster accounting failed", 0) == 0 &&
                    line.find("extra cluster in $Bitmap") == std::string::npos)
                    bad += line + "\n";
                pos = end == std::string::npos ? resize.size() : end + 1;
            }
            EXPECT_EQ(bad, "");
            EXPECT_NE(resize.find("extra cluster in $Bitmap"), std::string::npos) << resize;
        }
        if (k == writes) {
            EXPECT_EQ(OracleProblems(), "");
        }
        std::set<std::string> after = names();
        EXPECT_TRUE((after == before && !done) || (after == expected && done))
            << after.size() << " names, done " << done;
    }
}
