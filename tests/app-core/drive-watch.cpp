// drive-watch: runs the application's drive manager on the real disk watcher and prints what
// it sees and does: disk events with the manager's answers, the helper calls it makes, and both
// drive tables after every change.
//
//   drive-watch [--auto-mount] [--only NAME|IMAGE]... [--for SECONDS]
//
// --only limits the watcher to a device (and its partitions) by name, or to the loop device over
// an image file; every other device is left alone. --auto-mount turns automatic mounting on (it is
// off otherwise); a refused NTFS mount is followed by a mount request either way. --for ends the
// run after that many seconds; otherwise it runs until interrupted.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "MainScheduler.h"
#include "PollLoop.h"
#include "SSDiskManager.h"
#include "SSUtility.h"
#include "SystemDiskWatcher.h"
#include "WatchScope.h"

namespace {

// Keeps lines whole when watcher events and the main loop print at the same time.
std::mutex g_outputMutex;
const auto g_start = std::chrono::steady_clock::now();

void Print(const std::string& line)
{
    // The lock is taken before the clock is read, so the times in the output do not run backwards
    // from one line to the next.
    std::lock_guard lock(g_outputMutex);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    std::printf("[%7.3f] %s\n", seconds, line.c_str());
    // Flushed per line so that a reader behind a pipe sees an event when it happens, not when the
    // buffer fills.
    std::fflush(stdout);
}

std::string Quote(const std::string& text)
{
    return "\"" + text + "\"";
}

// A probed 64 MiB NTFS partition without a media name reads: loop3 kind=ntfs label="Data"
// size=67108864. An empty device name marks a product volume, which is described by its kind
// alone.
std::string DescribeDisk(const platform::DiskDescription& disk)
{
    if (disk.name.empty())
        return "(product volume, kind " + disk.volumeKind + ")";
    std::string text = disk.name + " kind=" + (disk.volumeKind.empty() ? "?" : disk.volumeKind) +
                       " label=" + Quote(disk.volumeName) + " size=" + std::to_string(disk.mediaSize);
    if (!disk.mediaName.empty())
        text += " media=" + Quote(disk.mediaName);
    if (!disk.leaf)
        text += " (holds partitions)";
    // The kind is known although the device itself was not probed, so the line says where it came
    // from.
    if (!disk.probed && !disk.volumeKind.empty())
        text += " (from udev)";
    return text;
}

// The real watcher, with every event and the manager's answer to it printed.
class PrintingWatcher final : public platform::DiskWatcher {
public:
    explicit PrintingWatcher(platform::SystemDiskWatcher::Options options) : m_inner(std::move(options)) {}

