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

// The names the block device `device` has in /dev: the kernel's node name (DEVNAME) and its
// sysfs name.
std::vector<std::string> DeviceNodeNames(dev_t device);

// True when some process has the block device `device` open: a descriptor of /proc/<pid>/fd whose
// link text is one of its node names and that is a block device of that number, opened for use (an
// O_PATH descriptor opens no device). A file of that name elsewhere (in a user's own /dev, in a
// mount namespace of theirs) is not the device, and costs no more than the device's own node: the
// descriptor's fdinfo and the attributes the kernel keeps are read, never its file system asked
// (a user's hung FUSE file under /dev/shm, say, cannot stall the search), nor anything as large as
// a process's mount table. A node made elsewhere by root is not seen (an exclusive open still finds
// the mounts and holders). The search is bounded: past half a million processes and descriptors
// it answers true (held).
// The caller's own descriptors count unless `countOurs` is false (a helper holding the device it
// acts on), and so do those of its children that only read (IsAnsweringChild).
bool DeviceHeldOpen(dev_t device, bool countOurs = true);

}  // namespace platform
