// The real watcher on real loop devices (as root): a device appearing with its label and size,
// the system's mount refused and ended or let through, the product's mount recognised, and the
// device going. Only this test's own device is watched: other tests attach and mount beside it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "AppCoreTestSupport.h"
#include "LoopDevice.h"
#include "ProductMount.h"
#include "ProgressTracker.h"
#include "RootPrograms.h"
#include "SSDiskManager.h"
#include "VirtualScheduler.h"
#include "SystemDiskWatcher.h"

using namespace std::chrono_literals;
using platform::DiskDescription;
using platform::MountEntry;

extern char** environ;

namespace {

// Events as the watcher's thread delivers them, for the test's thread to wait on.
class EventLog {
public:
    void add(std::string line)
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
    }
    // Waits until `line` has been logged (after index `from`); its index, or -1.
    int waitFor(const std::string& line, size_t from = 0, std::chrono::milliseconds limit = 30s)
    {
        std::unique_lock lock(m_mutex);
        int found = -1;
        m_changed.wait_for(lock, limit, [&] {
            for (size_t i = from; i < m_lines.size(); ++i)
                if (m_lines[i] == line)
                    return (found = static_cast<int>(i)) >= 0;
            return false;
        });
        return found;
    }
    std::string dump()
    {
        std::lock_guard lock(m_mutex);
        std::string all;
        for (const auto& line : m_lines)
            all += line + "\n";
        return all;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string Base64(const std::string& text)
{
    return CommandOutput("printf '%s' '" + text + "' | base64 -w0");
}

}  // namespace

TEST(RealWatcher, LoopDeviceComesIsMountedAndGoes)
{
    if (geteuid() != 0 || !HaveProgram("losetup") || !HaveProgram("mkntfs") || !HaveProgram("ntfs-3g"))
        GTEST_SKIP() << "needs root, losetup, mkntfs and ntfs-3g";
    ScratchDir dir("tw-watch-loop");
    ScopedEnv base("TARNWELL_MOUNT_BASE", dir.path() + "/mount base");
    mkdir((dir.path() + "/mount base").c_str(), 0755);
    std::string image = dir.path() + "/ntfs.img";
    ASSERT_EQ(Command("truncate -s 16M '" + image + "'"), 0);
    ASSERT_EQ(Command("mkntfs -q -Q -F -L 'Tëst ü' '" + image + "'"), 0);

    EventLog log;
    std::atomic<bool> refuse{true};
    platform::SystemDiskWatcher::Options options;
    // This test's device only: the loop device over its image, and the product's mount of it.
    options.accept = [image](const DiskDescription& disk) {
        return LoopBackingFile(disk.name) == image || (!disk.parent.empty() && LoopBackingFile(disk.parent) == image);
    };
    platform::SystemDiskWatcher watcher(options);
    platform::DiskWatcher::Handlers handlers;
    handlers.appeared = [&](const DiskDescription& d) {
        log.add("appeared " + d.name + " " + d.volumeKind + " '" + d.volumeName + "' " + std::to_string(d.mediaSize) +
                (d.probed ? " probed" : ""));
    };
    handlers.disappeared = [&](const DiskDescription& d) { log.add("disappeared " + d.name); };
    handlers.mounted = [&](const DiskDescription& d, const MountEntry& m) {
        log.add("mounted " + (d.name.empty() ? d.volumeKind : d.name) + " " + m.mountPoint);
        return !refuse.load();
    };
    handlers.unmounted = [&](const DiskDescription& d, const MountEntry& m) {
        log.add("unmounted " + (d.name.empty() ? d.volumeKind : d.name) + " " + m.mountPoint);
    };
    watcher.Start(handlers);
    ASSERT_TRUE(watcher.Running());

    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    const std::string name = loop.name();
    ASSERT_GE(log.waitFor("appeared " + name + " ntfs 'Tëst ü' 16777216 probed"), 0) << log.dump();
    // What the watcher read is had from any thread without a look at the device; a device it does
    // not look after is not known.
    EXPECT_EQ(watcher.Known(name).value_or(DiskDescription{}).volumeName, "Tëst ü");
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/block")) {
        if (entry.path().filename() != name) {
            EXPECT_FALSE(watcher.Known(entry.path().filename())) << entry.path();
        }
    }

    // The system's read-only mount, refused: the watcher ends it.
    std::string point = dir.path() + "/sys mount";
    mkdir(point.c_str(), 0755);
    ASSERT_EQ(Command("ntfs-3g -o ro " + loop.node() + " '" + point + "'"), 0);
    int refused = log.waitFor("mounted " + name + " " + point);
    ASSERT_GE(refused, 0) << log.dump();
    EXPECT_GE(log.waitFor("unmounted " + name + " " + point, refused), 0) << log.dump();
    EXPECT_TRUE(WaitUntil([&] { return !MountedAt(point); }));

