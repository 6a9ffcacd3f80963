#pragma once
// Named local connections: Unix-domain stream sockets at <runtime>/<uid>/<name>. The runtime folder
// is root's (0755); each user has a folder of their own in it (theirs, 0700) that only root makes.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// TARNWELL_RUNTIME_DIR when set and not empty, else "/run/tarnwell".
std::string RuntimeDir();
// Connection names are [A-Za-z0-9_]{1,64}.
bool IsValidConnectionName(std::string_view name);
// <runtime>/<uid>/<name>; "" for an invalid name.
std::string ConnectionPath(const std::string& runtime, uid_t uid, std::string_view name);

// Root only: makes <runtime> (root's, 0755) when missing, else requires it to be root's and
// writable by nobody else; makes <runtime>/<uid> (uid's, 0700), or puts its owner and mode right.
// False (with errno) when either is not a real directory or cannot be made so.
bool PrepareUserRuntimeDir(const std::string& runtime, uid_t uid, gid_t gid);
// Root only: <runtime>/.staging (root's, 0700), where root makes its sockets before they go into a
// user's folder; "" (with errno) when it cannot be had.
std::string PrepareStagingDir(const std::string& runtime);
// Root only: <runtime>/.locks (root's, 0700), where the launch daemon and scripts/daemons.sh keep
// their locks: no other user can open one, so none can hold it or queue for it. "" (with errno)
// when it cannot be had.
std::string PrepareLocksDir(const std::string& runtime);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};
// The other end's process and ids as the kernel recorded them at connect (for a listening server,
// at listen). False when the descriptor is not a connected Unix socket.
bool PeerCredentialsOf(int fd, PeerCredentials& credentials);

// Listens at `path` (close-on-exec, non-blocking): binds a fresh socket in `stagingDir`, gives it
// `owner` and `mode` there and renames it over `path`, so that a stale socket is replaced, the name
// never stands with other rights, and nothing is done by a name in path's folder, which may be a
// user's. `stagingDir` must be a folder only the caller can write, on path's file system; "" binds
// beside `path`, whose folder must then be the caller's and writable by nobody else (EPERM).
// -1 with errno on failure.
int ListenUnix(const std::string& path, uid_t owner, mode_t mode, const std::string& stagingDir = "");
// A close-on-exec connection to the socket at `path`. The node is looked at without following a
// link, must be a socket (of `owner`, when given), and is the very node connected to: a link or a
// stranger's socket planted under the name is never connected to (ELOOP, ENOTSOCK, EPERM).
// Blocking; with `nonBlocking` the connection is non-blocking and a server whose queue is full is
// not waited for (EAGAIN). -1 with errno.
int ConnectUnix(const std::string& path, std::optional<uid_t> owner = std::nullopt, bool nonBlocking = false);

// Writes all of `data` (MSG_NOSIGNAL: a vanished peer is an error, not a signal). On a
// non-blocking socket it waits for room at most until `deadlineMs` from the call (-1: no limit).
bool SendAll(int fd, const void* data, size_t length, int deadlineMs = -1);

}  // namespace platform
