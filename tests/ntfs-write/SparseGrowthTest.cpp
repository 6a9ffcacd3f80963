// Files grown with holes (truncate, a write past the end, fallocate into a hole), cut at every
// write: failing or lost from each write on, the volume left behind mounts, the other systems'
// tools find at most lost space (clusters marked in use that no file holds), and every byte of
// each file reads as it was before or as it is after, never as what its clusters held before.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FaultDevice.h"
#include "Ntfs3g.h"
#include "WriteFixture.h"

namespace {

constexpr long long kMiB = 1 << 20;

std::vector<unsigned short> Path(const char* name)
{
    std::vector<unsigned short> p{kEnginePathSeparator};
    for (const char* c = name; *c; ++c)
        p.push_back(static_cast<unsigned short>(*c));
    p.push_back(0);
    return p;
}

std::string Pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) | 1);
    return s;
}

struct Piece {
    long long offset;
    std::string data;
};
// A file before and after the workload: size and data pieces, zeros elsewhere.
struct State {
    long long size;
    std::vector<Piece> pieces;
    char At(long long offset) const
    {
        char c = 0;
        for (const Piece& p : pieces)
            if (offset >= p.offset && offset < p.offset + static_cast<long long>(p.data.size()))
                c = p.data[static_cast<size_t>(offset - p.offset)];
        return c;
    }
};

struct FileCase {
    const char* name;
    State before, after;
    long long truncated;  // the size between the two, once the file was grown and not yet written
};

const std::string kPlain = Pattern(10000, 1);
const std::string kMiddle = Pattern(5000, 2);
const std::string kTail = Pattern(300, 3);
const std::vector<FileCase> kFiles = {
    {"plain.bin", {10000, {{0, kPlain}}}, {12 * kMiB, {{0, kPlain}, {6 * kMiB, kMiddle}}}, 12 * kMiB},
    {"tiny.bin", {8, {{0, "resident"}}}, {3 * kMiB + 300, {{0, "resident"}, {3 * kMiB, kTail}}}, 3 * kMiB},
};

bool Seek(IVolume* v, void* h, long long offset)
{
    unsigned int low = static_cast<unsigned int>(offset);
    int high = static_cast<int>(offset >> 32);
    return v->SetFilePointer(h, &low, &high, FILE_BEGIN) == 0;
}

