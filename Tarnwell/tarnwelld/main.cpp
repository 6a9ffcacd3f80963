// tarnwelld: the launch daemon. Started as root by systemd (tarnwelld.service), it keeps one
// helper daemon, corbeld (beside it, in folders only root may change), running for whoever is the console user: started at once,
// checked at once and every 3 seconds, started afresh when the console user changes. It ends
// and watches only the corbeld it started itself.
//   tarnwelld [--console-user-file PATH]
// The console user comes from systemd-logind (seat0); from PATH when given, and from
// <runtime>/console-user where logind does not run. Environment as corbeld's. One runs per runtime
// folder: a second one ends at once with status 3; one that cannot take its lock at all, with 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "ConsoleUser.h"
#include "PollLoop.h"
#include "ProcessPath.h"
#include "Spawn.h"
#include "TrustedProgram.h"
#include "UnixSocket.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckInterval = 3s;
// The exit status when another launch daemon already serves the runtime folder (the unit does not
// restart it then).
constexpr int kAnotherRuns = 3;
// The exit status when its lock cannot be had for another reason (the unit starts it again).
constexpr int kCannotLock = 1;
constexpr auto kStopGrace = 2s;

class LaunchDaemon {
public:
    LaunchDaemon(platform::PollLoop& loop, std::unique_ptr<platform::ConsoleUserSource> source, std::string corbeld)
        : m_loop(loop), m_source(std::move(source)), m_corbeld(std::move(corbeld))
    {
    }

    // The console user's id; -1 when nobody is at the console.
    int currentConsoleUser() { return m_source->currentConsoleUser(); }

    // Ends the running helper (ours only), then starts one for the console user, if there is one.
    void launchCorbeld()
    {
        stopCorbeld();
        const int uid = currentConsoleUser();
        if (uid < 0)
            return;
        // Root runs the helper only from where nobody else can swap it (a user's clone is not).
        std::string why;
        const std::optional<std::string> corbeld = platform::TrustedProgram(m_corbeld, &why);
        if (!corbeld) {
            if (why != m_refusal)
                fprintf(stderr, "tarnwelld: %s is not run as root: %s\n", m_corbeld.c_str(), why.c_str());
            m_refusal = why;
            return;
        }
        m_refusal.clear();
        platform::SpawnRequest request;
        request.argv = {*corbeld, "--console-user", std::to_string(uid)};
        request.stdoutFd = STDOUT_FILENO;
        request.stderrFd = STDERR_FILENO;
        pid_t pid = 0;
        if (const int error = platform::Spawn(request, pid)) {
            fprintf(stderr, "tarnwelld: cannot start %s: %s\n", m_corbeld.c_str(), strerror(error));
            return;
        }
        m_pid = pid;
        m_pidfd = platform::OpenPidFd(pid);
        fprintf(stderr, "tarnwelld: started corbeld (pid %d) for uid %d\n", pid, uid);
    }

    // The console user changed (or may have): a different user gets a fresh helper.
    void callBackFunction()
    {
        m_source->acknowledge();
        const int uid = currentConsoleUser();
        if (uid != m_consoleUser)
            launchCorbeld();
        m_consoleUser = uid;
    }

    void start()
    {
        m_consoleUser = currentConsoleUser();
        launchCorbeld();
        if (m_source->changeFd() >= 0)
            m_loop.watch(m_source->changeFd(), POLLIN, [this](short) { callBackFunction(); });
        check();
    }

    // Our helper ends: SIGTERM, and SIGKILL when it has not ended within 2 seconds.
    void stopCorbeld()
    {
        if (m_pid <= 0)
            return;
        if (m_pidfd >= 0) {
            syscall(SYS_pidfd_send_signal, m_pidfd, SIGTERM, nullptr, 0);
            pollfd p{m_pidfd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStopGrace).count())) <= 0)
                syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
            close(m_pidfd);
        } else {
            kill(m_pid, SIGKILL);
        }
        platform::Reap(m_pid, true);
        m_pid = 0;
        m_pidfd = -1;
    }

