#include "CBDiskManager.h"

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "BlockProbe.h"
#include "CBUtility.h"
#include "IPCInvoker.h"
#include "PartitionUse.h"
#include "ProcessTable.h"
#include "ProductMount.h"
#include "ReadOnlyNote.h"
#include "SessionOpener.h"
#include "SystemVolume.h"
#include "TaskWrapper.h"
#include "TrustedProgram.h"
#include "UserDisks.h"

using namespace std::chrono_literals;

namespace {

constexpr int kBusy = 16;
// A look at a volume reads a few sectors; a device that has not answered within this long is not
// waited for by the call any longer.
constexpr auto kLookLimit = 5s;
// How many times (half a second apart) the fallback to the system's mount waits for the device.
constexpr int kFallBackTries = 10;
// How long an eject waits for the system's mount that an opening started.
constexpr auto kFallBackWait = 10s;
// The mount service reads the volume before it serves it; past this it is given up.
constexpr auto kMountLimit = 60s;
constexpr const char* kBusyText = "partition busy, nothing started";

void Log(const char* format, const std::string& name, int value)
{
    fprintf(stderr, format, name.c_str(), value);
    fputc('\n', stderr);
}

bool MountedAt(const std::string& point)
{
    for (const platform::MountEntry& entry : platform::ReadMountTable())
        if (entry.mountPoint == point)
            return true;
    return false;
}

// Ends the mount at `point` (never following a link planted there): detached with force, else
// only when nothing uses it.
bool UnmountPoint(const std::string& point, bool force)
{
    return umount2(point.c_str(), UMOUNT_NOFOLLOW | (force ? MNT_DETACH : 0)) == 0;
}

// Removes a mount point folder the helper made (and the note of why its mount was read-only),
// only when it is empty and nothing is mounted there.
void RemoveMountPoint(const std::string& point)
{
    if (point.empty() || MountedAt(point))
        return;
    platform::RemoveReadOnlyNote(point);
    rmdir(point.c_str());
}

// The user's folder of mount points (root's, searchable by that user alone) and the mount point
// in it (root's, 0755). Nothing mounted there is looked into: its server may not answer.
bool PrepareMountPoint(const std::string& point, uid_t user, gid_t group)
{
    std::string why;
    if (!platform::PrepareProductMountFolder(user, group, &why)) {
        fprintf(stderr, "corbeld: %s\n", why.c_str());
        return false;
    }
    const std::string folder = platform::ProductMountFolder(user) + "/";
    if (point.compare(0, folder.size(), folder) != 0 || point.find('/', folder.size()) != std::string::npos ||
        MountedAt(point))
        return false;
    if (mkdir(point.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    return lstat(point.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

}  // namespace

const std::vector<std::string>& CBDiskManager::Selectors()
{
    static const std::vector<std::string> kSelectors{"open:", "mountAsNTFS:", "unmount:withFlag:", "firstAid:",
                                                     "eraseNTFS:"};
    return kSelectors;
}

CBDiskManager::CBDiskManager(CBDiskManagerSettings settings, platform::PollLoop& loop,
                             const platform::DiskWatcher& disks, ProgressSender& progress)
    : IPCInvokable("CBDiskManager"), m_settings(std::move(settings)), m_loop(loop), m_disks(disks), m_progress(progress)
{
    offer("open:", [this](std::optional<std::string> name) {
        const DiskTurn turn(*this, name);
        return open(name);
    });
    offer("mountAsNTFS:", [this](std::optional<std::string> name) {
        const DiskTurn turn(*this, name);
        return mountAsNTFS(name);
    });
    offer("unmount:withFlag:", [this](std::optional<std::string> name, bool force) {
        const DiskTurn turn(*this, name);
        return unmountWithFlag(name, force);
    });
    offer("firstAid:", [this](std::optional<std::string> name) {
        const DiskTurn turn(*this, name);
        return firstAid(name);
    });
    offer("eraseNTFS:", [this](std::optional<std::string> name) {
        const DiskTurn turn(*this, name);
        return eraseNTFS(name);
    });
}

CBDiskManager::DiskTurn::DiskTurn(CBDiskManager& manager, const std::optional<std::string>& bsdName)
    : m_manager(manager)
{
    if (!bsdName)
        return;
    // A partition and its disk take turns too: an erase of the disk ends the partition's mounts.
    m_key = platform::IsWellFormedBlockName(*bsdName) ? platform::WholeDiskOf(*bsdName) : std::string();
    if (m_key.empty())
        m_key = *bsdName;
    {
        std::lock_guard<std::mutex> lock(m_manager.m_turnsMutex);
        std::shared_ptr<std::mutex>& turn = m_manager.m_turns[m_key];
        if (!turn)
            turn = std::make_shared<std::mutex>();
        m_turn = turn;
    }
    m_turn->lock();
}

CBDiskManager::DiskTurn::~DiskTurn()
{
    if (!m_turn)
        return;
    m_turn->unlock();
    std::lock_guard<std::mutex> lock(m_manager.m_turnsMutex);
    m_turn.reset();
    auto it = m_manager.m_turns.find(m_key);
    if (it != m_manager.m_turns.end() && it->second.use_count() == 1)
        m_manager.m_turns.erase(it);
}

namespace {

// A name that may reach a path and is a block device here; "" otherwise.
std::string CheckedName(const std::optional<std::string>& bsdName)
{
    if (!bsdName || !platform::BlockDeviceNumber(*bsdName))
        return {};
    return *bsdName;
}

// The same, and not a partition the running system uses (/, /boot, /home, swap, LVM…) nor a disk
// holding one: the console user need not be an administrator, and no operation here is meant
// for those.
std::string CheckedRemovableName(const std::optional<std::string>& bsdName)
{
    std::string name = CheckedName(bsdName);
    if (!name.empty() && platform::IsSystemVolume(name)) {
        Log("corbeld: %s belongs to the running system, refused (%d)", name, -1);
        return {};
    }
    return name;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::optional<std::string> CBDiskManager::rootProgram(const std::string& program) const
{
    std::string why;
    std::optional<std::string> path = platform::TrustedProgram(program, &why);
    if (!path)
        fprintf(stderr, "corbeld: %s is not run as root: %s\n", program.empty() ? "(none)" : program.c_str(),
                why.c_str());
    return path;
}

CBDiskManager::Held CBDiskManager::checkedForCaller(const std::optional<std::string>& bsdName)
{
    const std::string name = CheckedRemovableName(bsdName);
    if (name.empty())
        return nullptr;
    // A helper limited to some devices (a test's, a screenshot script's) touches no other.
    if (m_settings.accept) {
        const std::optional<platform::DiskDescription> disk = platform::DescribeBlockDeviceFromSysfs(name);
        if (!disk || !m_settings.accept(*disk)) {
            Log("corbeld: %s is not among the devices it looks after, refused (%d)", name, -1);
            return nullptr;
        }
    }
    // Held from the check on: a loop device cannot be bound to another file meanwhile, and what
    // the check judged is what the action reaches.
    Held held = platform::HeldDevice::Hold(name);
    if (!held) {
        Log("corbeld: %s cannot be held (a loop device bound to nothing?), refused (%d)", name, -1);
        return nullptr;
    }
    // Root is an administrator; anyone else acts only on what is theirs.
    const std::optional<platform::PeerCredentials> peer = IPCInvoker::currentPeer();
    if (peer && peer->uid == 0)
        return held;
    std::string why;
    const platform::RunAs user{m_settings.consoleUid, m_settings.consoleGid, m_settings.consoleGroups};
    if (!platform::DiskIsUsers(*held, user, &why)) {
        fprintf(stderr, "corbeld: %s is not uid %u's disk (%s), refused (-1)\n", name.c_str(), m_settings.consoleUid,
                why.c_str());
        return nullptr;
    }
    if (!callerMayEndItsMounts(name))
        return nullptr;
    return held;
}

namespace {

// The held device is still the one that was checked, just before an action by its name.
bool StillTheCheckedDevice(const platform::HeldDevice& held, const char* action)
{
    std::string why;
    if (held.Unchanged(&why))
        return true;
    fprintf(stderr, "corbeld: %s of %s: %s, nothing done (-1)\n", action, held.name().c_str(), why.c_str());
    return false;
}

}  // namespace

CBDiskManager::VolumeLook CBDiskManager::lookAtVolume(const std::string& name)
{
    const std::optional<platform::DiskDescription> disk = platform::DescribeBlockDeviceFromSysfs(name);
    if (!disk)
        return {true, std::nullopt};
    const platform::DeviceLook look = m_looks.Look(*disk, kLookLimit);
    if (look.answered)
        return {true, look.disk};
    if (look.started)
        Log("corbeld: %s did not answer a look at its volume within 5 s, refused (%d)", name, -1);
    else
        Log("corbeld: %s not looked at, earlier looks still wait on their devices (%d)", name, -1);
    return {};
}

bool CBDiskManager::callerMayEndItsMounts(const std::string& name)
{
    platform::MountRules rules;
    rules.userName = m_settings.consoleName;
    rules.productPoint = CBUtility::bsdname2vexorinNtfspath(name, m_settings.consoleUid);
    rules.helperPoint = CBUtility::bsdname2systemPath(name, m_settings.consoleUid);
    bool probed = false;
    for (const platform::MountEntry& entry :
         platform::MountsOfPartition(name, platform::BlockDeviceNumber(name), platform::ReadMountTable())) {
        if (!probed && platform::IsReadOnlyMount(entry)) {
            // Only read when it matters: a look at the volume reads the device.
            const VolumeLook look = lookAtVolume(name);
            if (!look.answered)
                return false;
            rules.holdsNtfs = look.disk && Lower(look.disk->volumeKind).find("ntfs") != std::string::npos;
            probed = true;
        }
        if (!platform::MayEndMount(entry, rules)) {
            fprintf(stderr, "corbeld: %s is mounted at %s, not for uid %u, refused (-1)\n", name.c_str(),
                    entry.mountPoint.c_str(), m_settings.consoleUid);
            return false;
        }
    }
    return true;
}

std::optional<platform::ProductMount> CBDiskManager::productMountOf(const std::string& name) const
{
    return platform::FindProductMount(name, m_settings.consoleUid, platform::ReadMountTable());
}

std::optional<platform::ProductMount> CBDiskManager::servedProductMountOf(const std::string& name) const
{
    std::optional<platform::ProductMount> mount = productMountOf(name);
    if (!mount)
        return std::nullopt;
    // The mount service holds the device open for as long as it serves the volume.
    const std::optional<dev_t> device = platform::BlockDeviceNumber(name);
    if (device && !platform::DeviceHeldOpen(*device, false)) {
        Log("corbeld: %s: the mount service of its mount has ended, the mount is dead (%d)", name, -1);
        return std::nullopt;
    }
    return mount;
}

uint64_t CBDiskManager::ejectsOf(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_openings->mutex);
    const auto it = m_openings->ejects.find(name);
    return it == m_openings->ejects.end() ? 0 : it->second;
}

bool CBDiskManager::ejectedSince(const std::string& name, uint64_t ejects)
{
    if (ejectsOf(name) == ejects)
        return false;
    Log("corbeld: open of %s: ejected since, nothing opened (%d)", name, 0);
    return true;
}

bool CBDiskManager::claim(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_toolsRunning.insert(name).second;
}

void CBDiskManager::release(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_toolsRunning.erase(name);
}

// ---- mounting

int CBDiskManager::mountAsNTFS(const std::optional<std::string>& bsdName)
{
    const Held held = checkedForCaller(bsdName);
    return held ? mountHeld(held) : -1;
}

int CBDiskManager::mountHeld(const Held& held)
{
    const std::string& name = held->name();
    if (servedProductMountOf(name))
        return 0;
    const std::optional<std::string> stelvane = rootProgram(m_settings.stelvane);
    if (!stelvane)
        return -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_toolsRunning.count(name))
            return kBusy;
    }
    // The system's mounts (and a dead mount of ours) go, forced; nothing starts before the
    // partition is free.
    unmountVexorinNTFSVolume(name, true);
    unmountVolume(name, true);
    if (!CBUtility::safeWaitingBlock([&] { return platform::PartitionIsFree(name, false); }, 3)) {
        Log("corbeld: mount of %s: the partition stays in use (%d)", name, kBusy);
        return kBusy;
    }
    return mountVexorinNTFSVolume(*held, *stelvane);
}

int CBDiskManager::mountVexorinNTFSVolume(const platform::HeldDevice& held, const std::string& stelvane)
{
    const std::string& name = held.name();
    const std::string point = CBUtility::bsdname2vexorinNtfspath(name, m_settings.consoleUid);
    if (point.empty() || !PrepareMountPoint(point, m_settings.consoleUid, m_settings.consoleGid)) {
        Log("corbeld: mount of %s: no mount point (%d)", name, errno);
        return -1;
    }
    const VolumeLook look = lookAtVolume(name);
    // The mount service opens the device by its name while it is still held (until the service
    // has the volume mounted and this call ends).
    if (!look.answered || !StillTheCheckedDevice(held, "mount")) {
        RemoveMountPoint(point);
        return -1;
    }
    TaskWrapper::Options options;
    // A clean environment; the mounted files belong to the console user.
    options.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "SUDO_UID=" + std::to_string(m_settings.consoleUid),
                                                   "SUDO_GID=" + std::to_string(m_settings.consoleGid)};
    options.timeLimit = kMountLimit;
    // The name argument only reaches the mount service's log, and every local user reads the
    // command line: it names the device, never the volume's label.
    TaskWrapper task = TaskWrapper::runTaskAtLaunchPath(
        stelvane, {"/dev/" + name, point, CBUtility::base64(name)}, options);
    int status = -1;
    if (task.launched() && task.terminationSignal == 0)
        status = task.terminationStatus;
    if (task.timedOut) {
        Log("corbeld: mount of %s: the mount service did not end within 60 s, killed (%d)", name, -1);
        // A mount it may have made by then has no server behind it.
        if (MountedAt(point))
            UnmountPoint(point, true);
    }
    // Success is what the mount table shows, not what the mount service says: a 0 without our
    // mount there would have the application (and open:) take the partition as ours.
    const std::optional<platform::ProductMount> mounted = status == 0 ? productMountOf(name) : std::nullopt;
    if (status == 0 && !mounted) {
        Log("corbeld: mount of %s: the mount service answered 0 but nothing is mounted (%d)", name, -1);
        status = -1;
    }
    if (mounted && mounted->readOnly) {
        // A volume Windows still holds, or a write-protected device: mounted all the same, and
        // why is noted for the application, which tells the user what to do.
        platform::ReadOnlyCause cause = platform::ReadOnlyCauseFromServiceMessage(task.errorMessage.value_or(""));
        if (cause == platform::ReadOnlyCause::Unknown) {
            const std::optional<platform::DiskDescription> disk = platform::DescribeBlockDeviceFromSysfs(name);
            if (disk && disk->readOnly)
                cause = platform::ReadOnlyCause::WriteProtected;
        }
        if (!platform::WriteReadOnlyNote(mounted->entry, cause))
            Log("corbeld: mount of %s: the read-only note cannot be written (%d)", name, errno);
        fprintf(stderr, "corbeld: mount of %s: read-only (%s)\n", name.c_str(), platform::ReadOnlyCauseName(cause));
    }
    if (status != 0)
        RemoveMountPoint(point);
    Log("corbeld: mount of %s: %d", name, status);
    return status;
}

void CBDiskManager::mountNTFSVolumeAsRO(const Held& held, std::shared_ptr<const void> keep)
{
    const std::string& name = held->name();
    if (!StillTheCheckedDevice(*held, "the system's mount"))
        return;
    platform::SpawnRequest request;
    const std::string udisksctl = platform::FindProgram("udisksctl");
    const std::optional<std::string> program = rootProgram(udisksctl.empty() ? platform::FindProgram("mount") : udisksctl);
    if (!program)
        return;
    // What the mount service gets, as sudo would give it: none of the helper's own environment.
    request.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "SUDO_UID=" + std::to_string(m_settings.consoleUid),
                                                   "SUDO_GID=" + std::to_string(m_settings.consoleGid)};
    if (!udisksctl.empty()) {
        request.argv = {*program, "mount", "-b", "/dev/" + name, "-o", "ro"};
    } else {
        const std::string point = CBUtility::bsdname2systemPath(name, m_settings.consoleUid);
        if (point.empty() || !PrepareMountPoint(point, m_settings.consoleUid, m_settings.consoleGid))
            return;
        // The volume's type is whatever the device holds by then: its set-id programs and device
        // nodes must not count on a mount made by root. It is the console user's alone, as
        // udisks2 mounts NTFS, FAT and exFAT for a user (a type that takes no owner is not mounted).
        const std::string owner = "uid=" + std::to_string(m_settings.consoleUid) +
                                  ",gid=" + std::to_string(m_settings.consoleGid) + ",dmask=0077,fmask=0177";
        request.argv = {*program, "-r", "-o", "nosuid,nodev," + owner, "/dev/" + name, point};
    }
    // Held (and `keep` kept) until the mount program has ended.
    using Kept = std::pair<Held, std::shared_ptr<const void>>;
    StartAndReap(m_loop, std::move(request), std::make_shared<Kept>(held, std::move(keep)));
}

// ---- opening

int CBDiskManager::open(const std::optional<std::string>& bsdName)
{
    const Held held = checkedForCaller(bsdName);
    if (!held)
        return -1;
    const std::string& name = held->name();
    // A mount of ours whose mount service died is mounted again; a read-only one is ours too.
    if (!servedProductMountOf(name)) {
        const int status = mountHeld(held);
        if (status != 0)
            return status;
    }
    // The caller's session (its display, its bus) is read now, while it waits for this answer.
    std::vector<std::string> session;
    if (std::optional<platform::PeerCredentials> peer = IPCInvoker::currentPeer())
        session = SessionEnvironment(peer->pid, peer->uid);
    // The device stays held until the opening: the system's mount may stand in for ours. An eject
    // before then calls the opening off.
    const uint64_t ejects = ejectsOf(name);
    m_loop.postAfter(1000ms,
                     [this, held, session, ejects] { openOrFallBack(held, session, kFallBackTries, ejects); });
    return 0;
}

// An eject waits for its end, so that it ends what that mount made.
struct CBDiskManager::FallbackUnderWay {
    FallbackUnderWay(std::shared_ptr<Openings> openings, std::string name)
        : openings(std::move(openings)), name(std::move(name))
    {
    }
    FallbackUnderWay(const FallbackUnderWay&) = delete;
    FallbackUnderWay& operator=(const FallbackUnderWay&) = delete;
    std::shared_ptr<Openings> openings;
    std::string name;
    ~FallbackUnderWay()
    {
        std::lock_guard<std::mutex> lock(openings->mutex);
        openings->fallbacks.erase(name);
        openings->fallbackEnded.notify_all();
    }
};

void CBDiskManager::openOrFallBack(const Held& held, const std::vector<std::string>& session, int triesLeft,
                                   uint64_t ejects)
{
    const std::string& name = held->name();
    if (ejectedSince(name, ejects))
        return;
    if (productMountOf(name)) {
        openNTFSVolume(name, session, ejects);
        return;
    }
    // Our mount went: its mount service may hold the device a moment longer while it ends, and
    // the system's mount would find it busy. (Only /proc is looked at: this thread reads no device.)
    const std::optional<dev_t> device = platform::BlockDeviceNumber(name);
    if (triesLeft > 0 && device && platform::DeviceHeldOpen(*device, false)) {
        m_loop.postAfter(500ms, [this, held, session, triesLeft, ejects] {
            openOrFallBack(held, session, triesLeft - 1, ejects);
        });
        return;
    }
    {
        // Judged and marked at once: an eject from now on waits for this mount to end.
        std::lock_guard<std::mutex> lock(m_openings->mutex);
        const auto it = m_openings->ejects.find(name);
        if ((it == m_openings->ejects.end() ? 0 : it->second) != ejects)
            return;
        m_openings->fallbacks.insert(name);
    }
    const auto underWay = std::make_shared<FallbackUnderWay>(m_openings, name);
    mountNTFSVolumeAsRO(held, underWay);
    m_loop.postAfter(1000ms, [this, name, session, ejects] { openNTFSVolume(name, session, ejects); });
}

void CBDiskManager::openNTFSVolume(const std::string& name, const std::vector<std::string>& session, uint64_t ejects)
{
    if (ejectedSince(name, ejects))
        return;
    std::optional<std::string> path;
    if (productMountOf(name)) {
        path = CBUtility::bsdname2vexorinNtfspath(name, m_settings.consoleUid);
    } else {
        // The system's mount, found by the device's number alone: this runs on the loop's
        // thread, which never reads a device (one may not answer).
        for (const platform::MountEntry& entry :
             platform::MountsOfPartition(name, platform::BlockDeviceNumber(name), platform::ReadMountTable()))
            if (entry.root == "/") {
                path = entry.mountPoint;
                break;
            }
    }
    if (!path || path->empty())
        return;
    if (!OpenAsUser(m_loop, m_settings.opener, *path, m_settings.consoleUid, session))
        Log("corbeld: open of %s: the opener did not start (%d)", name, errno);
}

// ---- unmounting

int CBDiskManager::unmountWithFlag(const std::optional<std::string>& bsdName, bool force)
{
    const Held held = checkedForCaller(bsdName);
    if (!held)
        return -1;
    const std::string& name = held->name();
    {
        // An opening open: scheduled is called off; a system's mount already started for one
        // ends first, so that it is ended here with the rest.
        std::unique_lock<std::mutex> lock(m_openings->mutex);
        ++m_openings->ejects[name];
        m_openings->fallbackEnded.wait_for(lock, kFallBackWait, [&] { return !m_openings->fallbacks.count(name); });
    }
    unmountVexorinNTFSVolume(name, force);
    unmountVolume(name, force);
    // Ejected only when the table shows no mount of it any more (a mount still in use stays).
    if (MountedAt(CBUtility::bsdname2vexorinNtfspath(name, m_settings.consoleUid)) ||
        !platform::MountsOfPartition(name, platform::BlockDeviceNumber(name), platform::ReadMountTable()).empty()) {
        Log("corbeld: eject of %s: still mounted (%d)", name, kBusy);
        return kBusy;
    }
    return 0;
}

void CBDiskManager::unmountVexorinNTFSVolume(const std::string& name, bool force)
{
    const std::string point = CBUtility::bsdname2vexorinNtfspath(name, m_settings.consoleUid);
    if (!MountedAt(point))
        return;
    const bool ended = UnmountPoint(point, force);
    RemoveMountPoint(point);
    // An eject answers once the mount service has written everything and let go of the device
    // (up to 10 s: a busy machine slows the last writes down).
    const std::optional<dev_t> device = platform::BlockDeviceNumber(name);
    if (ended && !force && device)
        CBUtility::safeWaitingBlock([&] { return !platform::DeviceHeldOpen(*device, false); }, 20);
}

void CBDiskManager::unmountVolume(const std::string& name, bool force)
{
    std::vector<platform::MountEntry> mounts =
        platform::MountsOfPartition(name, platform::BlockDeviceNumber(name), platform::ReadMountTable());
    // Mounts made later (on top) go first.
    std::reverse(mounts.begin(), mounts.end());
    const std::string ours = CBUtility::bsdname2systemPath(name, m_settings.consoleUid);
    for (const platform::MountEntry& entry : mounts) {
        UnmountPoint(entry.mountPoint, force);
        if (entry.mountPoint == ours)
            RemoveMountPoint(ours);
    }
}

void CBDiskManager::diskDisAppeared(const std::string& bsdName)
{
    if (!platform::IsWellFormedBlockName(bsdName))
        return;
    for (const std::string& point : {CBUtility::bsdname2vexorinNtfspath(bsdName, m_settings.consoleUid),
                                    CBUtility::bsdname2systemPath(bsdName, m_settings.consoleUid)}) {
        if (!MountedAt(point))
            continue;
        // Unforced first; a busy one is detached, or a disk plugged in again would count as mounted.
        if (!UnmountPoint(point, false) && errno == EBUSY)
            UnmountPoint(point, true);
        RemoveMountPoint(point);
        Log("corbeld: %s disappeared, its mount ended (%d)", bsdName, MountedAt(point) ? 1 : 0);
    }
}

// ---- check and erase

int CBDiskManager::startTool(const Held& held, platform::SpawnRequest request, bool relayErrors)
{
    const std::string& name = held->name();
    // Neither check disk nor the formatting tool can write it: refused before its mount is ended.
    if (const std::optional<platform::DiskDescription> disk = platform::DescribeBlockDeviceFromSysfs(name);
        disk && disk->readOnly) {
        Log("corbeld: %s is write-protected, no tool started (%d)", name, -1);
        return -1;
    }
    // Progress names no partition: while a run of ours reports, a refusal adds nothing to it.
    if (!claim(name)) {
        Log("corbeld: a check or an erase already runs on %s, nothing started (%d)", name, -1);
        return -1;
    }
    unmountVexorinNTFSVolume(name, false);
    unmountVolume(name, false);
    if (!CBUtility::safeWaitingBlock([&] { return platform::PartitionIsFree(name, false); }, 3)) {
        Log("corbeld: %s stays in use, no tool started (%d)", name, -1);
        // Judged and queued at once: no other call starts a run in between.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_toolsRunning.erase(name);
        if (m_toolsRunning.empty()) {
            updateProgress(kProgressStart, "START");
            updateProgress(kProgressChunk, kBusyText);
            updateProgress(kProgressEnd, "END");
        }
        return -1;
    }
    if (!StillTheCheckedDevice(*held, request.argv.front().c_str())) {
        release(name);
        return -1;
    }
    updateProgress(kProgressStart, "START");
    const std::string tool = request.argv.front();
    std::weak_ptr<ToolRun> run;
    // The tool opens the device by its name while it is still held: held until the tool ends.
    const int error = ToolRun::Start(
        m_loop, m_progress, std::move(request), relayErrors, [this, name, held] { release(name); }, &run);
    if (error == 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_runs.erase(std::remove_if(m_runs.begin(), m_runs.end(), [](const auto& r) { return r.expired(); }),
                     m_runs.end());
        m_runs.push_back(run);
    }
    if (error != 0) {
        // Its END is queued while the partition is still claimed: no other busy note comes before it.
        updateProgress(kProgressChunk, tool + ": " + strerror(error) + "\n");
        updateProgress(kProgressFailed, "FAILED 127");
        updateProgress(kProgressEnd, "END");
        release(name);
        return -1;
    }
    return 0;
}

void CBDiskManager::stopTools()
{
    std::vector<std::weak_ptr<ToolRun>> runs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        runs.swap(m_runs);
    }
    for (const std::weak_ptr<ToolRun>& run : runs)
        if (const std::shared_ptr<ToolRun> running = run.lock())
            running->stop(500ms);
}

int CBDiskManager::firstAid(const std::optional<std::string>& bsdName)
{
    const Held held = checkedForCaller(bsdName);
    if (!held)
        return -1;
    const std::string& name = held->name();
    const std::optional<std::string> stelvane = rootProgram(m_settings.stelvane);
    if (!stelvane)
        return -1;
    platform::SpawnRequest request;
    request.argv = {*stelvane, "/dev/" + name};
    request.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    return startTool(held, std::move(request), false);
}

int CBDiskManager::eraseNTFS(const std::optional<std::string>& bsdName)
{
    const Held held = checkedForCaller(bsdName);
    if (!held)
        return -1;
    const std::string& name = held->name();
    const std::optional<std::string> formatter = rootProgram(m_settings.formatter);
    if (!formatter)
        return -1;
    platform::SpawnRequest request;
    // Quick format, labelled "Untitled", also on a device that holds no partition table.
    request.argv = {*formatter, "-Q", "-v", "-F", "-L", "Untitled", "/dev/" + name};
    request.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    return startTool(held, std::move(request), true);
}
