/*
 * Turns disk events into two tables of drives, decides whether a system mount may go ahead, and
 * sends operations to the helper by selector and device name. An event passes through `callback`
 * to `handleDrives`, which files or drops the drive and may schedule a delayed mount; that mount
 * is sent from the drive's worker lane only while its appearance number is unchanged. An open
 * leaves a numbered mark that the next NTFS mount approval uses up. Tables, marks, numbers and
 * callbacks share one mutex, released before a callback or the helper is called. Progress reports
 * come the other way, through a served endpoint to the current delegate.
 */
#include "SSDiskManager.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "ConfigureManager.h"
#include "MainScheduler.h"
#include "ProductMount.h"
#include "SystemDiskWatcher.h"
#include "WatchScope.h"

namespace {

std::string Lower(std::string text)
{
    // The unsigned char matters: `std::tolower` is undefined for the negative values a plain char
    // can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// System partitions that are never filed (their media names, exactly).
bool IsExcludedMedia(const std::string& mediaName)
{
    static const char* const names[] = {"EFI System Partition", "Booter", "Preboot", "Recovery", "VM"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return mediaName == n; });
}

}  // namespace

IPCClientConfig SSDiskManager::Options::DefaultClient()
{
    IPCClientConfig config;
    config.folderUid = getuid();
    config.trustedServers = {0};
    return config;
}

IPCServerConfig SSDiskManager::Options::DefaultServer()
{
    IPCServerConfig config;
    config.folderUid = getuid();
    config.allowedPeers = {0};
    return config;
}

SSDiskManager& SSDiskManager::sharedManager()
{
    static std::mutex lock;
    static SSDiskManager* instance = nullptr;
    // Held through the construction too, so that a second early caller waits for the finished
    // manager instead of making another.
    std::lock_guard guard(lock);
    if (!instance) {
        Options options;
        options.autoMount = [] { return ConfigureManager::sharedManager().autoMountNtfsAsRW(); };
        // Every device, unless the environment limits the application to some (a test's own).
        platform::SystemDiskWatcher::Options watch;
        watch.accept = platform::OnlyDevicesFromEnvironment();
        // Never destroyed: its threads may be inside a call to the helper when the process ends.
        instance = new SSDiskManager(std::make_shared<platform::SystemDiskWatcher>(std::move(watch)), MainScheduler(),
                                     options);
    }
    return *instance;
}

SSDiskManager::SSDiskManager(std::shared_ptr<platform::DiskWatcher> watcher, platform::Scheduler& main,
                             Options options)
    : m_watcher(std::move(watcher)), m_main(main), m_options(std::move(options)),
      m_alive(std::make_shared<SSDiskManager*>(this))
{
    m_client = std::make_unique<IPCRemoteInvoker>(
        IPCRemoteInvoker::IPCRemoteInvokerWithConnectionName(m_options.helperConnection, m_options.client));

    m_endpoint = std::make_shared<IPCInvokable>(kClassName);
    m_endpoint->offer("__updateProgress:withInfoText:",
                      [this](int64_t code, std::string text) { __updateProgress(code, text); });
    m_endpoint->offer("__progressContinue", [this]() { return __progressContinue(); });
    // This first attempt may find nothing to serve on yet; checks and erases try again before they
    // start.
    ensureProgressServer();

    m_workers = std::make_unique<DriveWorkers>(m_main);

    // Disks already there are reported first, as if they had just appeared.
    platform::DiskWatcher::Handlers handlers;
    handlers.appeared = [this](const platform::DiskDescription& disk) { callback(disk, DiskAppeared); };
    handlers.disappeared = [this](const platform::DiskDescription& disk) { callback(disk, DiskDisappeared); };
    // The one handler whose answer counts: false refuses the mount.
    handlers.mounted = [this](const platform::DiskDescription& disk, const platform::MountEntry&) {
        return callback(disk, MountApproval);
    };
    handlers.unmounted = [this](const platform::DiskDescription& disk, const platform::MountEntry&) {
        callback(disk, UnmountApproval);
    };
    // Started last: from here on events can arrive on the watcher's thread, so the client, the
    // endpoint and the workers must already be in place.
    m_watcher->Start(std::move(handlers));
}

SSDiskManager::~SSDiskManager()
{
    // The order matters. Without `m_alive`, work still waiting on the scheduler does nothing when
    // its time comes; the watcher is stopped next, as the source of new events; the workers go
    // while the client and the mutex their jobs use still exist.
    m_alive.reset();
    m_watcher->Stop();
    m_workers.reset();
    m_server.reset();
}

