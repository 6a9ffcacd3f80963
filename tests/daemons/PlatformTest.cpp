// The helper's layers below the operations: the process-running test, whether a partition is in
// use, splitting tool output into progress, and CBUtility's small answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "BlockProbe.h"
#include "CBUtility.h"
#include "DaemonTestSupport.h"
#include "DeviceWaits.h"
#include "FakeDiskWatcher.h"
#include "PartitionUse.h"
#include "ProcessTable.h"
#include "ToolRelay.h"
#include "WatchScope.h"

using namespace daemontest;
using namespace std::chrono_literals;

TEST(ProcessTable, MatchesCommandNamesByTheirFirstFifteenCharactersAndNeverTheCaller)
{
    TestDir dir;
    // A program under a name longer than the kernel keeps.
    const std::string program = dir / "tw-long-process-name-sleeper";
    ASSERT_EQ(Exec({"cp", "/bin/sleep", program}).terminationStatus, 0);
    platform::SpawnRequest request;
    request.argv = {program, "30"};
    Background sleeper(request);
    ASSERT_TRUE(WaitFor([&] { return platform::processIsRunning("tw-long-process"); }, 2s));
    EXPECT_TRUE(platform::processIsRunning("tw-long-process-name-sleeper"));
    EXPECT_TRUE(platform::processIsRunning("tw-long-process-other-suffix"));
    EXPECT_FALSE(platform::processIsRunning("tw-long-proces"));
    EXPECT_FALSE(platform::processIsRunning("tw-long-procesX"));
    sleeper.stop();
    EXPECT_FALSE(platform::processIsRunning("tw-long-process-name-sleeper"));

    // The caller's own name does not count.
    char saved[17] = {};
    prctl(PR_GET_NAME, saved);
    prctl(PR_SET_NAME, "tw-self-8c1e");
    EXPECT_FALSE(platform::processIsRunning("tw-self-8c1e"));
    prctl(PR_SET_NAME, saved);
}

TEST(PartitionUse, FindsMountsByNumberOrByARootFuseServersSource)
{
    const std::string table =
        "30 1 7:3 / /mnt/kernel rw - ext4 /dev/loop3 rw\n"
        "31 1 0:50 / /mnt/ours rw - fuse.NTFS /dev/loop3 rw,user_id=0,group_id=0\n"
        "32 1 0:51 / /mnt/users rw - fuse.sshfs /dev/loop3 rw,user_id=1000,group_id=1000\n"
        "33 1 7:3 / /mnt/ntfs-3g ro - fuseblk /dev/loop3 ro,user_id=0\n"
        "34 1 7:30 / /mnt/other rw - ext4 /dev/loop30 rw\n"
        "35 1 0:52 / /mnt/loop30 rw - fuse.NTFS /dev/loop30 rw,user_id=0\n";
    std::vector<platform::MountEntry> found =
        platform::MountsOfPartition("loop3", makedev(7, 3), platform::ParseMountInfo(table));
    std::vector<std::string> points;
    for (const auto& e : found)
        points.push_back(e.mountPoint);
    EXPECT_EQ(points, (std::vector<std::string>{"/mnt/kernel", "/mnt/ours", "/mnt/ntfs-3g"}));
    // A device that is gone is found by source only.
    found = platform::MountsOfPartition("loop3", std::nullopt, platform::ParseMountInfo(table));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].mountPoint, "/mnt/ours");
    EXPECT_TRUE(platform::MountsOfPartition("../loop3", makedev(7, 3), platform::ParseMountInfo(table)).empty());
}

