#pragma once
// Starting programs: always an argument vector, never a shell line. The child gets descriptors 0-2
// only (standard input /dev/null unless given), default signal handling and an empty signal mask.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The ids a child runs under when they are to differ from ours (root only).
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups; empty: none
};
// The ids of `uid` from the user database: its primary group and supplementary groups; a uid
// without an account runs with gid = uid and no groups.
RunAs RunAsUser(uid_t uid);

struct SpawnRequest {
    std::vector<std::string> argv;                   // argv[0] is the program's path (no PATH search)
    std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; unset: ours
    int stdinFd = -1;                                // -1: /dev/null
    int stdoutFd = -1;                               // -1: /dev/null
    int stderrFd = -1;                               // -1: /dev/null
    std::optional<RunAs> runAs;
    bool newSession = false;                         // the child leads a session of its own
    std::vector<int> passedFds;                      // the child's descriptors 3, 4, ... in order (not with runAs)
};

// Starts the program; 0 and its pid, or the errno of the failure (a program that cannot be
// executed is a failure, not a child that exits 127).
int Spawn(const SpawnRequest& request, pid_t& pid);

// A pidfd for a child (poll: readable once it has ended); -1 when the system has none.
int OpenPidFd(pid_t pid);

// How a child ended.
struct ExitInfo {
    bool exited = false;
    int status = -1;  // exit status when exited
    int signal = 0;   // terminating signal otherwise
};
ExitInfo DecodeWaitStatus(int waitStatus);
// Reaps `pid` (waiting when `block`); nullopt when it has not ended (or is no child of ours).
std::optional<ExitInfo> Reap(pid_t pid, bool block);

// Runs `work` in a child process and waits for it without limit: call it on a thread that may wait
// (a DeviceWaits question). The child is forked from a process with threads and never executes a
// program: `work` keeps to raw system calls (no malloc, no library that takes a lock, which another
// thread may have held at the fork); anything more asks a program (AnswerOfProgram). The child keeps
// only descriptors 0-2, its answer pipe as descriptor 3, to which `work` writes its answer (at most
// 1 MiB), and `keep` as descriptor 4 (when not -1): nothing else of ours (other calls' devices,
// sockets, pipes) stays held by a child that may wait a long time.
// The answer, or nullopt when the child could not be started or ended other than with status 0.
std::optional<std::string> AnswerOfChild(const std::function<void(int answer, int kept)>& work, int keep = -1);
// The same asked of the program `argv` (argv[0] its path; OwnProgram() for a fresh copy of this
// one): its descriptor 3 is the answer pipe; it reads and writes /dev/null in place of standard
// input and output and keeps our standard error.
std::optional<std::string> AnswerOfProgram(const std::vector<std::string>& argv);
// This program's own file as the kernel holds it: no name anyone can change on the way.
const char* OwnProgram();
// Whether `pid` is such a child of this process, still running: it only reads, on our behalf.
bool IsAnsweringChild(pid_t pid);

// `program` when it holds a '/', else its first match in PATH (or, when PATH is unset, the usual
// system folders); "" when none is executable.
std::string FindProgram(const std::string& program);

}  // namespace platform
