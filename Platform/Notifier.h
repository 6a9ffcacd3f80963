#pragma once
// Starts the notifier program that tells the user which disk met a fatal engine
// error. Linux backend: posix_spawn with an argument vector, no shell, no wait.
#include <string>

namespace platform {

// The notifier's path: the one set with SetNotifierProgram, else "notifier"
// next to the running program.
std::string NotifierProgram();
// Replaces the notifier's path; null or empty goes back to the default.
void SetNotifierProgram(const char* path);

// Starts `program` with `argument` (none when null or empty) in the background.
// The child gets its own process group and /dev/null as standard input, so it
// outlives this process ending. False when it could not be started.
bool StartNotifier(const std::string& program, const char* argument);

}  // namespace platform