TEST(PartitionUse, APartitionIsFreeOnlyWhenNobodyHoldsIt)
{
    if (geteuid() != 0 || !HaveProgram("losetup"))
        GTEST_SKIP() << "needs root and losetup";
    TestDir dir;
    LoopDevice loop(dir / "image", 4);
    ASSERT_TRUE(loop.ok());
    struct stat st {};
    ASSERT_EQ(stat(loop.node().c_str(), &st), 0);
    EXPECT_EQ(platform::BlockDeviceNumber(loop.name()), st.st_rdev);
    EXPECT_FALSE(platform::BlockDeviceNumber("nosuchdisk0"));
    EXPECT_FALSE(platform::BlockDeviceNumber("../" + loop.name()));
    // Disk watchers of other tests probe new devices for a moment: free comes within a while.
    auto freeSoon = [&] { return WaitFor([&] { return platform::PartitionIsFree(loop.name()); }, 3s); };
    EXPECT_TRUE(freeSoon());
    const int fd = open(loop.node().c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(platform::DeviceHeldOpen(st.st_rdev));
    EXPECT_FALSE(platform::PartitionIsFree(loop.name()));
    // A caller holding the device for an action of its own leaves its own descriptor out.
    EXPECT_TRUE(WaitFor([&] { return platform::PartitionIsFree(loop.name(), false); }, 3s));
    close(fd);
    EXPECT_TRUE(freeSoon());
}

TEST(PartitionUse, OnlyARealHolderOfTheDeviceCounts)
{
    if (geteuid() != 0 || !HaveProgram("losetup") || !HaveProgram("unshare") || !HaveProgram("setpriv"))
        GTEST_SKIP() << "needs root, losetup, unshare and setpriv";
    TestDir dir;
    LoopDevice loop(dir / "image", 4);
    ASSERT_TRUE(loop.ok());
    const dev_t device = *platform::BlockDeviceNumber(loop.name());
    // Disk watchers of other tests probe new devices for a moment: free comes within a while.
    auto freeSoon = [&] { return WaitFor([&] { return !platform::DeviceHeldOpen(device); }, 3s); };
    ASSERT_TRUE(freeSoon());
    const struct {
        const char* row;
        std::function<Background()> start;
        bool holds;
    } cases[] = {
        {"root", [&] { return HoldOpen(loop.node()); }, true},
        {"root in a mount namespace of its own",
         [&] { return HoldOpen(loop.node(), {"unshare", "-m", "--propagation", "private"}); }, true},
        {"another user's file of that name in a namespace of theirs", [&] { return NamesakeHolder(loop.node()); },
         false},
    };
    for (const auto& c : cases) {
        Background holder = c.start();
        ASSERT_TRUE(Holds(holder)) << c.row;
        if (c.holds) {
            EXPECT_TRUE(platform::DeviceHeldOpen(device)) << c.row;
        } else {
            EXPECT_TRUE(freeSoon()) << c.row;
        }
        holder.stop();
    }
    // A descriptor that opened no device (O_PATH needs no right on the node) holds nothing.
    const int path = open(loop.node().c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(path, 0);
    EXPECT_TRUE(freeSoon());
    close(path);
}

TEST(LineChunker, PassesWholeLinesAndNeverSplitsACharacter)
{
    LineChunker chunker;
    EXPECT_TRUE(chunker.add("12").empty());
    EXPECT_EQ(chunker.add("%\n13%\n14"), (std::vector<std::string>{"12%\n", "13%\n"}));
    // "ü" arrives in two reads.
    EXPECT_TRUE(chunker.add("%\xc3").empty());
    EXPECT_EQ(chunker.add("\xbc\n"), (std::vector<std::string>{"14%\xc3\xbc\n"}));
    // Bytes that are not UTF-8 become U+FFFD.
    EXPECT_EQ(chunker.add("a\xff" "b\n"), (std::vector<std::string>{"a\xef\xbf\xbd" "b\n"}));
    EXPECT_EQ(chunker.add("last"), std::vector<std::string>{});
    EXPECT_EQ(chunker.finish(), std::optional<std::string>("last"));
    EXPECT_EQ(chunker.finish(), std::nullopt);

    // A line that never ends is passed on in pieces that end on character boundaries.
    std::string longLine(LineChunker::kMaxLine - 1, 'x');
    longLine += "\xe4\xb8\x96";  // a three-byte character across the limit
    std::vector<std::string> pieces = chunker.add(longLine);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], std::string(LineChunker::kMaxLine - 1, 'x'));
    EXPECT_EQ(chunker.finish(), std::optional<std::string>("\xe4\xb8\x96"));
}