void SSDiskManager::ensureProgressServer()
{
    std::lock_guard lock(m_serverMutex);
    // A server that exists but no longer serves is replaced by a new one below.
    if (m_server && m_server->isServing())
        return;
    auto server = IPCInvoker::IPCInvokerWithConnectionName(m_options.progressConnection, m_options.server);
    server->registerInvokeObject(m_endpoint, std::string(kIdentifier));
    // The selectors are spelled exactly as the constructor offered them on the endpoint.
    server->registerSelector(m_endpoint, "__updateProgress:withInfoText:");
    server->registerSelector(m_endpoint, "__progressContinue");
    m_server = std::move(server);
}

bool SSDiskManager::isServingProgress() const
{
    std::lock_guard lock(m_serverMutex);
    return m_server && m_server->isServing();
}

std::map<std::string, DiskObject> SSDiskManager::snapshot(const std::map<std::string, Filed>& table) const
{
    // The callers pass a member table by reference without holding the lock; its contents are
    // first read here, under it.
    std::lock_guard lock(m_mutex);
    std::map<std::string, DiskObject> disks;
    for (const auto& [name, filed] : table)
        disks.emplace(name, filed.disk);
    return disks;
}

std::map<std::string, DiskObject> SSDiskManager::dictNTFSDriveInfo() const
{
    return snapshot(m_ntfs);
}

std::map<std::string, DiskObject> SSDiskManager::dictOtherDriveInfo() const
{
    return snapshot(m_other);
}

std::map<std::string, int> SSDiskManager::dictActionCheck() const
{
    std::lock_guard lock(m_mutex);
    std::map<std::string, int> marks;
    // Each name gets a plain 1; the mark's own number matters only to `openDiskObj`.
    for (const auto& [name, number] : m_marks)
        marks.emplace(name, 1);
    return marks;
}

void SSDiskManager::setUpdateUIBlock(std::function<void(bool)> block)
{
    std::lock_guard lock(m_mutex);
    m_updateUIBlock = std::move(block);
}

void SSDiskManager::setDiskChangedBlock(std::function<bool(const platform::DiskDescription&, int)> block)
{
    std::lock_guard lock(m_mutex);
    m_diskChangedBlock = std::move(block);
}

std::shared_ptr<SSDiskManagerDelegate> SSDiskManager::delegate() const
{
    std::lock_guard lock(m_mutex);
    return m_delegate;
}

void SSDiskManager::setDelegate(std::shared_ptr<SSDiskManagerDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

void SSDiskManager::notifyUI(bool drivesChanged)
{
    std::function<void(bool)> block;
    {
        // The block is copied and called without the lock, because it may well read the tables,
        // and the mutex cannot be taken twice by one thread.
        std::lock_guard lock(m_mutex);
        block = m_updateUIBlock;
    }
    if (block)
        block(drivesChanged);
}

void SSDiskManager::setMountGate(std::function<bool(const std::string&)> gate)
{
    std::lock_guard lock(m_mutex);
    m_mountGate = std::move(gate);
}

uint64_t SSDiskManager::appearanceOf(const std::string& bsdName) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_appearances.find(bsdName);
    return it == m_appearances.end() ? 0 : it->second;
}

DiskObject SSDiskManager::diskObjectForName(const std::string& bsdName) const
{
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_ntfs.find(bsdName); it != m_ntfs.end())
            return it->second.disk;
        if (auto it = m_other.find(bsdName); it != m_other.end())
            return it->second.disk;
    }
    // A name in neither table still gets a record, with size 0 and not marked as NTFS; the
    // operations send only the name.
    return DiskObject(bsdName, 0, false, m_watcher);
}

std::string SSDiskManager::laneOf(const std::string& bsdName) const
{
    // The helper serves a disk and its partitions one call at a time: here they take turns too,
    // so that one disk that stopped answering holds one lane (and one of the helper's workers).
    if (const std::optional<platform::DiskDescription> known = m_watcher->Known(bsdName);
        known && known->partition && !known->parent.empty())
        return known->parent;
    // A whole disk, or a name the watcher does not know, is its own lane. So sdb1 and sdb2 with
    // the parent sdb both give "sdb", as sdb itself does, and all three take turns.
    return bsdName;
}