    // Let through: it stays until unmounted.
    refuse = false;
    ASSERT_EQ(Command("ntfs-3g -o ro " + loop.node() + " '" + point + "'"), 0);
    int approved = log.waitFor("mounted " + name + " " + point, static_cast<size_t>(refused) + 2);
    ASSERT_GE(approved, 0) << log.dump();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(MountedAt(point));
    EXPECT_EQ(watcher.VolumePath(name).value_or(""), point);
    ASSERT_EQ(Command("umount '" + point + "'"), 0);
    EXPECT_GE(log.waitFor("unmounted " + name + " " + point, approved), 0) << log.dump();
    refuse = true;

#ifdef STELVANE_PATH
    if (access(STELVANE_PATH, X_OK) == 0) {
        // The product's mount: reported without a name, never ended even when answered no.
        std::string productPoint = platform::ProductMountPoint(name);
        mkdir(platform::ProductMountFolder(getuid()).c_str(), 0750);
        mkdir(productPoint.c_str(), 0755);
        // ntfs-3g's server lets go of the device only a moment after its unmount; the mount
        // service wants the device to itself.
        EXPECT_TRUE(WaitUntil([&] {
            int fd = open(loop.node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        }));
        ASSERT_EQ(Command(std::string("'") + STELVANE_PATH + "' " + loop.node() + " '" + productPoint + "' " +
                          Base64("Tëst ü")),
                  0);
        EXPECT_GE(log.waitFor("mounted osxfuse_ntfs " + productPoint), 0) << log.dump();
        EXPECT_TRUE(platform::FindProductMount(name));
        // A decoy next to it, at a longer path, is not the product's.
        std::string decoy = productPoint + "x_";
        mkdir(decoy.c_str(), 0755);
        ASSERT_EQ(mount("tw-decoy", decoy.c_str(), "tmpfs", 0, "size=64k"), 0);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(log.waitFor("mounted osxfuse_ntfs " + decoy, 0, 100ms), -1);
        umount2(decoy.c_str(), 0);
        EXPECT_TRUE(MountedAt(productPoint));
        EXPECT_EQ(Command("fusermount -u '" + productPoint + "'"), 0);
        EXPECT_GE(log.waitFor("unmounted osxfuse_ntfs " + productPoint), 0) << log.dump();
        WaitUntil([&] { return Command("fuser -s " + loop.node()) != 0; });
    }
#endif

    // Another file system on the device: its change event makes it another disk.
    WaitUntil([&] {
        int fd = open(loop.node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    });
    if (HaveProgram("mkfs.fat")) {
        ASSERT_EQ(Command("mkfs.fat -n OTHER " + loop.node()), 0);
        std::ofstream("/sys/class/block/" + name + "/uevent") << "change";
        int gone = log.waitFor("disappeared " + name);
        EXPECT_GE(gone, 0) << log.dump();
        EXPECT_GE(log.waitFor("appeared " + name + " vfat 'OTHER' 16777216 probed", static_cast<size_t>(gone)), 0)
            << log.dump();
    }

    loop.detach();
    int last = log.waitFor("appeared " + name + " vfat 'OTHER' 16777216 probed", 0, 0ms);
    EXPECT_GE(log.waitFor("disappeared " + name, static_cast<size_t>(std::max(last, 0))), 0) << log.dump();
    EXPECT_FALSE(watcher.Known(name));
    watcher.Stop();
}

TEST(BlockProbe, LabelsEmptyNonAsciiAndNotUtf8)
{
    if (geteuid() != 0 || !HaveProgram("losetup") || !HaveProgram("mkntfs") || !HaveProgram("mkfs.fat"))
        GTEST_SKIP() << "needs root, losetup, mkntfs and mkfs.fat";
    ScratchDir dir("tw-probe");
    std::string ntfs = dir.path() + "/ntfs.img", fat = dir.path() + "/fat.img";
    ASSERT_EQ(Command("truncate -s 8M '" + ntfs + "' '" + fat + "'"), 0);
    ASSERT_EQ(Command("mkntfs -q -Q -F '" + ntfs + "'"), 0);
    ASSERT_EQ(Command("mkfs.fat -n CAFE '" + fat + "'"), 0);
    // The label as a DOS code page writes it: "CAF" and 0x90, which is not UTF-8.
    std::string bytes = ReadWholeFile(fat);
    for (size_t at = 0; (at = bytes.find("CAFE       ", at)) != std::string::npos; at += 11)
        bytes[at + 3] = static_cast<char>(0x90);
    WriteWholeFile(fat, bytes);

    LoopDevice ntfsLoop(ntfs), fatLoop(fat);
    ASSERT_TRUE(ntfsLoop.ok() && fatLoop.ok());
    auto unlabelled = platform::DescribeBlockDevice(ntfsLoop.name());
    ASSERT_TRUE(unlabelled);
    EXPECT_EQ(unlabelled->volumeKind, "ntfs");
    EXPECT_EQ(unlabelled->volumeName, "");
    EXPECT_EQ(unlabelled->mediaSize, 8u << 20);
    EXPECT_TRUE(unlabelled->leaf);
    EXPECT_FALSE(unlabelled->partition);

    auto dos = platform::DescribeBlockDevice(fatLoop.name());
    ASSERT_TRUE(dos);
    EXPECT_EQ(dos->volumeKind, "vfat");
    EXPECT_EQ(dos->volumeVersion, "FAT12");
    EXPECT_EQ(dos->volumeName, "CAF\xEF\xBF\xBD");

    // Without access to the node, udev's database speaks (decoded, and made UTF-8 too).
    platform::BlockProbeRoots roots;
    roots.openNodes = false;
    roots.udevData = dir.path();
    struct stat st {};
    ASSERT_EQ(stat(fatLoop.node().c_str(), &st), 0);
    WriteWholeFile(dir.path() + "/b" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)),
                   "S:disk/by-label/x\nE:ID_FS_TYPE=exfat\nE:ID_FS_LABEL_ENC=My\\x20Disk\\xff\nE:ID_FS_VERSION=1.0\n");
    auto fromUdev = platform::DescribeBlockDevice(fatLoop.name(), roots);
    ASSERT_TRUE(fromUdev);
    EXPECT_FALSE(fromUdev->probed);
    EXPECT_EQ(fromUdev->volumeKind, "exfat");
    EXPECT_EQ(fromUdev->volumeName, "My Disk\xEF\xBF\xBD");
}

