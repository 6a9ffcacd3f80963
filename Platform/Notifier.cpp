/*
 * Finds the notifier's path and spawns the program without waiting for it. SetNotifierProgram and
 * NotifierProgram share one process-wide override; StartNotifier does not look at it, so the
 * caller passes the path in.
 */
#include "Notifier.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include "ProcessPath.h"

extern char** environ;

namespace platform {
namespace {
std::string g_program;
}

std::string NotifierProgram()
{
    if (!g_program.empty())
        return g_program;
    std::string dir = G_GetCurrentProcessPath();
    return dir == "/" ? "/notifier" : dir + "/notifier";
}

void SetNotifierProgram(const char* path)
{
    g_program = path ? path : "";
}

bool StartNotifier(const std::string& program, const char* argument)
{
    if (program.empty())
        return false;
    std::string arg0 = program, arg1 = argument ? argument : "";
    // posix_spawn wants writable strings, hence the copies above, which must outlive the call. An
    // empty argument puts the ending null at index 1, so the child sees no argument at all.
    char* argv[3] = {arg0.data(), arg1.empty() ? nullptr : arg1.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // Standard output may be the check form's progress pipe; keep the notifier off it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Group 0 means a new group numbered like the child's pid; it takes effect only with the flag
    // set below.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, arg0.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

}  // namespace platform
