// The drive manager in a scripted world: a fake disk watcher, virtual time on the main
// scheduler, and a helper double serving the helper's connection on the real IPC kit.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "AppCoreTestSupport.h"
#include "FakeDiskWatcher.h"
#include "IPCInvoker.h"
#include "IPCRemoteInvoker.h"
#include "ProgressTracker.h"
#include "SSDiskManager.h"
#include "VirtualScheduler.h"

using namespace std::chrono_literals;
using platform::DiskDescription;

namespace {

// The helper daemon's stand-in: records every call with the virtual time it came at and answers
// from a script; can report progress back like the helper does.
class HelperDouble : public IPCInvokable {
public:
    // The clock is kept by reference and must outlive this object. The log function is called from
    // whichever thread serves the call, so it has to do its own locking, as World::note does.
    HelperDouble(platform::VirtualScheduler& clock, std::function<void(std::string)> log)
        : IPCInvokable("CBDiskManager"), m_clock(clock), m_log(std::move(log))
    {
        // The same five selectors are listed again in World's constructor, which registers them
        // with the server. A selector added here has to be added there too. All five end in
        // answer(), told apart only by the name bound into each lambda.
        for (const char* selector : {"open:", "mountAsNTFS:", "unmount:withFlag:", "firstAid:", "eraseNTFS:"}) {
            std::string name = selector;
            // `name` is captured by value because the string lives for one turn of the loop while
            // the lambda is kept for later calls.
            offer(name, [this, name](std::string bsdName, bool flag) { return answer(name, bsdName, flag); });
        }
    }

    // A std::thread destroyed while still joinable ends the process, so the reporters are joined
    // before the members go.
    ~HelperDouble() { waitForReporters(); }

    // Every report sent so far has been delivered (the application's method returned).
    void waitForReporters()
    {
        // The threads are moved out under the lock and joined without it. A report can lead the
        // application to call the helper again, and that call needs m_mutex in answer(), so
        // joining with the lock held could block both sides. Reporters started after the swap are
        // left for the next call.
        std::vector<std::thread> reporters;
        {
            std::lock_guard lock(m_mutex);
            reporters.swap(m_reporters);
        }
        for (std::thread& reporter : reporters)
            reporter.join();
    }

    // After answering `selector`, reports these (code, text) pairs to the application's progress
    // connection from a thread of its own, each call waiting for the application, as the helper
    // does; `beforeEnd` runs just before code 3.
    void setProgress(const std::string& selector, std::vector<std::pair<int64_t, std::string>> reports,
                     std::string runtimeDir, std::function<void()> beforeEnd = {})
    {
        // The script stays in force for each later call of the selector, whatever the drive, until
        // another one replaces it. Reporters already running keep the copy they were started with.
        std::lock_guard lock(m_mutex);
        m_progress[selector] = Script{std::move(reports), std::move(runtimeDir), std::move(beforeEnd)};
    }

    // Serves one helper call in a fixed order: start the scripted reporter, log the call, wait
    // while the drive is stuck, then look up the answer. Reports run on their own thread, so they
    // may reach the application before this call has been answered.
    IPCValue answer(const std::string& selector, const std::string& bsdName, bool flag)
    {
        startReporter(selector);
        // Logged before the wait, so a call held up by a stuck drive already shows, with the time
        // it came. The time is in virtual milliseconds: an unmount of loop4 without the flag at 2
        // s reads "unmount:withFlag: loop4 @2000", and with the flag " force" stands before the
        // "@".
        m_log(selector + " " + bsdName + (flag ? " force" : "") + " @" + std::to_string(m_clock.now().count()));
        // The wait gives the mutex up, so calls for other drives pass through here while one is
        // stuck.
        std::unique_lock lock(m_mutex);
        // A drive whose device stopped answering: its calls wait until it answers again.
        m_answered.wait(lock, [&] { return !m_stuck.count(bsdName); });
        // Looked up after the wait, so an answer set while the drive was stuck is the one given.
        auto it = m_answers.find(selector);
        // A selector with no scripted answer gives 0, which the manager's callers see as success.
        if (it == m_answers.end())
            return IPCValue(0);
        return it->second;
    }
    // Answers belong to the selector, not the drive, and last until replaced. A story that lets
    // one open fail has to set "open:" back to 0 before the next drive's open.
    void setAnswer(const std::string& selector, IPCValue value)
    {
        std::lock_guard lock(m_mutex);
        m_answers[selector] = std::move(value);
    }
    // Holds or releases the calls for one drive name. Each waiting call checks its own name again
    // when woken, so releasing one drive leaves the calls of other stuck drives waiting. A
    // partition is a name of its own here: "loop5p1" does not hold "loop5p2".
    void setStuck(const std::string& bsdName, bool stuck)
    {
        {
            std::lock_guard lock(m_mutex);
            if (stuck)
                m_stuck.insert(bsdName);
            else
                m_stuck.erase(bsdName);
        }
        m_answered.notify_all();
    }

private:
    struct Script {
        std::vector<std::pair<int64_t, std::string>> reports;
        std::string runtimeDir;
        std::function<void()> beforeEnd;
    };

