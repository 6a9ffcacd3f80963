// The helper daemon end to end, as root: corbeld beside stelvane (both copied into a folder only
// root may change, as the helper runs nothing else as root), loop devices over real images that
// belong to the console user (uid 4242) as a user's own images would, a fake application (that
// uid) that records progress, ipc-call as that user, a recording opener.
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>

#include "DaemonTestSupport.h"
#include "NtfsDirty.h"
#include "PartitionUse.h"
#include "ProcessTable.h"
#include "RootPrograms.h"
#include "SystemDiskWatcher.h"
#include "TestProcesses.h"

using namespace daemontest;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kUser = 4242;

class Corbeld : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        for (const char* tool : {"losetup", "partx", "setpriv", "mkntfs", "mkfs.fat", "ntfs-3g", "blkid"})
            if (!HaveProgram(tool))
                GTEST_SKIP() << "needs " << tool;
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse";
        for (const char* program : {CORBELD_PATH, STELVANE_PATH, IPC_CALL_PATH, PROGRESS_RECORDER_PATH})
            programs.add(program);
        ASSERT_TRUE(programs.ok()) << programs.error();
        mountBase = dir / "mnt";
        WriteFile(dir / "progress", "", 0666);
        WriteFile(dir / "opened", "", 0666);
        // The opener records what it was asked to open, as whom, on which display.
        WriteFile(dir / "opener", "#!/bin/sh\necho \"$1 $(id -u) $DISPLAY\" >> '" + (dir / "opened") + "'\n", 0755);

        platform::SpawnRequest corbeld;
        corbeld.argv = {corbeldPath(), "--console-user", std::to_string(kUser)};
        // It looks after this test's devices alone: reading another test's device that stops
        // answering would hold it up, and that test too.
        corbeld.environment = std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + (dir / "run"),
                                                       "TARNWELL_MOUNT_BASE=" + mountBase,
                                                       "TARNWELL_OPENER=" + (dir / "opener"), "PATH=" + searchPath(),
                                                       "TARNWELL_ONLY_DEVICES=" + dir.path() + "/"};
        daemon = Background(corbeld, dir / "corbeld.log");
        ASSERT_TRUE(WaitFor([&] { return access(socket().c_str(), F_OK) == 0; }, 30s)) << ReadFile(dir / "corbeld.log");

        platform::SpawnRequest recorder;
        recorder.argv = {programs / "progress-recorder", dir / "progress"};
        recorder.environment = std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + (dir / "run")};
        recorder.runAs = platform::RunAs{kUser, kUser, {}};
        application = Background(recorder, dir / "recorder.log");
        ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "progress") == "ready\n"; }, 30s)) << ReadFile(dir / "recorder.log");
        WriteFile(dir / "progress", "", 0666);
    }

    void TearDown() override
    {
        daemon.stop();
        application.stop();
        // Our mounts end, and their servers let go of our devices before the devices go.
        for (const platform::MountEntry& entry : platform::ReadMountTable())
            if (entry.mountPoint.rfind(dir.path() + "/", 0) == 0)
                umount2(entry.mountPoint.c_str(), MNT_DETACH);
        for (const auto& loop : loops)
            WaitFor([&] { return platform::PartitionIsFree(loop->name()); }, 30s);
    }

    // The helper to run; stelvane is taken from beside it.
    virtual std::string corbeldPath() { return programs / "corbeld"; }
    // Where the helper looks for the system's programs (mkntfs, udisksctl, mount).
    virtual std::string searchPath() { return Path(); }

    static std::string Path()
    {
        const char* path = getenv("PATH");
        return path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    }
    std::string socket() const { return dir / "run/4242/tarnwell_cn_c2s"; }
    std::string mountPoint(const std::string& name) const { return mountBase + "/4242/vexorin_ntfs_" + name + "_"; }

    // ipc-call as the console user, from a session on display :77; the printed answer, or
    // "<no answer>".
    std::string call(const std::string& selector, std::vector<std::string> arguments = {})
    {
        return callAs(kUser, selector, std::move(arguments));
    }
    // The same as `caller` (the console user or root), given up after `limit` when not 0s.
    std::string callAs(uid_t caller, const std::string& selector, std::vector<std::string> arguments,
                       std::chrono::seconds limit = 0s)
    {
        std::vector<std::string> argv;
        if (limit > 0s)
            argv = {"timeout", "-s", "KILL", std::to_string(limit.count())};
        if (caller != 0)
            argv.insert(argv.end(), {"setpriv", "--reuid", std::to_string(caller), "--regid", std::to_string(caller),
                                     "--clear-groups"});
        argv.insert(argv.end(), {programs / "ipc-call", "--uid", std::to_string(kUser), "--trust", "0",
                                 "tarnwell_cn_c2s", "CBDiskManager", "CBDiskManager_IPC_OBJ_ID_ROOT_DISKMANAGER",
                                 selector});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        TaskWrapper task = Exec(argv, std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + (dir / "run"), "DISPLAY=:77",
                                                              "PATH=" + Path()});
        if (task.terminationStatus != 0)
            return "<no answer>";
        std::string out = task.response.value_or("");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // A loop device holding a fresh volume of `kind` ("ntfs", "fat", or "zero" for none).
    LoopDevice& volume(const std::string& kind, bool partitioned = false, long long megabytes = 24)
    {
        loops.push_back(std::make_unique<LoopDevice>(dir / ("image" + std::to_string(loops.size())), megabytes, partitioned));
        LoopDevice& loop = *loops.back();
        EXPECT_TRUE(loop.ok());
        // The console user's own image, as one in their home folder would be.
        EXPECT_EQ(chown(image(loops.size() - 1).c_str(), kUser, kUser), 0);
        chmod(image(loops.size() - 1).c_str(), 0600);
        if (kind == "ntfs") {
            EXPECT_EQ(Exec({"mkntfs", "-Q", "-F", "-q", "-L", "Daten", loop.node()}).terminationStatus, 0);
        } else if (kind == "fat") {
            EXPECT_EQ(Exec({"mkfs.fat", "-I", "-n", "STICK", loop.node()}).terminationStatus, 0);
        }
        // Every disk watcher on the machine (this test's corbeld and those of tests running beside
        // it) opens a new device for a look; the helper takes a partition held open by anyone as
        // busy and starts nothing. The device is handed out once they have let go of it.
        EXPECT_TRUE(WaitFor([&] { return platform::PartitionIsFree(loop.name()); }, 30s)) << loop.name();
        return loop;
    }

    std::string image(size_t index) const { return dir / ("image" + std::to_string(index)); }

    // Another stand-in application as the console user, recording into `file` (or, with
    // `neverAnswer`, hanging on every connection), once it serves.
    Background startApplication(const std::string& file, bool neverAnswer = false)
    {
        WriteFile(file, "", 0666);
        platform::SpawnRequest recorder;
        recorder.argv = {programs / "progress-recorder"};
        if (neverAnswer)
            recorder.argv.push_back("--never-answer");
        recorder.argv.push_back(file);
        recorder.environment = std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + (dir / "run")};
        recorder.runAs = platform::RunAs{kUser, kUser, {}};
        Background started(recorder, dir / "recorder.log");
        EXPECT_TRUE(WaitFor([&] { return ReadFile(file) == "ready\n"; }, 30s)) << ReadFile(dir / "recorder.log");
        WriteFile(file, "", 0666);
        return started;
    }

    // Starts a check, asking again while the partition's last run is still ending.
    bool startCheck(const LoopDevice& loop)
    {
        return WaitFor([&] { return call("firstAid:", {loop.name()}) == "0"; }, 60s);
    }

    // The progress recorded so far once END has come (or 60 s have passed).
    std::string progressUntilEnd()
    {
        WaitFor([&] { return ReadFile(dir / "progress").find("3\tEND\n") != std::string::npos; }, 60s);
        return ReadFile(dir / "progress");
    }

    TestDir dir;
    RootPrograms programs;
    std::string mountBase;
    Background daemon, application;
    std::vector<std::unique_ptr<LoopDevice>> loops;
};

// A socket in a folder only root may enter, counting the connections made to it.
class ConnectionCounter {
public:
    explicit ConnectionCounter(std::string path) : m_path(std::move(path))
    {
        m_listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        m_ok = bind(m_listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(m_listening, 64) == 0;
        m_stop = eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] {
            for (;;) {
                pollfd fds[2] = {{m_stop, POLLIN, 0}, {m_listening, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0 || fds[0].revents)
                    return;
                for (int fd; (fd = accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                    ++m_count;
                    close(fd);
                }
            }
        });
    }
    ~ConnectionCounter()
    {
        const uint64_t one = 1;
        (void)!write(m_stop, &one, sizeof one);
        m_thread.join();
        close(m_stop);
        close(m_listening);
    }
    bool ok() const { return m_ok; }
    const std::string& path() const { return m_path; }
    int count() const { return m_count; }

private:
    std::string m_path;
    int m_listening = -1, m_stop = -1;
    bool m_ok = false;
    std::atomic<int> m_count{0};
    std::thread m_thread;
};

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The loginuid a process inherits decides whose files stelvane shows before SUDO_UID counts.
bool LoginUidUnset() { return ReadFile("/proc/self/loginuid") == "4294967295"; }

}  // namespace