    void Start(Handlers handlers) override
    {
        // The wrappers hold copies of the manager's handlers, because the parameter is gone once
        // Start returns while events keep coming.
        Handlers printing;
        printing.appeared = [h = handlers.appeared](const platform::DiskDescription& disk) {
            // Printed before the event is passed on, so the line stands above whatever the manager
            // logs while handling it.
            Print("appeared " + DescribeDisk(disk));
            if (h)
                h(disk);
        };
        printing.disappeared = [h = handlers.disappeared](const platform::DiskDescription& disk) {
            Print("disappeared " + disk.name);
            if (h)
                h(disk);
        };
        printing.mounted = [h = handlers.mounted](const platform::DiskDescription& disk,
                                                  const platform::MountEntry& mount) {
            // Here the manager is asked first, since its answer is part of the line; with no
            // handler the mount is approved. The value returned to the inner watcher is this
            // answer, whatever wording is printed for a volume without a device name.
            bool approved = !h || h(disk, mount);
            Print("mount of " + (disk.name.empty() ? DescribeDisk(disk) : disk.name) + " at " + Quote(mount.mountPoint) +
                  " (" + mount.fsType + "): " +
                  (approved || disk.name.empty() ? "approved" : "refused, " + std::string(SSDiskManager::kRefusalText)));
            return approved;
        };
        printing.unmounted = [h = handlers.unmounted](const platform::DiskDescription& disk,
                                                      const platform::MountEntry& mount) {
            Print("unmounted " + (disk.name.empty() ? DescribeDisk(disk) : disk.name) + " from " + Quote(mount.mountPoint));
            if (h)
                h(disk, mount);
        };
        m_inner.Start(std::move(printing));
        // Can be asked only after Start. The run goes on without events, so the message is what
        // explains the silence.
        if (!m_inner.Running())
            Print("cannot watch kernel events: nothing will be reported");
    }
    void Stop() override { m_inner.Stop(); }
    std::optional<platform::DiskDescription> Describe(const std::string& name) const override
    {
        return m_inner.Describe(name);
    }
    std::optional<platform::DiskDescription> Known(const std::string& name) const override
    {
        return m_inner.Known(name);
    }
    std::vector<platform::MountEntry> Mounts() const override { return m_inner.Mounts(); }
    void Reprobe(const std::string& name) override
    {
        Print("looked at again: " + name);
        m_inner.Reprobe(name);
    }

private:
    platform::SystemDiskWatcher m_inner;
};

// Prints both tables in name order, as they are maps. A drive of 67108864 bytes shows its capacity
// as 67.11 MB, and one with no known file system shows Unknown.
void PrintTables(SSDiskManager& manager)
{
    auto print = [](const char* title, const std::map<std::string, DiskObject>& table) {
        Print(std::string(title) + (table.empty() ? " none" : ""));
        for (const auto& [name, disk] : table) {
            auto path = disk.volumePath();
            Print("  " + name + "  " + Quote(disk.displayName()) + "  " + SSUtility::size2string(disk.capacity()) +
                  "  " + disk.filesystem().value_or("Unknown") + "  " +
                  (path ? "mounted at " + Quote(*path) + (disk.isRWMounted() ? " (ours, read-write)" : "")
                        : std::string("not mounted")));
        }
    };
    print("NTFS drives:", manager.dictNTFSDriveInfo());
    print("Other drives:", manager.dictOtherDriveInfo());
}

int Usage()
{
    std::fprintf(stderr, "usage: drive-watch [--auto-mount] [--only NAME|IMAGE]... [--for SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    bool autoMount = false;
    std::vector<std::string> only;
    // Zero means no time limit.
    double runFor = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--auto-mount")
            autoMount = true;
        else if (arg == "--only" && i + 1 < argc)
            only.push_back(argv[++i]);
        else if (arg == "--for" && i + 1 < argc)
            runFor = std::atof(argv[++i]);
        else
            return Usage();
    }

    // Signals end the loop; threads made from here on inherit the blocked mask.
    sigset_t stopSignals;
    // Blocking must come before the watcher and the manager are made. A signal left unblocked in
    // some thread would take its default action and end the process there, instead of waiting to
    // be picked up through the descriptor.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    // Writing to a closed pipe or socket then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Declared before the watcher and the manager, so it is destroyed after the manager that was
    // given it.
    platform::PollLoop loop;
    SetMainScheduler(loop);

    platform::SystemDiskWatcher::Options watcherOptions;
    watcherOptions.accept = platform::OnlyDevices(only);
    auto watcher = std::make_shared<PrintingWatcher>(watcherOptions);

    SSDiskManager::Options options;
    options.autoMount = [autoMount] { return autoMount; };
    options.operationLog = [](const std::string& selector, const std::string& name, int64_t result) {
        Print("call " + selector + " " + name + " -> " + std::to_string(result));
    };
    // Joins the names for the opening line: sdb and disk.img become "sdb, disk.img".
    std::string scope;
    for (const std::string& wanted : only)
        scope += (scope.empty() ? "" : ", ") + wanted;
    Print("watching " + (scope.empty() ? std::string("every device") : scope) + "; automatic mounting " +
          (autoMount ? "on" : "off") + "; running as uid " + std::to_string(getuid()));

    SSDiskManager manager(watcher, loop, options);
    if (!manager.isServingProgress())
        Print("progress connection not served (no runtime folder for this user): reports from the helper cannot arrive");

    // Table prints are gathered: one per burst of changes.
    auto printPending = std::make_shared<std::atomic<bool>>(false);
    // The first change sets the flag and starts a 50 ms timer; later ones find it set and return.
    // Changes at 0, 10 and 40 ms give one print at about 50 ms, and one at 60 ms gives another at
    // about 110 ms.
    manager.setUpdateUIBlock([&loop, &manager, printPending](bool) {
        if (printPending->exchange(true))
            return;
        loop.postAfter(std::chrono::milliseconds(50), [&manager, printPending] {
            // Cleared before printing, so that a change arriving during the print schedules a new
            // one instead of being lost.
            printPending->store(false);
            PrintTables(manager);
        });
    });
    // Posted so that the starting tables come from the loop like the later ones, even if no drive
    // ever changes.
    loop.post([&manager] { PrintTables(manager); });

    if (signals >= 0)
        loop.watch(signals, POLLIN, [&loop](short) { loop.stop(); });
    // Converted to whole milliseconds, so fractions work: 1.5 becomes 1500.
    if (runFor > 0)
        loop.postAfter(std::chrono::milliseconds(static_cast<long long>(runFor * 1000)), [&loop] { loop.stop(); });
    // Blocks until a signal or the time limit calls stop. The callbacks above refer to locals of
    // main, which stay alive for as long as this runs.
    loop.run();
    Print("stopped");
    return 0;
}
