// The check-disk walk over a volume made by mkntfs, with in-memory bitmaps in
// place of the volume's own: what it marks, what it reports, its progress lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FaultDevice.h"
#include "ImageDevice.h"
#include "Library/FullFileRecord.h"
#include "NTFSVolumeWapper.h"
#include "Volume/Chkdsk.h"

namespace {

// Runs the check-disk walk on a small mkntfs image and compares what it marks, logs and prints
// with the volume's own bitmaps. One image is built for the suite, and each test opens it through
// a FaultDevice. Walk then hands the volume two in-memory bitmaps, which keep the marks away from
// the image and stay readable afterwards. A Controller decides how long the walk may go on, while
// log lines collect in the global g_log, which has to be emptied between two walks whose logs are
// compared separately.
class MemoryBitmap : public IChkdskBitmap {
public:
    explicit MemoryBitmap(long long bits) : m_bits(static_cast<size_t>(bits), 0) {}
    long long GetTotalClusterCount() override { return static_cast<long long>(m_bits.size()); }
    // Returns 1 if the range was already fully set and 0 if at least one bit was clear, and leaves
    // the range set either way. Bits past the end are ignored, so a range lying wholly beyond it
    // returns 1.
    int CheckAndSetItems(long long* first, int count) override
    {
        int all = 1;
        for (long long u = *first; u < *first + count && u < static_cast<long long>(m_bits.size()); ++u) {
            all &= m_bits[static_cast<size_t>(u)];
            m_bits[static_cast<size_t>(u)] = 1;
        }
        return all;
    }
    // One char per bit rather than packed, so a test can load it from BitsOf and compare it as a
    // plain vector.
    std::vector<char> m_bits;
};

// Grants the first `answers` calls with 1 and refuses with 0 from then on. A budget of 10
// therefore stops the walk at the eleventh call.
class Controller : public IPriorityController {
public:
    explicit Controller(long long answers) : m_left(answers) {}
    int Acquire() override { return m_left-- > 0 ? 1 : 0; }
    long long m_left;
};

std::vector<std::string> g_log;
void Capture(int, const char* line) { g_log.push_back(line); }

// Unpacks the on-disk order, lowest bit of each byte first: bit 10 is bit 2 of byte 1. The byte
// vector must cover `bits`, as its length is not checked here.
std::vector<char> BitsOf(const std::vector<uint8_t>& bytes, long long bits)
{
    std::vector<char> out(static_cast<size_t>(bits));
    for (long long u = 0; u < bits; ++u)
        out[static_cast<size_t>(u)] = (bytes[static_cast<size_t>(u / 8)] >> (u % 8)) & 1;
    return out;
}

class ChkdskWalkTest : public ::testing::Test {
protected:
    // Builds the image once for the suite. On failure s_image stays empty, which is the signal for
    // SetUp to skip the tests.
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/ntfs-chkdsk-test.XXXXXX";
        if (!mkdtemp(dir))
            return;
        s_dir = dir;
        std::string image = s_dir + "/fresh.img";
        std::string cmd = "truncate -s 16M " + image + " && mkntfs -q -F -f -c 4096 " + image + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0)
            s_image = image;
    }
    static void TearDownTestSuite()
    {
        if (!s_dir.empty())
            std::system(("rm -rf " + s_dir).c_str());
    }
    void SetUp() override
    {
        if (s_image.empty())
            GTEST_SKIP() << "mkntfs is not available";
        g_log.clear();
        // The device must be open before the volume is made over it, and m_volume is then taken
        // from the adapter.
        m_device = std::make_unique<FaultDevice>(s_image);
        ASSERT_TRUE(m_device->Open());
        m_adapter.reset(static_cast<CNTFSVolumeWapper*>(OpenNtfsVolume(m_device.get())));
        ASSERT_TRUE(m_adapter);
        m_volume = m_adapter->GetVolume();
    }

    // Runs the walk with fresh bitmaps; returns the progress lines.
    std::string Walk(CNTFSChkdsk& chkdsk, IChkdskBitmap* mft, IChkdskBitmap* clusters)
    {
        char* text = nullptr;
        size_t size = 0;
        // The memory stream gives a valid buffer and length only after a flush or close, so the
        // text is read after fclose. The buffer belongs to the caller and is released with free.
        FILE* out = open_memstream(&text, &size);
        chkdsk.SetProgressStream(out);
        chkdsk.SetLogSink(Capture);
        chkdsk.CheckDisk(m_volume, mft, clusters);
        fclose(out);
        std::string lines(text, size);
        free(text);
        return lines;
    }

    // The attribute's value as the volume reads it.
    std::vector<uint8_t> ValueOf(long long record, unsigned int type, const unsigned short* name, int nameLength)
    {
        // The record is held only while the value is copied out. The size is asked for first,
        // because the buffer must be large enough for the single read that follows.
        CFullFileRecord* r = nullptr;
        EXPECT_EQ(0u, m_volume->ReferenceFileRecord(record, &r));
        long long size = 0;
        r->GetAttributeSizes(type, name, nameLength, &size, nullptr, nullptr);
        std::vector<uint8_t> data(static_cast<size_t>(size));
        unsigned int done = 0;
        EXPECT_EQ(0u, r->GetAttributeData(type, name, nameLength, 0, static_cast<unsigned int>(size), data.data(), &done));
        r->Dereference();
        return data;
    }

    static std::string s_dir, s_image;
    // Members are destroyed in reverse order, so the adapter goes before the device it was opened
    // on. Keep this order.
    std::unique_ptr<FaultDevice> m_device;
    std::unique_ptr<CNTFSVolumeWapper> m_adapter;
    CNTFSVolume* m_volume = nullptr;
};
std::string ChkdskWalkTest::s_dir, ChkdskWalkTest::s_image;