TEST_F(Corbeld, MountsNtfsAndFatOnceAndRefusesWhatItCannot)
{
    LoopDevice& ntfs = volume("ntfs", true);
    LoopDevice& fat = volume("fat");
    LoopDevice& zero = volume("zero");
    ASSERT_TRUE(ntfs.ok() && fat.ok() && zero.ok());

    EXPECT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    std::optional<platform::MountEntry> mounted = MountAt(mountPoint(ntfs.name()));
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->fsType, "fuse.NTFS");
    EXPECT_EQ(mounted->source, ntfs.node());
    struct stat st {};
    ASSERT_EQ(stat(mountPoint(ntfs.name()).c_str(), &st), 0);
    if (LoginUidUnset()) {
        EXPECT_EQ(st.st_uid, kUser);
    }
    // Mounted already: 0, and nothing else is started: the same mount, alone at its point.
    EXPECT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    int atPoint = 0;
    for (const platform::MountEntry& entry : platform::ReadMountTable())
        if (entry.mountPoint == mountPoint(ntfs.name()))
            ++atPoint;
    EXPECT_EQ(atPoint, 1);
    EXPECT_EQ(MountAt(mountPoint(ntfs.name()))->id, mounted->id);

    EXPECT_EQ(call("mountAsNTFS:", {fat.name()}), "0");
    ASSERT_TRUE(MountAt(mountPoint(fat.name())));
    EXPECT_EQ(MountAt(mountPoint(fat.name()))->fsType, "fuse.FAT");

    EXPECT_EQ(call("mountAsNTFS:", {zero.name()}), "18");
    EXPECT_FALSE(MountAt(mountPoint(zero.name())));
    EXPECT_NE(access(mountPoint(zero.name()).c_str(), F_OK), 0) << "the failed mount's folder is left";

    for (const char* bad : {"s:", "../sda", "null", "sda/../../etc", "nosuchdisk0", "i:3"})
        EXPECT_EQ(call("mountAsNTFS:", {bad}), std::string(bad) == "i:3" ? "null" : "-1") << bad;
    for (const char* selector : {"firstAid:", "eraseNTFS:", "open:", "unmount:withFlag:"})
        EXPECT_EQ(call(selector, {"../sda"}), "-1") << selector;
    EXPECT_EQ(ReadFile(dir / "progress"), "");
}

TEST_F(Corbeld, TakesAPartitionOverFromAReadOnlyNtfs3gMount)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    mkdir((dir / "theirs").c_str(), 0755);
    ASSERT_EQ(Exec({"ntfs-3g", "-o", "ro", ntfs.node(), dir / "theirs"}).terminationStatus, 0);
    ASSERT_TRUE(MountAt(dir / "theirs"));
    EXPECT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    EXPECT_FALSE(MountAt(dir / "theirs"));
    ASSERT_TRUE(MountAt(mountPoint(ntfs.name())));
    EXPECT_EQ(MountAt(mountPoint(ntfs.name()))->fsType, "fuse.NTFS");
}

TEST_F(Corbeld, OpensTheMountOnceAsTheConsoleUserInTheCallersSession)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("open:", {ntfs.name()}), "0");
    EXPECT_TRUE(MountAt(mountPoint(ntfs.name())));
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir / "opened").empty(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    std::this_thread::sleep_for(1500ms);  // no second or third opening follows
    EXPECT_EQ(ReadFile(dir / "opened"), mountPoint(ntfs.name()) + " 4242 :77\n");

    // A partition the mount service refuses answers its status and opens nothing.
    LoopDevice& zero = volume("zero");
    WriteFile(dir / "opened", "", 0666);
    EXPECT_EQ(call("open:", {zero.name()}), "18");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ReadFile(dir / "opened"), "");
}

TEST_F(Corbeld, UnmountEndsTheServerAndLeavesAConsistentVolume)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    ASSERT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    const std::string point = mountPoint(ntfs.name());
    TaskWrapper write = Exec({"setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups", "sh", "-c",
                             "mkdir '" + point + "/Ordner' && seq 1 20000 > '" + point + "/Ordner/zahlen.txt'"});
    EXPECT_EQ(write.terminationStatus, 0) << write.errorMessage.value_or("");
    EXPECT_EQ(call("unmount:withFlag:", {ntfs.name()}), "0");
    EXPECT_FALSE(MountAt(point));
    EXPECT_NE(access(point.c_str(), F_OK), 0);
    EXPECT_TRUE(platform::PartitionIsFree(ntfs.name())) << "the mount service still holds the device";
    EXPECT_EQ(CheckNtfsImage(image(0)), "");
    TaskWrapper cat = Exec({"ntfscat", image(0), "/Ordner/zahlen.txt"});
    EXPECT_EQ(cat.response.value_or("").size(), Exec({"seq", "1", "20000"}).response.value_or("-").size());
}

TEST_F(Corbeld, CheckRelaysItsProgressLinesBetweenStartAndEnd)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    ASSERT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    EXPECT_EQ(call("firstAid:", {ntfs.name()}), "0");
    const std::string progress = progressUntilEnd();
    EXPECT_EQ(progress.rfind("0\tSTART\n", 0), 0u) << progress;
    EXPECT_NE(progress.find("%\\n"), std::string::npos) << progress;
    EXPECT_NE(progress.find("100%\\n"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("2\t"), std::string::npos) << progress;
    EXPECT_EQ(progress.size() - progress.rfind("3\tEND\n"), 6u) << "END comes last: " << progress;
    // Every chunk is whole lines.
    std::istringstream lines(progress);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("1\t", 0) == 0) {
            EXPECT_EQ(line.substr(line.size() - 2), "\\n") << line;
        }
    EXPECT_FALSE(MountAt(mountPoint(ntfs.name()))) << "the check runs on an unmounted partition";
}

TEST_F(Corbeld, EraseMakesAnUntitledNtfsVolume)
{
    LoopDevice& fat = volume("fat");
    ASSERT_TRUE(fat.ok());
    EXPECT_EQ(call("eraseNTFS:", {fat.name()}), "0");
    const std::string progress = progressUntilEnd();
    EXPECT_EQ(progress.rfind("0\tSTART\n", 0), 0u) << progress;
    EXPECT_NE(progress.find("mkntfs completed successfully"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("2\t"), std::string::npos) << progress;
    WaitFor([&] { return platform::PartitionIsFree(fat.name()); }, 5s);
    TaskWrapper blkid = Exec({"blkid", "-p", "-o", "export", fat.node()});
    EXPECT_NE(blkid.response.value_or("").find("TYPE=ntfs\n"), std::string::npos) << blkid.response.value_or("");
    EXPECT_NE(blkid.response.value_or("").find("LABEL=Untitled\n"), std::string::npos) << blkid.response.value_or("");
    EXPECT_EQ(CheckNtfsImage(image(0)), "");
}

// A write-protected device (here `losetup -r`) cannot be erased: the erase is refused before its
// mount is ended, so the drive stays readable instead of ending up unmounted and unchanged.
TEST_F(Corbeld, AWriteProtectedDeviceIsNeitherCheckedNorErasedAndStaysMounted)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    TaskWrapper attach = Exec({"losetup", "-r", "-f", "--show", image(0)});
    std::string node = attach.response.value_or("");
    while (!node.empty() && node.back() == '\n')
        node.pop_back();
    ASSERT_EQ(node.rfind("/dev/loop", 0), 0u) << node;
    const std::string name = node.substr(5);
    struct Detach {
        std::string node;
        ~Detach() { Exec({"losetup", "-d", node}); }
    } detach{node};
    mkdir((dir / "theirs").c_str(), 0755);
    ASSERT_EQ(Exec({"ntfs-3g", "-o", "ro", node, dir / "theirs"}).terminationStatus, 0);
    ASSERT_TRUE(MountAt(dir / "theirs"));

    for (const char* selector : {"firstAid:", "eraseNTFS:"}) {
        EXPECT_EQ(call(selector, {name}), "-1") << selector;
        EXPECT_TRUE(MountAt(dir / "theirs")) << selector;
    }
    EXPECT_EQ(ReadFile(dir / "progress"), "");
    umount2((dir / "theirs").c_str(), MNT_DETACH);
    WaitFor([&] { return platform::PartitionIsFree(name); }, 30s);
    TaskWrapper blkid = Exec({"blkid", "-p", "-o", "export", ntfs.node()});
    EXPECT_NE(blkid.response.value_or("").find("LABEL=Daten\n"), std::string::npos) << blkid.response.value_or("");
}

namespace {

// The mount service serving the partition `name`: the one whose command line names its device.
pid_t MountServiceOf(const std::string& name)
{
    for (const platform::ProcessEntry& process : platform::ListProcesses()) {
        if (process.name != "stelvane")
            continue;
        const std::string line = ReadFile("/proc/" + std::to_string(process.pid) + "/cmdline");
        if (line.find(std::string(1, '\0') + "/dev/" + name + std::string(1, '\0')) != std::string::npos)
            return process.pid;
    }
    return 0;
}

}  // namespace

