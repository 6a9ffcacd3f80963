/*
 * Turns kernel block-device events and mount-table changes into calls on a DiskEventTracker that a
 * single thread owns. Start opens four descriptors, gives the tracker its access to the system as
 * callbacks and starts the thread; Run then sleeps in poll and serves whichever descriptor or
 * timer is due. Other threads signal it through eventfds: Stop writes m_wake, while Reprobe leaves
 * a name in a locked set and writes m_reprobeWake. What the tracker learns of a device comes back
 * through m_known, which Known reads.
 */
#include "SystemDiskWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstring>

#include "DiskEventTracker.h"

extern char** environ;

namespace platform {
namespace {

// A look at a device reads a few sectors; one that has not answered within this long is given up
// for now, and the devices left waiting at once are bounded.
constexpr auto kLookLimit = std::chrono::seconds(5);
constexpr int kLooksUnderWay = 8;

// Run passes an event on only when block is set and name is not empty.
struct Uevent {
    std::string action, name;
    bool block = false;
};

// "ACTION@DEVPATH\0KEY=VALUE\0..."; the device's name is the last part of DEVPATH, which is
// also its entry in /sys/class/block.
Uevent ParseUevent(const char* data, size_t size)
{
    // For add@/devices/x/block/sda/sda1 followed by ACTION=add, SUBSYSTEM=block and
    // DEVPATH=/devices/x/block/sda/sda1 the result is action add, name sda1, block true. Later
    // fields without an equals sign are skipped, and a last field that lacks its zero byte ends at
    // size.
    Uevent event;
    size_t at = 0;
    bool first = true;
    while (at < size) {
        size_t end = at;
        while (end < size && data[end] != '\0')
            ++end;
        std::string field(data + at, end - at);
        at = end + 1;
        if (first) {
            first = false;
            if (field.find('@') == std::string::npos)
                return {};  // not a kernel message
            continue;
        }
        size_t equals = field.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = field.substr(0, equals), value = field.substr(equals + 1);
        if (key == "ACTION")
            event.action = value;
        else if (key == "SUBSYSTEM")
            event.block = value == "block";
        else if (key == "DEVPATH")
            event.name = value.substr(value.rfind('/') + 1);
    }
    return event;
}

}  // namespace

SystemDiskWatcher::SystemDiskWatcher() : SystemDiskWatcher(Options{}) {}

SystemDiskWatcher::SystemDiskWatcher(Options options)
    : m_options(std::move(options)), m_looks(kLooksUnderWay, m_options.roots)
{
}

SystemDiskWatcher::~SystemDiskWatcher()
{
    Stop();
}

std::optional<DiskDescription> SystemDiskWatcher::Describe(const std::string& name) const
{
    // Does not ask m_options.accept, so it answers for devices the watcher itself passes over too.
    return DescribeBlockDevice(name, m_options.roots);
}

std::optional<DiskDescription> SystemDiskWatcher::Known(const std::string& name) const
{
    // Answers from what the tracker last reported through world.known; Stop empties it.
    return m_known.Get(name);
}

std::vector<MountEntry> SystemDiskWatcher::Mounts() const
{
    return ReadMountTable();
}

void SystemDiskWatcher::Reprobe(const std::string& name)
{
    {
        // The name goes in before the wake-up is written, so the thread finds it when it wakes.
        // Asking twice for a name the thread has not yet taken counts once, as this is a set.
        std::lock_guard lock(m_reprobeMutex);
        m_reprobes.insert(name);
    }
    if (m_reprobeWake >= 0) {
        uint64_t one = 1;
        ssize_t written = write(m_reprobeWake, &one, sizeof one);
        (void)written;
    }
}

std::vector<std::string> SystemDiskWatcher::ListDevices() const
{
    std::vector<std::string> names;
    DIR* dir = opendir(m_options.roots.sysBlock.c_str());
    if (!dir)
        return names;
    while (struct dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

bool SystemDiskWatcher::UnmountWithoutForce(const MountEntry& entry, const DiskDescription& disk)
{
    // Neither MNT_FORCE nor MNT_DETACH is given, so a mount still in use fails with EBUSY and the
    // answer is false. UMOUNT_NOFOLLOW keeps a link at the mount point from being followed.
    if (geteuid() == 0)
        return umount2(entry.mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0;
    // A user's mounts belong to udisks; it ends them for the user who may.
    static const char* const candidates[] = {"/usr/bin/udisksctl", "/bin/udisksctl"};
    const char* program = nullptr;
    for (const char* candidate : candidates)
        if (access(candidate, X_OK) == 0)
            program = candidate;
    if (!program || disk.name.empty())
        return false;
    // This way goes by the device node and not by entry.mountPoint: a disk named sdb1 is unmounted
    // as /dev/sdb1.
    std::string node = "/dev/" + disk.name;
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("unmount"), const_cast<char*>("-b"),
                    node.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    // Blocks the caller until udisksctl ends; only a normal exit with status 0 counts as
    // unmounted.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SystemDiskWatcher::Start(Handlers handlers)
{
    // Another Start before Stop changes nothing, and the handlers passed to it are dropped.
    if (m_thread.joinable())
        return;
    m_uevents = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (m_uevents >= 0) {
        // A burst of events (a disk with many partitions) must not overflow the queue; as root
        // the limit can be lifted.
        int size = 4 * 1024 * 1024;
        if (setsockopt(m_uevents, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(m_uevents, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_nl address {};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1;  // the kernel's own events, not udev's
        if (bind(m_uevents, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_uevents);
            m_uevents = -1;
        }
    }
    m_mountinfo = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_reprobeWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // All four descriptors are needed. Stop closes those that did open; there is no thread to join
    // yet.
    if (m_uevents < 0 || m_mountinfo < 0 || m_wake < 0 || m_reprobeWake < 0) {
        Stop();
        return;
    }

    DiskEventTracker::World world;
    // The callbacks hold this, so the watcher must outlive the thread; Stop, which the destructor
    // calls, joins it before any member goes away.
    world.listDevices = [this] { return ListDevices(); };
    world.describe = [this](const std::string& name) -> DeviceLook {
        // sysfs alone is enough for accept to judge by; only a device it takes goes on to the look
        // with a time limit.
        std::optional<DiskDescription> disk = DescribeBlockDeviceFromSysfs(name, m_options.roots);
        // A device this watcher does not look after is never read.
        if (!disk || (m_options.accept && !m_options.accept(*disk)))
            return disk;
        return m_looks.Look(*disk, kLookLimit);
    };
    world.readMounts = [] { return ReadMountTable(); };
    world.unmount = &SystemDiskWatcher::UnmountWithoutForce;
    world.accept = m_options.accept;
    world.known = [this](const std::string& name, const DiskDescription* disk) { m_known.Set(name, disk); };
    auto tracker = std::make_unique<DiskEventTracker>(std::move(world), std::move(handlers));
    // The lambda is mutable so that it can move the tracker out of its own capture; Run is the
    // owner from then on.
    m_thread = std::thread([this, tracker = std::move(tracker)]() mutable { Run(std::move(tracker)); });
}

void SystemDiskWatcher::Stop()
{
    // The order matters: the thread is woken, the looks are cancelled, the thread is joined, and
    // only then are the descriptors closed. The thread polls them until it ends, and a number
    // freed earlier could be given to another file in the meantime. With descriptors at -1 and no
    // thread, a repeated call has nothing to wake, join or close. It must not run on the watcher's
    // own thread, which cannot join itself.
    if (m_wake >= 0) {
        uint64_t one = 1;
        ssize_t written = write(m_wake, &one, sizeof one);
        (void)written;
    }
    m_looks.Cancel();
    if (m_thread.joinable())
        m_thread.join();
    m_known.Clear();
    for (int* fd : {&m_uevents, &m_mountinfo, &m_wake, &m_reprobeWake}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void SystemDiskWatcher::Run(std::unique_ptr<DiskEventTracker> tracker)
{
    using Clock = std::chrono::steady_clock;
    // How long a disk that lost a partition is left to settle before it is looked at again.
    constexpr auto kSettle = std::chrono::milliseconds(500);
    // How often devices that did not answer are looked at again.
    constexpr auto kLookAgain = std::chrono::seconds(5);
    std::optional<Clock::time_point> recheckAt, lookAgainAt;

    // The event socket is bound by now, so events that arrive during Begin wait in its queue for
    // the loop below.
    tracker->Begin();
    std::vector<char> buffer(16384);
    for (;;) {
        // The time is set only when none is running, so further losses within the 500 ms do not
        // push the recheck back.
        if (!recheckAt && tracker->HasPendingRechecks())
            recheckAt = Clock::now() + kSettle;
        if (!lookAgainAt && tracker->HasUnanswered())
            lookAgainAt = Clock::now() + kLookAgain;
        int timeout = -1;
        for (const std::optional<Clock::time_point>& at : {recheckAt, lookAgainAt}) {
            if (!at)
                continue;
            // The nearer time wins: with 300 ms left for one and 4200 for the other, poll waits
            // 300. With neither set, timeout stays -1 and poll waits for a descriptor alone. A
            // time already past gives 0, and so does a remainder under a millisecond, in which
            // case the loop turns again until the time has come.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now()).count();
            const int wait = static_cast<int>(std::max<long long>(0, left));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        pollfd fds[4] = {{m_wake, POLLIN, 0}, {m_uevents, POLLIN, 0}, {m_mountinfo, POLLPRI, 0},
                         {m_reprobeWake, POLLIN, 0}};
        if (poll(fds, 4, timeout) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // m_wake is never read, so once written it stays readable and the request to stop cannot
        // be missed. It is checked before any other work of this turn.
        if (fds[0].revents)
            return;
        if (recheckAt && Clock::now() >= *recheckAt) {
            recheckAt.reset();
            tracker->RecheckSettled();
        }
        if (lookAgainAt && Clock::now() >= *lookAgainAt) {
            lookAgainAt.reset();
            tracker->LookAgainAtUnanswered();
        }
        // Any flag will do here: a queue overflow is raised as a socket error, which recvmsg then
        // returns as ENOBUFS.
        if (fds[1].revents) {
            bool lost = false;
            std::vector<Uevent> events;
            for (;;) {
                sockaddr_nl sender {};
                iovec io{buffer.data(), buffer.size()};
                msghdr message {};
                message.msg_name = &sender;
                message.msg_namelen = sizeof sender;
                message.msg_iov = &io;
                message.msg_iovlen = 1;
                ssize_t n = recvmsg(m_uevents, &message, 0);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    // Reading goes on after an overflow, so the queue is emptied before Rescan is
                    // called.
                    if (errno == ENOBUFS) {
                        lost = true;
                        continue;
                    }
                    break;  // EAGAIN: drained
                }
                // Only the kernel (port 0) speaks for the devices; anything else is ignored.
                if (message.msg_namelen != sizeof sender || sender.nl_pid != 0 || (message.msg_flags & MSG_TRUNC))
                    continue;
                Uevent event = ParseUevent(buffer.data(), static_cast<size_t>(n));
                if (event.block && !event.name.empty())
                    events.push_back(std::move(event));
            }
            // After an overflow nobody can tell which events are missing, so the ones collected
            // are dropped and a rescan takes their place. Otherwise they are handed on in the
            // order they came.
            if (lost) {
                tracker->Rescan();
            } else {
                for (const Uevent& event : events)
                    tracker->DeviceEvent(event.action, event.name);
            }
        }
        // The kernel marks a changed mount table with these flags; nothing is read from the
        // descriptor here, it serves as the signal only.
        if (fds[2].revents & (POLLPRI | POLLERR))
            tracker->MountsChanged();
        if (fds[3].revents) {
            // The counter is reset before the names are taken. A Reprobe that falls in between
            // either has its name taken now or wakes the next turn, so none is lost.
            uint64_t count = 0;
            ssize_t got = read(m_reprobeWake, &count, sizeof count);
            (void)got;
            std::set<std::string> names;
            {
                // The lock covers only the swap, so Reprobe never waits for the device work that
                // follows.
                std::lock_guard lock(m_reprobeMutex);
                names.swap(m_reprobes);
            }
            // A look that was asked for takes the same path as a change event from the kernel.
            for (const std::string& name : names)
                tracker->DeviceEvent("change", name);
        }
    }
}

}  // namespace platform
