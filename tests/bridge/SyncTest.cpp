// What the bridge asks of the engine to make files durable: a close flushes a file only when
// something was changed through it, fsync always asks, fsyncdir flushes the volume, and a
// failed flush reaches the caller.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <functional>

#include "MountedFixture.h"
#include "TestFiles.h"

// Closing a descriptor on a FUSE mount does not wait for the release request that follows it, so a
// test that reads the flush counters calls Settle first; otherwise a late flush could escape the
// count.
class Sync : public MountedVolume {
protected:
    // Once a request sent now is answered, the releases of files closed before were served.
    void Settle() const
    {
        struct stat st;
        stat(P("").c_str(), &st);
    }
};

TEST_F(Sync, CloseFlushesOnlyWhatChanged)
{
    volume.AddFile("/f", "abc");
    Mount();
    struct Case {
        const char* what;
        std::function<void()> step;
        int fileFlushes;
    };
    // The cases run in this order on one mounted file, each starting from the content the last one
    // left. "abc" becomes "abcx" by the append, "a" by the truncation to one byte, "ayz" by the
    // next append and "ayzw" by the last, which is what the check after the loop expects. Adding
    // or moving a case changes that string.
    const Case cases[] = {
        {"open for reading, read, close", [&] { EXPECT_EQ(ReadAll(P("f")), "abc"); }, 0},
        {"open for writing, close", [&] { Fd fd(open(P("f").c_str(), O_WRONLY)); }, 0},
        {"write, close", [&] { EXPECT_TRUE(WriteAll(P("f"), "x", O_WRONLY | O_APPEND)); }, 1},
        {"ftruncate, close", [&] {
             Fd fd(open(P("f").c_str(), O_WRONLY));
             EXPECT_EQ(ftruncate(fd.get(), 1), 0);
         }, 1},
        {"set times by path", [&] { EXPECT_EQ(utimes(P("f").c_str(), nullptr), 0); }, 0},
        {"write, fsync, close", [&] {
             // One flush in total: the fsync takes it, and the close finds nothing changed since.
             Fd fd(open(P("f").c_str(), O_WRONLY | O_APPEND));
             EXPECT_EQ(write(fd.get(), "yz", 2), 2);
             EXPECT_EQ(fsync(fd.get()), 0);
         }, 1},
        {"fsync of an unchanged file asks the engine all the same", [&] {
             Fd fd(open(P("f").c_str(), O_RDONLY));
             EXPECT_EQ(fsync(fd.get()), 0);
         }, 1},
        {"two opens, write through one, close both", [&] {
             // The count of 1 belongs to the descriptor written through; closing the other, which
             // changed nothing, must not add a second.
             Fd a(open(P("f").c_str(), O_WRONLY | O_APPEND));
             Fd b(open(P("f").c_str(), O_RDONLY));
             EXPECT_EQ(write(a.get(), "w", 1), 1);
             EXPECT_EQ(a.Close(), 0);
             EXPECT_EQ(b.Close(), 0);
         }, 1},
    };
    for (const Case& c : cases) {
        // The counter runs on through the whole table, so each case is judged by the difference.
        const int before = volume.FileFlushCalls();
        c.step();
        Settle();
        EXPECT_EQ(volume.FileFlushCalls() - before, c.fileFlushes) << c.what;
    }
    EXPECT_EQ(volume.Content("/f"), "ayzw");
    EXPECT_EQ(volume.VolumeFlushCalls(), 0);
}

TEST_F(Sync, FsyncOfADirectoryFlushesTheVolume)
{
    volume.AddDirectory("/d");
    Mount();
    Fd dir(open(P("d").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(fsync(dir.get()), 0);
    EXPECT_EQ(volume.VolumeFlushCalls(), 1);
    EXPECT_EQ(volume.FileFlushCalls(), 0);
}

TEST_F(Sync, AFailedFlushFailsCloseAndFsync)
{
    volume.AddDirectory("/d");
    Mount();
    volume.FailFlushes(true);
    Fd fd(open(P("f").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd.ok());
    // The write itself succeeds while flushes fail; the error shows only at fsync and close.
    ASSERT_EQ(write(fd.get(), "data", 4), 4);
    errno = 0;
    EXPECT_EQ(fsync(fd.get()), -1);
    EXPECT_EQ(errno, EIO);
    Fd dir(open(P("d").c_str(), O_RDONLY | O_DIRECTORY));
    errno = 0;
    EXPECT_EQ(fsync(dir.get()), -1);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    // The failed fsync left the change unflushed, so the close asks again and reports the failure
    // itself.
    EXPECT_EQ(fd.Close(), -1);
    EXPECT_EQ(errno, EIO);
    // Once the device takes the flush again, the next close of a changed file succeeds.
    volume.FailFlushes(false);
    // WriteAll is true only if its close returned 0, so this checks the flush as well as the
    // write.
    EXPECT_TRUE(WriteAll(P("f"), "more", O_WRONLY | O_APPEND));
}

TEST_F(Sync, AReadOnlyMountFlushesNothing)
{
    volume.AddFile("/f", "abc");
    volume.AddDirectory("/d");
    Mount(true);
    Fd fd(open(P("f").c_str(), O_RDONLY));
    ASSERT_TRUE(fd.ok());
    // On a read-only mount fsync still answers success, though the engine is never asked.
    EXPECT_EQ(fsync(fd.get()), 0);
    Fd dir(open(P("d").c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(fsync(dir.get()), 0);
    EXPECT_EQ(fd.Close(), 0);
    Settle();
    EXPECT_EQ(volume.FileFlushCalls() + volume.VolumeFlushCalls(), 0);
}