    // Starts a thread that plays the selector's script, or does nothing when there is none. It
    // takes m_mutex itself, so answer() must call it before taking that lock.
    void startReporter(const std::string& selector)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_progress.find(selector);
        if (it == m_progress.end())
            return;
        // Copied, and copied again into the thread, so that setProgress can replace the map's
        // entry while an earlier script is still being sent.
        Script script = it->second;
        m_reporters.emplace_back([script] {
            IPCClientConfig config;
            config.runtimeDir = script.runtimeDir;
            // The manager serves its progress connection in this same process, so the server to
            // accept runs under our own user id.
            config.trustedServers = {getuid()};
            auto client = IPCRemoteInvoker::IPCRemoteInvokerWithConnectionName(SSDiskManager::kProgressConnection, config);
            for (const auto& [code, text] : script.reports) {
                // Runs on the reporter thread, and the end report goes out only after it returned.
                // Whatever it changes is therefore in place when the application hears of the end.
                if (code == 3 && script.beforeEnd)
                    script.beforeEnd();
                client.remoteInvoke(SSDiskManager::kClassName, std::string(SSDiskManager::kIdentifier),
                                    "__updateProgress:withInfoText:", IPCArray{IPCValue(code), IPCValue(text)});
            }
        });
    }

    platform::VirtualScheduler& m_clock;
    std::function<void(std::string)> m_log;
    std::map<std::string, Script> m_progress;
    std::vector<std::thread> m_reporters;
    // Guards the scripts, the reporter threads, the stuck names and the answers. The log function
    // is called without it.
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::set<std::string> m_stuck;
    std::map<std::string, IPCValue> m_answers;
};

// An NTFS drive of 16 MiB. Major number 7 is Linux's loop driver, and the minor has to differ
// between drives of one story so that their device numbers differ too. `mediaName` matters only to
// the story about system partitions.
DiskDescription Ntfs(const std::string& name, unsigned minor, const std::string& mediaName = "")
{
    DiskDescription disk;
    disk.name = name;
    disk.device = makedev(7, minor);
    disk.mediaSize = 16 << 20;
    disk.volumeKind = "ntfs";
    disk.volumeName = "Data";
    disk.mediaName = mediaName;
    return disk;
}

// Differs from Ntfs() in kind and version only. The volume name and size stay the same, so what
// the manager does differently with it comes from the file system.
DiskDescription Fat(const std::string& name, unsigned minor)
{
    DiskDescription disk = Ntfs(name, minor);
    disk.volumeKind = "vfat";
    disk.volumeVersion = "FAT32";
    return disk;
}

// One manager in its world.
class World {
public:
    // `helperCallsAtOnce`: how many calls the helper serves at once (the real one, 8 per user).
    explicit World(bool autoMount, bool withHelper = true, size_t helperCallsAtOnce = 0) : m_autoMount(autoMount)
    {
        chmod(m_runtime.path().c_str(), 0755);
        // The double is made even when no server offers it, so helper() can always be
        // dereferenced. The lambda holds `this`, which ties the World to its address.
        m_helper = std::make_shared<HelperDouble>(main, [this](std::string line) { note(std::move(line)); });
        if (withHelper) {
            IPCServerConfig config;
            config.allowedPeers = {getuid()};
            config.runtimeDir = m_runtime.path();
            config.callsAtOncePerPeer = helperCallsAtOnce;
            m_helperServer = IPCInvoker::IPCInvokerWithConnectionName(SSDiskManager::kHelperConnection, config);
            m_helperServer->registerInvokeObject(m_helper, std::string(SSDiskManager::kHelperIdentifier));
            for (const char* selector : {"open:", "mountAsNTFS:", "unmount:withFlag:", "firstAid:", "eraseNTFS:"})
                m_helperServer->registerSelector(m_helper, selector);
        }
        // The watcher exists before the manager, which only start() makes. Drives attached and
        // mounted between the two are what the manager finds when it starts.
        watcher = std::make_shared<platform::FakeDiskWatcher>();
    }
    // The order matters. The server goes first, so no new call reaches the double. Letting go of
    // the double then joins its reporters while the manager is still there to take their reports.
    // The manager goes before the members are destroyed, because it is declared ahead of the
    // runtime folder and the automatic mounting flag it uses and would otherwise outlive them.
    ~World()
    {
        m_helperServer.reset();
        m_helper.reset();
        manager.reset();
    }

