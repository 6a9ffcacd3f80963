// Clusters past 64 KiB, which the boot sector gives as an exponent: volumes that mkntfs makes
// with them mount, take data across cluster boundaries and stay consistent; compression, which
// exists for clusters of 4 KiB at most, is refused instead of working on huge units.
#include "WriteFixture.h"

#include <vector>

#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/NTFSVolume.h"

namespace {
std::vector<unsigned short> Path(const char* s)
{
    std::vector<unsigned short> out;
    for (; *s; ++s)
        out.push_back(*s == '/' ? kEnginePathSeparator : static_cast<unsigned short>(*s));
    out.push_back(0);
    return out;
}

std::vector<unsigned char> Bytes(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((i * 7 + seed + (i >> 12)) & 0xFF);
    return v;
}
} // namespace

class LargeClusterTest : public WriteVolumeTest {
protected:
    void* Open(const char* path, unsigned int disposition)
    {
        std::vector<unsigned short> p = Path(path);
        return m_volume->CreateFile(p.data(), FILE_ATTRIBUTE_ARCHIVE, disposition, ACCESS_READ | ACCESS_WRITE);
    }
    bool WriteAt(void* h, long long at, const std::vector<unsigned char>& data)
    {
        unsigned int low = static_cast<unsigned int>(at);
        int high = static_cast<int>(at >> 32);
        m_volume->SetFilePointer(h, &low, &high, 0);
        int done = 0;
        return m_volume->WriteFile(h, const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()), &done) &&
               done == static_cast<int>(data.size());
    }
    std::vector<unsigned char> Cat(const std::string& path)
    {
        std::vector<unsigned char> out;
        if (FILE* p = popen(("ntfscat " + m_image + " " + path + " 2>/dev/null").c_str(), "r")) {
            unsigned char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
                out.insert(out.end(), buf, buf + n);
            pclose(p);
        }
        return out;
    }
    std::vector<unsigned char> ReadAll(void* h, size_t size)
    {
        std::vector<unsigned char> out(size);
        unsigned int low = 0;
        int high = 0;
        m_volume->SetFilePointer(h, &low, &high, 0);
        int done = 0;
        m_volume->ReadFile(h, out.data(), static_cast<int>(size), &done);
        out.resize(static_cast<size_t>(done));
        return out;
    }
};

TEST_F(LargeClusterTest, DataCrossesClustersOfEachSize)
{
    for (int cluster : {128 << 10, 2 << 20}) {
        SCOPED_TRACE(std::to_string(cluster) + "-byte clusters");
        std::remove(m_image.c_str());
        ASSERT_TRUE(Make(cluster > (1 << 20) ? 1024 : 256, cluster));
        CNTFSVolume* volume = Mount();
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->GetClusterSize(), static_cast<unsigned int>(cluster));
        void* h = Open("/a.bin", CREATE_NEW);
        ASSERT_NE(h, nullptr);
        // Resident, then across the first boundary, then over three clusters.
        std::vector<unsigned char> want = Bytes(300, 1);
        ASSERT_TRUE(WriteAt(h, 0, want));
        std::vector<unsigned char> more = Bytes(static_cast<size_t>(cluster) * 2 + 999, 2);
        // A write does not leave a gap: the file grows up to the write first, reading zeros.
        ASSERT_TRUE(m_volume->Truncate(h, cluster - 100));
        ASSERT_TRUE(WriteAt(h, cluster - 100, more));
        want.resize(static_cast<size_t>(cluster) - 100, 0);
        want.insert(want.end(), more.begin(), more.end());
        EXPECT_EQ(ReadAll(h, want.size() + 10), want);
        m_volume->CloseFileHandle(h);
        ASSERT_TRUE(Unmount());
        EXPECT_EQ(OracleProblems(), "");
        EXPECT_EQ(Cat("/a.bin"), want) << "as ntfscat reads it";
        ASSERT_NE(Mount(), nullptr);
        h = Open("/a.bin", OPEN_EXISTING);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ReadAll(h, want.size()), want);
        m_volume->CloseFileHandle(h);
        ASSERT_TRUE(Unmount());
    }
}

TEST_F(LargeClusterTest, CompressionIsRefusedPast4KiB)
{
    ASSERT_TRUE(Make(256, 128 << 10));
    CNTFSVolume* volume = Mount();
    ASSERT_NE(volume, nullptr);
    void* h = Open("/c.bin", CREATE_NEW);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WriteAt(h, 0, Bytes(100, 3)));
    // A compressed $DATA, as a damaged or hostile volume could hold it.
    _FIND_FILE_DATA info{};
    ASSERT_TRUE(m_volume->GetFileInfoByHandle(h, &info));
    CFullFileRecord* record = nullptr;
    ASSERT_EQ(volume->ReferenceFileRecord(static_cast<long long>(info.FileId), &record), 0u);
    CAttribute* data = record->GetAttribute(AttributeData, nullptr, 0, 0);
    ASSERT_NE(data, nullptr);
    PutLe16(data->GetBytes() + 0x0C, 0x0001);
    record->Dereference();
    // Growing it past the record would need units of 16 clusters of 128 KiB.
    EXPECT_FALSE(WriteAt(h, 0, Bytes(200000, 4)));
    EXPECT_EQ(volume->GetLastError(), 50u);
    m_volume->CloseFileHandle(h);
}