// A volume the mount service mounts read-only (a write-protected device, an NTFS volume Windows
// is hibernated on, one marked dirty) is the product's mount: mount, open and eject answer 0, not
// a byte of it changes, and the note beside the mount point tells the application why.
TEST_F(Corbeld, AReadOnlyMountIsTheProductsAndItsNoteSaysWhy)
{
    const struct {
        std::string what;
        std::string cause;
    } cases[] = {{"write-protected", "write-protected"},
                 {"hibernated", "windows-not-shut-down"},
                 {"marked dirty", "needs-check"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopDevice* loop = nullptr;
        if (c.what == "write-protected") {
            const std::string file = image(loops.size());
            WriteFile(file, "", 0600);
            ASSERT_EQ(truncate(file.c_str(), 24 << 20), 0);
            ASSERT_EQ(Exec({"mkntfs", "-Q", "-F", "-q", "-L", "Daten", file}).terminationStatus, 0);
            ASSERT_EQ(chown(file.c_str(), kUser, kUser), 0);
            loops.push_back(std::make_unique<LoopDevice>(file, 24, false, true));
            loop = loops.back().get();
            ASSERT_TRUE(loop->ok());
            ASSERT_TRUE(WaitFor([&] { return platform::PartitionIsFree(loop->name()); }, 30s));
        } else {
            loop = &volume("ntfs");
            ASSERT_TRUE(loop->ok());
        }
        const std::string point = mountPoint(loop->name());
        if (c.what == "hibernated") {
            // A hibernation file whose header says "hibr", written by the user through our mount.
            ASSERT_EQ(call("mountAsNTFS:", {loop->name()}), "0");
            TaskWrapper write = Exec({"setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups", "sh", "-c",
                                      "printf hibr > '" + point + "/hiberfil.sys' && head -c 4092 /dev/zero >> '" +
                                          point + "/hiberfil.sys'"});
            ASSERT_EQ(write.terminationStatus, 0) << write.errorMessage.value_or("");
            ASSERT_EQ(call("unmount:withFlag:", {loop->name()}), "0");
        } else if (c.what == "marked dirty") {
            ASSERT_TRUE(MarkNtfsDirty(loop->node()));
        }
        const std::string before = ReadFile(loop->node());

        ASSERT_EQ(call("mountAsNTFS:", {loop->name()}), "0") << ReadFile(dir / "corbeld.log");
        const std::optional<platform::MountEntry> mounted = MountAt(point);
        ASSERT_TRUE(mounted);
        EXPECT_EQ(mounted->options.rfind("ro,", 0), 0u) << mounted->options;
        const std::string note = std::to_string(major(mounted->device)) + ":" + std::to_string(minor(mounted->device)) +
                                 " " + c.cause + "\n";
        // The application reads it as the console user.
        TaskWrapper read = Exec({"setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups", "cat",
                                 point + ".readonly"});
        EXPECT_EQ(read.response.value_or(""), note) << read.errorMessage.value_or("");
        // Mounted already: 0, the same mount.
        EXPECT_EQ(call("mountAsNTFS:", {loop->name()}), "0");
        EXPECT_EQ(MountAt(point)->id, mounted->id);
        WriteFile(dir / "opened", "", 0666);
        EXPECT_EQ(call("open:", {loop->name()}), "0");
        EXPECT_TRUE(WaitFor([&] { return ReadFile(dir / "opened") == point + " 4242 :77\n"; }, 5s))
            << ReadFile(dir / "opened");
        ASSERT_TRUE(MountAt(point));
        EXPECT_EQ(MountAt(point)->id, mounted->id);

        EXPECT_EQ(call("unmount:withFlag:", {loop->name()}), "0");
        EXPECT_FALSE(MountAt(point));
        EXPECT_NE(access((point + ".readonly").c_str(), F_OK), 0) << "the note outlived its mount";
        EXPECT_TRUE(ReadFile(loop->node()) == before) << "the volume changed";
    }
}

TEST_F(Corbeld, AToolThatFailsIsReportedFailedBeforeEnd)
{
    const struct {
        const char* selector;
        const char* kind;
        long long megabytes;
        const char* failure;
    } cases[] = {
        {"firstAid:", "zero", 8, "2\tFAILED "},  // no volume to check
        {"eraseNTFS:", "zero", 1, "2\tFAILED "},  // too small to hold NTFS
    };
    for (const auto& c : cases) {
        LoopDevice& loop = volume(c.kind, false, c.megabytes);
        ASSERT_TRUE(loop.ok());
        WriteFile(dir / "progress", "", 0666);
        EXPECT_EQ(call(c.selector, {loop.name()}), "0") << c.selector;
        const std::string progress = progressUntilEnd();
        const size_t failed = progress.find(c.failure);
        ASSERT_NE(failed, std::string::npos) << c.selector << ": " << progress;
        EXPECT_EQ(progress.find('\n', failed) + 1, progress.rfind("3\tEND\n")) << c.selector << ": " << progress;
    }
}

TEST_F(Corbeld, ABusyPartitionStartsNothingAndStaysMounted)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    ASSERT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    const std::string point = mountPoint(ntfs.name());
    WriteFile(point + "/offen.txt", "held open\n");
    platform::SpawnRequest holder;
    holder.argv = {"/bin/sh", "-c", "exec 3<'" + point + "/offen.txt'; exec sleep 30"};
    Background hold(holder);
    // The shell has the file open once it has become `sleep`.
    ASSERT_TRUE(WaitFor([&] { return ReadFile("/proc/" + std::to_string(hold.pid()) + "/comm") == "sleep\n"; }, 30s));
    for (const char* selector : {"firstAid:", "eraseNTFS:"}) {
        WriteFile(dir / "progress", "", 0666);
        EXPECT_EQ(call(selector, {ntfs.name()}), "-1") << selector;
        EXPECT_EQ(progressUntilEnd(), "0\tSTART\n1\tpartition busy, nothing started\n3\tEND\n") << selector;
        EXPECT_TRUE(MountAt(point)) << selector;
        EXPECT_EQ(ReadFile(point + "/offen.txt"), "held open\n") << selector;
    }
    // An eject says that the volume stays mounted.
    EXPECT_EQ(call("unmount:withFlag:", {ntfs.name()}), "16");
    EXPECT_TRUE(MountAt(point));
    // Once the file is closed the partition can be taken.
    hold.stop();
    EXPECT_EQ(call("unmount:withFlag:", {ntfs.name()}), "0");
    EXPECT_FALSE(MountAt(point));

    // A process that keeps the device itself open cannot be unmounted away: 16, nothing mounted.
    platform::SpawnRequest device;
    device.argv = {"/bin/sh", "-c", "exec 3<'" + ntfs.node() + "'; exec sleep 30"};
    Background holdDevice(device);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(call("mountAsNTFS:", {ntfs.name()}), "16");
    EXPECT_FALSE(MountAt(point));
    EXPECT_NE(access(point.c_str(), F_OK), 0);
}

TEST_F(Corbeld, AFileNamedLikeTheDeviceInAnotherUsersNamespaceLeavesItFree)
{
    if (!HaveProgram("unshare"))
        GTEST_SKIP() << "needs unshare";
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    Background namesake = NamesakeHolder(ntfs.node());
    ASSERT_TRUE(Holds(namesake));
    const std::string point = mountPoint(ntfs.name());
    EXPECT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    EXPECT_TRUE(MountAt(point));
    EXPECT_EQ(call("unmount:withFlag:", {ntfs.name()}), "0");
    EXPECT_FALSE(MountAt(point));
    EXPECT_EQ(call("firstAid:", {ntfs.name()}), "0");
    std::string progress = progressUntilEnd();
    EXPECT_NE(progress.find("100%"), std::string::npos) << progress;
    // The check's run lets go of the partition before the erase is asked for.
    WaitFor([&] { return platform::PartitionIsFree(ntfs.name()); }, 5s);
    WriteFile(dir / "progress", "", 0666);
    ASSERT_TRUE(WaitFor([&] { return call("eraseNTFS:", {ntfs.name()}) == "0"; }, 10s))
        << ReadFile(dir / "corbeld.log");
    EXPECT_TRUE(WaitFor(
        [&] { return ReadFile(dir / "progress").find("mkntfs completed successfully") != std::string::npos; }, 60s))
        << ReadFile(dir / "progress");
    WaitFor([&] { return platform::PartitionIsFree(ntfs.name()); }, 5s);
    TaskWrapper blkid = Exec({"blkid", "-p", "-o", "export", ntfs.node()});
    EXPECT_NE(blkid.response.value_or("").find("LABEL=Untitled\n"), std::string::npos) << blkid.response.value_or("");
}

TEST_F(Corbeld, ADiskThatGoesAwayIsUnmounted)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    ASSERT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    const std::string point = mountPoint(ntfs.name());
    // The medium shrinks to nothing under the mount: the kernel reports a size of 0.
    ASSERT_EQ(truncate(image(0).c_str(), 0), 0);
    ASSERT_EQ(Exec({"losetup", "-c", ntfs.node()}).terminationStatus, 0);
    EXPECT_TRUE(WaitFor([&] { return !MountAt(point); }, 1000ms)) << ReadFile(dir / "corbeld.log");
}

TEST_F(Corbeld, ProgressNeverGoesThroughALinkPlantedInTheUsersFolder)
{
    // The console user owns the folder of the progress socket and may put there a link to any
    // socket, one only root may reach included.
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    ASSERT_EQ(mkdir((dir / "private").c_str(), 0700), 0);
    ConnectionCounter rootOnly(dir / "private/socket");
    ASSERT_TRUE(rootOnly.ok());
    const std::string progressSocket = dir / "run/4242/tarnwell_cn_s2c";
    const std::string aside = dir / "run/4242/aside";
    const struct {
        const char* name;
        int (*plant)(const char* target, const char* name);
    } plants[] = {{"symbolic link", symlink}, {"hard link", link}};
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.name);
        ASSERT_EQ(rename(progressSocket.c_str(), aside.c_str()), 0);
        ASSERT_EQ(plant.plant(rootOnly.path().c_str(), progressSocket.c_str()), 0);
        // Two runs report while the link stands (the first START at once, the second run only
        // once the first has ended).
        ASSERT_TRUE(startCheck(ntfs));
        ASSERT_TRUE(startCheck(ntfs));
        ASSERT_EQ(rename(aside.c_str(), progressSocket.c_str()), 0);
        WriteFile(dir / "progress", "", 0666);
        ASSERT_TRUE(startCheck(ntfs));
        EXPECT_NE(progressUntilEnd().find("0\tSTART\n"), std::string::npos);
        EXPECT_EQ(rootOnly.count(), 0);
    }
}

TEST_F(Corbeld, AnApplicationThatNeverAnswersHoldsUpNeitherProgressNorTheHelpersEnd)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    application.stop();
    Background hung = startApplication(dir / "hung", true);
    ASSERT_EQ(call("firstAid:", {ntfs.name()}), "0");
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir / "hung").empty(); }, 30s));

    // A fresh application serves beside the hung one, which keeps every connection it took.
    const std::string progressSocket = dir / "run/4242/tarnwell_cn_s2c";
    const std::string hungSocket = dir / "run/4242/hung";
    ASSERT_EQ(rename(progressSocket.c_str(), hungSocket.c_str()), 0);
    application = startApplication(dir / "progress");
    ASSERT_TRUE(startCheck(ntfs));
    // What the first run still had queued may come first (it is given up 3 s a report); this
    // run's START and END follow.
    std::string progress;
    WaitFor(
        [&] {
            progress = ReadFile(dir / "progress");
            const size_t start = progress.find("0\tSTART\n");
            return start != std::string::npos && progress.find("3\tEND\n", start) != std::string::npos;
        },
        60s);
    const size_t start = progress.find("0\tSTART\n");
    EXPECT_NE(start, std::string::npos) << "progress stays held by the hung application: " << progress;
    EXPECT_NE(progress.find("3\tEND\n", start), std::string::npos) << progress;

    // Hung again while a report waits for it: SIGTERM still ends the helper, and at once. (The
    // report is the busy note of a partition held by another process: no tool of ours runs then.)
    ASSERT_TRUE(WaitFor([&] { return platform::PartitionIsFree(ntfs.name()); }, 30s));
    ASSERT_EQ(rename(hungSocket.c_str(), progressSocket.c_str()), 0);
    const size_t before = Occurrences(ReadFile(dir / "hung"), "connected");
    platform::SpawnRequest holder;
    holder.argv = {"/bin/sh", "-c", "exec 3<'" + ntfs.node() + "'; exec sleep 30"};
    Background hold(holder);
    ASSERT_TRUE(WaitFor([&] { return ReadFile("/proc/" + std::to_string(hold.pid()) + "/comm") == "sleep\n"; }, 30s));
    EXPECT_TRUE(WaitFor(
        [&] {
            // Asked again should the last run not have let go of the partition yet.
            return call("firstAid:", {ntfs.name()}) == "-1" &&
                   WaitFor([&] { return Occurrences(ReadFile(dir / "hung"), "connected") > before; }, 2s);
        },
        30s));
    std::optional<platform::ExitInfo> end = daemon.stop(30s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited && end->status == 0)
        << "the helper did not end on SIGTERM (status " << end->status << ", signal " << end->signal << "): "
        << ReadFile(dir / "corbeld.log");
}

