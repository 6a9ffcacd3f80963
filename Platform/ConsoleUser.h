#pragma once
// Who sits at the machine, in place of SystemConfiguration's console user: the owner of seat0's
// active session as systemd-logind knows it, or, where logind does not run, the uid written in a
// file (root's, not writable by others; empty or missing: nobody). Either source offers a
// descriptor that turns readable when the answer may have changed.
#include <memory>
#include <string>

namespace platform {

class ConsoleUserSource {
public:
    virtual ~ConsoleUserSource() = default;
    // The console user's uid, -1 when nobody.
    virtual int currentConsoleUser() = 0;
    // Readable (poll) when the console user may have changed; -1 when there is nothing to watch.
    virtual int changeFd() = 0;
    // Takes the pending notification after changeFd() was readable.
    virtual void acknowledge() = 0;
};

// systemd-logind's seat0; nullptr when the system was not booted with systemd.
std::unique_ptr<ConsoleUserSource> MakeLogindConsoleUser();
// The uid in `path`, watched with inotify on its folder (which must exist).
std::unique_ptr<ConsoleUserSource> MakeFileConsoleUser(const std::string& path);

}  // namespace platform
