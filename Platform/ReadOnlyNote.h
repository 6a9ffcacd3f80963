#pragma once
// Why a volume the product mounted read-only takes no writes. The mount service says it on
// standard error when it mounts; the helper keeps it in a note beside the mount point (in the
// user's folder, which only root writes), so that the application can tell the user what to do
// without reading the device or looking into the mount.
#include <optional>
#include <string>

#include "MountTable.h"

namespace platform {

enum class ReadOnlyCause {
    Unknown,             // read-only for a reason not known here
    WriteProtected,      // the device takes no writes (the lock switch of a card, `losetup -r`)
    WindowsNotShutDown,  // Windows is hibernated on the volume or left its journal open (fast startup)
    NeedsCheck,          // the volume is marked dirty: Windows wants to check it
};

// The cause the mount service's standard error names ("... is mounted read-only because Windows
// is hibernated on it. ...", "... is write-protected: ..."); Unknown when it names none.
ReadOnlyCause ReadOnlyCauseFromServiceMessage(const std::string& message);

// The cause as the note (and the helper's log) names it: "write-protected", "windows-not-shut-down",
// "needs-check", "unknown".
const char* ReadOnlyCauseName(ReadOnlyCause cause);

// The note of the mount at `mountPoint`: the mount point's path followed by ".readonly" (a block
// name holds no dot, so it is never another partition's mount point).
std::string ReadOnlyNotePath(const std::string& mountPoint);
// Root notes `cause` for `mount`, its mount service's read-only mount. False when it could not.
bool WriteReadOnlyNote(const MountEntry& mount, ReadOnlyCause cause);
// The cause noted for `mount`; nothing without a note, or with one left from an earlier mount
// (a note names the mount's device number, which no two live mounts share).
std::optional<ReadOnlyCause> ReadReadOnlyNote(const MountEntry& mount);
void RemoveReadOnlyNote(const std::string& mountPoint);

}  // namespace platform
