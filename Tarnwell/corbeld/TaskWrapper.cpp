#include "TaskWrapper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Utf8.h"

namespace {

// Reads what is there now; false once the pipe has ended (or failed).
bool ReadAvailable(int fd, std::string& into)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

std::optional<std::string> AsUtf8(std::string bytes)
{
    if (!platform::IsValidUtf8(bytes))
        return std::nullopt;
    return bytes;
}

// Kills the program and reaps it should it go within a second; nullopt when it has not (it stays
// in the kernel, waiting on a device): then it ends alone, unwaited for.
std::optional<platform::ExitInfo> KillAndReap(pid_t pid, int pidfd)
{
    kill(pid, SIGKILL);
    for (int waited = 0; waited < 1000; waited += 50) {
        if (std::optional<platform::ExitInfo> end = platform::Reap(pid, false))
            return end;
        if (pidfd >= 0) {
            pollfd gone{pidfd, POLLIN, 0};
            poll(&gone, 1, 50);
        } else {
            usleep(50 * 1000);
        }
    }
    return platform::Reap(pid, false);
}

}  // namespace

TaskWrapper TaskWrapper::runTaskAtLaunchPath(const std::string& path, const std::vector<std::string>& arguments,
                                             const Options& options)
{
    TaskWrapper task;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        task.launchError = errno;
        return task;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        task.launchError = errno;
        close(out[0]);
        close(out[1]);
        return task;
    }
    platform::SpawnRequest request;
    request.argv.push_back(path);
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.environment = options.environment;
    request.runAs = options.runAs;
    request.stdoutFd = out[1];
    request.stderrFd = err[1];
    pid_t pid = 0;
    task.launchError = platform::Spawn(request, pid);
    close(out[1]);
    close(err[1]);
    if (task.launchError != 0) {
        close(out[0]);
        close(err[0]);
        return task;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    const int pidfd = platform::OpenPidFd(pid);

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (options.timeLimit)
        deadline = Clock::now() + *options.timeLimit;
    std::string output, error;
    bool outOpen = true, errOpen = true;
    std::optional<platform::ExitInfo> end;
    while (!end) {
        pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
        // Without a pidfd the end is noticed by looking every 50 ms.
        int timeout = pidfd < 0 ? 50 : -1;
        if (deadline) {
            const Clock::time_point now = Clock::now();
            if (now >= *deadline) {
                task.timedOut = true;
                end = KillAndReap(pid, pidfd);
                break;
            }
            const int left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        if (poll(fds, 3, timeout) < 0 && errno != EINTR)
            break;
        if (outOpen && fds[0].revents)
            outOpen = ReadAvailable(out[0], output);
        if (errOpen && fds[1].revents)
            errOpen = ReadAvailable(err[0], error);
        if (pidfd < 0 || fds[2].revents || (!outOpen && !errOpen)) {
            // With a time limit only an end the pidfd has shown is waited for.
            const bool block =
                (pidfd >= 0 && fds[2].revents) || (!deadline && (pidfd >= 0 || (!outOpen && !errOpen)));
            end = platform::Reap(pid, block);
            if (!end && block)
                break;  // not ours to reap (already taken): nothing more to wait for
        }
    }
    // The program has ended: take what it left in the pipes, and no more.
    if (outOpen)
        ReadAvailable(out[0], output);
    if (errOpen)
        ReadAvailable(err[0], error);
    close(out[0]);
    close(err[0]);
    if (pidfd >= 0)
        close(pidfd);

    if (end) {
        task.terminationStatus = end->exited ? end->status : -1;
        task.terminationSignal = end->signal;
    } else if (task.timedOut) {
        task.terminationSignal = SIGKILL;
    }
    task.response = AsUtf8(std::move(output));
    task.errorMessage = AsUtf8(std::move(error));
    return task;
}

TaskWrapper TaskWrapper::runScript(const std::string& command)
{
    return runTaskAtLaunchPath("/bin/sh", {"-c", command});
}
