/*
 * Keeps the reason for a read-only mount in a small text file beside the mount point, so that it
 * can be read without entering the mount. The reason is worked out from the mount service's
 * message, written with the mount's device number, and handed back only for a mount with that same
 * number. One table of names serves both writing and reading.
 */
#include "ReadOnlyNote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "UniqueFd.h"

namespace platform {
namespace {

struct Named {
    ReadOnlyCause cause;
    const char* name;
};
// These names are what the notes contain: after a change here, a note written with the old name
// reads as Unknown.
constexpr Named kNames[] = {{ReadOnlyCause::WriteProtected, "write-protected"},
                            {ReadOnlyCause::WindowsNotShutDown, "windows-not-shut-down"},
                            {ReadOnlyCause::NeedsCheck, "needs-check"},
                            {ReadOnlyCause::Unknown, "unknown"}};

}  // namespace

ReadOnlyCause ReadOnlyCauseFromServiceMessage(const std::string& message)
{
    // The device first: a write-protected device is read-only whatever its volume says.
    if (message.find(" is write-protected: it is mounted read-only") != std::string::npos)
        return ReadOnlyCause::WriteProtected;
    const std::string lead = " is mounted read-only because ";
    const size_t at = message.find(lead);
    if (at == std::string::npos)
        return ReadOnlyCause::Unknown;
    // The reason runs from the lead to the next full stop: "... is mounted read-only because it is
    // marked dirty." gives "it is marked dirty". Without a full stop the count is huge and substr
    // stops at the end of the message.
    const std::string reason = message.substr(at + lead.size(), message.find('.', at + lead.size()) - at - lead.size());
    if (reason == "Windows is hibernated on it" || reason == "its $LogFile is not clean")
        return ReadOnlyCause::WindowsNotShutDown;
    if (reason == "it is marked dirty")
        return ReadOnlyCause::NeedsCheck;
    if (reason == "the device does not take writes")
        return ReadOnlyCause::WriteProtected;
    return ReadOnlyCause::Unknown;
}

const char* ReadOnlyCauseName(ReadOnlyCause cause)
{
    for (const Named& named : kNames)
        if (named.cause == cause)
            return named.name;
    return "unknown";
}

std::string ReadOnlyNotePath(const std::string& mountPoint) { return mountPoint + ".readonly"; }

bool WriteReadOnlyNote(const MountEntry& mount, ReadOnlyCause cause)
{
    char text[64];
    // The longest line, two ten-digit numbers and "windows-not-shut-down", comes to 44 characters,
    // so it fits the buffer and the length is what was really written.
    const int length = snprintf(text, sizeof text, "%u:%u %s\n", major(mount.device), minor(mount.device),
                                ReadOnlyCauseName(cause));
    const std::string path = ReadOnlyNotePath(mount.mountPoint);
    const std::string written = path + ".new";
    // Whole or not at all: the application may read it at any moment.
    UniqueFd fd(open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return false;
    const bool ok = write(fd.get(), text, static_cast<size_t>(length)) == length && fchmod(fd.get(), 0644) == 0;
    // close stands first so that it runs in every case, and rename is reached only after the
    // write, the mode and the close have succeeded.
    if (close(fd.release()) != 0 || !ok || rename(written.c_str(), path.c_str()) != 0) {
        unlink(written.c_str());
        return false;
    }
    return true;
}

std::optional<ReadOnlyCause> ReadReadOnlyNote(const MountEntry& mount)
{
    // Only root writes the folder; O_NONBLOCK all the same, should anything but a file be there.
    UniqueFd fd(open(ReadOnlyNotePath(mount.mountPoint).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    char text[64] = {};
    const ssize_t length = read(fd.get(), text, sizeof text - 1);
    if (length <= 0)
        return std::nullopt;
    unsigned int noteMajor = 0, noteMinor = 0;
    char name[32] = {};
    // A note left by an earlier mount at the same place is passed over: "0:52 needs-check" says
    // nothing about a mount whose device is 0:53.
    if (sscanf(text, "%u:%u %31s", &noteMajor, &noteMinor, name) != 3 ||
        makedev(noteMajor, noteMinor) != mount.device)
        return std::nullopt;
    for (const Named& named : kNames)
        if (strcmp(named.name, name) == 0)
            return named.cause;
    // The note is for this mount but its word is not in the table, so a cause is still reported.
    return ReadOnlyCause::Unknown;
}

void RemoveReadOnlyNote(const std::string& mountPoint) { unlink(ReadOnlyNotePath(mountPoint).c_str()); }

}  // namespace platform
