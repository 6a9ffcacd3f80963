#include "TaskWrapper.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

    std::string output, error;
    bool outOpen = true, errOpen = true;
    std::optional<platform::ExitInfo> end;
    while (!end) {
        pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
        // Without a pidfd the end is noticed by looking every 50 ms.
        const int timeout = pidfd < 0 ? 50 : -1;
        if (poll(fds, 3, timeout) < 0 && errno != EINTR)
            break;
        if (outOpen && fds[0].revents)
            outOpen = ReadAvailable(out[0], output);
        if (errOpen && fds[1].revents)
            errOpen = ReadAvailable(err[0], error);
        if (pidfd < 0 || fds[2].revents || (!outOpen && !errOpen)) {
            const bool block = pidfd >= 0 || (!outOpen && !errOpen);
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
    }
    task.response = AsUtf8(std::move(output));
    task.errorMessage = AsUtf8(std::move(error));
    return task;
}

TaskWrapper TaskWrapper::runScript(const std::string& command)
{
    return runTaskAtLaunchPath("/bin/sh", {"-c", command});
}
