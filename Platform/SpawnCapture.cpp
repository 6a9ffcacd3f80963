/*
 * Runs a program with its output and error output on two pipes, and returns what it wrote together
 * with how it ended. Setup or a spawn that fails returns a run whose started is still false. After
 * the spawn the parent drops its write ends, drains both pipes through poll until they end or
 * fail, and then reaps the child.
 */
#include "SpawnCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform {
namespace {

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    // The pointers lead into the caller's strings, which must outlive this vector and stay
    // unchanged; the null at the end closes the list for posix_spawn.
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

CapturedRun SpawnAndCapture(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment, bool replaceEnvironment)
{
    CapturedRun run;
    if (arguments.empty() || arguments[0].empty())
        return run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    std::vector<std::string> argStrings = arguments, envStrings = environment;
    std::vector<char*> argv = Pointers(argStrings), envp = Pointers(envStrings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Comes after the two dup2 steps, since it closes the pipe ends they copy from.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                         replaceEnvironment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the write ends have to go, or read would never return 0 and the loop
    // below would not end.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return run;
    }
    run.started = true;

    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.output, &run.errorOutput};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll passes over a negative descriptor, so a pipe set to -1 below leaves the other
            // one served alone.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

}  // namespace platform
