/*
 * Starts programs by fork and exec, and learns about mounts and open files by reading /proc afresh
 * on each call. UnmountAndWait builds on that: it detaches a mount, then polls ProcessesHolding
 * through FileInUse, since a lazy detach can return before the server has let go.
 */
#include "TestProcesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

int RunProgram(std::vector<std::string> arguments)
{
    return RunProgram(std::move(arguments), std::string());
}

int RunProgram(std::vector<std::string> arguments, const std::string& input)
{
    if (arguments.empty())
        return -1;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        // dup2 leaves close-on-exec off on the new descriptor, so the program keeps its standard
        // streams while the original pipe ends vanish at exec; a write end left open in it would
        // keep its input from ever ending.
        dup2(in[0], STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    if (pid > 0 && !input.empty())
        (void)!write(in[1], input.data(), input.size());
    // Closing the write end gives the program end of file; with empty input it meets that at once.
    close(in[1]);
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> MountEntry(const std::string& path)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::vector<std::string> entry;
        for (std::string f; fields >> f;)
            entry.push_back(f);
        // Four fields at least, so MountType may take entry[2] once the entry is not empty.
        if (entry.size() >= 4 && entry[1] == path)
            return entry;
    }
    return {};
}

std::string MountType(const std::string& path)
{
    std::vector<std::string> entry = MountEntry(path);
    return entry.empty() ? std::string() : entry[2];
}

std::vector<int> ProcessesHolding(const std::string& path)
{
    std::vector<int> holders;
    DIR* proc = opendir("/proc");
    if (!proc)
        return holders;
    while (dirent* process = readdir(proc)) {
        const std::string fdDir = std::string("/proc/") + process->d_name + "/fd";
        // Entries that are no process have no fd folder, and those of ended or inaccessible
        // processes fail to open too; they are passed over.
        DIR* fds = opendir(fdDir.c_str());
        if (!fds)
            continue;
        bool holds = false;
        while (dirent* fd = readdir(fds)) {
            char target[4096];
            const ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            // readlink adds no terminator, so n sets the length. The match is by text: path must
            // be absolute and free of links, as the kernel shows it.
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
                holds = true;
        }
        closedir(fds);
        if (holds)
            holders.push_back(atoi(process->d_name));
    }
    closedir(proc);
    return holders;
}

bool FileInUse(const std::string& path) { return !ProcessesHolding(path).empty(); }

bool UnmountAndWait(const std::string& mountPoint, const std::string& image, int steps)
{
    umount2(mountPoint.c_str(), MNT_DETACH);
    // Once seen free, it is: a second look could find a disk watcher's momentary probe of the
    // device (every new or changed device gets one) and take it for the server.
    for (int i = 0; i < steps; ++i) {
        if (!FileInUse(image))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