// libblkid reads $Volume's label without the record's fix-up: the character stored where the
// record's first sector ends (the 64th) came back as the update sequence number. The label is read
// by our NTFS engine instead; mkntfs and ntfslabel make and judge the labels.
TEST(BlockProbe, NtfsLabelsAreReadWithTheRecordsFixUpApplied)
{
    if (geteuid() != 0 || !HaveProgram("losetup") || !HaveProgram("mkntfs") || !HaveProgram("ntfslabel"))
        GTEST_SKIP() << "needs root, losetup, mkntfs and ntfslabel";
    const std::string across = "Sicherung der Familienfotos \u2013 Urlaube, Feste und Reisen \u2013 2019-2026 (Kopie)";
    const std::string longest(128, 'x');
    struct Row {
        const char* what;
        std::string label;
    } rows[] = {
        {"short", "Fotos M\u00fcller"},
        {"across the end of the first sector", across},
        {"the longest there is", longest},
        {"a character outside the basic plane on the sector's end", std::string(62, 'a') + "\U0001F4F7 Bilder"},
    };
    ScratchDir dir("tw-ntfs-label");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string image = dir.path() + "/label.img";
        ASSERT_EQ(Command("rm -f '" + image + "' && truncate -s 8M '" + image + "'"), 0);
        ASSERT_EQ(Command("mkntfs -q -Q -F -L '" + row.label + "' '" + image + "'"), 0);
        ASSERT_EQ(CommandOutput("ntfslabel '" + image + "' 2>/dev/null"), row.label);
        LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        auto disk = platform::DescribeBlockDevice(loop.name());
        ASSERT_TRUE(disk);
        EXPECT_EQ(disk->volumeKind, "ntfs");
        EXPECT_EQ(disk->volumeName, row.label);
    }
}

// The kernel's word that a device takes no writes comes with the description from sysfs.
TEST(BlockProbe, AWriteProtectedDeviceIsDescribedAsReadOnly)
{
    if (geteuid() != 0 || !HaveProgram("losetup") || !HaveProgram("mkntfs"))
        GTEST_SKIP() << "needs root, losetup and mkntfs";
    ScratchDir dir("tw-ro-probe");
    const std::string image = dir.path() + "/ro.img";
    ASSERT_EQ(Command("truncate -s 8M '" + image + "'"), 0);
    ASSERT_EQ(Command("mkntfs -q -Q -F -L Locked '" + image + "'"), 0);
    for (bool readOnly : {true, false}) {
        LoopDevice loop(image, readOnly);
        ASSERT_TRUE(loop.ok());
        auto sysfs = platform::DescribeBlockDeviceFromSysfs(loop.name());
        ASSERT_TRUE(sysfs);
        EXPECT_EQ(sysfs->readOnly, readOnly);
        auto whole = platform::DescribeBlockDevice(loop.name());
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->readOnly, readOnly);
        EXPECT_EQ(whole->volumeName, "Locked");
    }
}