// Errors are ignored: only what is left on the device matters.
void Workload(IVolume* v)
{
    int done = 0;
    if (void* h = v->CreateFile(Path("plain.bin").data(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING, ACCESS_READ | ACCESS_WRITE)) {
        v->Truncate(h, 12 * kMiB);
        if (Seek(v, h, 6 * kMiB))
            v->WriteFile(h, const_cast<char*>(kMiddle.data()), static_cast<int>(kMiddle.size()), &done);
        // Clusters for a hole, which must read as zeros.
        v->AllocateFileRange(h, 9 * kMiB, 3 * 4096);
        v->CloseFileHandle(h);
    }
    if (void* h = v->CreateFile(Path("tiny.bin").data(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING, ACCESS_READ | ACCESS_WRITE)) {
        v->Truncate(h, 3 * kMiB);
        if (Seek(v, h, 3 * kMiB))
            v->WriteFile(h, const_cast<char*>(kTail.data()), static_cast<int>(kTail.size()), &done);
        v->CloseFileHandle(h);
    }
    v->Umount();
}

// Every byte of the file is as before or as after; "" or what is wrong.
std::string Judge(IVolume* v, const FileCase& file)
{
    void* h = v->CreateFile(Path(file.name).data(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING, ACCESS_READ);
    if (!h)
        return std::string(file.name) + " does not open";
    unsigned int low = 0, high = 0;
    v->GetFileSize(h, &low, &high);
    const long long size = static_cast<long long>((static_cast<unsigned long long>(high) << 32) | low);
    std::string wrong;
    if (size != file.before.size && size != file.after.size && size != file.truncated)
        wrong = std::string(file.name) + " has " + std::to_string(size) + " bytes";
    std::vector<char> block(kMiB);
    for (long long at = 0; wrong.empty() && at < size;) {
        int done = 0;
        const int want = static_cast<int>(std::min<long long>(kMiB, size - at));
        if (!Seek(v, h, at) || !v->ReadFile(h, block.data(), want, &done) || done != want) {
            wrong = std::string(file.name) + ": read failed at " + std::to_string(at);
            break;
        }
        for (int i = 0; i < want; ++i) {
            const long long offset = at + i;
            const char was = offset < file.before.size ? file.before.At(offset) : 0;
            if (block[static_cast<size_t>(i)] != was && block[static_cast<size_t>(i)] != file.after.At(offset)) {
                wrong = std::string(file.name) + ": byte " + std::to_string(offset) + " reads what it never held";
                break;
            }
        }
        at += want;
    }
    v->CloseFileHandle(h);
    return wrong;
}

} // namespace

TEST_F(WriteVolumeTest, SparseGrowthCutAtEveryWriteLeavesOldOrNewBytes)
{
    ASSERT_TRUE(Make(8, 4096));
    // Clusters that held something before, so that a file naming them unwritten would show it.
    std::string fill = "d=$(mktemp -d) && ntfs-3g " + m_image + " $d && head -c 3000000 /dev/urandom > $d/junk && "
                       "rm $d/junk && printf resident > $d/tiny.bin && fusermount -u $d && " + Ntfs3gEnded(m_image) +
                       " && rmdir $d";
    if (std::system(fill.c_str()) != 0)
        GTEST_SKIP() << "ntfs-3g cannot mount here";
    {
        ImageDevice device(m_image, 512, true);
        ASSERT_TRUE(device.Open());
        IVolume* v = OpenNtfsVolume(&device);
        ASSERT_NE(v, nullptr);
        void* h = v->CreateFile(Path("plain.bin").data(), FILE_ATTRIBUTE_NORMAL, CREATE_NEW, ACCESS_READ | ACCESS_WRITE);
        ASSERT_NE(h, nullptr);
        int done = 0;
        ASSERT_TRUE(v->WriteFile(h, const_cast<char*>(kPlain.data()), static_cast<int>(kPlain.size()), &done));
        v->CloseFileHandle(h);
        v->Umount();
        delete v;
    }
    const std::string pristine = m_dir + "/pristine.img";
    ASSERT_EQ(std::system(("cp --sparse=always " + m_image + " " + pristine).c_str()), 0);

    long long writes = 0;
    {
        FaultDevice counting(m_image);
        ASSERT_TRUE(counting.Open());
        IVolume* v = OpenNtfsVolume(&counting);
        ASSERT_NE(v, nullptr);
        Workload(v);
        delete v;
        writes = counting.writes;
    }
    ASSERT_GT(writes, 4);
    EXPECT_EQ(OracleProblems(), "");
    {
        ImageDevice device(m_image, 512, false);
        ASSERT_TRUE(device.Open());
        IVolume* v = OpenNtfsVolume(&device);
        ASSERT_NE(v, nullptr);
        for (const FileCase& file : kFiles)
            EXPECT_EQ(Judge(v, file), "");
        delete v;
    }

    for (bool lost : {false, true}) {
        for (long long n = 1; n <= writes; ++n) {
            SCOPED_TRACE((lost ? "lost from write " : "failed from write ") + std::to_string(n));
            const std::string image = m_dir + "/cut.img";
            ASSERT_EQ(std::system(("cp --sparse=always " + pristine + " " + image).c_str()), 0);
            {
                FaultDevice device(image, lost ? FaultDevice::Fault::Drop : FaultDevice::Fault::Fail, n);
                ASSERT_TRUE(device.Open());
                IVolume* v = OpenNtfsVolume(&device);
                ASSERT_NE(v, nullptr);
                Workload(v);
                delete v;
            }
            {
                ImageDevice again(image, 512, false);
                ASSERT_TRUE(again.Open());
                IVolume* v = OpenNtfsVolume(&again);
                ASSERT_NE(v, nullptr);
                for (const FileCase& file : kFiles)
                    EXPECT_EQ(Judge(v, file), "");
                delete v;
            }
            // Lost space is all a cut may leave.
            const std::string out = m_dir + "/cut.txt";
            std::system(("(ntfsfix -n " + image + " >/dev/null 2>&1 || echo ntfsfix refuses it; ntfsresize -i -f -P " +
                         image + " 2>&1 | grep -v '^Device name' | grep -iE 'multi-sector|corrupt|inconsistent|accounting failed|error|bad ' | "
                         "grep -vE 'extra cluster in \\$Bitmap$|Totally [0-9]+ cluster accounting mismatch|NTFS is "
                         "inconsistent\\. Run chkdsk') >" +
                         out)
                            .c_str());
            std::string text;
            if (FILE* f = std::fopen(out.c_str(), "r")) {
                char buf[4096];
                size_t got;
                while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
                    text.append(buf, got);
                std::fclose(f);
            }
            EXPECT_EQ(text, "");
        }
    }
}