TEST(ProgressSender, DeliversInOrderAndJoinsChunksThatWaited)
{
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> sent;
    std::atomic<bool> slow{true};
    {
        ProgressSender sender([&](int code, const std::string& text) {
            if (slow && code == kProgressStart)
                std::this_thread::sleep_for(200ms);  // an application that is slow to answer
            std::lock_guard<std::mutex> lock(mutex);
            sent.emplace_back(code, text);
        });
        sender.enqueue(kProgressStart, "START");
        sender.enqueue(kProgressChunk, "1%\n");
        sender.enqueue(kProgressChunk, "2%\n");
        sender.enqueue(kProgressFailed, "FAILED 1");
        sender.enqueue(kProgressEnd, "END");
        sender.flush();
    }
    std::vector<std::pair<int, std::string>> expected{
        {0, "START"}, {1, "1%\n2%\n"}, {2, "FAILED 1"}, {3, "END"}};
    EXPECT_EQ(sent, expected);
    platform::ExitInfo exited{true, 18, 0}, signalled{false, -1, 9}, fine{true, 0, 0};
    EXPECT_EQ(FailureText(exited), std::optional<std::string>("FAILED 18"));
    EXPECT_EQ(FailureText(signalled), std::optional<std::string>("FAILED signal 9"));
    EXPECT_EQ(FailureText(fine), std::nullopt);
}

TEST(CBUtility, NamesPathsAndWaits)
{
    setenv("TARNWELL_MOUNT_BASE", "/srv/base", 1);
    EXPECT_EQ(CBUtility::bsdname2vexorinNtfspath("sdb1", 1000), "/srv/base/1000/vexorin_ntfs_sdb1_");
    EXPECT_EQ(CBUtility::bsdname2systemPath("sdb1", 1000), "/srv/base/1000/system_sdb1_");
    EXPECT_EQ(CBUtility::bsdname2vexorinNtfspath("../sdb1", 1000), "");
    EXPECT_EQ(CBUtility::bsdname2systemPath("", 1000), "");
    unsetenv("TARNWELL_MOUNT_BASE");

    platform::FakeDiskWatcher disks;
    platform::DiskDescription labelled, bare;
    labelled.name = "sdb1";
    labelled.device = makedev(8, 17);
    labelled.volumeName = "Urlaub 2024";
    bare.name = "sdc1";
    bare.device = makedev(8, 33);
    disks.Attach(labelled, false);
    disks.Attach(bare, false);
    EXPECT_EQ(CBUtility::bsdname2displayName("sdb1", disks), "Urlaub 2024");
    EXPECT_EQ(CBUtility::bsdname2displayName("sdc1", disks), "Untitled");
    EXPECT_EQ(CBUtility::bsdname2displayName("sdz9", disks), "");
    EXPECT_EQ(CBUtility::bsdName2volumePath(std::nullopt, disks), std::optional<std::string>(""));
    EXPECT_EQ(CBUtility::bsdName2volumePath(std::string("sdb1"), disks), std::nullopt);
    EXPECT_EQ(CBUtility::bsdName2volumePath(std::string("sdz9"), disks), std::nullopt);
    disks.Mount("sdc1", "/media/user/STICK", "vfat");
    EXPECT_EQ(CBUtility::bsdName2volumePath(std::string("sdc1"), disks), std::optional<std::string>("/media/user/STICK"));

    const struct {
        std::string in, out;
    } base64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"Untitled", "VW50aXRsZWQ="},
                  {"Grüße", "R3LDvMOfZQ=="}};
    for (const auto& c : base64)
        EXPECT_EQ(CBUtility::base64(c.in), c.out) << c.in;

    int calls = 0;
    EXPECT_FALSE(CBUtility::safeWaitingBlock([&] { return ++calls > 5; }, 3, 1ms));
    EXPECT_EQ(calls, 3);
    calls = 0;
    EXPECT_TRUE(CBUtility::safeWaitingBlock([&] { return ++calls == 2; }, 3, 1ms));
    EXPECT_EQ(calls, 2);
}