bool SSDiskManager::isPresentName(const std::string& name) const
{
    // Names reach paths and the helper's command lines: only the name of a present block device
    // that the watcher looks after goes. What the watcher knows, without a look at the device:
    // one that does not answer would hold the watcher's thread or the calls of another drive.
    return platform::IsWellFormedBlockName(name) && m_watcher->Known(name).has_value();
}

bool SSDiskManager::callback(const platform::DiskDescription& disk, int type)
{
    bool answer = handleDrives(disk, type);
    std::function<bool(const platform::DiskDescription&, int)> block;
    {
        std::lock_guard lock(m_mutex);
        block = m_diskChangedBlock;
    }
    // The block runs after the tables have changed, so it sees the new state. Its false also
    // overrules a mount that a mark let through; the mark is used up by then, and no delayed mount
    // follows from this refusal.
    if (block && !block(disk, type) && type == MountApproval)
        answer = false;
    return type == MountApproval ? answer : true;
}

bool SSDiskManager::handleDrives(const platform::DiskDescription& disk, int type)
{
    const std::string kind = Lower(disk.volumeKind);
    // Part of the name is enough: a kind such as "ntfs3" counts as NTFS as well.
    const bool ntfs = kind.find("ntfs") != std::string::npos;
    if (kind == platform::kProductVolumeKind)
        notifyUI(false);
    const std::string& name = disk.name;
    // The early returns from here on answer true: a disk that is not looked after is neither filed
    // nor kept from being mounted by the system.
    if (name.empty())
        return true;
    if (!disk.leaf || IsExcludedMedia(disk.mediaName))
        return true;
    if (!platform::IsWellFormedBlockName(name))
        return true;
    // Removals and unmounts skip this check: the watcher may already have forgotten the disk, and
    // its entry would then stay in the table.
    if (type != DiskDisappeared && type != UnmountApproval && !isPresentName(name))
        return true;

    // Clamped because a size of 2^63 or more would turn negative in the signed type.
    const int64_t capacity = disk.mediaSize > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                : static_cast<int64_t>(disk.mediaSize);
    DiskObject object(name, capacity, ntfs, m_watcher);
    object.setReadOnly(disk.readOnly);
    bool answer = true;
    bool mountLater = false;
    uint64_t appearance = 0;
    {
        std::lock_guard lock(m_mutex);
        switch (type) {
        case DiskAppeared:
            // Appearances, removals and marks draw on one counter, so a number never comes back.
            // If sdb1 is filed as 5, removed as 6 and filed again as 7, a mount scheduled with 5
            // no longer matches and is dropped. A repeated appearance likewise replaces the
            // number, so only the latest one's mount goes ahead.
            appearance = m_appearances[name] = m_nextNumber++;
            (ntfs ? m_ntfs : m_other)[name] = Filed{object, appearance};
            // A name cannot be in both tables.
            (ntfs ? m_other : m_ntfs).erase(name);
            mountLater = ntfs;
            break;
        case DiskDisappeared:
            m_ntfs.erase(name);
            m_other.erase(name);
            // The removal gets a number of its own, which puts an end to mounts still waiting for
            // this drive. The mark goes too, or it would let through the mount of another drive
            // that later takes the name.
            m_appearances[name] = m_nextNumber++;
            m_marks.erase(name);
            break;
        case MountApproval:
            if (!ntfs)
                break;
            // `erase` both tells whether there was a mark and uses it up, so one open lets one
            // system mount through. Without a mark the mount is refused and the helper's own is
            // scheduled in its place.
            if (m_marks.erase(name)) {
                answer = true;
            } else {
                answer = false;
                mountLater = true;
                auto it = m_appearances.find(name);
                // A name never filed gives 0, the same default the later comparison uses, so its
                // mount can still go ahead.
                appearance = it == m_appearances.end() ? 0 : it->second;
            }
            break;
        default:
            break;
        }
    }
    // Called after the lock is released, since the block may ask for the tables.
    notifyUI(type == DiskAppeared || type == DiskDisappeared);

    // After an appearance only with automatic mounting on; after a refused mount always.
    if (mountLater && (type == MountApproval || (m_options.autoMount ? m_options.autoMount() : true)))
        scheduleMount(name, appearance);
    return answer;
}

