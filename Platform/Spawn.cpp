/*
 * Starts programs with chosen descriptors, signals and ids, and collects how children end or what
 * they answer. Spawn builds the pointer arrays exec needs and uses ForkExec when the ids must
 * change, PosixSpawn otherwise; its caller reaps the child with Reap. AnswerOfChild and
 * AnswerOfProgram instead give the child a pipe, note its pid in a set shared under one mutex, and
 * leave the rest to AnswerAndEnd, which reads to the end, reaps the child and removes the pid.
 * Code that reaps children in general must leave those alone, or their answer is lost;
 * IsAnsweringChild tells them apart.
 */
#include "Spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

extern char** environ;

namespace platform {
namespace {

// The pointers lead into `strings`, which must outlive them unchanged. The closing null is what
// exec takes as the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The run-as case: posix_spawn cannot change ids, so fork and do only async-signal-safe work in
// the child (raw system calls for the ids: the child has a single thread); an exec failure
// travels back through a close-on-exec pipe.
int ForkExec(const SpawnRequest& request, char* const* argv, char* const* envp, pid_t& pid)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        const int saved = errno;
        close(report[0]);
        close(report[1]);
        return saved;
    }
    const int sources[3] = {request.stdinFd >= 0 ? request.stdinFd : devnull,
                            request.stdoutFd >= 0 ? request.stdoutFd : devnull,
                            request.stderrFd >= 0 ? request.stderrFd : devnull};
    const RunAs& as = *request.runAs;
    const pid_t child = fork();
    if (child == 0) {
        int failure = 0;
        // Copies above 0-2 first, so that placing one cannot clobber another's source.
        int moved[3];
        for (int i = 0; i < 3; ++i)
            moved[i] = fcntl(sources[i], F_DUPFD, 10);
        for (int i = 0; i < 3 && !failure; ++i)
            if (moved[i] < 0 || dup2(moved[i], i) < 0)
                failure = errno ? errno : EBADF;
        if (!failure) {
            // Everything but 0-2 and the report pipe is closed in two ranges around it: with the
            // pipe at 7, 3 to 6 and then 8 upwards. With the pipe at 3 the first range would be
            // empty, hence the test. The copies made above go too.
            if (report[1] > 3)
                syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1] - 1), 0u);
            syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0u, 0u);
            // An exec resets caught signals by itself, but ignored ones stay ignored and the mask
            // is inherited, so both are set here. SIGKILL and SIGSTOP cannot be changed.
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig)
                if (sig != SIGKILL && sig != SIGSTOP)
                    sigaction(sig, &action, nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (request.newSession && setsid() < 0)
                failure = errno;
        }
        // The order matters: once setuid has given up root, the child may no longer change its
        // groups or gid. An empty list drops all supplementary groups.
        if (!failure && syscall(SYS_setgroups, as.groups.size(), as.groups.data()) != 0)
            failure = errno;
        if (!failure && syscall(SYS_setgid, as.gid) != 0)
            failure = errno;
        if (!failure && syscall(SYS_setuid, as.uid) != 0)
            failure = errno;
        if (!failure) {
            execve(argv[0], argv, envp);
            failure = errno;
        }
        ssize_t ignored = write(report[1], &failure, sizeof failure);
        (void)ignored;
        // _exit, not exit: the parent's exit handlers and unflushed stdio buffers were copied by
        // the fork and must not run or be written here.
        _exit(127);
    }
    // Saved before the closes below, which may overwrite errno.
    const int forkError = errno;
    close(devnull);
    // Our write end must go before the read below, which would otherwise never see the end of the
    // pipe.
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return forkError;
    }
    int failure = 0;
    ssize_t n;
    // Waits until the child's exec closes the pipe (0 bytes read) or the child sends its errno.
    while ((n = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        // The child is about to exit with 127; reaping it here leaves no zombie, since the caller
        // gets no pid.
        Reap(child, true);
        return failure ? failure : ENOEXEC;
    }
    pid = child;
    return 0;
}