TEST(DeviceLooks, ADeviceWithoutMediaIsAnsweredAtOnceEvenWithNoLookLeft)
{
    // An idle loop device has nothing to read: it never waits for, nor takes, a look of its own.
    platform::DiskDescription idle;
    idle.name = "loop7";
    platform::DiskDescription withMedia = idle;
    withMedia.mediaSize = 1 << 20;
    platform::DeviceLooks none(0);
    const platform::DeviceLook empty = none.Look(idle, 0ms);
    EXPECT_TRUE(empty.answered);
    ASSERT_TRUE(empty.disk);
    EXPECT_EQ(empty.disk->name, "loop7");
    EXPECT_FALSE(none.Look(withMedia, 0ms).answered);
    platform::DeviceLooks cancelled(8);
    cancelled.Cancel();
    EXPECT_TRUE(cancelled.Look(idle, 0ms).answered);
    EXPECT_FALSE(cancelled.Look(withMedia, 0ms).answered);
}

// A look runs in a fresh copy of the program, so one started while other threads hold the
// allocator's locks still answers (a child only forked from here would wait on those locks for
// ever under an allocator that is not fork-safe). udev's database stands in for the device.
TEST(DeviceLooks, AreAnsweredWhileOtherThreadsAllocate)
{
    TestDir dir;
    const dev_t device = makedev(7, 200);
    {
        std::ofstream udev(dir / "b7:200");
        udev << "E:ID_FS_TYPE=exfat\nE:ID_FS_LABEL_ENC=Camera\\x20Card\nE:ID_FS_VERSION=1.0\n";
    }
    platform::BlockProbeRoots roots;
    roots.udevData = dir.path();
    roots.openNodes = false;
    platform::DeviceLooks looks(8, roots);
    platform::DiskDescription disk;
    disk.name = "loop200";
    disk.device = device;
    disk.mediaSize = 1 << 20;

    std::atomic<bool> stop{false};
    std::vector<std::thread> allocators;
    for (int t = 0; t < 6; ++t)
        allocators.emplace_back([&stop, t] {
            std::vector<std::unique_ptr<char[]>> held(64);
            for (size_t i = 0; !stop; ++i)
                held[i % held.size()].reset(new char[16 + (i * 37 + static_cast<size_t>(t)) % 4000]);
        });
    for (int i = 0; i < 40; ++i) {
        const platform::DeviceLook look = looks.Look(disk, 20s);
        EXPECT_TRUE(look.answered && look.disk) << "look " << i;
        if (!look.disk)
            break;
        EXPECT_EQ(look.disk->volumeKind, "exfat");
        EXPECT_EQ(look.disk->volumeName, "Camera Card");
        EXPECT_EQ(look.disk->volumeVersion, "1.0");
        EXPECT_FALSE(look.disk->probed);
    }
    stop = true;
    for (auto& thread : allocators)
        thread.join();
}