TEST(CorbeldStart, AConnectionThatCannotBeServedEndsTheHelperWithAnError)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TestDir dir;
    WriteFile(dir / "not-a-folder", "");
    TaskWrapper::Options options;
    options.environment = std::vector<std::string>{"TARNWELL_RUNTIME_DIR=" + (dir / "not-a-folder/run")};
    TaskWrapper run = TaskWrapper::runTaskAtLaunchPath(CORBELD_PATH, {"--console-user", "4242"}, options);
    EXPECT_EQ(run.terminationStatus, 1);
    EXPECT_NE(run.errorMessage.value_or("").find("cannot serve tarnwell_cn_c2s"), std::string::npos)
        << run.errorMessage.value_or("");
    EXPECT_EQ(TaskWrapper::runTaskAtLaunchPath(CORBELD_PATH, {"--console-user", "-1"}).terminationStatus, 2);
}

namespace {

// The helper copied beside a stand-in mount service: its mount form dies by a signal, its check
// form prints two lines around a grandchild that keeps the output pipe open for half a minute.
class CorbeldWithOtherTools : public Corbeld {
protected:
    std::string corbeldPath() override
    {
        programs.write("stelvane",
                       "#!/bin/sh\n"
                       "if [ $# -ge 3 ]; then kill -9 $$; fi\n"
                       "echo '1%'\n"
                       "(sleep 30 &)\n"
                       "echo '100%'\n");
        return programs / "corbeld";
    }
};

}  // namespace

TEST_F(CorbeldWithOtherTools, AMountServiceEndedBySignalAnswersMinusOneAndLeavesNoFolder)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    EXPECT_EQ(call("mountAsNTFS:", {ntfs.name()}), "-1");
    EXPECT_NE(access(mountPoint(ntfs.name()).c_str(), F_OK), 0);
}

TEST_F(CorbeldWithOtherTools, EndComesOnceTheToolIsReapedNotWhenItsGrandchildLetsGo)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("firstAid:", {ntfs.name()}), "0");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "progress").find("3\tEND\n") != std::string::npos; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const std::string progress = ReadFile(dir / "progress");
    // Chunks may be joined when the application is slow, never reordered.
    std::string chunks;
    std::istringstream lines(progress);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("1\t", 0) == 0)
            chunks += line.substr(2);
    EXPECT_EQ(chunks, "1%\\n100%\\n") << progress;
    EXPECT_EQ(progress.rfind("0\tSTART\n", 0), 0u) << progress;
    EXPECT_EQ(progress.size() - progress.rfind("3\tEND\n"), 6u) << progress;
}

namespace {

// The helper beside a stand-in mount service whose check form runs until the test lets it end.
class CorbeldWithAHeldCheck : public Corbeld {
protected:
    std::string corbeldPath() override
    {
        programs.write("stelvane",
                       "#!/bin/sh\necho '1%'\nwhile [ ! -e '" + (dir / "let-go") + "' ]; do sleep 0.05; done\necho '100%'\n");
        return programs / "corbeld";
    }
};

}  // namespace

TEST_F(CorbeldWithAHeldCheck, ASecondCheckOrEraseIsRefusedWithoutAWordInTheRunningOnesProgress)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    ASSERT_EQ(call("firstAid:", {ntfs.name()}), "0");
    for (const char* selector : {"firstAid:", "eraseNTFS:"})
        EXPECT_EQ(call(selector, {ntfs.name()}), "-1") << selector;
    WriteFile(dir / "let-go", "");
    const std::string progress = progressUntilEnd();
    EXPECT_EQ(progress.rfind("0\tSTART\n", 0), 0u) << progress;
    EXPECT_EQ(Occurrences(progress, "0\tSTART\n"), 1u) << progress;
    EXPECT_EQ(Occurrences(progress, "3\tEND\n"), 1u) << progress;
    EXPECT_EQ(progress.find("busy"), std::string::npos) << progress;
    EXPECT_NE(progress.find("100%"), std::string::npos) << progress;
}

namespace {

// The processes whose command line names `path`.
std::vector<pid_t> ProcessesRunning(const std::string& path)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = ReadFile(entry.path() / "cmdline");
        if (cmdline.find(path + '\0') != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace

TEST_F(CorbeldWithAHeldCheck, SigtermWhileACheckRunsEndsTheCheckAndTheHelperCleanly)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    ASSERT_EQ(call("firstAid:", {ntfs.name()}), "0");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "progress").find("1%") != std::string::npos; }, 30s))
        << ReadFile(dir / "progress");
    ASSERT_FALSE(ProcessesRunning(programs / "stelvane").empty());
    // Under the sanitizer build a run left behind is a leak, reported with exit status 1.
    std::optional<platform::ExitInfo> end = daemon.stop(30s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited && end->status == 0)
        << "status " << end->status << ", signal " << end->signal << ": " << ReadFile(dir / "corbeld.log");
    EXPECT_EQ(ProcessesRunning(programs / "stelvane").size(), 0u) << "the check outlived the helper";
}

namespace {

// The helper beside a mount service and an mkntfs that, once started, wait until the test lets
// them go on, then run the real ones on the device they were given: the moment between the
// helper's hand-over and the tool's own open of the device, where another image may take the
// loop device's number.
class CorbeldWithToolsThatWait : public Corbeld {
protected:
    std::string waiting() const { return dir / "waiting"; }
    std::string go() const { return dir / "go"; }
    std::string waitFirst(const std::string& real) const
    {
        return "#!/bin/sh\n: > '" + waiting() + "'\nwhile [ ! -e '" + go() + "' ]; do sleep 0.05; done\nexec '" + real +
               "' \"$@\"\n";
    }
    std::string corbeldPath() override
    {
        Exec({"cp", programs / "stelvane", programs / "stelvane-real"});
        programs.write("stelvane", waitFirst(programs / "stelvane-real"));
        return programs / "corbeld";
    }
    std::string searchPath() override
    {
        programs.write("mkntfs", waitFirst(platform::FindProgram("mkntfs")));
        return programs.dir() + ":" + Path();
    }
};

// Lets the loop device `node` go and binds its number to `image`, as a detach followed by someone
// else's attach would; true when it is bound to `image` then. A loop device that someone else
// holds open is only let go once they close it: then the attach fails, the detach is called off,
// and the device stays bound to its file.
bool Rebind(const std::string& node, const std::string& image)
{
    int loop = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0)
        return false;
    const bool detached = ioctl(loop, LOOP_CLR_FD, 0) == 0;
    close(loop);  // the detach takes effect with the last close
    if (!detached || (loop = open(node.c_str(), O_RDWR | O_CLOEXEC)) < 0)
        return false;
    const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
    const bool bound = file >= 0 && ioctl(loop, LOOP_SET_FD, file) == 0;
    loop_info64 info {};
    if (!bound && ioctl(loop, LOOP_GET_STATUS64, &info) == 0) {
        info.lo_flags &= ~LO_FLAGS_AUTOCLEAR;
        ioctl(loop, LOOP_SET_STATUS64, &info);
    }
    if (file >= 0)
        close(file);
    close(loop);
    return bound;
}

}  // namespace

TEST_F(CorbeldWithToolsThatWait, ALoopDeviceReboundBeforeTheToolOpensItIsNeitherErasedNorMounted)
{
    mkdir((dir / "root-mount").c_str(), 0700);
    for (const char* selector : {"eraseNTFS:", "mountAsNTFS:"}) {
        SCOPED_TRACE(selector);
        // Root's image, 0600, with root's file on it.
        const std::string rootImage = dir / ("root-image-" + std::to_string(loops.size()));
        WriteFile(rootImage, "", 0600);
        ASSERT_EQ(truncate(rootImage.c_str(), 24 << 20), 0);
        ASSERT_EQ(Exec({"mkntfs", "-Q", "-F", "-q", "-L", "ROOTDATA", rootImage}).terminationStatus, 0);
        ASSERT_EQ(Exec({"ntfs-3g", rootImage, dir / "root-mount"}).terminationStatus, 0);
        WriteFile(dir / "root-mount/secret.txt", "root's secret\n", 0600);
        ASSERT_EQ(umount2((dir / "root-mount").c_str(), 0), 0);

        const size_t index = loops.size();
        LoopDevice& ntfs = volume("ntfs");
        ASSERT_TRUE(ntfs.ok());
        unlink(waiting().c_str());
        unlink(go().c_str());
        WriteFile(dir / "progress", "", 0666);
        std::future<std::string> answer =
            std::async(std::launch::async, [&, name = ntfs.name()] { return call(selector, {name}); });
        ASSERT_TRUE(WaitFor([&] { return access(waiting().c_str(), F_OK) == 0; }, 30s))
            << ReadFile(dir / "corbeld.log");
        const bool rebound = Rebind(ntfs.node(), rootImage);
        const std::string backing = ReadFile("/sys/class/block/" + ntfs.name() + "/loop/backing_file");
        // A number let go may be taken by anyone on the machine: it is not ours to detach then.
        if (!rebound && backing != image(index) + "\n")
            ntfs.forget();
        WriteFile(go(), "");
        EXPECT_EQ(answer.get(), "0");
        EXPECT_FALSE(rebound) << "the loop device was bound to root's image while the helper acted on it";
        EXPECT_EQ(backing, image(index) + "\n");
        if (std::string(selector) == "eraseNTFS:") {
            EXPECT_NE(progressUntilEnd().find("mkntfs completed successfully"), std::string::npos);
            WaitFor([&] { return platform::PartitionIsFree(ntfs.name()); }, 5s);
        } else {
            EXPECT_NE(access((mountPoint(ntfs.name()) + "/secret.txt").c_str(), F_OK), 0) << "root's file is mounted";
            EXPECT_EQ(call("unmount:withFlag:", {ntfs.name()}), "0");
        }
        TaskWrapper root = Exec({"blkid", "-p", "-o", "export", rootImage});
        EXPECT_NE(root.response.value_or("").find("LABEL=ROOTDATA\n"), std::string::npos) << root.response.value_or("");
        // The device acted on is the one checked: the user's own image.
        const bool erase = std::string(selector) == "eraseNTFS:";
        TaskWrapper own = Exec({"blkid", "-p", "-o", "export", image(index)});
        EXPECT_NE(own.response.value_or("").find(erase ? "LABEL=Untitled\n" : "LABEL=Daten\n"), std::string::npos)
            << own.response.value_or("");
    }
}

