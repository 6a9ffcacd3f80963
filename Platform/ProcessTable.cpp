#include "ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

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

std::string ReadSmallFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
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

bool DeviceHeldOpen(dev_t device)
{
    const std::vector<std::string> names = DeviceNodeNames(device);
    if (names.empty())
        return false;
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    bool held = false;
    while (!held) {
        dirent* process = readdir(proc);
        if (!process)
            break;
        if (!AllDigits(process->d_name))
            continue;
        const std::string fdDir = std::string("/proc/") + process->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds)
            continue;
        while (dirent* fd = readdir(fds)) {
            if (!AllDigits(fd->d_name))
                continue;
            // Only the link's text: looking through it would enter whatever file system the file
            // is on, a user's FUSE server that never answers included.
            char target[512];
            const ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            const std::string text(target, static_cast<size_t>(n));
            if (std::find(names.begin(), names.end(), text) != names.end()) {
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