// An erase by the real helper (corbeld running mkntfs) on a FAT loop device: no kernel event
// follows the rewrite (no udev here to make one), yet the drive manager files the drive anew
// under NTFS and the helper mounts it as NTFS.
TEST(RealWatcher, EraseRefilesTheDriveAsNtfs)
{
#if !defined(CORBELD_PATH) || !defined(STELVANE_PATH)
    GTEST_SKIP() << "needs corbeld";
#else
    if (geteuid() != 0 || !HaveProgram("losetup") || !HaveProgram("mkntfs") || !HaveProgram("mkfs.fat") ||
        access(CORBELD_PATH, X_OK) != 0)
        GTEST_SKIP() << "needs root, losetup, mkntfs, mkfs.fat and corbeld";
    // The helper runs its programs as root only from a folder nobody else may change.
    RootPrograms programs({CORBELD_PATH, STELVANE_PATH});
    ASSERT_TRUE(programs.ok()) << programs.error();
    const std::string corbeldPath = programs / "corbeld";
    ScratchDir dir("tw-erase-refile");
    const std::string run = dir.path() + "/run", media = dir.path() + "/media";
    mkdir(run.c_str(), 0755);
    ScopedEnv runtime("TARNWELL_RUNTIME_DIR", run);
    ScopedEnv base("TARNWELL_MOUNT_BASE", media);
    ScopedEnv opener("TARNWELL_OPENER", "/bin/true");
    const std::string image = dir.path() + "/fat.img";
    ASSERT_EQ(Command("truncate -s 64M '" + image + "'"), 0);
    ASSERT_EQ(Command("mkfs.fat -F 32 -n ERASEME '" + image + "'"), 0);

    pid_t corbeld = 0;
    char* argv[] = {const_cast<char*>(corbeldPath.c_str()), const_cast<char*>("--console-user"),
                    const_cast<char*>("0"), nullptr};
    ASSERT_EQ(posix_spawn(&corbeld, corbeldPath.c_str(), nullptr, nullptr, argv, environ), 0);
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stopCorbeld{corbeld};
    ASSERT_TRUE(WaitUntil([&] { return access((run + "/0/tarnwell_cn_c2s").c_str(), F_OK) == 0; }));

    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    const std::string name = loop.name();
    const std::string point = platform::ProductMountPoint(name);
    struct Unmount {
        std::string point;
        ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
    } unmount{point};

    platform::SystemDiskWatcher::Options watch;
    watch.accept = [image](const DiskDescription& disk) { return LoopBackingFile(disk.name) == image; };
    platform::VirtualScheduler main;
    SSDiskManager::Options options;
    options.client.runtimeDir = options.server.runtimeDir = run;
    options.autoMount = [] { return false; };  // only the erase's own mount
    SSDiskManager manager(std::make_shared<platform::SystemDiskWatcher>(watch), main, options);
    // The main thread's work runs here, while real time passes for the helper and the watcher.
    auto waitOnMain = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        return WaitUntil([&] {
            main.advance(100ms);
            return done();
        }, limit);
    };
    ASSERT_TRUE(waitOnMain([&] { return manager.dictOtherDriveInfo().count(name) == 1; }, 10s));
    EXPECT_EQ(manager.dictNTFSDriveInfo().count(name), 0u);

    bool completed = false, failed = false;
    auto tracker = std::make_shared<ProgressTracker>(
        main, manager.progressHooks(),
        [&](const ProgressStep& step) {
            completed = completed || step.completed;
            failed = failed || step.failed;
        },
        true);
    tracker->beginErase(name);
    ASSERT_TRUE(waitOnMain([&] { return completed || failed; }, 60s));
    EXPECT_TRUE(completed);
    EXPECT_EQ(CommandOutput("blkid -p -o value -s TYPE " + loop.node()), "ntfs");
    EXPECT_TRUE(waitOnMain([&] {
        return manager.dictNTFSDriveInfo().count(name) == 1 && manager.dictOtherDriveInfo().count(name) == 0;
    }, 10s)) << "the drive stayed filed under its old file system";
    if (access("/dev/fuse", R_OK | W_OK) == 0) {
        EXPECT_TRUE(waitOnMain([&] {
            for (const MountEntry& entry : platform::ReadMountTable())
                if (entry.mountPoint == point && entry.fsType == "fuse.NTFS")
                    return true;
            return false;
        }, 10s));
    }
    manager.setDelegate(nullptr);
#endif
}
