/*
 * Starts a program on the user's desktop without making the caller wait for it. The session
 * variables are first copied out of a process of that user; they then go, with a fixed PATH and
 * the account's own values, into a spawn request run under the user's id. The started program is
 * handed to the poll loop, which reaps it when its pidfd becomes readable.
 */
#include "SessionOpener.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

constexpr const char* kStandardPath = "/usr/local/bin:/usr/bin:/bin";

}  // namespace

std::vector<std::string> SessionEnvironment(pid_t pid, uid_t uid)
{
    // The "=" belongs to each prefix, so that "DISPLAY_X=1" does not pass for DISPLAY.
    static const char* kNames[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS="};
    std::vector<std::string> found;
    // The folder pins one process: had the caller ended and its number gone to another user's
    // process, that one's environment is not read for the caller.
    const int dir = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return found;
    struct stat st {};
    // Owner check and open both go through `dir`, so they concern the same process. A failed fstat
    // or another owner leaves -1, and the list stays empty.
    const int fd = fstat(dir, &st) == 0 && st.st_uid == uid ? openat(dir, "environ", O_RDONLY | O_CLOEXEC) : -1;
    close(dir);
    if (fd < 0)
        return found;
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<size_t>(n));
    close(fd);
    size_t start = 0;
    // Entries end in a NUL: for "DISPLAY=:0" the NUL is at index 10 and the next entry starts at
    // 11. A last entry without one runs to the end of the text.
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        const std::string entry = all.substr(start, end - start);
        for (const char* name : kNames)
            if (entry.rfind(name, 0) == 0)
                found.push_back(entry);
        start = end + 1;
    }
    return found;
}

bool StartAndReap(platform::PollLoop& loop, platform::SpawnRequest request, std::shared_ptr<const void> keep)
{
    if (request.argv.empty())
        return false;
    const std::string program = platform::FindProgram(request.argv[0]);
    if (program.empty())
        return false;
    request.argv[0] = program;
    pid_t pid = 0;
    if (platform::Spawn(request, pid) != 0)
        return false;
    const int pidfd = platform::OpenPidFd(pid);
    // Without a pidfd the loop has nothing to watch, so this call itself blocks until the program
    // has ended, which still leaves no zombie.
    if (pidfd < 0) {
        platform::Reap(pid, true);
        return true;
    }
    // Shared because watch() returns the id after the callback has been built; the callback reads
    // it through this pointer when it runs.
    auto id = std::make_shared<int>(0);
    // Set up on the loop's thread: the callback needs the id it unwatches.
    loop.post([&loop, pid, pidfd, id, keep] {
        *id = loop.watch(pidfd, POLLIN, [&loop, pid, pidfd, id, keep](short) {
            platform::Reap(pid, true);
            loop.unwatch(*id);
            close(pidfd);
        });
    });
    return true;
}

bool OpenAsUser(platform::PollLoop& loop, const std::string& opener, const std::string& path, uid_t uid,
                const std::vector<std::string>& session, std::shared_ptr<const void> keep)
{
    platform::SpawnRequest request;
    request.argv = {opener, path};
    request.runAs = platform::RunAsUser(uid);
    request.newSession = true;
    std::vector<std::string> environment = session;
    environment.push_back(std::string("PATH=") + kStandardPath);
    // Without an account entry these three variables are left out and the opener is started all
    // the same.
    if (const passwd* account = getpwuid(uid)) {
        environment.push_back(std::string("HOME=") + account->pw_dir);
        environment.push_back(std::string("USER=") + account->pw_name);
        environment.push_back(std::string("LOGNAME=") + account->pw_name);
    }
    request.environment = std::move(environment);
    return StartAndReap(loop, std::move(request), std::move(keep));
}