    void start()
    {
        SSDiskManager::Options options;
        // The manager finds the helper's server in this folder and serves its own progress
        // connection there, so both sides have to name the same one.
        options.client.runtimeDir = options.server.runtimeDir = m_runtime.path();
        options.client.trustedServers = {getuid()};
        options.server.allowedPeers = {getuid()};
        options.autoMount = [this] { return m_autoMount.load(); };
        manager = std::make_unique<SSDiskManager>(watcher, main, options);
    }

    // Runs the manager's queued helper calls to their end.
    void drain()
    {
        // Workers first, then the main scheduler: the workers' answers are delivered as tasks
        // there. This waits in real time for every worker, so it must not be called while a drive
        // is stuck, or it would not return.
        manager->workers().waitIdle();
        main.runReady();
    }
    // Moves virtual time in steps, letting the workers finish what each step started.
    void advance(std::chrono::milliseconds total)
    {
        // Small steps keep the logged times true. A worker reads the clock when its call arrives,
        // so a mount due at 2000 could be logged as @3000 if time jumped 3 s at once. The last
        // step takes what is left: 250 ms runs as 100, 100 and 50. A timer that falls between two
        // steps may be logged with the later step's time.
        for (auto step = 100ms; total > 0ms; total -= step) {
            main.advance(std::min(step, total));
            drain();
        }
    }

    // One line for comparing: each label is followed by its names, and an empty table leaves just
    // the label, as in "ntfs: loop3 other: marks:".
    std::string tables() const
    {
        std::string text = "ntfs:";
        for (const auto& [name, disk] : manager->dictNTFSDriveInfo())
            text += " " + name;
        text += " other:";
        for (const auto& [name, disk] : manager->dictOtherDriveInfo())
            text += " " + name;
        text += " marks:";
        for (const auto& [name, one] : manager->dictActionCheck())
            text += " " + name;
        return text;
    }

    // What happened, in order: the helper's calls and the story's own notes.
    void note(std::string line)
    {
        // Lines come from the test's own thread and from the threads serving helper calls.
        std::lock_guard lock(m_logMutex);
        m_log.push_back(std::move(line));
    }
    std::vector<std::string> log()
    {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }

    // Declared first and so destroyed last: the manager and the helper double both keep references
    // to it.
    platform::VirtualScheduler main;
    std::shared_ptr<platform::FakeDiskWatcher> watcher;
    std::unique_ptr<SSDiskManager> manager;
    HelperDouble& helper() { return *m_helper; }
    const std::string& runtime() const { return m_runtime.path(); }
    void setAutoMount(bool on) { m_autoMount = on; }

private:
    std::mutex m_logMutex;
    std::vector<std::string> m_log;
    ScratchDir m_runtime{"tw-appcore-run"};
    std::atomic<bool> m_autoMount;
    std::shared_ptr<HelperDouble> m_helper;
    std::unique_ptr<IPCInvoker> m_helperServer;
};

// `before` may be null, `steps` may not. `expected` has to match the whole log in order, so a
// helper call that is not listed fails the story.
struct Story {
    const char* title;
    bool autoMount;
    std::function<void(World&)> before;  // the world the application starts in
    std::function<void(World&)> steps;
    std::vector<std::string> expected;  // what happened: the steps' own notes and the helper's calls
    std::string tables;
};

// Puts the watcher's answer to a system mount into words: true when the mount was let through and
// stayed.
std::string Outcome(bool stayed)
{
    return stayed ? "approved" : "refused";
}

}  // namespace

