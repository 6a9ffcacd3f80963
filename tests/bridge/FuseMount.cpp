#include "FuseMount.h"

#include "CFuseFileManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {
constexpr const char kPrefix[] = "/tmp/tw-bridge-";

void WakeLoop(int) {}

std::vector<std::string> OurMounts()
{
    std::vector<std::string> found;
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, point;
        fields >> device >> point;
        if (point.rfind(kPrefix, 0) == 0)
            found.push_back(point);
    }
    return found;
}
} // namespace

bool FuseMount::Available()
{
    int fd = open("/dev/fuse", O_RDWR);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void FuseMount::ClearStaleMounts()
{
    // A mount point carries the id of the test process that serves it. Only mounts whose process
    // is gone are detached; nothing here looks into a mount, since a look into one whose server
    // hangs would hang this test too.
    for (const std::string& point : OurMounts()) {
        const char* id = point.c_str() + sizeof kPrefix - 1;
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(id, &end, 10);
        if (end == id || *end != '-' || errno != 0 || pid <= 0)
            continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            umount2(point.c_str(), MNT_DETACH);
            rmdir(point.c_str());
        }
    }
}

FuseMount::FuseMount(IVolume* volume, bool readOnly, long long totalSectors)
{
    ClearStaleMounts();
    std::string pattern = kPrefix + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return;
    m_root = pattern;

    struct sigaction action {};
    action.sa_handler = WakeLoop;
    sigaction(SIGUSR1, &action, nullptr);

    CFuseObject& bridge = CFuseObject::Instance();
    bridge.SetVolume(volume);
    bridge.SetMountPoint(m_root);
    bridge.SetOpenFileCache(false);
    bridge.SetReadOnly(readOnly);
    CFuseObject::m_s_sectorSize = 512;
    CFuseObject::m_s_totalSectors = totalSectors;
    CFuseObject::m_s_mapChomd.clear();

    std::string options = "default_permissions,attr_timeout=0,entry_timeout=0,negative_timeout=0,"
                          "big_writes,use_ino,fsname=memvol,subtype=TEST";
    if (readOnly)
        options += ",ro";
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "bridge-test");
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, options.c_str());
    m_channel = fuse_mount(m_root.c_str(), &args);
    if (m_channel != nullptr) {
        m_fuse = fuse_new(m_channel, &args, bridge.Operations(), sizeof(fuse_operations), nullptr);
        if (m_fuse == nullptr) {
            fuse_unmount(m_root.c_str(), m_channel);
            m_channel = nullptr;
        }
    }
    fuse_opt_free_args(&args);
    if (m_fuse != nullptr)
        m_loop = std::thread([f = m_fuse, done = m_loopDone] {
            fuse_loop(f);
            *done = true;
        });
}

bool FuseMount::Unmount(bool command)
{
    if (m_fuse == nullptr)
        return false;
    // The kernel sends the release of a closed file in the background and drops what is still
    // queued at unmount. The loop serves requests in the order they were queued, so once a
    // request sent now is answered, the releases of the files the test closed were served.
    struct statx sx;
    statx(AT_FDCWD, m_root.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx);
    bool unmounted = false;
    if (command) {
        std::string line = "fusermount -u '" + m_root + "' 2>/dev/null";
        unmounted = std::system(line.c_str()) == 0;
    }
    // A busy answer can be passing (another test's process briefly looking into /tmp): retry a little.
    for (int attempt = 0; !unmounted && attempt < 50; ++attempt) {
        unmounted = umount2(m_root.c_str(), 0) == 0;
        if (!unmounted && errno != EBUSY)
            break;
        if (!unmounted)
            usleep(50000);
    }
    if (!unmounted) {
        // Something still holds the mount (a failed test's open file): detach it and stop the loop.
        umount2(m_root.c_str(), MNT_DETACH);
        fuse_exit(m_fuse);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!unmounted && !*m_loopDone && std::chrono::steady_clock::now() < deadline) {
        pthread_kill(m_loop.native_handle(), SIGUSR1);
        usleep(20000);
    }
    if (*m_loopDone || unmounted)
        m_loop.join();
    else
        m_loop.detach();
    fuse_unmount(m_root.c_str(), m_channel);
    fuse_destroy(m_fuse);
    m_fuse = nullptr;
    m_channel = nullptr;
    rmdir(m_root.c_str());
    CFuseObject::Instance().SetVolume(nullptr);
    CFuseObject::Instance().SetReadOnly(false);
    return unmounted;
}

FuseMount::~FuseMount()
{
    Unmount();
    if (!m_root.empty())
        rmdir(m_root.c_str());
}
