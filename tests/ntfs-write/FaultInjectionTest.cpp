// A device that fails, or silently stops, from its N-th write on, for every N
// of a scripted workload: the volume left behind must mount and pass ntfsfix -n.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FaultDevice.h"
#include "WriteFixture.h"

namespace {
using Fault = FaultDevice::Fault;

std::vector<unsigned short> Path(const char* name)
{
    std::vector<unsigned short> p{kEnginePathSeparator};
    for (const char* c = name; *c; ++c)
        p.push_back(static_cast<unsigned short>(*c));
    p.push_back(0);
    return p;
}

// Appends, overwrites, shrinks and grows two files; errors are ignored,
// only what is left on the device matters.
void Workload(IVolume* v)
{
    std::vector<char> block(6000);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7);
    for (const char* name : {"a.bin", "b.bin"}) {
        void* h = v->CreateFile(Path(name).data(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING, ACCESS_READ | ACCESS_WRITE);
        if (!h)
            continue;
        int done = 0;
        for (int i = 0; i < 3; ++i) {
            unsigned int low = 0;
            int high = 0;
            v->SetFilePointer(h, &low, &high, FILE_END);
            v->WriteFile(h, block.data(), static_cast<int>(block.size()) - i * 700, &done);
        }
        unsigned int low = 100;
        v->SetFilePointer(h, &low, nullptr, FILE_BEGIN);
        v->WriteFile(h, block.data(), 3000, &done);
        v->Truncate(h, 7000);
        v->Truncate(h, 20000);
        _FILETIME t = TicksToFileTime(130000000000000000LL);
        v->UpdateFileTime(h, &t, &t);
        v->CloseFileHandle(h);
    }
    v->Umount();
}
} // namespace

namespace {
std::vector<char> Slurp(const std::string& path)
{
    std::vector<char> data;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            data.insert(data.end(), buf, buf + n);
        std::fclose(f);
    }
    return data;
}

// Writes only the blocks that hold data, so that many copies stay small.
bool Spill(const std::vector<char>& image, const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, static_cast<off_t>(image.size())) == 0;
    static const std::vector<char> zero(4096, 0);
    for (size_t at = 0; ok && at < image.size(); at += 4096) {
        size_t n = std::min<size_t>(4096, image.size() - at);
        if (std::memcmp(&image[at], zero.data(), n) != 0)
            ok = pwrite(fd, &image[at], n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    ::close(fd);
    return ok;
}
} // namespace

TEST_F(WriteVolumeTest, EveryWriteFailingOrLostLeavesAVolumeThatMounts)
{
    ASSERT_TRUE(Make(4, 512));
    std::string fill = "d=$(mktemp -d) && ntfs-3g " + m_image + " $d && printf resident > $d/a.bin && "
                       "head -c 50000 /dev/urandom > $d/b.bin && fusermount -u $d && rmdir $d";
    if (std::system(fill.c_str()) != 0)
        GTEST_SKIP() << "ntfs-3g cannot mount here";
    const std::vector<char> pristine = Slurp(m_image);
    ASSERT_FALSE(pristine.empty());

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
    ASSERT_GT(writes, 10);
    EXPECT_EQ(OracleProblems(), "");
    for (bool stop : {false, true}) {
        for (long long n = 1; n <= writes; ++n) {
            SCOPED_TRACE((stop ? "stopped at write " : "failed at write ") + std::to_string(n));
            std::string image = m_dir + "/after-" + std::to_string(n) + ".img";
            ASSERT_TRUE(Spill(pristine, image));
            {
                FaultDevice device(image, stop ? Fault::Drop : Fault::Fail, n);
                ASSERT_TRUE(device.Open());
                IVolume* v = OpenNtfsVolume(&device);
                ASSERT_NE(v, nullptr);
                Workload(v);
                delete v;
            }
            ImageDevice again(image, 512, false);
            ASSERT_TRUE(again.Open());
            IVolume* v = OpenNtfsVolume(&again);
            EXPECT_NE(v, nullptr);
            delete v;
        }
        // One pass of the oracle over every image left behind.
        std::string bad = m_dir + "/refused.txt";
        std::system(("for f in " + m_dir + "/after-*.img; do ntfsfix -n $f >/dev/null 2>&1 || echo $f; done >" +
                     bad + "; rm -f " + m_dir + "/after-*.img").c_str());
        std::vector<char> refused = Slurp(bad);
        EXPECT_TRUE(refused.empty()) << std::string(refused.begin(), refused.end());
    }
}