// Starting from empty bitmaps, the walk must rebuild exactly what mkntfs
// allocated: every cluster of $Bitmap and every in-use bit of the MFT bitmap.
TEST_F(ChkdskWalkTest, RebuildsBothBitmapsFromEmpty)
{
    long long clusters = m_volume->GetTotalClusters();
    std::vector<uint8_t> bitmap = ValueOf(6, AttributeData, nullptr, 0);
    std::vector<uint8_t> mftBitmap = ValueOf(0, AttributeBitmap, nullptr, 0);
    MemoryBitmap mft(static_cast<long long>(mftBitmap.size()) * 8), cl(clusters);
    // A budget this large does not run out on a 16 MiB volume, so the walk ends by itself.
    Controller always(1LL << 40);
    CNTFSChkdsk chkdsk(&always);
    std::string progress = Walk(chkdsk, &mft, &cl);

    // Nothing more: not the volume's last cluster either, which mkntfs leaves free.
    std::vector<char> expected = BitsOf(bitmap, clusters);
    EXPECT_EQ(expected, cl.m_bits);
    std::vector<char> expectedMft = BitsOf(mftBitmap, static_cast<long long>(mftBitmap.size()) * 8);
    EXPECT_EQ(expectedMft, mft.m_bits);

    const ChkdskFindings& f = chkdsk.Findings();
    EXPECT_GT(f.runsFixed, 5);
    // With an empty MFT bitmap each checked record is found unmarked, so the two counts have to
    // agree.
    EXPECT_EQ(f.recordsMarked, f.recordsChecked);
    EXPECT_EQ(0, f.recordsUnreadable);
    // One line per repaired run names the record and the attribute type.
    int dataLines = 0;
    // The comparison yields 0 or 1, so the sum counts exact matches. Two unmarked runs reported
    // for the same attribute would make it 2.
    for (const std::string& l : g_log)
        dataLines += l == "NTFS chkdsk: File Record Index: 6, Attribute Id: 0x80 is not correct, fixed.";
    EXPECT_EQ(1, dataLines);
    EXPECT_EQ("100%\n", progress.substr(progress.size() - 5));
}

// On a consistent volume nothing is repaired and nothing is logged but the summary.
TEST_F(ChkdskWalkTest, ConsistentVolumeReportsNothing)
{
    long long clusters = m_volume->GetTotalClusters();
    std::vector<uint8_t> mftBitmap = ValueOf(0, AttributeBitmap, nullptr, 0);
    MemoryBitmap mft(static_cast<long long>(mftBitmap.size()) * 8), cl(clusters);
    // Both bitmaps are preloaded from the volume itself, so a repair here would mean that the walk
    // disagrees with mkntfs.
    mft.m_bits = BitsOf(mftBitmap, static_cast<long long>(mftBitmap.size()) * 8);
    cl.m_bits = BitsOf(ValueOf(6, AttributeData, nullptr, 0), clusters);
    cl.m_bits[static_cast<size_t>(clusters - 1)] = 1;
    Controller always(1LL << 40);
    CNTFSChkdsk chkdsk(&always);
    Walk(chkdsk, &mft, &cl);
    EXPECT_EQ(0, chkdsk.Findings().runsFixed);
    EXPECT_EQ(0, chkdsk.Findings().recordsMarked);
    ASSERT_EQ(1u, g_log.size());
    // A find result of 0 means that the line starts with the prefix; the rest of the summary is
    // left open.
    EXPECT_EQ(0u, g_log[0].find("NTFS chkdsk: "));
}

struct ProgressCase {
    const char* name;
    long long bitmapRecords;  // bits of the MFT bitmap
    long long acquires;       // answers of the controller before it says stop
    std::string expected;
};

std::string Lines(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += std::to_string(v) + "%\n";
    return s;
}

