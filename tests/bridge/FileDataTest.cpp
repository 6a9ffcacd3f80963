// File contents, sizes and times through a real FUSE mount.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>

#include <ctime>

#include "MountedFixture.h"
#include "TestFiles.h"

// The fixture's `volume` can be filled before Mount, inspected behind the mount's back and told to
// fail, so the tests compare what callers see with what the volume holds.
class FileData : public MountedVolume {};

TEST_F(FileData, CreateWriteReadAndAppend)
{
    Mount();
    ASSERT_TRUE(WriteAll(P("f.txt"), "first"));
    // Looks at the volume directly, without another read through FUSE, so the bytes must have
    // arrived by the time WriteAll returns.
    EXPECT_EQ(volume.Content("/f.txt"), "first");
    ASSERT_TRUE(WriteAll(P("f.txt"), "+more", O_WRONLY | O_APPEND));
    EXPECT_EQ(ReadAll(P("f.txt")), "first+more");
    // Large enough to span many pages, so the data cannot travel as one small request.
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(WriteAll(P("big.bin"), big));
    EXPECT_EQ(ReadAll(P("big.bin")), big);
}

TEST_F(FileData, ReadsEndOnlyAtTheEndAndWritesPastItZeroExtend)
{
    volume.AddFile("/f", "abc");
    Mount();
    Fd fd(open(P("f").c_str(), O_RDWR));
    ASSERT_TRUE(fd.ok());
    char buffer[16];
    // The file has 3 bytes: offset 3 is exactly its end and 100 is past it. Both give 0, not an
    // error.
    EXPECT_EQ(pread(fd.get(), buffer, sizeof buffer, 3), 0);
    EXPECT_EQ(pread(fd.get(), buffer, sizeof buffer, 100), 0);
    ASSERT_EQ(pwrite(fd.get(), "X", 1, 10), 1);
    // Bytes 3 to 9 are the gap, 7 zeros, and X at offset 10 makes the size 11. The read below asks
    // for 16 and gets those 11.
    EXPECT_EQ(volume.Content("/f"), std::string("abc") + std::string(7, '\0') + "X");
    EXPECT_EQ(pread(fd.get(), buffer, sizeof buffer, 0), 11);
}