// While a call waits on its disk (the mount service has not answered yet), the console user's and
// root's calls for another disk are answered; a call for the same disk waits for its turn.
TEST_F(CorbeldWithToolsThatWait, ACallWaitingOnOneDiskHoldsUpNoCallForAnotherAndCallsForItTakeTurns)
{
    LoopDevice& waits = volume("ntfs");
    LoopDevice& other = volume("fat");
    ASSERT_TRUE(waits.ok() && other.ok());
    std::future<std::string> mount =
        std::async(std::launch::async, [&, name = waits.name()] { return call("mountAsNTFS:", {name}); });
    ASSERT_TRUE(WaitFor([&] { return access(waiting().c_str(), F_OK) == 0; }, 30s)) << ReadFile(dir / "corbeld.log");
    std::future<std::string> eject =
        std::async(std::launch::async, [&, name = waits.name()] { return call("unmount:withFlag:", {name}); });
    // (The bounds only catch calls held up behind the mount, which waits until the test lets it go.)
    EXPECT_EQ(callAs(kUser, "unmount:withFlag:", {other.name()}, 20s), "0");
    EXPECT_EQ(callAs(0, "unmount:withFlag:", {other.name()}, 20s), "0");
    EXPECT_EQ(callAs(0, "mountAsNTFS:", {"nosuchdisk"}, 20s), "-1");
    EXPECT_EQ(mount.wait_for(0s), std::future_status::timeout) << "the mount ended before its mount service";
    EXPECT_EQ(eject.wait_for(0s), std::future_status::timeout) << "the eject ran beside the mount of its disk";
    WriteFile(go(), "");
    EXPECT_EQ(mount.get(), "0") << ReadFile(dir / "corbeld.log");
    EXPECT_EQ(eject.get(), "0") << ReadFile(dir / "corbeld.log");
    EXPECT_FALSE(MountAt(mountPoint(waits.name()))) << "the eject ran before the mount";
}

namespace {

// The helper beside a mount service that answers 0 to a mount and mounts nothing; the system's
// mounting programs record their calls instead of mounting.
class CorbeldWithALyingMountService : public Corbeld {
protected:
    std::string corbeldPath() override
    {
        programs.write("stelvane", "#!/bin/sh\nexit 0\n");
        return programs / "corbeld";
    }
    std::string searchPath() override
    {
        for (const char* tool : {"mount", "udisksctl"})
            programs.write(tool, "#!/bin/sh\necho \"$0 $*\" >> '" + (dir / "system-mounts") + "'\n");
        return programs.dir() + ":" + Path();
    }
};

}  // namespace

TEST_F(CorbeldWithALyingMountService, AZeroWithoutAMountIsAFailureAndNothingElseGetsMounted)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    const std::string point = mountPoint(ntfs.name());
    EXPECT_EQ(call("mountAsNTFS:", {ntfs.name()}), "-1");
    EXPECT_FALSE(MountAt(point));
    EXPECT_NE(access(point.c_str(), F_OK), 0) << "the failed mount's folder is left";
    // open: neither opens nor falls back to a mount of the system's a second later.
    EXPECT_EQ(call("open:", {ntfs.name()}), "-1");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(ReadFile(dir / "opened"), "");
    EXPECT_EQ(ReadFile(dir / "system-mounts"), "");
}

namespace {

// The real helper and mount service on a system without udisks: the helper's fallback is the
// mount program, which here records its call instead of mounting.
class CorbeldWithoutUdisks : public Corbeld {
protected:
    std::string searchPath() override
    {
        programs.write("mount", "#!/bin/sh\n/usr/bin/env > '" + (dir / "system-mount-environment") + "'\necho \"$*\" >> '" +
                                    (dir / "system-mounts") + "'\n");
        return programs.dir();
    }
};

}  // namespace

TEST_F(CorbeldWithoutUdisks, AFallbackMountHonoursNoSetIdProgramsAndNoDeviceNodes)
{
    // Whoever can end our mount within the second before open: looks again (the console user
    // can, with unmount:withFlag:) decides what the system's mount finds on the device.
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    const std::string point = mountPoint(ntfs.name());
    ASSERT_EQ(call("open:", {ntfs.name()}), "0");
    ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir / "system-mounts").empty(); }, 5s))
        << "no fallback mount; opened: " << ReadFile(dir / "opened") << ReadFile(dir / "corbeld.log");
    EXPECT_EQ(ReadFile(dir / "system-mounts"), "-r -o nosuid,nodev,uid=4242,gid=4242,dmask=0077,fmask=0177 " +
                                                   ntfs.node() + " " + mountBase + "/4242/system_" + ntfs.name() + "_\n");
    // What the mount service gets, as sudo would give it; nothing of the helper's own (the shell
    // adds PWD).
    std::vector<std::string> environment;
    std::istringstream lines(ReadFile(dir / "system-mount-environment"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("PWD=", 0) != 0)
            environment.push_back(line);
    std::sort(environment.begin(), environment.end());
    EXPECT_EQ(environment, (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SUDO_GID=4242", "SUDO_UID=4242"}));
}

namespace {

// The real helper, mount service and mount program on a system without udisks.
class CorbeldWithTheSystemsMount : public Corbeld {
protected:
    std::string searchPath() override
    {
        programs.write("mount", "#!/bin/sh\nexec '" + platform::FindProgram("mount") + "' \"$@\"\n");
        return programs.dir();
    }
};

}  // namespace

TEST_F(CorbeldWithTheSystemsMount, TheSystemsReadOnlyMountIsTheConsoleUsersAlone)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    const std::string ours = mountPoint(ntfs.name());
    ASSERT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    TaskWrapper write = Exec({"setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups", "sh", "-c",
                              "echo geheim > '" + ours + "/brief.txt'"});
    ASSERT_EQ(write.terminationStatus, 0) << write.errorMessage.value_or("");
    ASSERT_EQ(call("unmount:withFlag:", {ntfs.name()}), "0");
    // Our mount gone before open: looks again, the system's read-only mount stands in.
    ASSERT_EQ(call("open:", {ntfs.name()}), "0");
    ASSERT_EQ(umount2(ours.c_str(), MNT_DETACH), 0);
    const std::string point = mountBase + "/4242/system_" + ntfs.name() + "_";
    ASSERT_TRUE(WaitFor([&] { return MountAt(point).has_value(); }, 10s)) << ReadFile(dir / "corbeld.log");
    const auto as = [&](uid_t uid, const std::string& command) {
        const std::string id = std::to_string(uid);
        return Exec({"setpriv", "--reuid", id, "--regid", id, "--clear-groups", "sh", "-c", command});
    };
    EXPECT_EQ(as(4242, "cat '" + point + "/brief.txt'").response, std::string("geheim\n"));
    for (const std::string& command : {"ls '" + point + "'", "cat '" + point + "/brief.txt'"}) {
        TaskWrapper other = as(4243, command);
        EXPECT_NE(other.terminationStatus, 0) << command << ": " << other.response.value_or("");
        EXPECT_NE(other.errorMessage.value_or("").find("Permission denied"), std::string::npos) << command;
    }
}

// An eject that answered 0 stays done: the opening open: scheduled a second later is called off,
// so neither our mount nor the system's read-only one comes back, and nothing is opened after it.
// (On a slow machine the eject may come after the opening: then that opening stands, and still
// nothing follows the eject.)
TEST_F(CorbeldWithTheSystemsMount, AnEjectCallsOffTheOpeningOfAnOpenBeforeIt)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    const std::string fallback = mountBase + "/4242/system_" + ntfs.name() + "_";
    for (const char* force : {"false", "true"}) {
        SCOPED_TRACE(force);
        WriteFile(dir / "opened", "", 0666);
        ASSERT_EQ(call("open:", {ntfs.name()}), "0");
        EXPECT_EQ(call("unmount:withFlag:", {ntfs.name(), force}), "0");
        const std::string openedBefore = ReadFile(dir / "opened");
        std::this_thread::sleep_for(3s);  // the opening came a second after open:, its fallback one later
        EXPECT_TRUE(platform::MountsOfPartition(ntfs.name(), platform::BlockDeviceNumber(ntfs.name()),
                                                platform::ReadMountTable())
                        .empty());
        EXPECT_FALSE(MountAt(mountPoint(ntfs.name())));
        EXPECT_FALSE(MountAt(fallback)) << ReadFile(dir / "corbeld.log");
        EXPECT_EQ(ReadFile(dir / "opened"), openedBefore);
        ASSERT_TRUE(WaitFor([&] { return platform::PartitionIsFree(ntfs.name()); }, 30s));
    }
    // A later open: opens again.
    ASSERT_EQ(call("open:", {ntfs.name()}), "0");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(dir / "opened") == mountPoint(ntfs.name()) + " 4242 :77\n"; }, 5s));
}

