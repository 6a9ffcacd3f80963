#pragma once
// Runs a program to its end and hands back what it wrote. The helper daemon and the application
// use it; the program is started with an argument vector (posix_spawn, standard input /dev/null,
// descriptors 0-2 only) and both output pipes are drained while it runs, so any amount of output
// is fine. Once the program has been reaped, what its pipes still hold is read and the run ends:
// a detached grandchild that keeps a pipe open cannot hold the caller.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Spawn.h"

class TaskWrapper {
public:
    struct Options {
        std::optional<std::vector<std::string>> environment;  // "NAME=value"; unset: ours
        std::optional<platform::RunAs> runAs;                 // other ids (root only)
        // Past this the program is killed (SIGKILL) and, should it not go at once (stuck in the
        // kernel on a device that does not answer), left to end alone: the caller waits no longer.
        std::optional<std::chrono::milliseconds> timeLimit;
    };

    // Runs `path` with `arguments` (argv[1...]) and waits for its end (or the time limit).
    static TaskWrapper runTaskAtLaunchPath(const std::string& path, const std::vector<std::string>& arguments,
                                           const Options& options);
    static TaskWrapper runTaskAtLaunchPath(const std::string& path, const std::vector<std::string>& arguments)
    {
        return runTaskAtLaunchPath(path, arguments, Options());
    }
    // "/bin/sh" "-c" `command`: for a person's command line only; the programs pass argument vectors.
    static TaskWrapper runScript(const std::string& command);

    // Standard output and standard error as UTF-8; nullopt when not valid UTF-8 or not launched.
    std::optional<std::string> response;
    std::optional<std::string> errorMessage;
    int terminationStatus = -1;  // the exit status; -1 when it ended by a signal or never started
    int terminationSignal = 0;   // the signal that ended it, else 0
    int launchError = 0;         // errno when it could not be started, else 0
    bool timedOut = false;       // killed at the time limit

    bool launched() const { return launchError == 0; }
    // Started, exited normally with status 0.
    bool succeeded() const { return launchError == 0 && terminationSignal == 0 && terminationStatus == 0; }
};