TEST_F(FileData, EngineFailuresAnswerAnErrorNeverZeroBytes)
{
    volume.AddFile("/f", "content");
    Mount();
    char buffer[16];
    volume.FailReads(true);
    {
        Fd fd(open(P("f").c_str(), O_RDONLY));
        // Opening succeeds while reads fail; the error belongs to the read and has to show up
        // there as EIO.
        ASSERT_TRUE(fd.ok());
        errno = 0;
        EXPECT_EQ(pread(fd.get(), buffer, sizeof buffer, 0), -1);
        EXPECT_EQ(errno, EIO);
    }
    volume.FailReads(false);
    volume.FailWrites(true);
    {
        Fd fd(open(P("f").c_str(), O_WRONLY));
        ASSERT_TRUE(fd.ok());
        errno = 0;
        EXPECT_EQ(pwrite(fd.get(), "zz", 2, 0), -1);
        EXPECT_EQ(errno, EIO);
    }
    volume.FailWrites(false);
    // 1u << 16 is 65536 used clusters, the figure at which these tests take the volume as full.
    volume.SetUsedClusters(1u << 16);
    {
        Fd fd(open(P("f").c_str(), O_WRONLY));
        ASSERT_TRUE(fd.ok());
        // Overwriting the first cluster needs no space; a new cluster does not fit.
        std::string grow(3000, 'g');
        EXPECT_EQ(pwrite(fd.get(), grow.data(), grow.size(), 0), 3000);
        errno = 0;
        // Starts at 5000, beyond the 3000 bytes now stored, so it needs space that is not there.
        EXPECT_EQ(pwrite(fd.get(), grow.data(), grow.size(), 5000), -1);
        EXPECT_EQ(errno, ENOSPC);
    }
    // A create the volume refuses names no missing directory: EIO, or ENOSPC when the volume is full.
    volume.FailWrites(true);
    // Writes fail in both passes; only the fill level differs, and that alone selects ENOSPC over
    // EIO.
    for (bool full : {false, true}) {
        volume.SetUsedClusters(full ? 1u << 16 : 0);
        errno = 0;
        EXPECT_EQ(open(P("new").c_str(), O_CREAT | O_WRONLY, 0644), -1);
        EXPECT_EQ(errno, full ? ENOSPC : EIO);
    }
    errno = 0;
    // The last pass left the volume full and refusing writes, yet the missing parent directory
    // still decides the answer.
    EXPECT_EQ(open(P("nodir/new").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, ENOENT);
    volume.FailWrites(false);
    volume.SetUsedClusters(0);
    // Still 3000: the first write grew the file from 7 bytes, and the refused one at 5000 did not
    // extend it.
    EXPECT_EQ(volume.Content("/f")->size(), 3000u);
}

TEST_F(FileData, TruncateOfAPathTruncates)
{
    volume.AddFile("/f", "a long old content");
    Mount();
    ASSERT_TRUE(WriteAll(P("f"), "x\n", O_WRONLY | O_TRUNC));
    EXPECT_EQ(volume.Content("/f"), "x\n");
    ASSERT_EQ(truncate(P("f").c_str(), 5), 0);
    // Growing from 2 to 5 bytes adds three zeros. The explicit length keeps them in the string,
    // which would otherwise stop at the first NUL.
    EXPECT_EQ(volume.Content("/f"), std::string("x\n\0\0\0", 5));
    Fd fd(open(P("f").c_str(), O_RDWR));
    ASSERT_EQ(ftruncate(fd.get(), 1), 0);
    EXPECT_EQ(volume.Content("/f"), "x");
    EXPECT_EQ(truncate(P("missing").c_str(), 0), -1);
    // A truncate that failed must not have created the file on its way.
    EXPECT_FALSE(volume.Exists("/missing"));
}

TEST_F(FileData, UtimensHonoursOmitAndNowAndNeverCreates)
{
    volume.AddFile("/f", "t");
    volume.SetTimes("/f", 1000000000, 1100000000);
    Mount();
    struct Row { timespec times[2]; long long access; long long write; };
    const long long now = time(nullptr);
    // times[0] is access and times[1] is write. The rows build on each other: the first sets only
    // the write time, the second keeps that 1234567890 and sets access to 1300000000, the third
    // changes neither.
    const Row rows[] = {
        {{{0, UTIME_OMIT}, {1234567890, 0}}, 1000000000, 1234567890},
        {{{1300000000, 0}, {0, UTIME_OMIT}}, 1300000000, 1234567890},
        {{{0, UTIME_OMIT}, {0, UTIME_OMIT}}, 1300000000, 1234567890},
        {{{0, UTIME_NOW}, {0, UTIME_OMIT}}, now, 1234567890},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(utimensat(AT_FDCWD, P("f").c_str(), r.times, 0), 0);
        // The tolerance of 5 seconds is for the UTIME_NOW row, as `now` was taken before the
        // calls. Write times must match exactly.
        EXPECT_NEAR(static_cast<double>(*volume.AccessSeconds("/f")), static_cast<double>(r.access), 5);
        EXPECT_EQ(*volume.WriteSeconds("/f"), r.write);
    }
    struct stat st;
    ASSERT_EQ(stat(P("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    const timespec times[2] = {{5, 0}, {5, 0}};
    // Calls the handler directly, because through the mount the path lookup would answer ENOENT
    // before the handler was reached.
    EXPECT_EQ(CFuseObject::FuseUtimens("/missing", times), -ENOENT);
    EXPECT_FALSE(volume.Exists("/missing"));
}

TEST_F(FileData, FallocateExtendsOrIsNotSupported)
{
    volume.AddFile("/f", "abc");
    Mount();
    Fd fd(open(P("f").c_str(), O_RDWR));
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(fallocate(fd.get(), 0, 0, 8192), 0);
    EXPECT_EQ(volume.Content("/f")->size(), 8192u);
    // The fourth byte is the first one added and must be zero.
    EXPECT_EQ(volume.Content("/f")->substr(0, 4), std::string("abc\0", 4));
    // The range ends at byte 10, inside the file, so the size must stay 8192: allocation never
    // shrinks.
    ASSERT_EQ(fallocate(fd.get(), 0, 0, 10), 0);
    EXPECT_EQ(volume.Content("/f")->size(), 8192u);
    errno = 0;
    EXPECT_EQ(fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, 100000), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(FileData, OpensOfOnePathShareOneEngineHandle)
{
    volume.AddFile("/f", "shared");
    Mount();
    // Only the difference is checked, so calls made while mounting do not count.
    const int before = volume.CreateFileCalls();
    Fd a(open(P("f").c_str(), O_RDONLY));
    Fd b(open(P("f").c_str(), O_RDWR));
    ASSERT_TRUE(a.ok() && b.ok());
    // Two descriptors with different access modes, but one handle in the volume.
    EXPECT_EQ(volume.OpenHandles(), 1);
    EXPECT_EQ(volume.CreateFileCalls() - before, 1);
    ASSERT_EQ(pwrite(b.get(), "S", 1, 0), 1);
    char buffer[8] = {};
    // The change made through b is visible through a. Six bytes arrive, and the zero-filled buffer
    // ends the string.
    EXPECT_EQ(pread(a.get(), buffer, sizeof buffer, 0), 6);
    EXPECT_STREQ(buffer, "Shared");
}

TEST_F(FileData, AnUnlinkedOpenFileStaysReadableUntilClosed)
{
    volume.AddFile("/f", "still here");
    Mount();
    {
        Fd fd(open(P("f").c_str(), O_RDWR));
        ASSERT_TRUE(fd.ok());
        // The name must vanish at once while the open descriptor keeps all 10 bytes readable.
        ASSERT_EQ(unlink(P("f").c_str()), 0);
        struct stat st;
        EXPECT_EQ(stat(P("f").c_str(), &st), -1);
        char buffer[16] = {};
        EXPECT_EQ(pread(fd.get(), buffer, sizeof buffer, 0), 10);
        EXPECT_STREQ(buffer, "still here");
        // The name is free for a new file at once.
        ASSERT_TRUE(WriteAll(P("f"), "new"));
        EXPECT_EQ(ReadAll(P("f")), "new");
    }
    // The release after close is asynchronous; wait for the hidden name to go.
    for (int i = 0; i < 200 && volume.Names("/").size() > 1; ++i)
        usleep(10000);
    // The loop waits at most 200 times 10 ms, 2 seconds; a hidden name still present then fails
    // here.
    EXPECT_EQ(volume.Names("/"), std::vector<std::string>{"f"});
    // The late release must remove the old file only, not the new one that took its name.
    EXPECT_EQ(volume.Content("/f"), "new");
}

class ReadOnlyMount : public MountedVolume {};

TEST_F(ReadOnlyMount, ChangesNothing)
{
    volume.AddFile("/f", "keep");
    volume.AddDirectory("/d");
    Mount(true);
    // Taken after the setup, so only calls that change something from here on would show.
    const int before = volume.ChangingCalls();
    EXPECT_EQ(ReadAll(P("f")), "keep");
    struct stat st;
    EXPECT_EQ(stat(P("d").c_str(), &st), 0);
    EXPECT_FALSE(WriteAll(P("f"), "x", O_WRONLY));
    EXPECT_FALSE(WriteAll(P("g"), "x"));
    EXPECT_EQ(mkdir(P("e").c_str(), 0755), -1);
    EXPECT_EQ(unlink(P("f").c_str()), -1);
    EXPECT_EQ(rename(P("f").c_str(), P("h").c_str()), -1);
    // The refusals must come before the volume is asked: a changing call that reached it and
    // failed there would raise the count.
    EXPECT_EQ(volume.ChangingCalls(), before);
    EXPECT_EQ(volume.Content("/f"), "keep");
    // Even a caller that reached the bridge directly is refused.
    EXPECT_EQ(CFuseObject::FuseTruncate("/f", 0), -EROFS);
    EXPECT_EQ(CFuseObject::FuseUnlink("/f"), -EROFS);
    EXPECT_EQ(volume.ChangingCalls(), before);
}