TEST(DriveManager, EventStories)
{
    ScratchDir base("tw-appcore-base");
    ScopedEnv env("TARNWELL_MOUNT_BASE", base.path());

    const Story stories[] = {
        {"a mount gate that says no for a drive (a check or an erase runs there) keeps it from being mounted",
         true, nullptr,
         [](World& w) {
             // The gate covers both ways to a mount. loop3 gets no automatic mount at 2000 and
             // none at 2500, 2 s after its refused system mount, while loop4 is mounted at 2000 as
             // usual.
             w.manager->setMountGate([](const std::string& name) { return name != "loop3"; });
             w.watcher->Attach(Ntfs("loop3", 3));
             w.watcher->Attach(Ntfs("loop4", 4));
             w.advance(500ms);
             w.note("system mount " + Outcome(w.watcher->Mount("loop3", "/media/sys")));
             w.advance(3s);
         },
         {"system mount refused", "mountAsNTFS: loop4 @2000"},
         "ntfs: loop3 loop4 other: marks:"},
        {"a drive that goes and comes back under the same name is a new appearance", false, nullptr,
         [](World& w) {
             // Only whether the numbers differ is noted, not their values: 0 stands for a name
             // never seen, and going away changes the number just as coming back does. An
             // operation that kept the first number can thus tell that its drive is gone.
             w.note("unknown " + std::to_string(w.manager->appearanceOf("loop3")));
             w.watcher->Attach(Ntfs("loop3", 3));
             const uint64_t first = w.manager->appearanceOf("loop3");
             w.watcher->Detach("loop3");
             const uint64_t gone = w.manager->appearanceOf("loop3");
             w.watcher->Attach(Ntfs("loop3", 3));
             const uint64_t again = w.manager->appearanceOf("loop3");
             w.note(std::string("filed ") + (first != 0 ? "numbered" : "0") + ", gone " +
                    (gone != first ? "new" : "same") + ", back " + (again != first && again != gone ? "new" : "same"));
         },
         {"unknown 0", "filed numbered, gone new, back new"},
         "ntfs: loop3 other: marks:"},
        {"an NTFS drive with automatic mounting off is filed; its system mount is refused and mounted 2 s later",
         false, nullptr,
         [](World& w) {
             // The 3 s without a call show that filing alone asks for no mount. The refusal comes
             // at 3000, so the mount falls at 5000, within the second wait, which ends at 6000.
             w.watcher->Attach(Ntfs("loop3", 3));
             w.advance(3s);
             w.note("system mount " + Outcome(w.watcher->Mount("loop3", "/media/sys")));
             w.advance(3s);
         },
         {"system mount refused", "mountAsNTFS: loop3 @5000"},
         "ntfs: loop3 other: marks:"},
        {"mounted by the system before the start, automatic mounting on: remounted 2 s after the start",
         true,
         [](World& w) {
             // No manager is watching yet, so nothing refuses this mount.
             w.watcher->Attach(Ntfs("loop3", 3));
             w.watcher->Mount("loop3", "/media/sys");
         },
         [](World& w) { w.advance(3s); },
         {"mountAsNTFS: loop3 @2000"},
         "ntfs: loop3 other: marks:"},
        {"the same with automatic mounting off: left as the system mounted it", false,
         [](World& w) {
             w.watcher->Attach(Ntfs("loop3", 3));
             w.watcher->Mount("loop3", "/media/sys");
         },
         [](World& w) {
             w.advance(3s);
             w.note("mounts " + std::to_string(w.watcher->Mounts().size()));
         },
         {"mounts 1"},
         "ntfs: loop3 other: marks:"},
        {"automatic mounting on: the appearance and the refused system mount each ask for a mount", true, nullptr,
         [](World& w) {
             // The two requests are not merged: the appearance at 0 gives the mount at 2000, the
             // refusal at 500 the one at 2500.
             w.watcher->Attach(Ntfs("loop3", 3));
             w.advance(500ms);
             w.note("system mount " + Outcome(w.watcher->Mount("loop3", "/media/sys")));
             w.advance(3s);
         },
         {"system mount refused", "mountAsNTFS: loop3 @2000", "mountAsNTFS: loop3 @2500"},
         "ntfs: loop3 other: marks:"},
        {"after an open the next system mount is let through once", false, nullptr,
         [](World& w) {
             // The mark is used up by the first system mount it lets through. The second one,
             // still at time 0, is refused like any other, and its mount follows at 2000.
             w.watcher->Attach(Ntfs("loop3", 3));
             w.note("open " + std::to_string(w.manager->openDiskObj(w.manager->diskObjectForName("loop3"))));
             w.note("marked: " + w.tables());
             w.note("system mount " + Outcome(w.watcher->Mount("loop3", "/media/sys")));
             w.watcher->Unmount("/media/sys");
             w.note("system mount " + Outcome(w.watcher->Mount("loop3", "/media/sys")));
             w.advance(3s);
         },
         {"open: loop3 @0", "open 0", "marked: ntfs: loop3 other: marks: loop3", "system mount approved",
          "system mount refused", "mountAsNTFS: loop3 @2000"},
         "ntfs: loop3 other: marks:"},
        {"an open's mark ends 10 s after the open answered 0 when no system mount came", false, nullptr,
         [](World& w) {
             w.watcher->Attach(Ntfs("loop3", 3));
             w.manager->openDiskObj(w.manager->diskObjectForName("loop3"));
             // The two notes stand on either side of the 10 s limit, at 9900 and 10100 ms.
             w.advance(9900ms);
             w.note("9.9 s: " + w.tables());
             w.advance(200ms);
             w.note("10.1 s: " + w.tables());
         },
         {"open: loop3 @0", "9.9 s: ntfs: loop3 other: marks: loop3", "10.1 s: ntfs: loop3 other: marks:"},
         "ntfs: loop3 other: marks:"},
        {"an open that failed, or a drive that went, leaves no mark", false, nullptr,
         [](World& w) {
             w.watcher->Attach(Ntfs("loop3", 3));
             w.watcher->Attach(Ntfs("loop4", 4));
             // The helper's nonzero answer is handed back unchanged and sets no mark. loop4's open
             // succeeds and does set one, so its absence at the end shows that the disappearance
             // removed it.
             w.helper().setAnswer("open:", IPCValue(18));
             w.note("open " + std::to_string(w.manager->openDiskObj(w.manager->diskObjectForName("loop3"))));
             w.helper().setAnswer("open:", IPCValue(0));
             w.manager->openDiskObj(w.manager->diskObjectForName("loop4"));
             w.watcher->Detach("loop4");
         },
         {"open: loop3 @0", "open 18", "open: loop4 @0"},
         "ntfs: loop3 other: marks:"},
        {"system partitions by media name are never filed and their mounts are let through", false, nullptr,
         [](World& w) {
             unsigned minor = 10;
             // Minors run from 10 to 14, so "sys13" below is the "Recovery" partition.
             for (const char* media : {"EFI System Partition", "Booter", "Preboot", "Recovery", "VM"}) {
                 w.watcher->Attach(Ntfs("sys" + std::to_string(minor), minor, media));
                 ++minor;
             }
             // The comparison is by exact case: "recovery" is an ordinary drive and is filed.
             w.watcher->Attach(Ntfs("rec", 99, "recovery"));
             w.note("system mount " + Outcome(w.watcher->Mount("sys13", "/media/r")));
             w.advance(3s);
         },
         {"system mount approved"},
         "ntfs: rec other: marks:"},
        {"a second appearance replaces the entry; a disappearance of an unknown name changes nothing", false,
         nullptr,
         [](World& w) {
             w.watcher->Attach(Fat("loop3", 3));
             // The change of kind moves loop3 from the other table to the NTFS one rather than
             // listing it in both.
             w.watcher->Change(Ntfs("loop3", 3));
             w.note(w.tables());
             // With false the manager is not told of the appearance, so the disappearance that
             // follows names a drive it never filed.
             w.watcher->Attach(Fat("loop5", 5), false);
             w.watcher->Detach("loop5");
         },
         {"ntfs: loop3 other: marks:"},
         "ntfs: loop3 other: marks:"},
        {"the product's own volume asks for a refresh and is neither filed nor refused", true, nullptr,
         [](World& w) {
             int refreshes = 0;
             // Weighted so that one number tells both how often and how it was called: 1 means a
             // single call with false, while a call with true would add 100.
             w.manager->setUpdateUIBlock([&](bool changed) { refreshes += changed ? 100 : 1; });
             w.watcher->MountProduct("loop9");
             w.note("refreshes " + std::to_string(refreshes) + ", refused " +
                             std::to_string(w.watcher->Refused().size()));
             // The block refers to a local of this lambda, and the world goes on running after the
             // steps return.
             w.manager->setUpdateUIBlock(nullptr);
         },
         {"refreshes 1, refused 0"},
         "ntfs: other: marks:"},
        {"names that may not reach a path are answered -1 with no call and no mark", false, nullptr,
         [](World& w) {
             // Three names are malformed: empty, climbing out of the folder, and with a space.
             // "loop77" is well formed, but no such drive was attached. The log holds only the
             // result lines, which shows that no operation reached the helper.
             for (const char* name : {"", "../sda", "sd b", "loop77"}) {
                 DiskObject disk = w.manager->diskObjectForName(name);
                 std::string results;
                 for (auto operation : {&SSDiskManager::openDiskObj, &SSDiskManager::mountDiskObj,
                                        &SSDiskManager::ejectDiskObj, &SSDiskManager::firstAidDiskObj,
                                        &SSDiskManager::eraseDiskObj})
                     results += (results.empty() ? "" : " ") + std::to_string((w.manager.get()->*operation)(disk));
                 w.note(results);
             }
         },
         {"-1 -1 -1 -1 -1", "-1 -1 -1 -1 -1", "-1 -1 -1 -1 -1", "-1 -1 -1 -1 -1"},
         "ntfs: other: marks:"},
        {"a name that comes back within 2 s is mounted only for its new appearance", true, nullptr,
         [](World& w) {
             // The first appearance would be mounted at 2000, when a drive of that name is there
             // again. Its request is dropped all the same, and the mount comes 2 s after the new
             // appearance at 1500, so at 3500.
             w.watcher->Attach(Ntfs("loop3", 3));
             w.advance(1s);
             w.watcher->Detach("loop3");
             w.advance(500ms);
             w.watcher->Attach(Ntfs("loop3", 3));
             w.advance(3s);
         },
         {"mountAsNTFS: loop3 @3500"},
         "ntfs: loop3 other: marks:"},
        {"the operations send the drive's name; eject sends no force flag; the other drives go to the other table",
         false, nullptr,
         [](World& w) {
             w.watcher->Attach(Fat("loop4", 4));
             DiskObject disk = w.manager->diskObjectForName("loop4");
             // An answer of the wrong type has to come out as -1 and not as 0, which would read as
             // a successful check.
             w.helper().setAnswer("firstAid:", IPCValue("not a number"));
             std::string results;
             // Five results but four helper calls: the drive is not mounted, and unmountDiskObj
             // answers 0 here without asking the helper.
             for (auto operation : {&SSDiskManager::mountDiskObj, &SSDiskManager::ejectDiskObj,
                                    &SSDiskManager::firstAidDiskObj, &SSDiskManager::eraseDiskObj,
                                    &SSDiskManager::unmountDiskObj})
                 results += (results.empty() ? "" : " ") + std::to_string((w.manager.get()->*operation)(disk));
             w.note(results);
             w.note("system mount " + Outcome(w.watcher->Mount("loop4", "/media/fat")));
             w.advance(3s);
         },
         {"mountAsNTFS: loop4 @0", "unmount:withFlag: loop4 @0", "firstAid: loop4 @0", "eraseNTFS: loop4 @0",
          "0 0 -1 0 0", "system mount approved"},
         "ntfs: other: loop4 marks:"},
        {"a refusing disk-changed block refuses any mount, with no mount after it", false, nullptr,
         [](World& w) {
             w.watcher->Attach(Fat("loop4", 4));
             // Answers false for type 0, the question asked before a mount, and true for the rest.
             // Unlike the manager's own refusal of an NTFS system mount, this one is final, so the
             // 3 s that follow bring no call.
             w.manager->setDiskChangedBlock([](const DiskDescription&, int type) { return type != 0; });
             w.note("system mount " + Outcome(w.watcher->Mount("loop4", "/media/fat")));
             w.advance(3s);
         },
         {"system mount refused"},
         "ntfs: other: loop4 marks:"},
    };

    for (const Story& story : stories) {
        SCOPED_TRACE(story.title);
        // A fresh world for each story: the clock starts at 0 again, and the tables, marks and log
        // are empty.
        World world(story.autoMount);
        if (story.before)
            story.before(world);
        world.start();
        story.steps(world);
        // Operations and mounts still under way have to finish before the log and the tables are
        // compared.
        world.drain();
        EXPECT_EQ(world.log(), story.expected);
        EXPECT_EQ(world.tables(), story.tables);
    }
}

