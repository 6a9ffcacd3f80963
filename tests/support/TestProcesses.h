#pragma once
// Programs, mounts and open files as the end-to-end tests see them.
#include <string>
#include <vector>

// Runs a program (looked up in PATH) with its output thrown away; its exit status, or -1 when
// it did not exit normally.
int RunProgram(std::vector<std::string> arguments);
// The same with `input` on its standard input (a password for "-", never on the command line,
// where every local user can read it).
int RunProgram(std::vector<std::string> arguments, const std::string& input);

// Fields of the mount table line whose mount point is `path`; empty when there is none.
std::vector<std::string> MountEntry(const std::string& path);
// The file-system type mounted at `path`, or "" when nothing is.
std::string MountType(const std::string& path);
inline bool IsMounted(const std::string& path) { return !MountEntry(path).empty(); }

// True while some process keeps `path` open (a mount server until its teardown ends).
bool FileInUse(const std::string& path);
// The processes that keep `path` open.
std::vector<int> ProcessesHolding(const std::string& path);

// Detaches the mount and waits (50 ms steps, at most `steps`: 30 s, for a loaded machine) until no
// process holds `image`; true when none does.
bool UnmountAndWait(const std::string& mountPoint, const std::string& image, int steps = 600);