void SSDiskManager::scheduleMount(const std::string& name, uint64_t appearance)
{
    // The scheduler is only referenced, not owned, and may run this after the manager is gone; the
    // weak pointer shows that, where a captured `this` would dangle.
    std::weak_ptr<SSDiskManager*> alive = m_alive;
    m_main.postAfter(m_options.mountDelay, [alive, name, appearance] {
        auto self = alive.lock();
        if (!self)
            return;
        SSDiskManager* manager = *self;
        auto stillFiled = [manager, name, appearance] {
            std::lock_guard lock(manager->m_mutex);
            auto it = manager->m_appearances.find(name);
            return (it == manager->m_appearances.end() ? 0 : it->second) == appearance;
        };
        // The name may have gone and come back as another drive meanwhile.
        if (!stillFiled())
            return;
        // Copied out so that the gate runs without the lock and may call back into the manager.
        std::function<bool(const std::string&)> gate;
        {
            std::lock_guard lock(manager->m_mutex);
            gate = manager->m_mountGate;
        }
        if (gate && !gate(name))
            return;
        // The job may wait long behind other calls for the same disk, so the number is compared
        // again just before the mount, and the record is taken from the tables at that moment.
        manager->m_workers->submit(manager->laneOf(name), [manager, name, stillFiled] {
            if (stillFiled())
                manager->mountDiskObj(manager->diskObjectForName(name));
        });
    });
}

int64_t SSDiskManager::call(const std::string& selector, const DiskObject& disk)
{
    IPCValue answer = m_client->remoteInvokeWithReturnValue(kHelperClass, std::string(kHelperIdentifier), selector,
                                                            IPCArray{IPCValue(disk.bsdName())});
    // Stays -1 when the answer is no number. A floating-point answer loses its fraction, so 2.7
    // becomes 2.
    int64_t result = -1;
    if (answer.isInt())
        result = answer.asInt();
    else if (answer.isDouble())
        result = static_cast<int64_t>(answer.asDouble());
    // Operations turned down for their name never get here, so they are not logged.
    if (m_options.operationLog)
        m_options.operationLog(selector, disk.bsdName(), result);
    return result;
}

int64_t SSDiskManager::openDiskObj(const DiskObject& disk)
{
    const std::string name = disk.bsdName();
    if (!isPresentName(name))
        return -1;
    uint64_t mark;
    {
        std::lock_guard lock(m_mutex);
        // Set before the call, because the system's mount may come while the helper is still busy
        // with the open.
        mark = m_marks[name] = m_nextNumber++;
    }
    int64_t result = call("open:", disk);
    auto dropMark = [this, name, mark] {
        std::lock_guard lock(m_mutex);
        // Only this open's own mark is removed. If a first open set 8 and a second set 11, the
        // first one's timer finds 11 and leaves it alone.
        if (auto it = m_marks.find(name); it != m_marks.end() && it->second == mark)
            m_marks.erase(it);
    };
    // After a failed open no mount is expected, so the mark goes at once and a later system mount
    // is refused as usual.
    if (result != 0) {
        dropMark();
    } else {
        // A system mount that has not come by then is not ours to let through any more.
        std::weak_ptr<SSDiskManager*> alive = m_alive;
        m_main.postAfter(m_options.markLifetime, [alive, dropMark] {
            if (alive.lock())
                dropMark();
        });
    }
    notifyUI(false);
    return result;
}

int64_t SSDiskManager::mountDiskObj(const DiskObject& disk)
{
    // For a name that is not present the result is -1 without a call to the helper; the interface
    // is told either way.
    int64_t result = isPresentName(disk.bsdName()) ? call("mountAsNTFS:", disk) : -1;
    notifyUI(false);
    return result;
}

int64_t SSDiskManager::ejectDiskObj(const DiskObject& disk)
{
    // Only the name goes: the helper takes its force flag as false.
    int64_t result = isPresentName(disk.bsdName()) ? call("unmount:withFlag:", disk) : -1;
    notifyUI(false);
    return result;
}

int64_t SSDiskManager::firstAidDiskObj(const DiskObject& disk)
{
    // Comes before the call, which blocks while the helper's progress reports may already be
    // arriving.
    ensureProgressServer();
    int64_t result = isPresentName(disk.bsdName()) ? call("firstAid:", disk) : -1;
    notifyUI(false);
    return result;
}