int PosixSpawn(const SpawnRequest& request, char* const* argv, char* const* envp, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0)
        return rc;
    rc = posix_spawnattr_init(&attributes);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    const int given[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
    // From here on the first failure stays in rc and skips the remaining steps, while the cleanup
    // at the end still runs.
    for (int i = 0; i < 3 && rc == 0; ++i)
        rc = given[i] >= 0 ? posix_spawn_file_actions_adddup2(&actions, given[i], i)
                           : posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    // The passed descriptors go to 3, 4, ... from copies above them all, so that placing one
    // cannot clobber another's source.
    std::vector<int> copies;
    // Copies start past the last target: eight passed descriptors go to 3-10, so their copies
    // start at 11.
    const int above = std::max(10, 3 + static_cast<int>(request.passedFds.size()));
    for (size_t i = 0; i < request.passedFds.size() && rc == 0; ++i) {
        const int copy = fcntl(request.passedFds[i], F_DUPFD_CLOEXEC, above);
        if (copy < 0) {
            rc = errno;
            break;
        }
        copies.push_back(copy);
        rc = posix_spawn_file_actions_adddup2(&actions, copy, 3 + static_cast<int>(i));
    }
    // Closes all that follows the passed descriptors; with two of them (3 and 4), from 5 on.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(copies.size()));
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (request.newSession)
        flags |= POSIX_SPAWN_SETSID;
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attributes, &all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attributes, flags);
    if (rc == 0)
        rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp);
    // The child has its own descriptors by now; these copies were only for the start.
    for (const int copy : copies)
        close(copy);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

RunAs RunAsUser(uid_t uid)
{
    RunAs as;
    as.uid = uid;
    as.gid = static_cast<gid_t>(uid);
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return as;
    as.gid = entry.pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the list is too small, getgrouplist fails and sets count to the number needed: for 70
    // groups the first call fails with 64 places and the second gets 70. If that fails as well,
    // the child runs with no supplementary groups.
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0)
            count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    as.groups = std::move(groups);
    return as;
}

int Spawn(const SpawnRequest& request, pid_t& pid)
{
    if (request.argv.empty() || request.argv[0].empty())
        return ENOENT;
    // ForkExec places descriptors 0-2 only, so the combination is refused.
    if (request.runAs && !request.passedFds.empty())
        return EINVAL;
    // Copied because exec takes non-const strings, and built before any fork because the child
    // must not allocate. `env` and `envp` stand outside the `if` so that they live until the
    // start.
    std::vector<std::string> args = request.argv;
    std::vector<char*> argv = Pointers(args);
    std::vector<std::string> env;
    std::vector<char*> envp;
    char* const* environment = environ;
    if (request.environment) {
        env = *request.environment;
        envp = Pointers(env);
        environment = envp.data();
    }
    return request.runAs ? ForkExec(request, argv.data(), environment, pid)
                         : PosixSpawn(request, argv.data(), environment, pid);
}

// The caller owns the descriptor and closes it.
int OpenPidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// An exit with status 1 arrives as 256 and gives exited and status 1; a kill by SIGKILL arrives as
// 9 and gives signal 9, with status left at -1.
ExitInfo DecodeWaitStatus(int waitStatus)
{
    ExitInfo info;
    if (WIFEXITED(waitStatus)) {
        info.exited = true;
        info.status = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        info.signal = WTERMSIG(waitStatus);
    }
    return info;
}

std::optional<ExitInfo> Reap(pid_t pid, bool block)
{
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, block ? 0 : WNOHANG);
        if (r == pid)
            return DecodeWaitStatus(status);
        if (r < 0 && errno == EINTR)
            continue;
        // Either 0, the child still running under WNOHANG, or an error such as ECHILD.
        return std::nullopt;
    }
}