TEST_F(Corbeld, ActsOnNoDeviceOutsideTheOnesItLooksAfter)
{
    // The console user's own image, outside this helper's folder: another test's, say.
    TestDir elsewhere;
    LoopDevice other(elsewhere / "image", 24);
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(chown((elsewhere / "image").c_str(), kUser, kUser), 0);
    ASSERT_EQ(Exec({"mkntfs", "-Q", "-F", "-q", "-L", "Daten", other.node()}).terminationStatus, 0);
    for (const uid_t caller : {kUser, uid_t(0)})
        for (const char* selector : {"mountAsNTFS:", "open:", "firstAid:", "eraseNTFS:", "unmount:withFlag:"})
            EXPECT_EQ(callAs(caller, selector, {other.name()}), "-1") << selector << " as " << caller;
    EXPECT_NE(ReadFile(dir / "corbeld.log").find(other.name() + " is not among the devices it looks after"),
              std::string::npos)
        << ReadFile(dir / "corbeld.log");
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(MountAt(mountPoint(other.name())));
    EXPECT_EQ(ReadFile(dir / "progress"), "");
    EXPECT_EQ(ReadFile(dir / "opened"), "");
    TaskWrapper blkid = Exec({"blkid", "-p", "-o", "export", other.node()});
    EXPECT_NE(blkid.response.value_or("").find("LABEL=Daten\n"), std::string::npos) << blkid.response.value_or("");
}

namespace {

// The helper in a mount namespace of its own, where the test mounts a device at /home as the
// running system would have it.
class CorbeldOnASystem : public Corbeld {
protected:
    std::string corbeldPath() override
    {
        mkdir((dir / "bin").c_str(), 0755);
        WriteFile(dir / "bin/corbeld-ns",
                  "#!/bin/sh\nexec unshare -m --propagation private '" + (programs / "corbeld") + "' \"$@\"\n", 0755);
        return dir / "bin/corbeld-ns";
    }
    int inHelper(std::vector<std::string> argv)
    {
        argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(daemon.pid()), "-m"});
        return Exec(argv).terminationStatus;
    }
    bool homeIs(const LoopDevice& loop)
    {
        const std::string mounts = ReadFile("/proc/" + std::to_string(daemon.pid()) + "/mountinfo");
        return mounts.find(" /home ") != std::string::npos && mounts.find(" " + loop.node() + " ") != std::string::npos;
    }
};

}  // namespace

TEST_F(CorbeldOnASystem, ThePartitionsOfTheRunningSystemAreNeitherUnmountedNorCheckedNorErased)
{
    if (!HaveProgram("mkfs.ext4") || !HaveProgram("nsenter") || !HaveProgram("unshare"))
        GTEST_SKIP() << "needs mkfs.ext4, nsenter and unshare";
    LoopDevice& loop = volume("zero", true);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(Exec({"mkfs.ext4", "-q", "-F", loop.node()}).terminationStatus, 0);
    ASSERT_EQ(inHelper({"mount", loop.node(), "/home"}), 0);
    ASSERT_TRUE(homeIs(loop));
    // The partition itself, and the disk that holds it.
    for (const std::string& name : {loop.name(), loop.disk()}) {
        for (const char* selector : {"unmount:withFlag:", "mountAsNTFS:", "open:", "firstAid:", "eraseNTFS:"}) {
            WriteFile(dir / "progress", "", 0666);
            EXPECT_EQ(call(selector, {name}), "-1") << selector << " " << name;
            EXPECT_TRUE(homeIs(loop)) << selector << " " << name << ": " << ReadFile(dir / "corbeld.log");
        }
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ReadFile(dir / "progress"), "");
    EXPECT_EQ(ReadFile(dir / "opened"), "");
    TaskWrapper blkid = Exec({"blkid", "-p", "-o", "export", loop.node()});
    EXPECT_NE(blkid.response.value_or("").find("TYPE=ext4\n"), std::string::npos) << blkid.response.value_or("");
    EXPECT_EQ(inHelper({"umount", "/home"}), 0);
}

// ---- what the console user may have done without an administrator

TEST_F(Corbeld, ActsForTheUserOnlyOnLoopDevicesOverTheirOwnFiles)
{
    // Images the console user may not both read and write, as another user's or root's would be.
    const struct {
        uid_t owner;
        mode_t mode;
    } cases[] = {{0, 0600}, {4243, 0600}, {kUser, 0400}, {0, 0644}};
    for (const auto& c : cases) {
        const size_t index = loops.size();
        LoopDevice& ntfs = volume("ntfs");
        ASSERT_TRUE(ntfs.ok());
        ASSERT_EQ(chown(image(index).c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(image(index).c_str(), c.mode), 0);
        const std::string row = std::to_string(c.owner) + " " + std::to_string(c.mode);
        WriteFile(dir / "progress", "", 0666);
        for (const char* selector : {"mountAsNTFS:", "open:", "firstAid:", "eraseNTFS:", "unmount:withFlag:"})
            EXPECT_EQ(call(selector, {ntfs.name()}), "-1") << selector << " " << row;
        EXPECT_FALSE(MountAt(mountPoint(ntfs.name()))) << row;
        TaskWrapper blkid = Exec({"blkid", "-p", "-o", "export", ntfs.node()});
        EXPECT_NE(blkid.response.value_or("").find("LABEL=Daten\n"), std::string::npos) << row << " erased";
        EXPECT_NE(ReadFile(dir / "corbeld.log").find(ntfs.name() + " is not uid 4242's disk"), std::string::npos)
            << row << ": " << ReadFile(dir / "corbeld.log");
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ReadFile(dir / "progress"), "") << "a refused check or erase reports nothing";
    EXPECT_EQ(ReadFile(dir / "opened"), "");

    // The user's own image, also when the user's group grants the writing; root (an administrator)
    // may have any disk mounted.
    const size_t own = loops.size();
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_EQ(chown(image(own).c_str(), 0, kUser), 0);
    ASSERT_EQ(chmod(image(own).c_str(), 0660), 0);
    EXPECT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    EXPECT_EQ(call("unmount:withFlag:", {ntfs.name()}), "0");
    ASSERT_EQ(chown(image(own).c_str(), 0, 0), 0);
    EXPECT_EQ(call("mountAsNTFS:", {ntfs.name()}), "-1");
    EXPECT_EQ(callAs(0, "mountAsNTFS:", {ntfs.name()}), "0");
    EXPECT_TRUE(MountAt(mountPoint(ntfs.name())));
}

TEST_F(Corbeld, NeverEndsAMountThatWasNotMadeForTheUser)
{
    if (!HaveProgram("mkfs.ext4"))
        GTEST_SKIP() << "needs mkfs.ext4";
    // The user's own disk, mounted by root elsewhere: root's ext4 at a folder only root enters,
    // and a read-write NTFS mount of the system's.
    LoopDevice& ext4 = volume("zero");
    ASSERT_TRUE(ext4.ok());
    ASSERT_EQ(Exec({"mkfs.ext4", "-q", "-F", ext4.node()}).terminationStatus, 0);
    mkdir((dir / "srv").c_str(), 0700);
    ASSERT_EQ(Exec({"mount", ext4.node(), dir / "srv"}).terminationStatus, 0);
    WriteFile(dir / "srv/important.txt", "root's data\n", 0600);
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    mkdir((dir / "theirs").c_str(), 0755);
    ASSERT_EQ(Exec({"ntfs-3g", ntfs.node(), dir / "theirs"}).terminationStatus, 0);
    for (const LoopDevice* loop : {&ext4, &ntfs}) {
        const std::string point = loop == &ext4 ? dir / "srv" : dir / "theirs";
        for (const char* selector : {"unmount:withFlag:", "mountAsNTFS:", "open:", "firstAid:", "eraseNTFS:"}) {
            EXPECT_EQ(call(selector, {loop->name()}), "-1") << selector << " " << point;
            EXPECT_TRUE(MountAt(point)) << selector << " " << point;
        }
        EXPECT_NE(ReadFile(dir / "corbeld.log").find(loop->name() + " is mounted at " + point + ", not for uid 4242"),
                  std::string::npos)
            << ReadFile(dir / "corbeld.log");
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ReadFile(dir / "progress"), "");
    EXPECT_EQ(ReadFile(dir / "srv/important.txt"), "root's data\n");
    EXPECT_EQ(umount2((dir / "srv").c_str(), 0), 0);
    TaskWrapper blkid = Exec({"blkid", "-p", "-o", "export", ext4.node()});
    EXPECT_NE(blkid.response.value_or("").find("TYPE=ext4\n"), std::string::npos) << blkid.response.value_or("");
}

// A read-only NTFS mount made for another user (by the desktop at /media/<them>/…, as udisks2
// mounts a volume Windows holds; by Tarnwell in that user's folder) is theirs: the console user's
// calls leave it alone (-1, a line in the log). Root, an administrator, may take it over.
TEST_F(Corbeld, AReadOnlyNtfsMountMadeForAnotherUserIsLeftAlone)
{
    const std::string media = "/media/tw-corbeld-" + std::to_string(getpid());
    struct Removed {
        std::string folder;
        ~Removed()
        {
            for (const platform::MountEntry& entry : platform::ReadMountTable())
                if (entry.mountPoint.rfind(folder + "/", 0) == 0)
                    umount2(entry.mountPoint.c_str(), MNT_DETACH);
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } removed{media};
    std::vector<std::string> points{mountBase + "/4243/Shared"};
    if (access("/media", F_OK) == 0)
        points.push_back(media + "/Shared");
    for (const std::string& point : points) {
        SCOPED_TRACE(point);
        LoopDevice& ntfs = volume("ntfs");
        ASSERT_TRUE(ntfs.ok());
        std::error_code ignored;
        std::filesystem::create_directories(point, ignored);
        ASSERT_EQ(Exec({"ntfs-3g", "-o", "ro,uid=4243,gid=4243,umask=077", ntfs.node(), point}).terminationStatus, 0);
        ASSERT_TRUE(MountAt(point));
        for (const char* selector : {"mountAsNTFS:", "open:", "unmount:withFlag:"}) {
            EXPECT_EQ(call(selector, {ntfs.name()}), "-1") << selector;
            EXPECT_TRUE(MountAt(point)) << selector;
        }
        EXPECT_NE(ReadFile(dir / "corbeld.log").find(ntfs.name() + " is mounted at " + point + ", not for uid 4242"),
                  std::string::npos)
            << ReadFile(dir / "corbeld.log");
        EXPECT_EQ(callAs(0, "mountAsNTFS:", {ntfs.name()}), "0");
        EXPECT_FALSE(MountAt(point));
        EXPECT_TRUE(MountAt(mountPoint(ntfs.name())));
        EXPECT_EQ(callAs(0, "unmount:withFlag:", {ntfs.name()}), "0");
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ReadFile(dir / "opened"), "");
}

// A mount of ours whose mount service died (killed here, as an out-of-memory kill would) answers
// "Transport endpoint is not connected": mount and open clear it and mount again, and what open
// opens is served.
TEST_F(Corbeld, AMountWhoseMountServiceDiedIsMountedAgain)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    const std::string point = mountPoint(ntfs.name());
    for (const std::string selector : {"mountAsNTFS:", "open:"}) {
        SCOPED_TRACE(selector);
        ASSERT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
        const pid_t server = MountServiceOf(ntfs.name());
        ASSERT_GT(server, 0);
        ASSERT_EQ(kill(server, SIGKILL), 0);
        struct stat st {};
        ASSERT_TRUE(WaitFor([&] { return stat(point.c_str(), &st) != 0 && errno == ENOTCONN; }, 10s));
        WriteFile(dir / "opened", "", 0666);
        EXPECT_EQ(call(selector, {ntfs.name()}), "0") << ReadFile(dir / "corbeld.log");
        // Served again, by a mount service of its own, and alone at its point.
        EXPECT_EQ(stat(point.c_str(), &st), 0) << strerror(errno);
        const pid_t again = MountServiceOf(ntfs.name());
        EXPECT_GT(again, 0);
        EXPECT_NE(again, server);
        int atPoint = 0;
        for (const platform::MountEntry& entry : platform::ReadMountTable())
            atPoint += entry.mountPoint == point;
        EXPECT_EQ(atPoint, 1);
        if (selector == "open:") {
            EXPECT_TRUE(WaitFor([&] { return ReadFile(dir / "opened") == point + " 4242 :77\n"; }, 5s));
        }
    }
    EXPECT_EQ(call("unmount:withFlag:", {ntfs.name()}), "0");
    EXPECT_FALSE(MountAt(point));
}

TEST_F(Corbeld, NoOtherUserReachesWhatIsMountedForTheConsoleUser)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    const std::string folder = mountBase + "/4242";
    const std::string point = mountPoint(ntfs.name());
    // A link where the user's folder goes is never followed.
    mkdir(mountBase.c_str(), 0755);
    mkdir((dir / "elsewhere").c_str(), 0755);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), folder.c_str()), 0);
    EXPECT_EQ(call("mountAsNTFS:", {ntfs.name()}), "-1");
    EXPECT_FALSE(MountAt(point));
    EXPECT_FALSE(MountAt(dir / "elsewhere/vexorin_ntfs_" + ntfs.name() + "_"));
    ASSERT_EQ(unlink(folder.c_str()), 0);

    ASSERT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    ASSERT_TRUE(MountAt(point));
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // Reaching the mount root takes no right on it, only on the folders above: another user
    // gets nowhere (nor holds it, so an eject is theirs to stop), the console user does.
    auto reaches = [&](uid_t user) {
        const std::string id = std::to_string(user);
        return Exec({"setpriv", "--reuid", id, "--regid", id, "--clear-groups", "stat", point}).terminationStatus == 0;
    };
    EXPECT_FALSE(reaches(4243));
    EXPECT_TRUE(reaches(kUser));
    EXPECT_EQ(call("unmount:withFlag:", {ntfs.name()}), "0");
    EXPECT_FALSE(MountAt(point));
}

