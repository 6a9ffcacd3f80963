#pragma once
// The process table as /proc shows it.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    uid_t uid = 0;      // real user id
    std::string name;   // command name, at most 15 characters
};

// Every process that has not ended (zombies left out).
std::vector<ProcessEntry> ListProcesses();

// The process-running test by name: true when a process other than the caller has `name` as its
// command name. The kernel keeps command names to 15 characters, so a longer `name` matches by
// its first 15.
bool processIsRunning(std::string_view name);

// True when some process has the block device `device` open (a descriptor of /proc/<pid>/fd that
// resolves to a device node with that number). Only /dev links are looked at, so a file on a
// hung FUSE mount cannot stall the search.
bool DeviceHeldOpen(dev_t device);

}  // namespace platform