// The drive's table entry is not touched here; the `probe` hook has the watcher look at the device
// again after the erase.
int64_t SSDiskManager::eraseDiskObj(const DiskObject& disk)
{
    ensureProgressServer();
    int64_t result = isPresentName(disk.bsdName()) ? call("eraseNTFS:", disk) : -1;
    notifyUI(false);
    return result;
}

void SSDiskManager::runAsync(int64_t (SSDiskManager::*operation)(const DiskObject&), const DiskObject& disk,
                             Done done)
{
    // The lane is chosen now, on the calling thread. The job keeps its own copy of the record,
    // because the caller's may be gone when its turn comes.
    m_workers->run<int64_t>(laneOf(disk.bsdName()), [this, operation, disk] { return (this->*operation)(disk); },
                            std::move(done));
}

void SSDiskManager::openDiskObjAsync(const DiskObject& disk, Done done)
{
    runAsync(&SSDiskManager::openDiskObj, disk, std::move(done));
}

void SSDiskManager::mountDiskObjAsync(const DiskObject& disk, Done done)
{
    runAsync(&SSDiskManager::mountDiskObj, disk, std::move(done));
}

void SSDiskManager::ejectDiskObjAsync(const DiskObject& disk, Done done)
{
    runAsync(&SSDiskManager::ejectDiskObj, disk, std::move(done));
}

void SSDiskManager::firstAidDiskObjAsync(const DiskObject& disk, Done done)
{
    runAsync(&SSDiskManager::firstAidDiskObj, disk, std::move(done));
}

void SSDiskManager::eraseDiskObjAsync(const DiskObject& disk, Done done)
{
    runAsync(&SSDiskManager::eraseDiskObj, disk, std::move(done));
}

std::optional<std::string> SSDiskManager::mountPathForDiskRef(const platform::DiskDescription* disk)
{
    if (!disk || disk->name.empty())
        return std::nullopt;
    // Only an entry that shows the file system from its root counts, so a bind mount of a
    // subfolder is passed over. If the disk is mounted in several places, the first in the table
    // is taken.
    for (const platform::MountEntry& entry : platform::ReadMountTable())
        if (entry.device == disk->device && entry.root == "/")
            return entry.mountPoint;
    return std::nullopt;
}

std::optional<std::string> SSDiskManager::bsdnameForDiskRef(const platform::DiskDescription* disk)
{
    if (!disk || disk->name.empty())
        return std::nullopt;
    return disk->name;
}

ProgressTracker::Hooks SSDiskManager::progressHooks()
{
    // The hooks hold a plain pointer to the manager, so they must not be called after it is
    // destroyed. The records are looked up when a hook runs, not when it is made.
    ProgressTracker::Hooks hooks;
    hooks.becomeDelegate = [this](std::shared_ptr<SSDiskManagerDelegate> receiver) { setDelegate(std::move(receiver)); };
    hooks.startCheck = [this](const std::string& name) { firstAidDiskObjAsync(diskObjectForName(name)); };
    hooks.startErase = [this](const std::string& name) { eraseDiskObjAsync(diskObjectForName(name)); };
    hooks.mount = [this](const std::string& name) { mountDiskObjAsync(diskObjectForName(name)); };
    hooks.probe = [this](const std::string& name) {
        // The erase rewrote the device behind the kernel's back: without udev no event says so,
        // and the drive would stay filed under its old file system.
        m_watcher->Reprobe(name);
        auto disk = m_watcher->Describe(name);
        // A drive that cannot be described counts as not NTFS, while one that is there but not yet
        // probed is left undecided.
        if (!disk)
            return ProgressTracker::Verdict::NotNtfs;
        // udev's database may not have caught up with the new file system yet.
        if (!disk->probed)
            return ProgressTracker::Verdict::Unknown;
        return Lower(disk->volumeKind) == "ntfs" ? ProgressTracker::Verdict::Ntfs : ProgressTracker::Verdict::NotNtfs;
    };
    return hooks;
}

void SSDiskManager::__updateProgress(int64_t code, const std::string& text)
{
    // This copy keeps the delegate alive through the call even if another one is set meanwhile,
    // and the lock is not held while it runs.
    std::shared_ptr<SSDiskManagerDelegate> receiver = delegate();
    if (receiver)
        receiver->updateProgress(code, text);
}

bool SSDiskManager::__progressContinue()
{
    std::shared_ptr<SSDiskManagerDelegate> receiver = delegate();
    // With no delegate set, the helper is told false.
    return receiver ? receiver->progressContinue() : false;
}
