#pragma once
// Runs a program by argument vector (no shell) and collects its output: the stop-gap under the
// privileged runner and the root helper until the shared task runner is in the tree.
#include <string>
#include <vector>

namespace platform {

struct CapturedRun {
    bool started = false;
    int exitStatus = -1;  // -1 when the program did not exit normally
    int signal = 0;       // the signal that ended it, else 0
    std::string output;
    std::string errorOutput;
};

// `arguments[0]` is the program's path. `environment` (NAME=value entries) replaces the
// caller's when `replaceEnvironment` is set. Standard input is /dev/null; the child gets no
// descriptor beyond 0-2. Waits for the end; both pipes are drained while it runs.
CapturedRun SpawnAndCapture(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment = {},
                            bool replaceEnvironment = false);

}  // namespace platform