TEST_F(Corbeld, TheMountServicesCommandLineNamesTheDeviceNotTheVolume)
{
    // Every local user reads a process's command line.
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    ASSERT_EQ(call("mountAsNTFS:", {ntfs.name()}), "0");
    const std::vector<pid_t> services = ProcessesRunning(ntfs.node());
    ASSERT_FALSE(services.empty());
    for (pid_t pid : services) {
        const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_EQ(cmdline.find("Daten"), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find("RGF0ZW4"), std::string::npos) << cmdline;  // "Daten" in Base64
    }
}

namespace {

// The helper as a clone's build would have it: the user's clone (uid 4242; in a folder of root's,
// so that the clone is the only fault), a build folder made in it by root, the helper there beside
// a stand-in mount service that records who ran it.
class CorbeldInTheUsersClone : public Corbeld {
protected:
    std::string clone() const { return programs / "clone"; }
    std::string corbeldPath() override
    {
        const std::string build = clone() + "/build";
        mkdir(clone().c_str(), 0755);
        chown(clone().c_str(), kUser, kUser);
        mkdir(build.c_str(), 0755);
        Exec({"cp", programs / "corbeld", build + "/corbeld"});
        WriteFile(build + "/stelvane", "#!/bin/sh\nid -u >> '" + (dir / "ran") + "'\n", 0755);
        WriteFile(dir / "ran", "", 0666);
        return build + "/corbeld";
    }
};

}  // namespace

TEST_F(CorbeldInTheUsersClone, RunsNothingAsRootFromTheUsersFolders)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    for (const char* selector : {"mountAsNTFS:", "open:", "firstAid:"})
        EXPECT_EQ(call(selector, {ntfs.name()}), "-1") << selector;
    // The user swaps the build folder for one of their own, as they may in their clone.
    TaskWrapper swap = Exec({"setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups", "sh", "-c",
                             "cd '" + clone() + "' && mv build build.old && mkdir build && "
                             "cp build.old/corbeld build/ && printf '#!/bin/sh\\nid -u >> " + (dir / "ran") +
                                 "\\n' > build/stelvane && chmod 755 build/stelvane"});
    ASSERT_EQ(swap.terminationStatus, 0) << swap.errorMessage.value_or("");
    for (const char* selector : {"mountAsNTFS:", "open:", "firstAid:"})
        EXPECT_EQ(call(selector, {ntfs.name()}), "-1") << selector;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ReadFile(dir / "ran"), "") << "a program in the user's clone ran";
    EXPECT_FALSE(MountAt(mountPoint(ntfs.name())));
    EXPECT_NE(ReadFile(dir / "corbeld.log").find("/clone/build/stelvane is not run as root: " + clone() +
                                                 " is owned by uid 4242, not root"),
              std::string::npos)
        << ReadFile(dir / "corbeld.log");
}

namespace {

// Another user's file on a FUSE file system under /dev/shm, held open by that user (uid 4243),
// whose server has stopped answering. Root mounts it on that user's behalf (/dev/fuse is root's
// here; on a desktop the user mounts it through fusermount). When the test ends the server answers
// again, then the holder, the mount and the server go.
class HungFile {
public:
    explicit HungFile(const std::string& flag) : m_flag(flag)
    {
        char pattern[] = "/dev/shm/tw-hung-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        m_mount = pattern;
        chmod(m_mount.c_str(), 0755);
        platform::SpawnRequest server;
        server.argv = {STUCK_FS_PATH, m_mount, "-f", "-o", "allow_other,attr_timeout=0,entry_timeout=0"};
        server.environment = std::vector<std::string>{"STUCK_FLAG=" + m_flag};
        m_server = Background(server);
        if (!WaitFor([&] { return MountAt(m_mount).has_value(); }, 10s))
            return;
        platform::SpawnRequest holder;
        holder.argv = {"/bin/sh", "-c", "exec sleep 300 < '" + m_mount + "/f'"};
        holder.runAs = platform::RunAs{4243, 4243, {}};
        m_holder = Background(holder);
        // Held once the shell has become `sleep` (its link text says so without a look through it).
        const std::string proc = "/proc/" + std::to_string(m_holder.pid());
        if (!WaitFor([&] { return ReadFile(proc + "/comm") == "sleep\n"; }, 10s))
            return;
        WriteFile(m_flag, "");
        m_ready = true;
    }
    ~HungFile()
    {
        unlink(m_flag.c_str());
        m_holder.stop();
        if (!m_mount.empty()) {
            umount2(m_mount.c_str(), MNT_DETACH);
            m_server.stop();
            rmdir(m_mount.c_str());
        }
    }
    bool ready() const { return m_ready; }

private:
    std::string m_flag, m_mount;
    Background m_server, m_holder;
    bool m_ready = false;
};

}  // namespace

TEST_F(Corbeld, AnotherUsersHungFileHoldsUpNoCall)
{
    LoopDevice& ntfs = volume("ntfs");
    ASSERT_TRUE(ntfs.ok());
    HungFile hung(dir / "hung");
    ASSERT_TRUE(hung.ready());
    // Looking for who holds the device passes the hung file by; the bounds only catch a hang.
    EXPECT_EQ(callAs(kUser, "mountAsNTFS:", {ntfs.name()}, 60s), "0");
    EXPECT_EQ(callAs(kUser, "mountAsNTFS:", {"nosuchdisk"}, 60s), "-1");
    EXPECT_EQ(callAs(kUser, "unmount:withFlag:", {ntfs.name()}, 60s), "0");
    EXPECT_FALSE(MountAt(mountPoint(ntfs.name())));
}

