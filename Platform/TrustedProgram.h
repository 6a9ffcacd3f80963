#pragma once
// Whether root may run a program: it and every folder above it, up to /, are owned by root and
// writable by nobody else (no group or other write bit; a sticky /tmp counts as writable), as
// sshd and sudo judge their own files. Then nobody but root can change what the path names, so
// running it by that path later is running what was checked.
#include <optional>
#include <string>

namespace platform {

// The path to run (links resolved once, then every step opened without following a link and
// checked by its descriptor); nullopt with the reason in `why` when root must not run it.
std::optional<std::string> TrustedProgram(const std::string& path, std::string* why = nullptr);

}  // namespace platform