// Checks the exact progress text for different bitmap sizes and controller budgets. A percentage
// is index * 100 / bits, printed only when it rises, and a final 100% closes the list.
TEST_F(ChkdskWalkTest, ProgressLines)
{
    long long records = m_volume->GetMftRecordCount();
    // The 25-bit case needs at least that many records, or the walk would end at the MFT's end
    // before the bitmap's. With 25 bits, index 1 gives 4% and index 24 gives 96%.
    ASSERT_GE(records, 25);
    std::string fours;
    for (int p = 4; p <= 96; p += 4)
        fours += std::to_string(p) + "%\n";
    fours += "100%\n";
    // With more bits than records the walk ends at the MFT's end.
    std::string wide;
    // Four times as many bits as records keeps the computed percentage below 25. With 25 records
    // and 100 bits the last index, 24, gives 24%, and the closing 100% follows directly.
    long long bits = records * 4;
    long long shown = 0;
    for (long long i = 0; i < records; ++i) {
        if (i * 100 / bits > shown) {
            shown = i * 100 / bits;
            wide += std::to_string(shown) + "%\n";
        }
    }
    wide += "100%\n";
    // Ten granted answers still lead to 40%, which is 10 * 100 / 25 for index 10, and a walk that
    // stops early is expected to close with 100% too. With 3 bits, indexes 1 and 2 give 33% and
    // 66%.
    const ProgressCase cases[] = {
        {"25 records: every fourth percentage, one 100", 25, 1LL << 40, fours},
        {"more bits than records", bits, 1LL << 40, wide},
        {"controller stops after 10 answers", 25, 10, Lines({4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 100})},
        {"fewer bits than records: the walk ends with the bitmap", 3, 1LL << 40, Lines({33, 66, 100})},
        {"no bits counts as 1", 0, 1LL << 40, Lines({100})},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh bitmaps and a fresh controller for each row, since a walk leaves bits set and uses
        // up the budget.
        MemoryBitmap mft(c.bitmapRecords), cl(m_volume->GetTotalClusters());
        Controller controller(c.acquires);
        CNTFSChkdsk chkdsk(&controller);
        EXPECT_EQ(c.expected, Walk(chkdsk, &mft, &cl));
    }
}

TEST_F(ChkdskWalkTest, MissingBitmapStopsWithoutProgress)
{
    MemoryBitmap some(64);
    Controller always(1LL << 40);
    CNTFSChkdsk chkdsk(&always);
    // An empty text means that not even the closing 100% was printed. The log is cleared by hand
    // before the second walk because SetUp clears it only once per test.
    EXPECT_EQ("", Walk(chkdsk, nullptr, &some));
    EXPECT_EQ(std::vector<std::string>{"fuse_chkdsk: invalid $MFT"}, g_log);
    g_log.clear();
    EXPECT_EQ("", Walk(chkdsk, &some, nullptr));
    EXPECT_EQ(std::vector<std::string>{"fuse_chkdsk: invalid $Bitmap"}, g_log);
}

// An unreadable record is reported and counted; the records after it are still checked.
TEST_F(ChkdskWalkTest, UnreadableRecordIsCountedAndTheWalkGoesOn)
{
    const NtfsGeometry& g = m_volume->Geometry();
    long long records = m_volume->GetMftRecordCount();
    const long long bad = 20;
    // First sector of record 20, assuming the MFT is contiguous up to there. With 1024-byte
    // records and 512-byte sectors it lies 40 sectors after the MFT's start, and the failing range
    // is 2 sectors long.
    const long long failFirst = g.mftLcn * g.sectorsPerCluster + bad * g.fileRecordSize / g.sectorSize;
    m_device->FailReads(failFirst, failFirst + g.fileRecordSize / g.sectorSize);
    std::vector<uint8_t> mftBitmap = ValueOf(0, AttributeBitmap, nullptr, 0);
    MemoryBitmap mft(static_cast<long long>(mftBitmap.size()) * 8), cl(m_volume->GetTotalClusters());
    Controller always(1LL << 40);
    CNTFSChkdsk chkdsk(&always);
    std::string progress = Walk(chkdsk, &mft, &cl);
    EXPECT_EQ(1, chkdsk.Findings().recordsUnreadable);
    int lines = 0;
    for (const std::string& l : g_log)
        lines += l == "fuse_chkdsk: read FR error, iIndex=20";
    EXPECT_EQ(1, lines);
    // Records past the bad one that are in use are still marked.
    std::vector<char> expected = BitsOf(mftBitmap, static_cast<long long>(mftBitmap.size()) * 8);
    // Starts after the bad record, whose own bit is not compared. Clear bits are compared as well
    // as set ones, so a record wrongly marked as in use also fails.
    for (long long i = bad + 1; i < records; ++i)
        EXPECT_EQ(expected[static_cast<size_t>(i)], mft.m_bits[static_cast<size_t>(i)]) << "record " << i;
    EXPECT_EQ("100%\n", progress.substr(progress.size() - 5));
}

}  // namespace
