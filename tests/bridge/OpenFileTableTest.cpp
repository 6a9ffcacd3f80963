// The open-file table and the file objects over the in-memory volume, without FUSE.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CFuseFileManager.h"
#include "CFuseFileObjectWithCache.h"
#include "MemoryVolume.h"

namespace {
// Each test takes objects from the process-wide table over a fresh in-memory volume and must hand
// back every reference it gained, because the tear-down expects no table entries and no engine
// handles.
class OpenFileTable : public ::testing::Test {
protected:
    void SetUp() override { table.useCache = false; }
    void TearDown() override
    {
        // The table outlives the fixture but the volume does not, so an entry left here would
        // carry over into later tests.
        EXPECT_EQ(table.Count(), 0u);
        EXPECT_EQ(volume.OpenHandles(), 0);
        table.useCache = false;
    }
    CFuseFileManager& table = CFuseFileManager::Instance();
    MemoryVolume volume;
};
} // namespace

TEST_F(OpenFileTable, OneHandlePerPathUntilTheLastRelease)
{
    volume.AddFile("/f", "x");
    CFuseFileObject* first = table.GetFileObject("/f", &volume);
    CFuseFileObject* second = table.GetFileObject("/f", &volume);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(volume.OpenHandles(), 1);
    // Two opens of one path hold two references on one object: the first detach leaves the engine
    // handle open, the second closes it.
    table.DettachFileObject(first, true);
    EXPECT_EQ(volume.OpenHandles(), 1);
    table.DettachFileObject(second, true);
    EXPECT_EQ(volume.OpenHandles(), 0);
    EXPECT_EQ(table.FindFileObject("/f"), nullptr);
    // Opening a missing path creates it.
    CFuseFileObject* created = table.GetFileObject("/new", &volume);
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(volume.Exists("/new"));
    table.DettachFileObject(created, false);
    // The parent folder does not exist, so the file cannot be created: the result is null and no
    // entry stays behind.
    EXPECT_EQ(table.GetFileObject("/nodir/f", &volume), nullptr);
    EXPECT_EQ(table.Count(), 0u);
}

TEST_F(OpenFileTable, EntriesFollowRenamesAndForgetDeletedPaths)
{
    volume.AddDirectory("/d");
    volume.AddFile("/d/f", "in d");
    volume.AddFile("/df", "beside d");
    CFuseFileObject* inner = table.GetFileObject("/d/f", &volume);
    CFuseFileObject* beside = table.GetFileObject("/df", &volume);
    // The rename must match whole path components: "/d/f" becomes "/e/f", while "/df" merely
    // begins with the same characters and keeps its name.
    table.RenameTo("/d", "/e");
    CFuseFileObject* found = table.FindFileObject("/e/f");
    EXPECT_EQ(found, inner);
    EXPECT_EQ(table.FindFileObject("/d/f"), nullptr);
    CFuseFileObject* stillBeside = table.FindFileObject("/df");
    EXPECT_EQ(stillBeside, beside);

    table.ForgetPath("/e");
    EXPECT_EQ(table.FindFileObject("/e/f"), nullptr);
    // Forgetting a path only stops lookups from finding it; the object stays counted until its
    // references are returned.
    EXPECT_EQ(table.Count(), 2u);
    // A successful FindFileObject takes a reference just as GetFileObject does, so two objects
    // need four detaches; the lookups that gave null need none.
    for (CFuseFileObject* o : {inner, found, beside, stillBeside})
        table.DettachFileObject(o, false);
}

TEST_F(OpenFileTable, PositionedReadAndWrite)
{
    volume.AddFile("/f", "abcdef");
    CFuseFileObject* object = table.GetFileObject("/f", &volume);
    ASSERT_NE(object, nullptr);
    char buffer[16] = {};
    struct Row { long long offset; int count; long result; const char* data; };
    // The file has 6 bytes: 16 asked for at offset 4 give 2, and a read at or past the end gives 0
    // rather than an error.
    const Row rows[] = {
        {0, 3, 3, "abc"}, {4, 16, 2, "ef"}, {6, 4, 0, ""}, {60, 4, 0, ""}, {-1, 4, -EINVAL, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.offset);
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(object->ReadFile(r.offset, buffer, r.count), r.result);
        EXPECT_STREQ(buffer, r.data);
    }
    EXPECT_EQ(object->WriteFile(8, "XY", 2), 2);
    // Writing at 8 leaves a gap of two zero bytes after the old 6, making 10; the explicit length
    // keeps the string from ending at the first zero.
    EXPECT_EQ(volume.Content("/f"), std::string("abcdef\0\0XY", 10));
    volume.FailReads(true);
    EXPECT_EQ(object->ReadFile(0, buffer, 4), -EIO);
    volume.FailReads(false);
    volume.FailWrites(true);
    EXPECT_EQ(object->WriteFile(20, "Z", 1), -EIO);
    // The refused write at offset 20 must not have moved the end of the file.
    EXPECT_EQ(object->GetFileSize(), 10);
    volume.FailWrites(false);
    table.DettachFileObject(object, true);
}

TEST_F(OpenFileTable, WriteCombiningGathersTwoMegabytes)
{
    // This has to precede the open, which is where the caching class is picked.
    table.useCache = true;
    CFuseFileObject* object = table.GetFileObject("/big", &volume);
    ASSERT_NE(dynamic_cast<CFuseFileObjectWithCache*>(object), nullptr);
    const int before = volume.WriteCalls();
    std::string block(4096, '\0');
    for (int i = 0; i < 1024; ++i) {
        block[0] = static_cast<char>(i);
        ASSERT_EQ(object->WriteFile(static_cast<long long>(i) * 4096, block.data(), 4096), 4096);
    }
    // The first 2 MiB went out when the buffer filled; the rest is still buffered.
    EXPECT_EQ(volume.WriteCalls() - before, 1);
    // 1024 blocks of 4096 bytes are 4 MiB, so the size includes the half that the volume has not
    // received yet.
    EXPECT_EQ(object->GetFileSize(), 4 << 20);
    char byte = 0;
    EXPECT_EQ(object->ReadFile(1023 * 4096, &byte, 1), 1);
    EXPECT_EQ(byte, static_cast<char>(1023));
    EXPECT_EQ(volume.Content("/big")->size(), 2u << 20);
    // A read across the end of the engine's data and into the buffer sees both.
    char two[2] = {};
    // The first byte is the last one in the volume; the second starts block 512, still in the
    // buffer.
    EXPECT_EQ(object->ReadFile((2 << 20) - 1, two, 2), 2);
    EXPECT_EQ(two[1], static_cast<char>(512));
    ASSERT_TRUE(object->Flush());
    EXPECT_EQ(volume.WriteCalls() - before, 2);
    EXPECT_EQ(volume.Content("/big")->size(), 4u << 20);
    // A write away from the buffered range sends the range out first.
    EXPECT_EQ(object->WriteFile(10, "a", 1), 1);
    EXPECT_EQ(object->WriteFile(100, "b", 1), 1);
    EXPECT_EQ(volume.Content("/big")->at(10), 'a');
    // The "b" at offset 100 lies beyond the cut, and the detach must not write it back and
    // lengthen the file again.
    EXPECT_TRUE(object->TruncateFile(50));
    table.DettachFileObject(object, true);
    EXPECT_EQ(volume.Content("/big")->size(), 50u);
}
