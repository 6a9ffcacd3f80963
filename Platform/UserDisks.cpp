#include "UserDisks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "HeldDevice.h"
#include "PartitionUse.h"
#include "ProductMount.h"

namespace platform {
namespace {

std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string Parent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool StartsWith(const std::string& text, const std::string& head)
{
    return text.size() > head.size() && text.compare(0, head.size(), head) == 0;
}

// The child's part: the user's ids, then the open. Raw system calls only (the parent has threads).
[[noreturn]] void OpenAsUser(const char* path, const RunAs& user, dev_t device, ino_t inode)
{
    if (syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0 || syscall(SYS_setgid, user.gid) != 0 ||
        syscall(SYS_setuid, user.uid) != 0)
        _exit(3);
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        _exit(1);
    struct stat st {};
    _exit(fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode ? 0 : 2);
}

}  // namespace

std::string WholeDiskOf(const std::string& name, const std::string& sys)
{
    if (!IsWellFormedBlockName(name))
        return {};
    const std::string entry = sys + "/class/block/" + name;
    if (access(entry.c_str(), F_OK) != 0)
        return {};
    if (access((entry + "/partition").c_str(), F_OK) != 0)
        return name;
    const std::string device = RealPath(entry);
    const std::string disk = device.empty() ? std::string() : BaseName(Parent(device));
    return IsWellFormedBlockName(disk) ? disk : std::string();
}

bool IsHotPluggable(const std::string& disk, const std::string& sys)
{
    if (!IsWellFormedBlockName(disk))
        return false;
    const std::string entry = sys + "/class/block/" + disk;
    if (FirstLine(entry + "/removable") == "1")
        return true;
    const std::string devices = RealPath(sys + "/devices");
    std::string dir = RealPath(entry);
    if (devices.empty() || dir.empty())
        return false;
    for (dir = Parent(dir); StartsWith(dir, devices + "/"); dir = Parent(dir)) {
        char link[PATH_MAX];
        const ssize_t n = readlink((dir + "/subsystem").c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        const std::string bus = BaseName(std::string(link, static_cast<size_t>(n)));
        if (bus == "usb" || bus == "mmc" || bus == "sdio" || bus == "ieee1394" || bus == "firewire" ||
            bus == "thunderbolt")
            return true;
    }
    return false;
}

namespace {

// The user opens `path` for reading and writing, and it is the file `backing`: opened with that
// user's ids, in a child process that is killed when it has not answered within `limit`.
bool UserOpensFile(const std::string& path, const HeldDevice::Backing& backing, const RunAs& user,
                   std::chrono::milliseconds limit)
{
    if (path.empty() || path[0] != '/')
        return false;
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
        OpenAsUser(path.c_str(), user, backing.device, backing.inode);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    bool ended = true;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
        }
        ended = ready > 0;
        close(pidfd);
    }
    // A wait on a FUSE server that does not answer ends with SIGKILL.
    if (!ended)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool LoopBackedByFileOf(const std::string& loop, const RunAs& user, std::chrono::milliseconds limit)
{
    const std::shared_ptr<const HeldDevice> held = HeldDevice::Hold(loop);
    if (!held || !held->backing() || WholeDiskOf(loop) != loop)
        return false;
    // The backing file as the kernel holds it: the file the user opens must be this one.
    return UserOpensFile(FirstLine("/sys/class/block/" + loop + "/loop/backing_file"), *held->backing(), user, limit);
}

bool DiskIsUsers(const HeldDevice& held, const RunAs& user, std::string* why)
{
    const std::string disk = WholeDiskOf(held.name());
    if (disk.empty()) {
        if (why)
            *why = "not a block device here";
        return false;
    }
    if (IsHotPluggable(disk))
        return true;
    if (!held.backing()) {
        if (why)
            *why = "neither removable nor hot-plugged";
        return false;
    }
    // The file the loop device is bound to while it is held: the one the user must open.
    if (UserOpensFile(FirstLine("/sys/class/block/" + disk + "/loop/backing_file"), *held.backing(), user,
                      std::chrono::seconds(5)))
        return true;
    if (why)
        *why = "a loop device over a file uid " + std::to_string(user.uid) + " may not read and write";
    return false;
}

bool DiskIsUsers(const std::string& name, const RunAs& user, std::string* why)
{
    const std::shared_ptr<const HeldDevice> held = HeldDevice::Hold(name);
    if (!held) {
        if (why)
            *why = "not a block device here";
        return false;
    }
    return DiskIsUsers(*held, user, why);
}

namespace {

// A mount made for someone: in a user's folder of the desktop's (/media/<user>/…,
// /run/media/<user>/…, as udisks2 mounts for a user; root's counts as the system's), or in a
// user's folder of Tarnwell's own mount points.
bool MadeForSomeone(const std::string& point)
{
    for (const std::string base : {"/media/", "/run/media/"}) {
        if (!StartsWith(point, base))
            continue;
        const size_t slash = point.find('/', base.size());
        // A mount right in /media (/media/cdrom) is in nobody's folder.
        return slash != std::string::npos && point.compare(base.size(), slash - base.size(), "root") != 0;
    }
    return StartsWith(point, ProductMountBase() + "/");
}

}  // namespace

bool MayEndMount(const MountEntry& entry, const MountRules& rules)
{
    const std::string& point = entry.mountPoint;
    if (point == rules.productPoint || point == rules.helperPoint)
        return true;
    if (!rules.userName.empty() &&
        (StartsWith(point, "/media/" + rules.userName + "/") || StartsWith(point, "/run/media/" + rules.userName + "/")))
        return true;
    // The system's read-only NTFS mount is taken over; one made for another user is theirs, and
    // stays, as udisks2 leaves it without an administrator.
    return rules.holdsNtfs && IsReadOnlyMount(entry) && !MadeForSomeone(point);
}

}  // namespace platform
