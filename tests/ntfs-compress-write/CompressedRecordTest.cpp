// Writes into files that ntfs-3g compressed, at the attribute level: the bytes
// read back through ntfscat, the units are laid out as ntfsinfo shows, and the
// volume stays clean for ntfsfix and ntfsresize.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ImageDevice.h"
#include "Library/FullFileRecord.h"
#include "NTFSVolumeWapper.h"
#include "Ntfs3g.h"

namespace {

// Writes into files that ntfs-3g compressed and checks the result first through the engine and
// then with outside tools. The suite builds one image with compressible files t1 to t8 and random
// files r1 and r2, and the test works on a copy of it. A first loop applies one write per file,
// remembers the expected bytes and reads them back. The volume is then unmounted and the device
// closed, and only after that do ntfscat, ntfsinfo and the volume checker look at the image. The
// unit size used throughout is 16 clusters of 4096 bytes.
constexpr unsigned int kUnit = 65536;

// Numbered lines that compress well yet differ from each other. A line is 38 bytes, so 65536 bytes
// take 1725 of them, the last cut short.
std::vector<uint8_t> Text(size_t n)
{
    std::string s;
    for (int i = 0; s.size() < n; ++i) {
        char line[64];
        snprintf(line, sizeof line, "line %06d of some compressible text\n", i);
        s += line;
    }
    return std::vector<uint8_t>(s.begin(), s.begin() + static_cast<long>(n));
}

// The fixed seed gives the same bytes on each run, so whether a unit compresses does not vary
// between runs.
std::vector<uint8_t> Random(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

// Returns standard output only, so callers add 2>&1 when they want errors too. The exit status is
// dropped, and a command that could not be started gives an empty string.
std::string Shell(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

void Save(const std::string& path, const std::vector<uint8_t>& data)
{
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // shell command copies it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
}

struct MappedRun {
    long long vcn, lcn, length;  // lcn -1: hole
};

// The unnamed $DATA's run list as ntfsinfo prints it.
std::vector<MappedRun> RunList(const std::string& image, const std::string& path)
{
    std::istringstream in(Shell("ntfsinfo -F '" + path + "' -v " + image + " 2>/dev/null"));
    std::vector<MappedRun> runs;
    std::string line;
    bool inData = false, inList = false;
    while (std::getline(in, line)) {
        // Each attribute header ends the previous attribute's list, which keeps the runs of other
        // attributes such as an index or a bitmap out of the result.
        if (line.find("Dumping attribute") != std::string::npos) {
            inData = line.find("$DATA") != std::string::npos;
            inList = false;
        } else if (inData && line.find("Runlist:") != std::string::npos) {
            inList = true;
        } else if (inList) {
            std::istringstream f(line);
            std::string vcn, lcn, len;
            // A row needs three fields, the first starting with 0x. The first line that does not
            // fit ends the list, and the scan goes on in case another $DATA attribute follows.
            if (!(f >> vcn >> lcn >> len) || vcn.rfind("0x", 0) != 0) {
                inList = false;
                continue;
            }
            // Base 16 accepts the 0x prefix as printed. The hole text is tested before conversion
            // because stoll would throw on it.
            runs.push_back({std::stoll(vcn, nullptr, 16), lcn == "<HOLE>" ? -1 : std::stoll(lcn, nullptr, 16),
                            std::stoll(len, nullptr, 16)});
        }
    }
    return runs;
}

// Clusters with data in the unit at `vcn`, and whether they are its first ones.
int DataClusters(const std::vector<MappedRun>& runs, long long vcn, int unitClusters, bool* atStart)
{
    int count = 0;
    bool hole = false;
    *atStart = true;
    for (const MappedRun& r : runs) {
        // Walks only the part of the run inside the unit: for a unit at 16, a run of 10 clusters
        // from VCN 10 contributes clusters 16 to 19. Runs must be in rising VCN order, or a hole
        // could be seen too late to clear atStart.
        for (long long v = std::max(r.vcn, vcn); v < std::min(r.vcn + r.length, vcn + unitClusters); ++v) {
            if (r.lcn < 0) {
                hole = true;
            } else {
                ++count;
                if (hole)
                    *atStart = false;
            }
        }
    }
    // A unit without data returns 0 with atStart still true, so sparse units pass the same check
    // as the others.
    return count;
}

// One write and the layout expected afterwards. The unit's VCN is offset / 65536 * 16, so a write
// at 70000 falls into unit 1 at VCN 16.
struct WriteCase {
    const char* name;
    const char* file;  // in /c
    long long offset;
    std::vector<uint8_t> bytes;
    long long unitVcn;  // unit to look at afterwards, -1 none
    int dataClusters;   // -1: compressed (1..15)
};

class CompressedRecordTest : public ::testing::Test {
protected:
    // Prepares the image once. An early return or a failed command leaves s_image empty, which
    // makes SetUp skip.
    static void SetUpTestSuite()
    {
        if (std::system("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null && "
                        "command -v ntfscat >/dev/null && test -e /dev/fuse") != 0)
            return;
        char dir[] = "/tmp/ntfs-compress-write.XXXXXX";
        if (!mkdtemp(dir))
            return;
        s_dir = dir;
        std::string img = s_dir + "/v.img", m = s_dir + "/m";
        mkdir(m.c_str(), 0755);
        // Four units of text give 64 clusters of VCN range per file, while the two random files
        // cover two units that do not compress.
        for (int i = 1; i <= 8; ++i)
            Save(s_dir + "/t" + std::to_string(i), Text(4 * kUnit));
        Save(s_dir + "/r1", Random(2 * kUnit, 11));
        Save(s_dir + "/r2", Random(2 * kUnit, 12));
        // With set -e the first failing step fails the whole command. The directory gets the
        // compressed flag 0x800 before the copies, because new files take it over from their
        // directory. The image is unmounted before it is used further.
        std::string cmd = "set -e; truncate -s 32M " + img + "; mkntfs -q -F -f -c 4096 " + img +
                          " >/dev/null 2>&1; ntfs-3g -o compression " + img + " " + m + "; mkdir " + m +
                          "/c; python3 -c \"import os,struct; p='" + m +
                          "/c'; a=struct.unpack('<I',os.getxattr(p,'system.ntfs_attrib'))[0]; "
                          "os.setxattr(p,'system.ntfs_attrib',struct.pack('<I',a|0x800))\"; for f in t1 t2 t3 t4 "
                          "t5 t6 t7 t8 r1 r2; do cp " + s_dir + "/$f " + m + "/c/$f; done; fusermount -u " + m + "; " +
                          Ntfs3gEnded(img);
        if (std::system(cmd.c_str()) == 0)
            s_image = img;
        else
            std::system(("fusermount -u " + m + " 2>/dev/null").c_str());
    }
    static void TearDownTestSuite()
    {
        if (!s_dir.empty())
            std::system(("rm -rf " + s_dir).c_str());
    }
    void SetUp() override
    {
        if (s_image.empty())
            GTEST_SKIP() << "needs mkntfs, ntfs-3g, ntfscat and /dev/fuse";
    }

    static std::string s_dir, s_image;
};
std::string CompressedRecordTest::s_dir, CompressedRecordTest::s_image;

// Each row uses a file of its own, so one write cannot disturb the layout that another row
// expects.
TEST_F(CompressedRecordTest, WritesReadBackAndKeepTheVolumeClean)
{
    std::vector<uint8_t> zeros(kUnit, 0);
    // In the t4 row the write starts 100 bytes before 262144, so 4900 bytes land in a new unit at
    // VCN 64. The t5 row covers 60000 to 80000 and crosses 65536, and its second unit is the one
    // examined.
    const std::vector<WriteCase> cases = {
        {"10 bytes in the middle of a compressed unit", "t1", 70000,
         {'H', 'E', 'L', 'L', 'O', 'W', 'O', 'R', 'L', 'D'}, 16, -1},
        {"a whole unit of zeros keeps no clusters", "t2", kUnit, zeros, 16, 0},
        {"a whole unit of random bytes is stored", "t3", 2 * kUnit, Random(kUnit, 3), 32, 16},
        {"10 bytes in a stored unit", "r1", 1000, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0, 16},
        {"text over a stored unit gives clusters back", "r2", 0, Text(kUnit), 0, -1},
        {"a write across the end grows the file by a unit, kept stored while it is the growing tail", "t4",
         4 * kUnit - 100, Random(5000, 4), 64, 16},
        {"an unaligned write over two units", "t5", 60000, Random(20000, 5), 16, -1},
        {"zeros over part of a unit keep it compressed", "t6", 3 * kUnit + 10, std::vector<uint8_t>(40000, 0), 48,
         -1},
        {"zeros across whole units", "t7", kUnit, std::vector<uint8_t>(2 * kUnit, 0), 16, 0},
    };

    std::string image = s_dir + "/work.img";
    // Works on a copy, leaving the suite's image as it was prepared.
    ASSERT_EQ(0, std::system(("cp --sparse=always " + s_image + " " + image).c_str()));
    ImageDevice device(image, 512, true);
    ASSERT_TRUE(device.Open());
    std::unique_ptr<IVolume> adapter(OpenNtfsVolume(&device));
    ASSERT_TRUE(adapter);
    CNTFSVolume* volume = static_cast<CNTFSVolumeWapper*>(adapter.get())->GetVolume();
    ASSERT_TRUE(volume->IsWritable());

    std::vector<std::vector<uint8_t>> expected;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> content;
        std::ifstream f(s_dir + "/" + c.file, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        // Only a write past the end grows the expected content: t4 goes from 262144 to 267044
        // bytes. The resize must come before the copy, which needs the room.
        if (content.size() < c.offset + c.bytes.size())
            content.resize(c.offset + c.bytes.size(), 0);
        std::copy(c.bytes.begin(), c.bytes.end(), content.begin() + c.offset);
        expected.push_back(content);

        // The path is zero-terminated 16-bit text with 0xF022 in front of each name.
        std::vector<unsigned short> path = {0xF022, 'c', 0xF022};
        for (const char* p = c.file; *p; ++p)
            path.push_back(static_cast<unsigned short>(*p));
        path.push_back(0);
        _FIND_FILE_DATA fd{};
        void* find = adapter->FindFirstFile(path.data(), &fd);
        ASSERT_TRUE(find);
        // The search serves only to obtain the FileId, so its handle is closed at once.
        adapter->CloseFindHandle(find);
        CFullFileRecord* record = nullptr;
        // The low 48 bits of an NTFS file reference are the record number and the upper 16 a
        // sequence number, hence the mask.
        ASSERT_EQ(0u, volume->ReferenceFileRecord(static_cast<long long>(fd.FileId & 0xFFFFFFFFFFFFull), &record));
        long long size = 0;
        // The size is taken before the write, to tell afterwards whether the file has grown.
        record->GetAttributeSizes(0x80, nullptr, 0, &size, nullptr, nullptr);
        unsigned int done = 0;
        EXPECT_EQ(0u, record->SetCompressAttributeData(0x80, nullptr, 0, c.offset,
                                                       static_cast<unsigned int>(c.bytes.size()), c.bytes.data(),
                                                       &done));
        EXPECT_EQ(c.bytes.size(), done);
        // The test sets the new sizes itself after a growing write. This comes before
        // UpdateFileRecord, so that the record is saved with them.
        if (static_cast<long long>(content.size()) > size)
            record->SetSizes(0x80, nullptr, 0, static_cast<long long>(content.size()),
                             static_cast<long long>(content.size()));
        EXPECT_TRUE(volume->UpdateFileRecord(record, static_cast<long long*>(nullptr), nullptr, nullptr));
        // The engine reads back what it wrote, before the oracles do.
        std::vector<uint8_t> back(content.size());
        EXPECT_EQ(0u, record->GetAttributeData(0x80, nullptr, 0, 0, static_cast<unsigned int>(back.size()),
                                               back.data(), &done));
        EXPECT_TRUE(back == content);
        record->Dereference();
    }
    // The order matters: unmount, drop the adapter, then close the device it uses. The tools below
    // open the image file on their own and must see the finished volume.
    EXPECT_TRUE(adapter->Umount());
    adapter.reset();
    device.Close();

    for (size_t i = 0; i < cases.size(); ++i) {
        const WriteCase& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string out = s_dir + "/cat.out";
        ASSERT_EQ(0, std::system(("ntfscat " + image + " /c/" + c.file + " > " + out + " 2>/dev/null").c_str()));
        std::ifstream f(out, std::ios::binary);
        std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(expected[i].size(), got.size());
        EXPECT_TRUE(got == expected[i]) << "ntfscat gives other bytes";
        if (c.unitVcn < 0)
            continue;
        bool atStart = false;
        int n = DataClusters(RunList(image, std::string("/c/") + c.file), c.unitVcn, 16, &atStart);
        // A compressed unit must keep at least one cluster and save at least one, so 16 would mean
        // that it was stored.
        if (c.dataClusters < 0) {
            EXPECT_GE(n, 1);
            EXPECT_LT(n, 16);
        } else {
            EXPECT_EQ(c.dataClusters, n);
        }
        EXPECT_TRUE(atStart) << "clusters with data must open the unit";
    }
    std::string check = TW_ORACLE_TOOLS "/check-volume";
    if (std::system(("test -x " + check).c_str()) != 0) {
        GTEST_SKIP() << check << " is missing";
    }
    // Shell drops the exit status, so the command prints it as rc= for the test to find. The whole
    // report is shown on failure.
    std::string report = Shell(check + " ntfs " + image + " 2>&1; echo rc=$?");
    EXPECT_NE(std::string::npos, report.find("rc=0")) << report;
}

}  // namespace