// The helper's progress over the real connection, through the manager, to a sheet.
TEST(DriveManager, ProgressReachesTheSheetsInOrder)
{
    ScratchDir base("tw-appcore-base");
    ScopedEnv env("TARNWELL_MOUNT_BASE", base.path());
    World world(false);
    world.start();
    ASSERT_TRUE(world.manager->isServingProgress());
    world.watcher->Attach(Ntfs("loop3", 3));
    DiskDescription fat = Fat("loop4", 4);
    fat.probed = true;
    world.watcher->Attach(fat);

    std::vector<ProgressStep> steps;
    auto tracker = std::make_shared<ProgressTracker>(world.main, world.manager->progressHooks(),
                                                     [&](const ProgressStep& step) { steps.push_back(step); });

    // Writes the steps since the last call and clears them, so each expectation covers one stretch
    // of time. "100!" is a completed step, "10x" a failed one.
    auto bars = [&] {
        std::string text;
        for (const ProgressStep& step : steps)
            text += std::to_string(step.value) + (step.completed ? "!" : "") + (step.failed ? "x" : "") + " ";
        steps.clear();
        return text;
    };

    // A check: START, a chunk of two lines, the last line, END.
    world.helper().setProgress("firstAid:", {{0, "START"}, {1, "0%\n50%\n"}, {1, "100%\n"}, {3, "END"}},
                               world.runtime());
    tracker->beginCheck("loop3");
    // Draining first makes sure the helper call has been served and its reporter started. Waiting
    // for reporters before that could find none and return at once.
    world.drain();
    world.helper().waitForReporters();
    EXPECT_EQ(bars(), "0 ");  // the reset, at once; the reports only 0.3 s later
    world.advance(300ms);
    // The chunk of two lines is taken apart into separate steps, 0 and 50, and the sheet completes
    // only once.
    EXPECT_EQ(bars(), "0 0 50 100! ");

    // An erase of the FAT drive into NTFS: the drive is probed afresh at the end (no kernel event
    // follows the rewrite: the manager has the watcher look again and files it under NTFS), and
    // mounted a second after the sheet completed.
    world.helper().setProgress("eraseNTFS:", {{0, "START"}, {1, "Creating NTFS volume structures.\n"}, {3, "END"}},
                               world.runtime(), [&] {
                                   DiskDescription formatted = Ntfs("loop4", 4);
                                   formatted.probed = true;
                                   // False again means that no event is sent, and this runs on the
                                   // reporter thread just before END. The manager can learn of the
                                   // new file system only by asking the watcher when the erase
                                   // ends.
                                   world.watcher->Change(formatted, false);
                               });
    tracker->beginErase("loop4");
    world.drain();
    world.helper().waitForReporters();
    // The erase is called at 300 and its reports take effect 0.3 s later, at 600. The mount
    // follows one second after that, at 1600, well within these 2 s.
    world.advance(2s);
    EXPECT_EQ(bars(), "0 10 50 100! ");
    EXPECT_EQ(world.log(), (std::vector<std::string>{"firstAid: loop3 @0", "eraseNTFS: loop4 @300",
                                                     "mountAsNTFS: loop4 @1600"}));
    EXPECT_EQ(world.tables(), "ntfs: loop3 loop4 other: marks:");

    // The same erase where the tool failed: no completion, no mount.
    world.helper().setProgress("eraseNTFS:", {{0, "START"}, {2, "FAILED 1"}, {3, "END"}}, world.runtime());
    // This script has no step before its end, so the drive stays NTFS as the last erase left it.
    tracker->beginErase("loop4");
    world.drain();
    world.helper().waitForReporters();
    world.advance(2s);
    EXPECT_EQ(bars(), "0 10 10x ");
    // The three calls from before and this erase. A mount would have come by 3600, and the clock
    // now stands at 4300.
    EXPECT_EQ(world.log().size(), 4u);
}

