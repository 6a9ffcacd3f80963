/*
 * Sets up the runtime folders and the Unix stream sockets in them, and connects, identifies peers
 * and sends over such sockets. The runtime folder is root's; below it lie one 0700 folder for each
 * user and root's own folders for staging and locks. ListenUnix finishes a socket under a
 * temporary name and renames it into place, while ConnectUnix examines the node and connects to
 * that same node. Functions that open or create something hold a descriptor to it, so that checks
 * and changes apply to one object even if its name is given to another.
 */
#include "UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

bool FillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, 107 characters
    // is the longest path. A longer one is refused rather than cut, as a cut path would name
    // another file.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Makes `path` a directory of `uid`:`gid` with `mode`, never following a link planted there.
// An existing one is put right only when `adopt`; otherwise it must already be root's and
// writable by nobody else (a runtime folder named by mistake, /tmp say, is refused, not changed).
bool PrepareDir(const std::string& path, uid_t uid, gid_t gid, mode_t mode, bool adopt)
{
    // made records whether this call created the folder; one that was there before is changed only
    // under adopt.
    const bool made = mkdir(path.c_str(), mode) == 0;
    if (!made && errno != EEXIST)
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && !made && !adopt && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
        errno = EPERM;
        ok = false;
    } else if (ok && (made || adopt)) {
        // The umask may have taken bits from mkdir's mode: with umask 077 a wanted 0755 comes out
        // as 0700 and is put right here. The owner is set before the mode, since a change of owner
        // can clear mode bits.
        if (st.st_uid != uid || st.st_gid != gid)
            ok = fchown(fd, uid, gid) == 0;
        if (ok && (st.st_mode & 07777) != mode)
            ok = fchmod(fd, mode) == 0;
    }
    // close may change errno, and callers are to see the reason of the step that failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// Gives the socket just bound at `path` its mode and owner through a descriptor of that very node.
