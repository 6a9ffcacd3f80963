#pragma once
// The process table by command name, as the kernel keeps it in /proc/<pid>/comm.
#include <string>

namespace platform {

// Whether a process other than the caller has exactly the command name that `name` gets from
// the kernel (its first 15 bytes). An empty name, or a table that cannot be read, gives false.
bool IsProcessRunning(const std::string& name);

}  // namespace platform
