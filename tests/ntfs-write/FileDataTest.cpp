// File data operations through the engine's volume interface.
#include <cstring>
#include <vector>

#include "Ntfs3g.h"
#include "WriteFixture.h"

namespace {
std::vector<unsigned short> Path(const char* name)
{
    std::vector<unsigned short> p{kEnginePathSeparator};
    for (const char* c = name; *c; ++c)
        p.push_back(static_cast<unsigned short>(*c));
    p.push_back(0);
    return p;
}

bool MakeFiles(const std::string& image, const std::string& commands)
{
    // The steps are joined by &&, so a missing ntfs-3g or a failed command makes the whole line
    // fail and the callers skip. The shell leaves the mounted directory before the unmount, which
    // would find it busy otherwise.
    std::string cmd = "d=$(mktemp -d) && ntfs-3g " + image + " $d && cd $d && " + commands +
                      " && cd / && fusermount -u $d && " + Ntfs3gEnded(image) + " && rmdir $d";
    return std::system(cmd.c_str()) == 0;
}
} // namespace

TEST_F(WriteVolumeTest, FillingTheVolumeEndsInDiskFullAndFreesAgain)
{
    for (int cluster : {512, 4096}) {
        SCOPED_TRACE(cluster);
        ASSERT_TRUE(Make(16, cluster));
        if (!MakeFiles(m_image, ": > fill.bin"))
            GTEST_SKIP() << "ntfs-3g cannot mount here";
        ASSERT_NE(Mount(), nullptr);
        void* h = m_volume->CreateFile(Path("fill.bin").data(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING,
                                       ACCESS_READ | ACCESS_WRITE);
        ASSERT_NE(h, nullptr);
        std::vector<char> block(128 << 10, 'f');
        long long total = 0;
        int done = 0;
        // 1000 blocks of 128 KiB are 125 MiB, far more than the 16 MiB volume holds, so the loop
        // is expected to end through a failing write.
        for (int i = 0; i < 1000; ++i) {
            if (!m_volume->WriteFile(h, block.data(), static_cast<int>(block.size()), &done))
                break;
            // A write that succeeds without taking a byte would hide the full volume.
            ASSERT_GT(done, 0);
            total += done;
        }
        auto* v = static_cast<CNTFSVolumeWapper*>(m_volume)->GetVolume();
        EXPECT_EQ(v->GetLastError(), ERROR_HANDLE_DISK_FULL);
        // Disk full may be reported only once no cluster is left, not when the last free run is
        // shorter than the request.
        EXPECT_EQ(v->GetUsedClusterCount(), static_cast<unsigned long long>(v->GetTotalClusters()));
        EXPECT_GT(total, 10 << 20);
        // Cutting the file to 1000 bytes has to give back nearly the whole volume, and the write
        // after it shows that the same handle can use that space again.
        EXPECT_TRUE(m_volume->Truncate(h, 1000));
        EXPECT_LT(m_volume->GetUsedClusterCount(), static_cast<unsigned long long>(v->GetTotalClusters()) / 2);
        EXPECT_TRUE(m_volume->WriteFile(h, block.data(), static_cast<int>(block.size()), &done));
        EXPECT_TRUE(m_volume->CloseFileHandle(h));
        EXPECT_TRUE(Unmount());
        EXPECT_EQ(OracleProblems(), "");
    }
}

TEST_F(WriteVolumeTest, FileLargerThanFourGiBReadsBackThroughNtfs3g)
{
    // Sparse image; the gap below the tail is written as zeros, which is the
    // bulk of the test's time.
    ASSERT_TRUE(Make(4400, 65536));
    if (!MakeFiles(m_image, ": > large.bin"))
        GTEST_SKIP() << "ntfs-3g cannot mount here";
    ASSERT_NE(Mount(), nullptr);
    void* h = m_volume->CreateFile(Path("large.bin").data(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING,
                                   ACCESS_READ | ACCESS_WRITE);
    ASSERT_NE(h, nullptr);
    std::vector<char> head(70000, 'h'), tail(100000);
    // The pattern repeats every 251 bytes, which divides no cluster or sector size, so data that
    // lands in the wrong block shows up as a mismatch.
    for (size_t i = 0; i < tail.size(); ++i)
        tail[i] = static_cast<char>(i % 251);
    int done = 0;
    ASSERT_TRUE(m_volume->WriteFile(h, head.data(), static_cast<int>(head.size()), &done));
    const long long at = (4LL << 30) + 12345;
    // Grows the file from 70000 bytes to the place of the tail first, so that the write below
    // starts exactly at the end.
    ASSERT_TRUE(m_volume->Truncate(h, at));
    // The offset 4294979641 splits into a low half of 12345 and a high half of 1, the values
    // checked after the call.
    unsigned int low = static_cast<unsigned int>(at);
    int high = static_cast<int>(at >> 32);
    ASSERT_EQ(m_volume->SetFilePointer(h, &low, &high, FILE_BEGIN), 0u);
    ASSERT_EQ(high, 1);
    ASSERT_TRUE(m_volume->WriteFile(h, tail.data(), static_cast<int>(tail.size()), &done));
    unsigned int sizeLow = 0, sizeHigh = 0;
    ASSERT_TRUE(m_volume->GetFileSize(h, &sizeLow, &sizeHigh));
    EXPECT_EQ((static_cast<long long>(sizeHigh) << 32) | sizeLow, at + static_cast<long long>(tail.size()));
    EXPECT_TRUE(m_volume->CloseFileHandle(h));
    EXPECT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
    // The other system reads the head, zeros in the middle and the tail.
    std::string py = "import sys\nf=open(sys.argv[1],'rb')\nassert f.read(70000)==b'h'*70000\n"
                     "f.seek(3<<30)\nassert f.read(1<<20)==bytes(1<<20)\nf.seek(" + std::to_string(at) + ")\n"
                     "t=f.read()\nassert t==bytes(i%251 for i in range(100000)), len(t)\n";
    // The check goes into a file because its quotes and line breaks would not survive the shell's
    // command line easily. Its last read has no length, so it also proves where the file ends.
    std::string script = m_dir + "/check.py";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
        std::fputs(py.c_str(), f);
        std::fclose(f);
    }
    // Python's exit status is kept in r across the unmount and the removal of the directory, which
    // would replace it.
    std::string cmd = "d=$(mktemp -d) && ntfs-3g -o ro " + m_image + " $d && python3 " + script + " $d/large.bin; "
                      "r=$?; fusermount -u $d; rmdir $d; exit $r";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
