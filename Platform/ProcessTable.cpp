#include "ProcessTable.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace platform {

bool IsProcessRunning(const std::string& name)
{
    if (name.empty())
        return false;
    // The kernel keeps 15 bytes of a command name (TASK_COMM_LEN less its terminator).
    const std::string wanted = name.substr(0, 15);
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    const pid_t self = getpid();
    bool found = false;
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0 || pid == self)
            continue;
        std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
        std::string command;
        if (std::getline(comm, command) && command == wanted) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace platform
