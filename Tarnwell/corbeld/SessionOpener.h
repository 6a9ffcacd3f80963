#pragma once
// Opening a folder for the user: the opener program (xdg-open unless set otherwise) runs once, as
// the console user, with that user's session environment taken from the calling process.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "PollLoop.h"
#include "Spawn.h"

// DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS as "NAME=value", taken
// from /proc/<pid>/environ (those it has); nothing unless the process is `uid`'s.
std::vector<std::string> SessionEnvironment(pid_t pid, uid_t uid);

// Starts `program` (a path, or a name looked up in PATH) with `arguments`, without waiting; the
// loop reaps it. False when it could not be started. `keep` (when given) is kept until then.
bool StartAndReap(platform::PollLoop& loop, platform::SpawnRequest request, std::shared_ptr<const void> keep = nullptr);

// Runs `opener path` as `uid` (its groups from the user database) with `session` plus HOME,
// USER, LOGNAME and a standard PATH, in a session of its own. `keep` as for StartAndReap.
bool OpenAsUser(platform::PollLoop& loop, const std::string& opener, const std::string& path, uid_t uid,
                const std::vector<std::string>& session, std::shared_ptr<const void> keep = nullptr);