// The folder may be another user's (root serves in the console user's), who could put a link to
// any file under the name between bind and chmod: a node that is not our socket is left alone.
bool SetSocketFileRights(const std::string& path, uid_t owner, mode_t mode)
{
    const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    // A socket just bound belongs to the effective user, so another type or owner means the name
    // now leads elsewhere.
    if (ok && (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid())) {
        errno = EPERM;
        ok = false;
    }
    // fchmod does not work on an O_PATH descriptor, so the mode is set through its /proc entry,
    // which leads to the open node and not to the name.
    if (ok)
        ok = chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) == 0;
    // The empty path with AT_EMPTY_PATH means the descriptor itself; a group of -1 leaves the
    // group as it is.
    if (ok)
        ok = fchownat(fd, "", owner, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0;
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// A folder of the caller's that nobody else may write to: no name in it changes behind our back.
bool OwnFolder(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

std::string RuntimeDir()
{
    const char* dir = getenv("TARNWELL_RUNTIME_DIR");
    // A variable that is set but empty counts as unset.
    return dir && *dir ? dir : "/run/tarnwell";
}

bool IsValidConnectionName(std::string_view name)
{
    // With neither slash nor dot allowed, a name cannot lead out of the folder it is joined to.
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string ConnectionPath(const std::string& runtime, uid_t uid, std::string_view name)
{
    // An empty result means the name was refused. Otherwise runtime /run/tarnwell, uid 1000 and
    // name main give /run/tarnwell/1000/main.
    if (!IsValidConnectionName(name))
        return {};
    return runtime + "/" + std::to_string(uid) + "/" + std::string(name);
}

bool PrepareUserRuntimeDir(const std::string& runtime, uid_t uid, gid_t gid)
{
    // The outer folder comes first and is only checked if it exists; the user's own is corrected
    // if its owner or mode differs.
    return PrepareDir(runtime, 0, 0, 0755, false) && PrepareDir(runtime + "/" + std::to_string(uid), uid, gid, 0700, true);
}

namespace {

// <runtime>/<name>, root's and 0700. The runtime folder is root's and writable by nobody else:
// whatever is there was made by root.
std::string PrepareRootFolder(const std::string& runtime, const char* name)
{
    const std::string folder = runtime + "/" + name;
    if (!PrepareDir(runtime, 0, 0, 0755, false) || !PrepareDir(folder, 0, 0, 0700, true))
        return {};
    return folder;
}

}  // namespace

std::string PrepareStagingDir(const std::string& runtime)
{
    // The leading dot keeps this folder apart from the users' folders, whose names are all digits.
    return PrepareRootFolder(runtime, ".staging");
}

std::string PrepareLocksDir(const std::string& runtime)
{
    return PrepareRootFolder(runtime, ".locks");
}

bool PeerCredentialsOf(int fd, PeerCredentials& credentials)
{
    // The kernel recorded these when the connection was made; the process behind pid may have
    // ended since.
    ucred cred {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    credentials.pid = cred.pid;
    credentials.uid = cred.uid;
    credentials.gid = cred.gid;
    return true;
}

int ListenUnix(const std::string& path, uid_t owner, mode_t mode, const std::string& stagingDir)
{
    static std::atomic<unsigned> made{0};
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string fresh;
    if (stagingDir.empty()) {
        // Without a staging folder the temporary name lies beside the final one, so the folder
        // must be closed to other writers.
        if (!OwnFolder(folder)) {
            errno = EPERM;
            return -1;
        }
        fresh = path + "." + std::to_string(getpid()) + ".new";
    } else {
        // A path without a slash works too, as npos + 1 is 0 and the whole path is taken. The
        // counter keeps apart two sockets with the same last name made by one process for
        // different folders.
        fresh = stagingDir + "/" + path.substr(slash + 1) + "." + std::to_string(getpid()) + "." +
                std::to_string(made++) + ".new";
    }
    sockaddr_un address;
    // The order matters: the first call only checks that path fits, the second leaves fresh in
    // address for bind.
    if (!FillAddress(path, address) || !FillAddress(fresh, address))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Clears what an earlier process with the same pid may have left, on which bind would fail
    // with EADDRINUSE.
    unlink(fresh.c_str());
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (ok)
        ok = SetSocketFileRights(fresh, owner, mode);
    if (ok)
        ok = listen(fd, 64) == 0;
    // By now the socket has its rights and is listening, so a client never finds it half made.
    // rename replaces an older socket at path in one step, but works only within one file system,
    // so stagingDir must lie on the same one.
    if (ok)
        ok = rename(fresh.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int saved = errno;
        unlink(fresh.c_str());
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int ConnectUnix(const std::string& path, std::optional<uid_t> owner, bool nonBlocking)
{
    sockaddr_un address;
    if (!FillAddress(path, address))
        return -1;
    const int node = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (node < 0)
        return -1;
    struct stat st {};
    int fd = -1;
    // Nothing to do in this branch: errno already holds fstat's reason, and fd stays -1.
    if (fstat(node, &st) != 0) {
    } else if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
    } else if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
    } else if (owner && st.st_uid != *owner) {
        // Without an owner given, a socket of any user is accepted.
        errno = EPERM;
    } else if (FillAddress("/proc/self/fd/" + std::to_string(node), address)) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    }
    // Only EINTR is tried again. With nonBlocking a full queue at the listener fails at once with
    // EAGAIN, and the caller gets -1.
    while (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR)
            continue;
        const int saved = errno;
        close(fd);
        fd = -1;
        errno = saved;
    }
    const int saved = errno;
    // node must stay open until connect is done, as the address leads through it.
    close(node);
    errno = saved;
    return fd;
}

bool SendAll(int fd, const void* data, size_t length, int deadlineMs)
{
    using Clock = std::chrono::steady_clock;
    // The deadline covers the whole call, not each send, and is looked at only when send reports a
    // full socket, which takes a non-blocking descriptor. A negative deadlineMs waits without
    // limit; 0 sends what fits at once and fails if more is left.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs < 0 ? 0 : deadlineMs);
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process. On false, part of the data may already have gone out.
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int wait = -1;
            if (deadlineMs >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0)
                    return false;
                wait = static_cast<int>(left);
            }
            pollfd pfd{fd, POLLOUT, 0};
            // A timeout or a signal falls through to another send; if the socket is still full,
            // the time left is worked out anew.
            if (poll(&pfd, 1, wait) < 0 && errno != EINTR)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace platform