namespace {

constexpr size_t kMaxAnswer = 1 << 20;

// The answering children not yet reaped, under their lock. Never destroyed: a question left
// waiting ends on a thread of its own, which may be after main has returned.
std::mutex& AnsweringMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::set<pid_t>& Answering()
{
    static auto* answering = new std::set<pid_t>;
    return *answering;
}

// In the child: descriptors 0-2, the answer pipe as 3 and `keep` as 4 stay; nothing else of the
// parent's (other calls' devices, sockets, pipes) is held by a child that may wait for a long time.
void KeepOnly(int answer, int keep)
{
    // Out of the way first, so that moving one onto 3 or 4 overwrites neither.
    const int a = fcntl(answer, F_DUPFD, 16);
    const int k = keep >= 0 ? fcntl(keep, F_DUPFD, 16) : -1;
    // Status 126 makes AnswerAndEnd report no answer.
    if (a < 0 || (keep >= 0 && k < 0) || dup2(a, 3) != 3 || (k >= 0 && dup2(k, 4) != 4))
        _exit(126);
    const unsigned first = k >= 0 ? 5 : 4;
    // Close-on-exec does not help in a child that never executes anything, so the rest is closed
    // by hand. Where close_range fails, each number up to the descriptor limit is closed, or up to
    // 65536 when no limit is known.
    if (syscall(SYS_close_range, first, ~0U, 0) != 0) {
        rlimit limit {};
        const long last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                              ? static_cast<long>(limit.rlim_cur)
                              : 65536;
        for (long fd = first; fd < last; ++fd)
            close(static_cast<int>(fd));
    }
}

// The child's answer from the pipe's read end (closed here), once the child has ended and been
// reaped; nullopt when it ended other than with status 0.
std::optional<std::string> AnswerAndEnd(int readEnd, pid_t child)
{
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(readEnd, buffer, sizeof buffer);
        // Past the limit, bytes are still read but dropped, so that the child does not block on a
        // full pipe and can end. The size is tested before the append, so the answer may pass the
        // limit by less than one buffer.
        if (n > 0 && answer.size() < kMaxAnswer) {
            answer.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
    }
    close(readEnd);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(AnsweringMutex());
        Answering().erase(child);
    }
    // A child reaped elsewhere also ends here, as its status is unknown.
    if (reaped != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return answer;
}

}  // namespace

std::optional<std::string> AnswerOfChild(const std::function<void(int answer, int kept)>& work, int keep)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;
    pid_t child;
    {
        // Noted before anyone can ask about it (IsAnsweringChild waits for the note).
        std::lock_guard<std::mutex> lock(AnsweringMutex());
        // The child inherits the mutex locked, so `work` must not call IsAnsweringChild or
        // anything else that takes it.
        child = fork();
        if (child == 0) {
            KeepOnly(pipeFds[1], keep);
            work(3, keep >= 0 ? 4 : -1);
            // Returning from `work` counts as success; to report failure it has to end the child
            // itself with another status.
            _exit(0);
        }
        if (child > 0)
            Answering().insert(child);
    }
    // Only the child may hold the write end now, or reading the answer would never come to an end.
    close(pipeFds[1]);
    if (child < 0) {
        close(pipeFds[0]);
        return std::nullopt;
    }
    return AnswerAndEnd(pipeFds[0], child);
}

std::optional<std::string> AnswerOfProgram(const std::vector<std::string>& argv)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;
    SpawnRequest request;
    request.argv = argv;
    request.stderrFd = STDERR_FILENO;
    request.passedFds = {pipeFds[1]};
    pid_t child = -1;
    int rc;
    {
        // Held across the start, so that the pid is in the set before IsAnsweringChild can look
        // for it.
        std::lock_guard<std::mutex> lock(AnsweringMutex());
        rc = Spawn(request, child);
        if (rc == 0)
            Answering().insert(child);
    }
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return std::nullopt;
    }
    return AnswerAndEnd(pipeFds[0], child);
}

// The link is resolved in the child, which still runs this program's file until its exec.
const char* OwnProgram() { return "/proc/self/exe"; }

bool IsAnsweringChild(pid_t pid)
{
    std::lock_guard<std::mutex> lock(AnsweringMutex());
    return Answering().count(pid) > 0;
}

std::string FindProgram(const std::string& program)
{
    if (program.empty())
        return {};
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : std::string();
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    // With "/usr/bin:/bin" (13 characters) the pieces start at 0 and 9; the next start, 14, ends
    // the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        // Empty and relative entries are skipped, so the current folder is never searched.
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace platform