private:
    // The keep-alive: at once, then every 3 seconds. Timer and console-user changes share this
    // thread, so two helpers are never started side by side.
    void check()
    {
        if (!corbeldRunning())
            launchCorbeld();
        m_loop.postAfter(kCheckInterval, [this] { check(); });
    }

    bool corbeldRunning()
    {
        if (m_pid <= 0)
            return false;
        if (std::optional<platform::ExitInfo> end = platform::Reap(m_pid, false)) {
            fprintf(stderr, "tarnwelld: corbeld (pid %d) ended (%s %d)\n", m_pid, end->exited ? "status" : "signal",
                    end->exited ? end->status : end->signal);
            if (m_pidfd >= 0)
                close(m_pidfd);
            m_pid = 0;
            m_pidfd = -1;
            return false;
        }
        return true;
    }

    platform::PollLoop& m_loop;
    std::unique_ptr<platform::ConsoleUserSource> m_source;
    std::string m_corbeld;
    std::string m_refusal;  // why the helper was last not started, logged once
    int m_consoleUser = -1;
    pid_t m_pid = 0;
    int m_pidfd = -1;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string userFile;
    if (argc == 3 && strcmp(argv[1], "--console-user-file") == 0) {
        userFile = argv[2];
    } else if (argc != 1) {
        fprintf(stderr, "usage: tarnwelld [--console-user-file PATH]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    // The runtime folder is made (root's, 0755) when missing; one that exists must be root's and
    // writable by nobody else.
    const std::string runtime = platform::RuntimeDir();
    std::error_code ignored;
    if (std::filesystem::create_directories(runtime, ignored))
        chmod(runtime.c_str(), 0755);

    // One launch daemon per runtime folder: a second one (the unit's beside one started by hand)
    // would start a second helper on the same socket, and either helper's end removes the socket
    // the other serves. The lock lasts as long as this process. It lies in a folder only root may
    // enter: another user who could open it could hold it, or queue for it and get it at our next
    // start, and so keep every later launch daemon from serving.
    const std::string locks = platform::PrepareLocksDir(runtime);
    if (locks.empty()) {
        fprintf(stderr, "tarnwelld: cannot keep its lock in %s/.locks (%s): the runtime folder must be root's and "
                        "writable by nobody else\n",
                runtime.c_str(), strerror(errno));
        return kCannotLock;
    }
    const std::string lockPath = locks + "/tarnwelld.lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
        fprintf(stderr, "tarnwelld: cannot open %s: %s\n", lockPath.c_str(), strerror(errno));
        return kCannotLock;
    }
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            fprintf(stderr, "tarnwelld: another tarnwelld already serves %s (it holds %s), this one ends\n",
                    runtime.c_str(), lockPath.c_str());
            return kAnotherRuns;
        }
        fprintf(stderr, "tarnwelld: cannot lock %s: %s\n", lockPath.c_str(), strerror(errno));
        return kCannotLock;
    }

    std::unique_ptr<platform::ConsoleUserSource> source;
    if (userFile.empty())
        source = platform::MakeLogindConsoleUser();
    if (!source)
        source = platform::MakeFileConsoleUser(userFile.empty() ? runtime + "/console-user" : userFile);

    const std::string here = G_GetCurrentProcessPath();
    platform::PollLoop loop;
    LaunchDaemon daemon(loop, std::move(source), (here == "/" ? std::string() : here) + "/corbeld");
    loop.watch(signals, POLLIN, [&loop, signals](short) {
        signalfd_siginfo info;
        while (read(signals, &info, sizeof info) > 0) {
        }
        loop.stop();
    });
    daemon.start();
    loop.run();
    // The helper goes with us; the mount services it started are not its children and stay.
    daemon.stopCorbeld();
    return 0;
}