// Questions to devices: asked once at a time, joined for a moment, refused at once while one
// still waits past its limit, and counted per owner: one owner's questions left waiting never keep
// another's from being asked.
TEST(DeviceWaits, WaitsABoundedTimeAndLetsNoOwnerCrowdOutAnother)
{
    using Outcome = platform::DeviceWaits::Outcome;
    platform::DeviceWaits waits(1, 100ms);
    // Work that answers once the test lets it; until then it stands for a device that does not.
    std::promise<void> letGo;
    std::shared_future<void> gate = letGo.get_future().share();
    std::atomic<int> asked{0};
    const auto stuck = [&, gate]() -> std::function<int()> {
        return [&asked, gate] {
            ++asked;
            gate.wait();
            return 7;
        };
    };
    int answer = 0;
    EXPECT_EQ(waits.Ask<int>({"quick", 1000, 1s}, [] { return 42; }, &answer), Outcome::Answered);
    EXPECT_EQ(answer, 42);

    // A second asker of the same question waits for its answer, a moment only.
    auto first = std::async(std::launch::async, [&] { return waits.Ask<int>({"stuck", 1000, 1s}, stuck(), nullptr); });
    ASSERT_TRUE(WaitFor([&] { return asked == 1; }, 2s));
    const auto joined = std::chrono::steady_clock::now();
    EXPECT_EQ(waits.Ask<int>({"stuck", 0, 1s}, stuck(), nullptr), Outcome::TooLate);
    EXPECT_LT(std::chrono::steady_clock::now() - joined, 900ms);
    EXPECT_EQ(first.get(), Outcome::TooLate);
    // Past its limit it is not asked again, and its owner (one left waiting allowed) gets no more.
    EXPECT_EQ(waits.Ask<int>({"stuck", 0, 1s}, stuck(), nullptr), Outcome::StillUnanswered);
    EXPECT_EQ(waits.Ask<int>({"other", 1000, 1s}, [] { return 1; }, nullptr), Outcome::TooManyWaiting);
    EXPECT_EQ(waits.Ask<int>({"other", 0, 1s}, [] { return 1; }, &answer), Outcome::Answered);
    EXPECT_EQ(asked, 1);

    // Once it has answered, all is as before.
    letGo.set_value();
    EXPECT_TRUE(WaitFor([&] { return waits.Ask<int>({"again", 1000, 1s}, [] { return 3; }, &answer) == Outcome::Answered; }, 5s));
    EXPECT_EQ(answer, 3);
    waits.Cancel();
    EXPECT_EQ(waits.Ask<int>({"quick", 1000, 1s}, [] { return 42; }, nullptr), Outcome::Cancelled);
}

// The limit tests and screenshot scripts put on a watcher: device names, image files and folders
// of images, each standing also for the partitions of its disk.
TEST(WatchScope, OnlyDevicesTakesNamesImagesAndFoldersOfImages)
{
    TestDir sys;
    const std::pair<const char*, const char*> loops[] = {
        {"loop1", "/img/a.img"}, {"loop2", "/img/sub/b.img"}, {"loop3", "/img2/c.img"}, {"loop4", "/other/d.img"}};
    for (const auto& [name, backing] : loops) {
        mkdir((sys / name).c_str(), 0755);
        mkdir((sys / name + "/loop").c_str(), 0755);
        WriteFile(sys / name + "/loop/backing_file", std::string(backing) + "\n");
    }
    platform::BlockProbeRoots roots;
    roots.sysBlock = sys.path();
    auto disk = [](const char* name, const char* parent = "") {
        platform::DiskDescription d;
        d.name = name;
        d.parent = parent;
        return d;
    };
    const std::vector<platform::DiskDescription> disks = {disk("loop1"), disk("loop2"), disk("loop2p1", "loop2"),
                                                          disk("loop3"), disk("loop4"), disk("sda"), disk("sda1", "sda")};
    const struct {
        std::vector<std::string> only;
        std::string accepted;
    } rows[] = {
        {{"/img/a.img"}, "loop1"},
        {{"/img/"}, "loop1 loop2 loop2p1"},
        {{"/img"}, ""},
        {{"sda", "/other/d.img"}, "loop4 sda sda1"},
        {{"/img/sub/", "loop3"}, "loop2 loop2p1 loop3"},
    };
    for (const auto& row : rows) {
        const auto accept = platform::OnlyDevices(row.only, roots);
        ASSERT_TRUE(accept);
        std::string accepted;
        for (const platform::DiskDescription& d : disks)
            if (accept(d))
                accepted += (accepted.empty() ? "" : " ") + d.name;
        EXPECT_EQ(accepted, row.accepted) << ::testing::PrintToString(row.only);
    }
    EXPECT_FALSE(platform::OnlyDevices({}, roots));
}