// A drive whose device stopped answering holds up only its own calls: another drive's eject,
// check and mount are answered while it waits, and the calls of one disk (a partition of it
// here) keep their order behind the one that waits.
TEST(DriveManager, AStuckDriveHoldsUpOnlyItsOwnCalls)
{
    ScratchDir base("tw-appcore-base");
    ScopedEnv env("TARNWELL_MOUNT_BASE", base.path());
    // The helper serves calls for different disks at once, as corbeld does.
    World world(false, true, 8);
    world.start();
    world.watcher->Attach(Ntfs("loop4", 4));
    for (const char* name : {"loop5p1", "loop5p2"}) {
        // The seventh character is the partition's digit, which gives the two partitions different
        // minors, 51 and 52.
        DiskDescription partition = Ntfs(name, name[6] == '1' ? 51 : 52);
        partition.partition = true;
        // The shared parent is what makes both partitions one disk, and so one queue of calls.
        partition.parent = "loop5";
        world.watcher->Attach(partition);
    }
    world.helper().setStuck("loop5p1", true);

    // Needs no lock: the callbacks run inside runReady() and drain(), both called from this
    // thread.
    std::vector<std::string> answered;  // on the main scheduler, in the order the answers came
    auto done = [&](const std::string& what) {
        return [&answered, what](int64_t result) { answered.push_back(what + " " + std::to_string(result)); };
    };
    auto disk = [&](const std::string& name) { return world.manager->diskObjectForName(name); };
    world.manager->ejectDiskObjAsync(disk("loop5p1"), done("eject loop5p1"));
    world.manager->mountDiskObjAsync(disk("loop5p2"), done("mount loop5p2"));
    world.manager->ejectDiskObjAsync(disk("loop4"), done("eject loop4"));
    world.manager->firstAidDiskObjAsync(disk("loop4"), done("check loop4"));
    world.manager->mountDiskObjAsync(disk("loop4"), done("mount loop4"));

    // drain() would wait for the stuck call, so this polls in real time and runs only what has
    // been delivered. The limit turns a manager that holds up all drives into a failed expectation
    // rather than an endless wait.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (answered.size() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        world.main.runReady();
    }
    EXPECT_EQ(answered, (std::vector<std::string>{"eject loop4 0", "check loop4 0", "mount loop4 0"}));
    std::vector<std::string> calls = world.log();
    // The stuck drive's call is logged too, and its place among loop4's calls depends on the
    // threads. Only the order within one disk is fixed, so each disk is compared by itself.
    std::erase_if(calls, [](const std::string& call) { return call.find("loop4") == std::string::npos; });
    EXPECT_EQ(calls, (std::vector<std::string>{"unmount:withFlag: loop4 @0", "firstAid: loop4 @0", "mountAsNTFS: loop4 @0"}));
    // The other partition of the stuck disk has not even been asked for.
    for (const std::string& call : world.log())
        EXPECT_EQ(call.find("loop5p2"), std::string::npos) << call;

    world.helper().setStuck("loop5p1", false);
    // Releasing the first call lets the queued mount of loop5p2 follow, and the drain waits for
    // both. Their answers come in the order they were asked for.
    world.drain();
    EXPECT_EQ(answered, (std::vector<std::string>{"eject loop4 0", "check loop4 0", "mount loop4 0", "eject loop5p1 0",
                                                  "mount loop5p2 0"}));
    calls = world.log();
    std::erase_if(calls, [](const std::string& call) { return call.find("loop5") == std::string::npos; });
    EXPECT_EQ(calls, (std::vector<std::string>{"unmount:withFlag: loop5p1 @0", "mountAsNTFS: loop5p2 @0"}));
}

