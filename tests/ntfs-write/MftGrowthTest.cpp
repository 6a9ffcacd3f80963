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
