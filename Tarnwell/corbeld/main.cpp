// corbeld: the helper daemon. Runs as root for the console user, serves "tarnwell_cn_c2s" at
// <runtime>/<uid>/tarnwell_cn_c2s and reports progress to that user's "tarnwell_cn_s2c".
//   corbeld --console-user UID
// Environment: TARNWELL_RUNTIME_DIR (default /run/tarnwell), TARNWELL_MOUNT_BASE (default
// /media/tarnwell), TARNWELL_OPENER (the program that opens a folder, default xdg-open),
// TARNWELL_ONLY_DEVICES (the devices to watch and act on, default all; see WatchScope.h).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CBDiskManager.h"
#include "IPCInvoker.h"
#include "IPCRemoteInvoker.h"
#include "PollLoop.h"
#include "ProcessPath.h"
#include "Spawn.h"
#include "SystemDiskWatcher.h"
#include "WatchScope.h"

namespace {

constexpr const char* kServerName = "tarnwell_cn_c2s";
constexpr const char* kProgressName = "tarnwell_cn_s2c";
// An application answers a progress report at once; one that does not is not waited for longer.
constexpr std::chrono::seconds kProgressCallLimit(3);
// Calls of one peer uid under way at once; one more is refused at once, not queued.
constexpr size_t kCallsAtOncePerPeer = 8;
// Calls still under way when the helper is to end are waited for this long, no longer (one may
// wait on the mount service, which ends alone).
constexpr std::chrono::seconds kCallsGrace(2);

bool ParseUid(const char* text, uid_t& uid)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (!*text || *end || errno || value >= 0xffffffffULL || text[0] == '-')
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

// Standard input, output and error exist, so that no descriptor opened later takes their place.
void KeepStandardDescriptors()
{
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0)
            open("/dev/null", O_RDWR);
}

}  // namespace

int main(int argc, char** argv)
{
    uid_t console = 0;
    if (argc != 3 || strcmp(argv[1], "--console-user") != 0 || !ParseUid(argv[2], console)) {
        fprintf(stderr, "usage: corbeld --console-user UID\n");
        return 2;
    }
    // Ends with the launch daemon that started it, so that a new one never meets an old helper.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    KeepStandardDescriptors();
    umask(022);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    const std::string here = G_GetCurrentProcessPath();
    const platform::RunAs user = platform::RunAsUser(console);
    CBDiskManagerSettings settings;
    settings.consoleUid = console;
    settings.consoleGid = user.gid;
    settings.consoleGroups = user.groups;
    if (const passwd* account = getpwuid(console))
        settings.consoleName = account->pw_name;
    settings.stelvane = (here == "/" ? std::string() : here) + "/stelvane";
    settings.formatter = platform::FindProgram("mkntfs");
    const char* opener = getenv("TARNWELL_OPENER");
    settings.opener = opener && *opener ? opener : "xdg-open";

    platform::PollLoop loop;
    IPCClientConfig progressConfig;
    progressConfig.folderUid = console;
    progressConfig.trustedServers = {console};  // only the console user's application hears progress
    progressConfig.callTimeLimit = kProgressCallLimit;
    // Set once the helper is to end: a report under way, and those still queued, are given up.
    const int stopping = eventfd(0, EFD_CLOEXEC);
    progressConfig.cancelFd = stopping;
    IPCRemoteInvoker progressClient = IPCRemoteInvoker::IPCRemoteInvokerWithConnectionName(kProgressName, progressConfig);
    ProgressSender progress([&progressClient](int code, const std::string& text) {
        progressClient.remoteInvoke("SSDiskManager", std::string("SSDiskManager_IPC_OBJ_ID_DISKMANAGER"),
                                    "__updateProgress:withInfoText:", IPCArray{IPCValue(code), IPCValue(text)});
    });
    settings.accept = platform::OnlyDevicesFromEnvironment();
    platform::SystemDiskWatcher::Options watch;
    watch.accept = settings.accept;
    platform::SystemDiskWatcher disks(std::move(watch));
    auto manager = std::make_shared<CBDiskManager>(settings, loop, disks, progress);

    IPCServerConfig serverConfig;
    serverConfig.folderUid = console;
    serverConfig.allowedPeers = {console, 0};
    serverConfig.socketOwner = console;
    // A call waiting on a device that does not answer holds up no call for another disk, and the
    // console user's calls never hold up root's.
    serverConfig.callsAtOncePerPeer = kCallsAtOncePerPeer;
    std::unique_ptr<IPCInvoker> server = IPCInvoker::IPCInvokerWithConnectionName(kServerName, serverConfig);
    if (!server->isServing()) {
        fprintf(stderr, "corbeld: cannot serve %s at %s: %s\n", kServerName, server->socketPath().c_str(),
                strerror(server->bindError()));
        return 1;
    }
    server->registerInvokeObject(manager, std::string(CBDiskManager::kIdentifier));
    for (const std::string& selector : CBDiskManager::Selectors())
        server->registerSelector(manager, selector);

    platform::DiskWatcher::Handlers handlers;
    handlers.disappeared = [&loop, manager](const platform::DiskDescription& disk) {
        loop.post([manager, name = disk.name] { manager->diskDisAppeared(name); });
    };
    disks.Start(handlers);
    if (!disks.Running())
        fprintf(stderr, "corbeld: no kernel disk events; disappearing disks are not unmounted\n");

    loop.watch(signals, POLLIN, [&loop, signals](short) {
        signalfd_siginfo info;
        while (read(signals, &info, sizeof info) > 0) {
        }
        loop.stop();
    });
    fprintf(stderr, "corbeld: serving %s for uid %u\n", server->socketPath().c_str(), console);
    loop.run();
    const uint64_t one = 1;
    if (write(stopping, &one, sizeof one) < 0) {
    }
    manager->stopWaiting();
    const bool callsEnded = server->stopServing(kCallsGrace);  // no more calls, the socket is gone
    manager->stopTools();
    disks.Stop();
    if (!callsEnded) {
        fprintf(stderr, "corbeld: ends with calls still under way\n");
        fflush(stderr);
        _exit(0);
    }
    server.reset();
    return 0;
}