// Only root may report progress: the application's own user (or anyone else) is refused before
// anything runs.
TEST(DriveManager, ProgressComesOnlyFromRoot)
{
#ifndef IPC_CALL_PATH
    GTEST_SKIP() << "needs the ipc-call tool";
#else
    // Root is needed twice: to become another user through setpriv, and to be the caller that the
    // server accepts.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv";
    ScratchDir runtime("tw-appcore-peer");
    // The other user has to be able to enter this folder to run the copied tool and reach the
    // connection.
    chmod(runtime.path().c_str(), 0755);
    // The tool as the other user runs it, where that user can reach it (not in a 0700 clone).
    const std::string ipcCall = runtime.path() + "/ipc-call";
    std::error_code copied;
    std::filesystem::copy_file(IPC_CALL_PATH, ipcCall, copied);
    ASSERT_FALSE(copied) << copied.message();
    chmod(ipcCall.c_str(), 0755);
    platform::VirtualScheduler main;
    auto watcher = std::make_shared<platform::FakeDiskWatcher>();
    SSDiskManager::Options options;
    // The manager as it runs for a user (here 65534), with its default server: root only.
    options.server.folderUid = 65534;
    options.server.runtimeDir = options.client.runtimeDir = runtime.path();
    options.client.tries = 1;
    options.autoMount = [] { return false; };
    SSDiskManager manager(watcher, main, options);
    ASSERT_TRUE(manager.isServingProgress());
    // Atomic because reports may be delivered on a thread other than the one that reads the count.
    struct Count : SSDiskManagerDelegate {
        std::atomic<int> reports{0};
        void updateProgress(int64_t, const std::string&) override { ++reports; }
        bool progressContinue() override { return true; }
    };
    auto count = std::make_shared<Count>();
    manager.setDelegate(count);

    // Runs the same report under the user the prefix chooses and gives the tool's exit status, or
    // -1 if it did not exit normally. An empty prefix keeps root.
    auto call = [&](const std::string& prefix) {
        std::string command = prefix + " env TARNWELL_RUNTIME_DIR='" + runtime.path() + "' " + ipcCall +
                              " --void --uid 65534 --trust 0 tarnwell_cn_s2c SSDiskManager "
                              "SSDiskManager_IPC_OBJ_ID_DISKMANAGER __updateProgress:withInfoText: i:1 s:50% "
                              ">/dev/null 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_NE(call("setpriv --reuid 65534 --regid 65534 --clear-groups"), 0);
    EXPECT_EQ(count->reports.load(), 0);
    // The identical command succeeds as root and is counted once. The failure above therefore
    // comes from the caller's user id and not from a wrong argument or an unreachable connection.
    EXPECT_EQ(call(""), 0);
    EXPECT_EQ(count->reports.load(), 1);
#endif
}

// The user's runtime folder comes with the helper, which may start after the application: the
// progress connection is served as soon as a check or an erase is asked for.
TEST(DriveManager, ProgressServedOnceTheRuntimeFolderCanBeHad)
{
    ScratchDir dir("tw-appcore-late");
    std::string runtime = dir.path() + "/run";
    // A plain file in the folder's place keeps the folder from being made even by root, whom
    // permissions alone would not stop.
    WriteWholeFile(runtime, "not a folder yet");
    platform::VirtualScheduler main;
    auto watcher = std::make_shared<platform::FakeDiskWatcher>();
    SSDiskManager::Options options;
    options.server.runtimeDir = options.client.runtimeDir = runtime;
    options.server.allowedPeers = options.client.trustedServers = {getuid()};
    // No helper is served in this test, so further tries would only delay the expected -1.
    options.client.tries = 1;
    options.autoMount = [] { return false; };
    SSDiskManager manager(watcher, main, options);
    // A progress connection that cannot be served does not keep the manager from being built.
    EXPECT_FALSE(manager.isServingProgress());

    unlink(runtime.c_str());
    ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
    // A user other than root has a folder of their own below the runtime folder, named after the
    // user id and closed to others.
    if (geteuid() != 0) {
        ASSERT_EQ(mkdir((runtime + "/" + std::to_string(getuid())).c_str(), 0700), 0);
    }
    watcher->Attach(Ntfs("loop3", 3));
    // The request itself makes the manager try to serve progress again, before the outcome is
    // known: the check fails, yet the connection is up afterwards. The order of these two
    // expectations therefore matters.
    EXPECT_EQ(manager.firstAidDiskObj(manager.diskObjectForName("loop3")), -1);  // no helper here
    EXPECT_TRUE(manager.isServingProgress());
}
