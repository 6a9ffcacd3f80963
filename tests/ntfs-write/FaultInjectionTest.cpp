// A device that fails, or silently stops, from its N-th write on, for every N
// of a scripted workload: the volume left behind must mount and pass ntfsfix -n.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FaultDevice.h"
#include "Ntfs3g.h"
#include "WriteFixture.h"

namespace {

std::vector<unsigned short> Path(const char* name)
{
    // The path handed to CreateFile is a separator, the name widened char by char, and a closing
    // zero, since the call is given no length.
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
        // Under a fault even the open can fail; the workload then goes on with the other file, so
        // that the unmount is still reached.
        if (!h)
            continue;
        int done = 0;
        // Appends 6000, 5300 and 4600 bytes. The two halves of the offset are reset to zero in
        // each pass, as they are the distance from the end and SetFilePointer may write to them.
        for (int i = 0; i < 3; ++i) {
            unsigned int low = 0;
            int high = 0;
            v->SetFilePointer(h, &low, &high, FILE_END);
            v->WriteFile(h, block.data(), static_cast<int>(block.size()) - i * 700, &done);
        }
        unsigned int low = 100;
        v->SetFilePointer(h, &low, nullptr, FILE_BEGIN);
        v->WriteFile(h, block.data(), 3000, &done);
        // Shrinks to 14 clusters of 512 bytes, then grows to 40, so that clusters are both freed
        // and allocated while writes fail.
        v->Truncate(h, 7000);
        v->Truncate(h, 20000);
        _FILETIME t = TicksToFileTime(130000000000000000LL);
        v->UpdateFileTime(h, &t, &t);
        v->CloseFileHandle(h);
    }
    v->Umount();
}
} // namespace

TEST_F(WriteVolumeTest, EveryWriteFailingOrLostLeavesAVolumeThatMounts)
{
    ASSERT_TRUE(Make(4, 512));
    // a.bin holds 8 bytes, few enough to stay inside its file record, while b.bin needs clusters;
    // the workload thus meets both forms of data.
    std::string fill = "d=$(mktemp -d) && ntfs-3g " + m_image + " $d && printf resident > $d/a.bin && "
                       "head -c 50000 /dev/urandom > $d/b.bin && fusermount -u $d && " +
                       Ntfs3gEnded(m_image) + " && rmdir $d";
    if (std::system(fill.c_str()) != 0)
        GTEST_SKIP() << "ntfs-3g cannot mount here";
    // The copy is taken before the counting run, which changes m_image itself; the runs with
    // faults need the untouched state.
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
        // Read after the volume is deleted, so that writes made while closing it are counted too.
        writes = counting.writes;
    }
    // Workload ignores errors, so a run that did next to nothing would otherwise pass with hardly
    // a write to cut.
    ASSERT_GT(writes, 10);
    EXPECT_EQ(OracleProblems(), "");
    EveryWriteCut(pristine, writes, [](IVolume* v) { Workload(v); });
}