namespace {

// A loop device over the one file of a FUSE file system that stops answering reads and writes on
// demand, as a user's own server may (root mounts it here, as /dev/fuse is root's; on a desktop
// the user mounts it through fusermount). The file holds an NTFS volume; the console user may
// open it for reading and writing, so the loop device is theirs. The server answers again, then
// the loop device, the mount and the server go, when the test ends. With `bigFile`, the volume
// holds a 4 MiB "big.bin".
class StuckLoop {
public:
    explicit StuckLoop(const TestDir& dir, bool bigFile = false)
        : m_flag(dir / "stuck-data"), m_waiting(dir / "stuck-waiting"), m_mount(dir / "stuck")
    {
        const std::string image = dir / "stuck-image";
        WriteFile(image, "");
        if (truncate(image.c_str(), 24 << 20) != 0 ||
            Exec({"mkntfs", "-Q", "-F", "-q", "-L", "Daten", image}).terminationStatus != 0)
            return;
        if (bigFile) {
            const std::string fill = dir / "stuck-fill";
            mkdir(fill.c_str(), 0755);
            if (Exec({"ntfs-3g", image, fill}).terminationStatus != 0)
                return;
            std::string data(4 << 20, '\0');
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>((i * 2654435761u) >> 13);
            WriteFile(fill + "/big.bin", data);
            if (!UnmountAndWait(fill, image))
                return;
        }
        mkdir(m_mount.c_str(), 0755);
        platform::SpawnRequest server;
        server.argv = {STUCK_FS_PATH, m_mount, "-f", "-o", "allow_other,direct_io"};
        server.environment = std::vector<std::string>{"STUCK_IMAGE=" + image, "STUCK_DATA_FLAG=" + m_flag,
                                                      "STUCK_WAITING=" + m_waiting};
        m_server = Background(server);
        if (!WaitFor([&] { return MountAt(m_mount).has_value(); }, 10s))
            return;
        TaskWrapper attach = Exec({"losetup", "-f", "--show", m_mount + "/f"});
        std::string node = attach.response.value_or("");
        while (!node.empty() && node.back() == '\n')
            node.pop_back();
        if (attach.terminationStatus == 0 && node.rfind("/dev/", 0) == 0)
            m_name = node.substr(5);
    }
    ~StuckLoop()
    {
        answerAgain();
        if (!m_name.empty()) {
            WaitFor([&] { return platform::PartitionIsFree(m_name); }, 30s);
            Exec({"losetup", "-d", "/dev/" + m_name});
        }
        if (MountAt(m_mount))
            umount2(m_mount.c_str(), MNT_DETACH);
        m_server.stop();
    }
    bool ok() const { return !m_name.empty(); }
    const std::string& name() const { return m_name; }
    // From now on nothing is read from the device: what the kernel keeps of it is dropped too.
    bool stopAnswering()
    {
        WriteFile(m_flag, "");
        return Exec({"blockdev", "--flushbufs", "/dev/" + m_name}).terminationStatus == 0;
    }
    void answerAgain() { unlink(m_flag.c_str()); }
    // A read or a write has come to the server since it stopped answering, and waits.
    bool someoneWaits() const { return access(m_waiting.c_str(), F_OK) == 0; }

private:
    std::string m_flag, m_waiting, m_mount, m_name;
    Background m_server;
};

}  // namespace

TEST_F(Corbeld, ADeviceThatStopsAnsweringHoldsUpNoCallForLong)
{
    if (!HaveProgram("blockdev"))
        GTEST_SKIP() << "needs blockdev";
    StuckLoop stuck(dir);
    ASSERT_TRUE(stuck.ok());
    ASSERT_TRUE(WaitFor([&] { return platform::PartitionIsFree(stuck.name()); }, 30s));
    ASSERT_TRUE(stuck.stopAnswering());
    // The console user's call and root's are given up with a line in the log; the next call is
    // served. (The bounds only catch a hang.)
    EXPECT_EQ(callAs(kUser, "mountAsNTFS:", {stuck.name()}, 60s), "-1");
    EXPECT_NE(ReadFile(dir / "corbeld.log").find(stuck.name() + " did not answer a look at its volume"),
              std::string::npos)
        << ReadFile(dir / "corbeld.log");
    // Root's call: the look still waiting holds the device, which is busy (16) or not answering (-1).
    const std::string root = callAs(0, "open:", {stuck.name()}, 60s);
    EXPECT_TRUE(root == "16" || root == "-1") << root;
    EXPECT_EQ(callAs(kUser, "mountAsNTFS:", {"nosuchdisk"}, 60s), "-1");
    EXPECT_FALSE(MountAt(mountPoint(stuck.name())));
    EXPECT_NE(access(mountPoint(stuck.name()).c_str(), F_OK), 0) << "the failed mount's folder is left";

    // Answering again, the device is the user's to mount as any other, once the look that waited
    // on it has ended.
    stuck.answerAgain();
    EXPECT_TRUE(WaitFor([&] { return callAs(kUser, "mountAsNTFS:", {stuck.name()}, 60s) == "0"; }, 30s))
        << ReadFile(dir / "corbeld.log");
    EXPECT_EQ(callAs(kUser, "unmount:withFlag:", {stuck.name()}, 60s), "0");
    EXPECT_FALSE(MountAt(mountPoint(stuck.name())));
}

TEST_F(Corbeld, AMountWhoseDeviceStopsAnsweringHoldsUpNoLaterCall)
{
    if (!HaveProgram("blockdev"))
        GTEST_SKIP() << "needs blockdev";
    StuckLoop stuck(dir, true);
    ASSERT_TRUE(stuck.ok());
    ASSERT_TRUE(WaitFor([&] { return platform::PartitionIsFree(stuck.name()); }, 30s));
    ASSERT_EQ(callAs(kUser, "mountAsNTFS:", {stuck.name()}, 60s), "0") << ReadFile(dir / "corbeld.log");
    const std::string point = mountPoint(stuck.name());
    // The device stops answering while the user reads a file: the mount service waits on it, and
    // so does every request to the mount after that one.
    ASSERT_TRUE(stuck.stopAnswering());
    platform::SpawnRequest read;
    read.argv = {"/bin/cat", point + "/big.bin"};
    read.runAs = platform::RunAs{kUser, kUser, {}};
    Background reader(read);
    ASSERT_TRUE(WaitFor([&] { return stuck.someoneWaits(); }, 30s));
    // Past the second the kernel keeps the mount root's attributes, a look at it asks the server.
    std::this_thread::sleep_for(1500ms);

    // Every call is answered, from the mount table, without looking into the mount. (The bounds
    // only catch a hang.)
    EXPECT_EQ(callAs(kUser, "mountAsNTFS:", {stuck.name()}, 20s), "0");
    EXPECT_EQ(callAs(0, "mountAsNTFS:", {"nosuchdisk"}, 20s), "-1");
    EXPECT_EQ(callAs(kUser, "unmount:withFlag:", {stuck.name()}, 20s), "16");
    EXPECT_EQ(callAs(kUser, "firstAid:", {stuck.name()}, 20s), "-1");
    EXPECT_TRUE(MountAt(point));

    stuck.answerAgain();
    reader.stop(30s);
    EXPECT_TRUE(WaitFor([&] { return callAs(kUser, "unmount:withFlag:", {stuck.name()}, 60s) == "0"; }, 30s));
    EXPECT_FALSE(MountAt(point));
}

namespace {

// The helper on a system without udisks whose mount program records its call and mounts nothing.
class CorbeldWithARecordingMount : public Corbeld {
protected:
    std::string searchPath() override
    {
        programs.write("mount", "#!/bin/sh\necho \"$*\" >> '" + (dir / "system-mounts") + "'\n");
        return programs.dir();
    }
};

}  // namespace

// The helper's disk watcher beside a device that stops answering: its look at that device is
// given up, other devices still come and go, and it ends when asked. (The bounds only catch a hang.)
TEST(SystemDiskWatcherBesideAStuckDevice, GoesOnWithOtherDevicesAndEndsWhenAsked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    for (const char* tool : {"losetup", "mkntfs", "blockdev"})
        if (!HaveProgram(tool))
            GTEST_SKIP() << "needs " << tool;
    TestDir dir;
    StuckLoop stuck(dir);
    ASSERT_TRUE(stuck.ok());
    ASSERT_TRUE(WaitFor([&] { return platform::PartitionIsFree(stuck.name()); }, 30s));
    ASSERT_TRUE(stuck.stopAnswering());

    std::mutex mutex;
    std::vector<std::string> seen;
    std::string other;
    platform::SystemDiskWatcher::Options options;
    options.accept = [&](const platform::DiskDescription& disk) {
        std::lock_guard<std::mutex> lock(mutex);
        return disk.name == stuck.name() || disk.name == other;
    };
    platform::SystemDiskWatcher watcher(options);
    platform::DiskWatcher::Handlers handlers;
    handlers.appeared = [&](const platform::DiskDescription& disk) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back("+" + disk.name);
    };
    handlers.disappeared = [&](const platform::DiskDescription& disk) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back("-" + disk.name);
    };
    watcher.Start(handlers);
    ASSERT_TRUE(watcher.Running());
    auto saw = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(seen.begin(), seen.end(), what) != seen.end();
    };

    {
        auto loop = std::make_unique<LoopDevice>(dir / "other-image", 16);
        ASSERT_TRUE(loop->ok());
        {
            std::lock_guard<std::mutex> lock(mutex);
            other = loop->name();
        }
        // Looked at again, as the kernel's next event for it would have it.
        WriteFile("/sys/class/block/" + stuck.name() + "/uevent", "change");
        Exec({"mkntfs", "-Q", "-F", "-q", loop->node()});
        EXPECT_TRUE(WaitFor([&] { return saw("+" + other); }, 30s));
        loop.reset();
        EXPECT_TRUE(WaitFor([&] { return saw("-" + other); }, 30s));
    }
    EXPECT_FALSE(saw("+" + stuck.name()));

    auto stopped = std::async(std::launch::async, [&] { watcher.Stop(); });
    const bool promptly = stopped.wait_for(10s) == std::future_status::ready;
    stuck.answerAgain();  // a watcher held by the device ends too, and so does the test
    stopped.wait();
    EXPECT_TRUE(promptly) << "the watcher did not end while the device did not answer";
}

TEST_F(CorbeldWithARecordingMount, ADeviceThatStopsAnsweringBeforeItIsOpenedHoldsUpNeitherTheLoopNorTheEnd)
{
    if (!HaveProgram("blockdev"))
        GTEST_SKIP() << "needs blockdev";
    StuckLoop stuck(dir);
    ASSERT_TRUE(stuck.ok());
    ASSERT_TRUE(WaitFor([&] { return platform::PartitionIsFree(stuck.name()); }, 30s));
    ASSERT_EQ(callAs(kUser, "open:", {stuck.name()}, 60s), "0");
    // Before the opening (a second later) the device stops answering and our mount goes: the
    // helper looks for the system's mount instead.
    ASSERT_TRUE(stuck.stopAnswering());
    ASSERT_EQ(umount2(mountPoint(stuck.name()).c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir / "system-mounts").empty(); }, 10s)) << ReadFile(dir / "corbeld.log");
    std::this_thread::sleep_for(2s);  // the look for the system's mount comes a second later
    EXPECT_EQ(ReadFile(dir / "opened"), "");
    std::optional<platform::ExitInfo> end = daemon.stop(30s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited && end->status == 0)
        << "the helper did not end on SIGTERM (status " << end->status << ", signal " << end->signal << "): "
        << ReadFile(dir / "corbeld.log");
}
