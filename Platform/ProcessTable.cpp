#include "ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "Spawn.h"

namespace platform {
namespace {

constexpr size_t kCommandNameLength = 15;

bool AllDigits(const char* s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

std::string ReadSmallFile(const std::string& path, size_t limit = 65536)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < limit)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may itself hold ") ".
bool ParseStat(const std::string& text, ProcessEntry& entry, char& state)
{
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > text.size())
        return false;
    entry.name = text.substr(open + 1, close - open - 1);
    state = text[close + 2];
    entry.parent = static_cast<pid_t>(strtol(text.c_str() + close + 4, nullptr, 10));
    return true;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses()
{
    std::vector<ProcessEntry> list;
    DIR* proc = opendir("/proc");
    if (!proc)
        return list;
    while (dirent* d = readdir(proc)) {
        if (!AllDigits(d->d_name))
            continue;
        const std::string dir = std::string("/proc/") + d->d_name;
        ProcessEntry entry;
        entry.pid = static_cast<pid_t>(atol(d->d_name));
        char state = 0;
        if (!ParseStat(ReadSmallFile(dir + "/stat"), entry, state) || state == 'Z' || state == 'X')
            continue;
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0)
            continue;
        entry.uid = st.st_uid;
        // The owner of /proc/<pid> is the effective id; the real one is in status.
        std::istringstream status(ReadSmallFile(dir + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Uid:", 0) == 0) {
                entry.uid = static_cast<uid_t>(strtoul(line.c_str() + 4, nullptr, 10));
                break;
            }
        list.push_back(std::move(entry));
    }
    closedir(proc);
    return list;
}

bool processIsRunning(std::string_view name)
{
    const std::string wanted(name.substr(0, kCommandNameLength));
    const pid_t self = getpid();
    for (const ProcessEntry& p : ListProcesses())
        if (p.pid != self && p.name == wanted)
            return true;
    return false;
}

std::vector<std::string> DeviceNodeNames(dev_t device)
{
    std::vector<std::string> names;
    const std::string sys = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::istringstream uevent(ReadSmallFile(sys + "/uevent"));
    for (std::string line; std::getline(uevent, line);)
        if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8)
            names.push_back("/dev/" + line.substr(8));
    char target[512];
    const ssize_t n = readlink(sys.c_str(), target, sizeof target - 1);
    if (n > 0) {
        const std::string link(target, static_cast<size_t>(n));
        const std::string node = "/dev/" + link.substr(link.rfind('/') + 1);
        if (std::find(names.begin(), names.end(), node) == names.end())
            names.push_back(node);
    }
    return names;
}

namespace {

// The search ends past this many processes and descriptors, whatever other users' processes hold
// (a busy machine has tens of thousands; millions would cost seconds each time): the device then
// counts as held, never as free while not known to be. A count, not a time: a loaded machine is no
// reason to take a device as held.
constexpr size_t kMostLookedAt = 500000;

// The value of the line "<key>:\t<value>" of a /proc/<pid>/fdinfo text; nullopt without it.
std::optional<unsigned long long> FdInfoValue(const std::string& text, const std::string& key, int base)
{
    const std::string head = key + ":";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, head.size(), head) == 0) {
            errno = 0;
            char* stop = nullptr;
            const char* value = text.c_str() + at + head.size();
            const unsigned long long number = strtoull(value, &stop, base);
            if (errno || stop == value)
                return std::nullopt;
            return number;
        }
        at = end + 1;
    }
    return std::nullopt;
}

// Whether the descriptor /proc/<pid>/fd/<fd>, whose link text names one of the device's nodes
// (whose inode number is `inode`, 0 when unknown), is the device opened for use. What /proc
// writes of it is read, and the file's attributes as the kernel keeps them: its file system is
// never asked (a user's FUSE server may not answer), and nothing larger than the descriptor's own
// lines is read, so a file made to look like the node (another user's, in a namespace of theirs)
// costs no more than the node itself.
bool IsTheDevice(const std::string& processDir, const char* fd, dev_t device, ino_t inode)
{
    const std::string info = ReadSmallFile(processDir + "/fdinfo/" + fd);
    const std::optional<unsigned long long> flags = FdInfoValue(info, "flags", 8);
    if (!flags || (*flags & O_PATH))
        return false;  // closed meanwhile, or a path that opens no device
    const std::optional<unsigned long long> number = FdInfoValue(info, "ino", 10);
    if (inode && number && *number != inode)
        return false;
    struct statx st {};
    if (statx(AT_FDCWD, (processDir + "/fd/" + fd).c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0)
        return false;
    return S_ISBLK(st.stx_mode) && makedev(st.stx_rdev_major, st.stx_rdev_minor) == device;
}

}  // namespace

bool DeviceHeldOpen(dev_t device, bool countOurs)
{
    std::vector<std::string> nodes;
    ino_t inode = 0;
    for (const std::string& name : DeviceNodeNames(device)) {
        struct stat st {};
        if (lstat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
            nodes.push_back(name);
            inode = st.st_ino;
        }
    }
    if (nodes.empty())
        return false;
    // Two names of one node (DEVNAME and the sysfs name) are one inode; should they differ, the
    // inode is not used to pass files by.
    for (const std::string& name : nodes) {
        struct stat st {};
        if (lstat(name.c_str(), &st) != 0 || st.st_ino != inode)
            inode = 0;
    }
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    size_t lookedAt = 0;
    const std::string self = std::to_string(getpid());
    bool held = false;
    while (!held) {
        dirent* process = readdir(proc);
        if (!process)
            break;
        if (!AllDigits(process->d_name) || (!countOurs && self == process->d_name))
            continue;
        if (++lookedAt > kMostLookedAt) {
            held = true;  // not known to be free
            break;
        }
        // Our children that only read (questions to devices) count as we do.
        if (!countOurs && IsAnsweringChild(static_cast<pid_t>(atol(process->d_name))))
            continue;
        const std::string processDir = std::string("/proc/") + process->d_name;
        const std::string fdDir = processDir + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds)
            continue;
        while (dirent* fd = readdir(fds)) {
            if (!AllDigits(fd->d_name))
                continue;
            if (++lookedAt > kMostLookedAt) {
                held = true;
                break;
            }
            // The link's text first: only a descriptor named like the node is looked through, and
            // then without asking its file system (a user's FUSE server may never answer).
            char target[512];
            const ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            const std::string text(target, static_cast<size_t>(n));
            if (std::find(nodes.begin(), nodes.end(), text) != nodes.end() &&
                IsTheDevice(processDir, fd->d_name, device, inode)) {
                held = true;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return held;
}

}  // namespace platform
