// A close carries the file's new size into the directory's index entry, also when the entry
// lives in a block the directory has cached, and the cached and written blocks stay one.
#include <string>
#include <vector>

#include "B+Tree/IndexEntry.h"
#include "LeView.h"
#include "Volume/Directory.h"
#include "WriteFixture.h"

namespace {
std::vector<unsigned short> Units(const std::string& text, bool path)
{
    std::vector<unsigned short> units;
    if (path)
        units.push_back(kEnginePathSeparator);
    for (char c : text)
        units.push_back(static_cast<unsigned short>(c));
    if (path)
        units.push_back(0);
    return units;
}

// The data size that the root directory's entry of `name` holds; -1 when absent.
long long IndexedSize(CNTFSVolume* volume, const std::string& name)
{
    CDirectory* root = nullptr;
    if (volume->ReferenceDirectory(5, &root) != 0)
        return -1;
    std::vector<unsigned short> units = Units(name, false);
    CIndexEntry* entry = nullptr;
    long long size = -1;
    if (root->LookupName(units.data(), static_cast<int>(units.size()), &entry) == 0 && entry)
        size = static_cast<long long>(GetLe64(entry->GetEntry() + kIndexEntryHeaderSize + 0x30));
    root->Dereference();
    return size;
}
} // namespace

TEST_F(WriteVolumeTest, CloseCarriesTheSizeIntoCachedIndexBlocks)
{
    ASSERT_TRUE(Make(32));
    CNTFSVolume* volume = Mount();
    ASSERT_NE(volume, nullptr);
    // Enough names that the root pushes its entries down into blocks.
    for (int i = 0; i < 200; ++i) {
        void* h = m_volume->CreateFile(Units("file" + std::to_string(i), true).data(), FILE_ATTRIBUTE_ARCHIVE,
                                       CREATE_NEW, ACCESS_READ | ACCESS_WRITE);
        ASSERT_NE(h, nullptr) << i;
        ASSERT_TRUE(m_volume->CloseFileHandle(h));
    }
    ASSERT_EQ(IndexedSize(volume, "file150"), 0); // the directory caches its blocks now
    std::string data(5000, 'q');
    for (const char* name : {"file150", "file7"}) {
        void* h = m_volume->CreateFile(Units(name, true).data(), FILE_ATTRIBUTE_ARCHIVE, OPEN_EXISTING,
                                       ACCESS_READ | ACCESS_WRITE);
        ASSERT_NE(h, nullptr);
        int done = 0;
        ASSERT_TRUE(m_volume->WriteFile(h, data.data(), static_cast<int>(data.size()), &done));
        ASSERT_TRUE(m_volume->CloseFileHandle(h));
    }
    EXPECT_EQ(IndexedSize(volume, "file150"), 5000);
    // A later change of the same directory must not write a stale cached block over the size.
    void* h = m_volume->CreateFile(Units("late", true).data(), FILE_ATTRIBUTE_ARCHIVE, CREATE_NEW,
                                   ACCESS_READ | ACCESS_WRITE);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(m_volume->CloseFileHandle(h));
    ASSERT_TRUE(Unmount());

    volume = Mount();
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(IndexedSize(volume, "file150"), 5000);
    EXPECT_EQ(IndexedSize(volume, "file7"), 5000);
    EXPECT_EQ(IndexedSize(volume, "file3"), 0);
    ASSERT_TRUE(Unmount());
    EXPECT_EQ(OracleProblems(), "");
}
