// Creating and deleting small files reads back nothing the engine itself has just written: not
// the record it takes from the MFT, not the MFT bitmap's sector it changes, not the record it
// has just written free.
#include <string>
#include <vector>

#include "WriteFixture.h"

namespace {
std::vector<unsigned short> PathOf(int i)
{
    std::vector<unsigned short> p{kEnginePathSeparator};
    for (char c : "small-" + std::to_string(i) + ".txt")
        p.push_back(static_cast<unsigned short>(c));
    p.push_back(0);
    return p;
}
} // namespace

TEST_F(WriteVolumeTest, SmallFilesCreatedAndDeletedReadBackNothingJustWritten)
{
    ASSERT_TRUE(Make(64));
    ASSERT_NE(Mount(), nullptr);
    std::vector<char> block(4096, 'x');
    auto create = [&](int i) {
        void* h = m_volume->CreateFile(PathOf(i).data(), FILE_ATTRIBUTE_NORMAL, CREATE_NEW,
                                       ACCESS_READ | ACCESS_WRITE);
        ASSERT_NE(h, nullptr) << i << " error " << static_cast<CNTFSVolumeWapper*>(m_volume)->GetVolume()->GetLastError();
        int done = 0;
        EXPECT_TRUE(m_volume->WriteFile(h, block.data(), static_cast<int>(block.size()), &done));
        EXPECT_TRUE(m_volume->CloseFileHandle(h));
    };
    // The root's index leaves its record on the way, so that what is measured is the steady state.
    for (int i = 0; i < 30; ++i)
        create(i);
    const int n = 40;
    long long before = m_device->reads;
    for (int i = 30; i < 30 + n; ++i)
        create(i);
    const long long createReads = m_device->reads - before;
    before = m_device->reads;
    for (int i = 30; i < 30 + n; ++i)
        EXPECT_TRUE(m_volume->DeleteFile(PathOf(i).data())) << i;
    const long long deleteReads = m_device->reads - before;
    // Reading back what was just written cost two device reads per create and three per delete;
    // what is left is the occasional window of the MFT bitmap after the table grows.
    EXPECT_LT(createReads, n / 4);
    EXPECT_LT(deleteReads, n / 4);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
}
